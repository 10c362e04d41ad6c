#include <streamview/PlotView.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace streamview {

namespace {

constexpr int KLeftMargin = 64;
constexpr int KBottomMargin = 22;
constexpr double KSmallestView = 8; // scans across the plot at the deepest zoom
constexpr double KZoomStep = 1.5;

const QColor KTraceColors[] = {{0, 90, 200}, {200, 60, 0},  {0, 140, 60}, {150, 0, 150},
                               {120, 90, 0}, {0, 130, 140}, {200, 0, 90}, {80, 80, 80}};

// A tick step of 1, 2 or 5 times a power of ten giving about Count ticks over Span.
double TickStep(double Span, int Count) {
    const double Raw = Span / std::max(1, Count);
    const double Power = std::pow(10.0, std::floor(std::log10(Raw)));
    for (double M : {1.0, 2.0, 5.0}) {
        if (M * Power >= Raw) {
            return M * Power;
        }
    }
    return 10 * Power;
}

QString Seconds(double S, double Step) {
    const int Decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(Step))), 0, 9);
    return QString::number(S, 'f', Decimals) + " s";
}

} // namespace

TPlotView::TPlotView(QWidget* Parent) : QWidget(Parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setMinimumSize(320, 200);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(tr("Capture plot"));
    setAccessibleDescription(SpanText());
}

void TPlotView::SetCapture(const TCaptureFile* File, const TSummary* Summary, const QString& Name) {
    fFile = File;
    fSummary = Summary;
    fName = Name;
    fShown.assign(File != nullptr ? File->ChannelCount() : 0, true);
    fSelection.reset();
    fCursor.reset();
    fFrom = 0;
    fTo = std::max(Total(), KSmallestView);
    Changed();
}

void TPlotView::SetShown(std::size_t Index, bool bShown) {
    if (Index < fShown.size() && fShown[Index] != bShown) {
        fShown[Index] = bShown;
        update();
    }
}

bool TPlotView::Shown(std::size_t Index) const {
    return Index < fShown.size() && fShown[Index];
}

double TPlotView::Total() const {
    return fFile != nullptr ? static_cast<double>(fFile->Scans()) : 0;
}

void TPlotView::SetView(double From, double To) {
    const double Limit = std::max(Total(), KSmallestView);
    double Width = std::clamp(To - From, KSmallestView, Limit);
    if (!std::isfinite(Width)) {
        Width = Limit;
    }
    From = std::clamp(std::isfinite(From) ? From : 0.0, 0.0, Limit - Width);
    if (From == fFrom && From + Width == fTo) {
        return;
    }
    fFrom = From;
    fTo = From + Width;
    Changed();
}

void TPlotView::ZoomBy(double Factor, double About) {
    SetView(About - (About - fFrom) * Factor, About + (fTo - About) * Factor);
}

void TPlotView::PanBy(double Fraction) {
    const double Shift = (fTo - fFrom) * Fraction;
    SetView(fFrom + Shift, fTo + Shift);
}

void TPlotView::ShowAll() {
    SetView(0, std::max(Total(), KSmallestView));
}

void TPlotView::ShowStart() {
    SetView(0, fTo - fFrom);
}

void TPlotView::ShowEnd() {
    SetView(Total() - (fTo - fFrom), Total());
}

void TPlotView::SetSelection(std::optional<std::pair<double, double>> Selection) {
    if (Selection && Selection->second < Selection->first) {
        std::swap(Selection->first, Selection->second);
    }
    fSelection = Selection;
    update();
    emit SelectionChanged();
}

void TPlotView::ZoomToSelection() {
    if (fSelection) {
        SetView(fSelection->first, fSelection->second);
        SetSelection(std::nullopt);
    }
}

QString TPlotView::SpanText() const {
    if (fFile == nullptr) {
        return tr("No capture open");
    }
    const double Rate = fFile->Layout().RateHz;
    const double Step = std::max((fTo - fFrom) / Rate / 1000, 1e-9);
    return tr("%1: %2 to %3 of %4")
        .arg(fName, Seconds(fFrom / Rate, Step), Seconds(std::min(fTo, Total()) / Rate, Step),
             Seconds(Total() / Rate, Step));
}

QRect TPlotView::PlotRect() const {
    return rect().adjusted(KLeftMargin, 4, -4, -KBottomMargin);
}

double TPlotView::XOfScan(double Scan) const {
    const QRect R = PlotRect();
    return R.left() + (Scan - fFrom) / (fTo - fFrom) * R.width();
}

double TPlotView::ScanAtX(double X) const {
    const QRect R = PlotRect();
    return fFrom + (X - R.left()) / std::max(1, R.width()) * (fTo - fFrom);
}

void TPlotView::Changed() {
    setAccessibleDescription(SpanText());
    update();
    emit ViewChanged();
}

void TPlotView::paintEvent(QPaintEvent*) {
    QPainter P(this);
    P.fillRect(rect(), palette().base());
    const QRect Area = PlotRect();
    if (fFile == nullptr || fSummary == nullptr) {
        P.setPen(palette().color(QPalette::Mid));
        P.drawRect(Area.adjusted(0, 0, -1, -1));
        P.setPen(palette().color(QPalette::Text));
        P.drawText(Area, Qt::AlignCenter, tr("Open a capture with File > Open, or drop one here"));
        return;
    }
    std::vector<std::size_t> Lanes;
    for (std::size_t i = 0; i < fShown.size(); ++i) {
        if (fShown[i]) {
            Lanes.push_back(i);
        }
    }
    const double LaneHeight = Lanes.empty() ? 0 : static_cast<double>(Area.height()) / Lanes.size();
    std::vector<QRect> LaneRects;
    for (std::size_t n = 0; n < Lanes.size(); ++n) {
        LaneRects.emplace_back(Area.left(), Area.top() + static_cast<int>(n * LaneHeight),
                               Area.width(), static_cast<int>(LaneHeight));
    }
    const bool bEnvelope = (fTo - fFrom) / std::max(1, Area.width()) > 2;
    if (bEnvelope && !Lanes.empty()) {
        fSummary->Envelope(*fFile, fFrom, fTo, static_cast<std::size_t>(Area.width()), fColumns);
    }
    if (!bEnvelope) {
        ReadShownScans();
    }
    DrawLanes(P, Area, Lanes, LaneRects, bEnvelope);
    for (std::size_t n = 0; n < Lanes.size(); ++n) {
        P.setPen(palette().color(QPalette::Text));
        P.drawText(QRect(0, LaneRects[n].top(), KLeftMargin - 4, LaneRects[n].height()),
                   Qt::AlignRight | Qt::AlignVCenter,
                   tr("ch %1").arg(fFile->Layout().Channels[Lanes[n]]));
        if (!bEnvelope) {
            DrawScans(P, Lanes[n], LaneRects[n]);
        }
    }
    P.setPen(palette().color(QPalette::Mid));
    P.drawRect(Area.adjusted(0, 0, -1, -1));
    if (fSelection) {
        const double A = std::max<double>(Area.left(), XOfScan(fSelection->first));
        const double B = std::min<double>(Area.right(), XOfScan(fSelection->second));
        if (B > A) {
            P.fillRect(QRectF(A, Area.top(), std::max(1.0, B - A), Area.height()),
                       QColor(255, 200, 0, 110));
        }
    }
    DrawAxis(P, Area);
    if (fCursor) {
        P.setPen(QPen(palette().color(QPalette::Text), 0, Qt::DashLine));
        const double X = XOfScan(static_cast<double>(*fCursor));
        P.drawLine(QPointF(X, Area.top()), QPointF(X, Area.bottom()));
    }
    fFile->ReleasePages();
}

TPlotView::TLaneScale TPlotView::ScaleOf(const QRect& Lane) const {
    const TCaptureLayout& Layout = fFile->Layout();
    // The lane spans the range's full scale.
    const double V0 = Layout.Volts(INT16_MIN);
    const double V1 = Layout.Volts(INT16_MAX);
    return {Lane.top() + 2.0,     std::max(1.0, Lane.height() - 4.0),
            std::min(V0, V1),     std::max(V0, V1),
            Layout.VoltsPerCount, Layout.VoltsOffset};
}

void TPlotView::DrawLanes(QPainter& P, const QRect& Area, const std::vector<std::size_t>& Lanes,
                          const std::vector<QRect>& LaneRects, bool bEnvelope) {
    // The lanes are put together in bands of rows of an image of our own and copied onto the
    // widget in one piece each: a pixel column's envelope is a run of rows, set directly, where
    // drawing it as a line through the paint engine costs many times more.
    const int Columns = Area.width();
    const std::size_t C = fFile->ChannelCount();
    // Per lane and column, the first and last row of the trace (widget rows; none when First >
    // Last), reaching to the previous column where the trace jumps.
    fRuns.assign(Lanes.size() * static_cast<std::size_t>(std::max(0, Columns)), {1, 0});
    std::vector<int> ZeroRows;
    for (std::size_t n = 0; n < Lanes.size(); ++n) {
        const TLaneScale Scale = ScaleOf(LaneRects[n]);
        ZeroRows.push_back(static_cast<int>(std::floor(Scale.Y(0))));
        if (!bEnvelope) {
            continue;
        }
        const TRawStats* Previous = nullptr;
        for (int c = 0; c < Columns; ++c) {
            const TRawStats& S = fColumns[static_cast<std::size_t>(c) * C + Lanes[n]];
            if (S.Count == 0) {
                Previous = nullptr;
                continue;
            }
            std::int16_t Min = S.Min;
            std::int16_t Max = S.Max;
            if (Previous != nullptr) {
                Min = std::min(Min, Previous->Max);
                Max = std::max(Max, Previous->Min);
            }
            const double A = Scale.Y(Min);
            const double B = Scale.Y(Max);
            const int First =
                std::max(LaneRects[n].top(), static_cast<int>(std::floor(std::min(A, B))));
            const int Last =
                std::min(LaneRects[n].bottom(), static_cast<int>(std::floor(std::max(A, B))));
            fRuns[n * static_cast<std::size_t>(Columns) + static_cast<std::size_t>(c)] = {First,
                                                                                          Last};
            Previous = &S;
        }
    }
    constexpr int KBandRows = 64;
    if (fBand.width() != Columns || fBand.height() != KBandRows) {
        fBand = QImage(std::max(1, Columns), KBandRows, QImage::Format_RGB32);
    }
    const QRgb Base = palette().color(QPalette::Base).rgb();
    const QRgb Zero = palette().color(QPalette::Midlight).rgb();
    for (int Top = Area.top(); Top <= Area.bottom(); Top += KBandRows) {
        const int Rows = std::min(KBandRows, Area.bottom() + 1 - Top);
        fBand.fill(Base);
        // Rows by address: QImage::scanLine checks for sharing on every call.
        uchar* const Bits = fBand.bits();
        const qsizetype Stride = fBand.bytesPerLine();
        auto Row = [&](int Y) { return reinterpret_cast<QRgb*>(Bits + (Y - Top) * Stride); };
        for (std::size_t n = 0; n < Lanes.size(); ++n) {
            const QRect& Lane = LaneRects[n];
            if (Lane.bottom() < Top || Lane.top() >= Top + Rows) {
                continue;
            }
            if (ZeroRows[n] >= std::max(Top, Lane.top()) &&
                ZeroRows[n] <= std::min(Top + Rows - 1, Lane.bottom())) {
                std::fill_n(Row(ZeroRows[n]), Columns, Zero);
            }
            const QRgb Ink = KTraceColors[Lanes[n] % std::size(KTraceColors)].rgb();
            const std::pair<int, int>* Runs = &fRuns[n * static_cast<std::size_t>(Columns)];
            for (int c = 0; c < Columns && bEnvelope; ++c) {
                const int First = std::max(Runs[c].first, Top);
                const int Last = std::min(Runs[c].second, Top + Rows - 1);
                for (int Y = First; Y <= Last; ++Y) {
                    Row(Y)[c] = Ink;
                }
            }
        }
        P.drawImage(QPoint(Area.left(), Top), fBand, QRect(0, 0, Columns, Rows));
    }
}

void TPlotView::ReadShownScans() {
    // Read from the file, not through its mapping: a file cut since it was last mapped (a
    // capture being followed, shortened by someone else) gives a short read here, not SIGBUS.
    const auto First = static_cast<std::uint64_t>(std::max(0.0, std::floor(fFrom)));
    const auto End = static_cast<std::uint64_t>(
        std::min<double>(std::ceil(fTo) + 1, static_cast<double>(fSummary->Scans())));
    const std::uint64_t Last = std::min<std::uint64_t>(End, fFile->Scans());
    fSamplesFirst = First;
    fSamplesCount = 0;
    if (Last > First) {
        fSamples.resize(static_cast<std::size_t>(Last - First) * fFile->ChannelCount());
        fSamplesCount =
            fFile->ReadScans(First, static_cast<std::size_t>(Last - First), fSamples.data());
    }
}

void TPlotView::DrawScans(QPainter& P, std::size_t Index, const QRect& Lane) {
    // Few enough scans to draw each one, joined.
    const TLaneScale Scale = ScaleOf(Lane);
    P.save();
    P.setClipRect(Lane);
    P.setPen(QPen(KTraceColors[Index % std::size(KTraceColors)], 0));
    fLines.clear();
    const std::size_t C = fFile->ChannelCount();
    auto Y = [&](std::size_t n) { return Scale.Y(fSamples[n * C + Index]); };
    auto X = [&](std::size_t n) { return XOfScan(static_cast<double>(fSamplesFirst + n)); };
    for (std::size_t n = 0; n + 1 < fSamplesCount; ++n) {
        fLines.emplace_back(X(n), Y(n), X(n + 1), Y(n + 1));
    }
    P.drawLines(fLines.data(), static_cast<int>(fLines.size()));
    P.restore();
}

void TPlotView::DrawAxis(QPainter& P, const QRect& Area) const {
    const double Rate = fFile->Layout().RateHz;
    const double From = fFrom / Rate;
    const double To = fTo / Rate;
    const double Step = TickStep(To - From, std::max(2, Area.width() / 110));
    P.setPen(palette().color(QPalette::Text));
    for (double T = std::ceil(From / Step) * Step; T <= To; T += Step) {
        const double X = XOfScan(T * Rate);
        P.drawLine(QPointF(X, Area.bottom()), QPointF(X, Area.bottom() + 4));
        P.drawText(QRectF(X - 60, Area.bottom() + 4, 120, KBottomMargin - 4), Qt::AlignCenter,
                   Seconds(T, Step));
    }
}

void TPlotView::wheelEvent(QWheelEvent* Event) {
    const double Steps = Event->angleDelta().y() / 120.0;
    if (Steps == 0 || fFile == nullptr) {
        return;
    }
    ZoomBy(std::pow(KZoomStep, -Steps), ScanAtX(Event->position().x()));
    emit UserMoved();
    Event->accept();
}

void TPlotView::mousePressEvent(QMouseEvent* Event) {
    if (fFile == nullptr) {
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const bool bSelect =
        Event->button() == Qt::RightButton ||
        (Event->button() == Qt::LeftButton && Event->modifiers().testFlag(Qt::ShiftModifier));
    fDragScan = ScanAtX(Event->position().x());
    fDragFrom = fFrom;
    fDragX = Event->position().x();
    if (bSelect) {
        fDrag = TDrag::Select;
        SetSelection(std::pair(fDragScan, fDragScan));
    } else if (Event->button() == Qt::LeftButton) {
        fDrag = TDrag::Pan;
    }
}

void TPlotView::mouseMoveEvent(QMouseEvent* Event) {
    if (fFile == nullptr) {
        return;
    }
    const double X = Event->position().x();
    if (fDrag == TDrag::Pan) {
        const double Width = fTo - fFrom;
        const double Shift = (X - fDragX) / std::max(1, PlotRect().width()) * Width;
        SetView(fDragFrom - Shift, fDragFrom - Shift + Width);
        emit UserMoved();
    } else if (fDrag == TDrag::Select) {
        SetSelection(std::pair(fDragScan, std::clamp(ScanAtX(X), 0.0, Total())));
    }
    const double Scan = std::floor(ScanAtX(X) + 0.5);
    std::optional<std::uint64_t> Cursor;
    if (PlotRect().contains(Event->position().toPoint()) && Scan >= 0 && Scan < Total()) {
        Cursor = static_cast<std::uint64_t>(Scan);
    }
    if (Cursor != fCursor) {
        fCursor = Cursor;
        update();
        emit CursorMoved();
    }
}

void TPlotView::mouseReleaseEvent(QMouseEvent*) {
    if (fDrag == TDrag::Select && fSelection && fSelection->second - fSelection->first < 1) {
        SetSelection(std::nullopt);
    }
    fDrag = TDrag::None;
}

void TPlotView::leaveEvent(QEvent*) {
    if (fCursor) {
        fCursor.reset();
        update();
        emit CursorMoved();
    }
}

void TPlotView::keyPressEvent(QKeyEvent* Event) {
    const double Middle = (fFrom + fTo) / 2;
    switch (Event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        ZoomBy(1 / KZoomStep, Middle);
        break;
    case Qt::Key_Minus:
        ZoomBy(KZoomStep, Middle);
        break;
    case Qt::Key_Left:
        PanBy(-0.1);
        break;
    case Qt::Key_Right:
        PanBy(0.1);
        break;
    case Qt::Key_Home:
        ShowStart();
        break;
    case Qt::Key_End:
        ShowEnd();
        break;
    default:
        QWidget::keyPressEvent(Event);
        return;
    }
    emit UserMoved();
    Event->accept();
}

} // namespace streamview
