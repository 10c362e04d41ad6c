#include <bitpanel/LevelPictures.h>

#include <QPainter>

namespace bitpanel {

namespace {

// The raised tile: a mid-grey face, light top and left edges, dark bottom and right edges, each
// edge two pixels deep like a raised button.
void DrawTile(QPainter& P, int S) {
    P.fillRect(0, 0, S, S, QColor(0xB4, 0xB4, 0xB4));
    const QColor Light(0xFF, 0xFF, 0xFF), Light2(0xDC, 0xDC, 0xDC);
    const QColor Dark(0x40, 0x40, 0x40), Dark2(0x80, 0x80, 0x80);
    P.fillRect(0, 0, S, 1, Light);
    P.fillRect(0, 0, 1, S, Light);
    P.fillRect(1, 1, S - 2, 1, Light2);
    P.fillRect(1, 1, 1, S - 2, Light2);
    P.fillRect(0, S - 1, S, 1, Dark);
    P.fillRect(S - 1, 0, 1, S, Dark);
    P.fillRect(1, S - 2, S - 2, 1, Dark2);
    P.fillRect(S - 2, 1, 1, S - 2, Dark2);
}

} // namespace

QPixmap DrawLevelPicture(int Index) {
    const int S = KLevelPictureSize;
    QPixmap Pic(S, S);
    Pic.fill(Qt::black);
    QPainter P(&Pic);
    DrawTile(P, S);
    if (Index == 0) {
        P.setRenderHint(QPainter::Antialiasing);
        P.setPen(QPen(Qt::black, 3.0));
        P.setBrush(Qt::NoBrush);
        P.drawEllipse(QPointF(S / 2.0, S / 2.0), 6.0, 6.0);
    } else {
        const QColor Red(0xE0, 0x00, 0x00);
        const int Arm = 14, Thick = 4;
        P.fillRect((S - Arm) / 2, (S - Thick) / 2, Arm, Thick, Red);
        P.fillRect((S - Thick) / 2, (S - Arm) / 2, Thick, Arm, Red);
    }
    return Pic;
}

} // namespace bitpanel
