#pragma once
// The plot of a capture: one lane per shown channel, volts against seconds from the start, drawn
// from the summary as a min/max envelope per pixel column (or from the samples themselves once a
// pixel holds at most two scans), so a redraw costs the same at any zoom. The wheel zooms about
// the pointer, a drag pans, a drag with Shift (or the right button) selects a span, and the keys
// +, -, arrows, Home and End move the view.

#include <capture/CaptureFile.h>
#include <streamview/Summary.h>

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace streamview {

class TPlotView : public QWidget {
    Q_OBJECT
public:
    explicit TPlotView(QWidget* Parent = nullptr);

    // Shows File through Summary (both outlive the plot's use of them), or nothing when null.
    void SetCapture(const TCaptureFile* File, const TSummary* Summary, const QString& Name);
    void SetShown(std::size_t Index, bool bShown);
    bool Shown(std::size_t Index) const;

    // The view, in scans from the start; [From, To).
    double ViewFrom() const { return fFrom; }
    double ViewTo() const { return fTo; }
    void SetView(double From, double To);
    void ZoomBy(double Factor, double About);
    void PanBy(double Fraction);
    void ShowAll();
    void ShowStart();
    // Keeps the view's width and puts its right edge at the end of the file.
    void ShowEnd();
    std::optional<std::pair<double, double>> Selection() const { return fSelection; }
    void SetSelection(std::optional<std::pair<double, double>> Selection);
    void ZoomToSelection();
    // The scan under the pointer, when it is over the plot.
    std::optional<std::uint64_t> CursorScan() const { return fCursor; }
    // What the plot shows, as assistive technology reads it.
    QString SpanText() const;
    // The area the traces are drawn in.
    QRect PlotRect() const;
    double XOfScan(double Scan) const;
    double ScanAtX(double X) const;

signals:
    void ViewChanged();
    void CursorMoved();
    void SelectionChanged();
    // The user moved the view by hand (follow mode lets go).
    void UserMoved();

protected:
    void paintEvent(QPaintEvent* Event) override;
    void wheelEvent(QWheelEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void leaveEvent(QEvent* Event) override;

private:
    double Total() const;
    void Changed();
    void DrawAxis(class QPainter& P, const QRect& Area) const;
    // Where a lane puts a count: Y(Raw) is the widget's row coordinate.
    struct TLaneScale {
        double Top, Height, Lo, Hi, VoltsPerCount, VoltsOffset;
        double Y(std::int16_t Raw) const {
            return Top + (Hi - (Raw * VoltsPerCount + VoltsOffset)) / (Hi - Lo) * Height;
        }
    };
    TLaneScale ScaleOf(const QRect& Lane) const;
    // The lanes' backgrounds, zero lines and (with bEnvelope) the envelopes in fColumns.
    void DrawLanes(QPainter& P, const QRect& Area, const std::vector<std::size_t>& Lanes,
                   const std::vector<QRect>& LaneRects, bool bEnvelope);
    // Reads the scans of a deep view into fSamples.
    void ReadShownScans();
    // The scans of a deep view, joined by lines.
    void DrawScans(QPainter& P, std::size_t Index, const QRect& Lane);

    const TCaptureFile* fFile = nullptr;
    const TSummary* fSummary = nullptr;
    QString fName;
    std::vector<bool> fShown;
    double fFrom = 0;
    double fTo = 1;
    std::optional<std::pair<double, double>> fSelection;
    std::optional<std::uint64_t> fCursor;
    enum class TDrag { None, Pan, Select } fDrag = TDrag::None;
    double fDragScan = 0;
    double fDragFrom = 0;
    double fDragX = 0;
    std::vector<TRawStats> fColumns;
    std::vector<QLineF> fLines;
    // The scans of a deep view, all channels, from scan fSamplesFirst on.
    std::vector<std::int16_t> fSamples;
    std::uint64_t fSamplesFirst = 0;
    std::size_t fSamplesCount = 0;
    std::vector<std::pair<int, int>> fRuns;
    QImage fBand;
};

} // namespace streamview
