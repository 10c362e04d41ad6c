#pragma once
// The plot of a capture: one lane per shown channel, volts against seconds from the start, drawn
// from the summary as a min/max envelope per pixel column (or from the samples themselves once a
// pixel holds at most two scans), so a redraw costs the same at any zoom. Each lane has its own
// volts scale with grid lines; two cursors, A and B, measure between them. The wheel zooms about
// the pointer (with Ctrl it zooms the lane under the pointer in volts, with Shift it moves it up
// and down), a drag pans, a drag with Shift (or the right button) selects a span, a click puts
// cursor A (with Ctrl cursor B) and a cursor's line can be dragged; the keys +, -, arrows, Home
// and End move the view.

#include <capture/CaptureFile.h>
#include <streamview/Summary.h>

#include <QImage>
#include <QPalette>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace streamview {

// The trace colours: 16 that stay apart (for red-green colour blindness too) and keep a 3:1
// contrast against the base they are drawn on, one set for light bases and one for dark.
constexpr std::size_t KTraceColorCount = 16;
const std::array<QColor, KTraceColorCount>& TraceColors(bool bDarkBase);
// The colour of channel position Index on Palette's base.
QColor TraceColor(const QPalette& Palette, std::size_t Index);

// A tick step of 1, 2 or 5 times a power of ten giving at most about Count ticks over Span.
double TickStep(double Span, int Count);
// The ticks of that step inside [Lo, Hi].
std::vector<double> Ticks(double Lo, double Hi, int Count);
// A tick's text: Value with the decimals Step needs, and Unit ("1.25 V", "-0.004 s").
QString TickText(double Value, double Step, const QString& Unit);
// Value to six digits with the SI prefix that puts it between 1 and 1000 ("12.5 ms", "80 kHz").
QString SiText(double Value, const QString& Unit);

// The plot's two cursors: A, drawn as a solid line, and B, dashed.
enum class TCursor { A, B };

class TPlotView : public QWidget {
    Q_OBJECT
public:
    explicit TPlotView(QWidget* Parent = nullptr);

    // Shows File through Summary (both outlive the plot's use of them), or nothing when null.
    // Names: one label per channel position; "ch N" where missing.
    void SetCapture(const TCaptureFile* File, const TSummary* Summary, const QString& Name,
                    const QStringList& Names = {});
    void SetShown(std::size_t Index, bool bShown);
    bool Shown(std::size_t Index) const;
    // The label of channel position Index.
    QString ChannelName(std::size_t Index) const;
    // Channel positions from the top lane down (hidden ones included).
    const std::vector<std::size_t>& LaneOrder() const { return fOrder; }
    // Moves channel position Index Delta places down the lanes (up when negative).
    void MoveLane(std::size_t Index, int Delta);
    // The shown lanes, top down: channel position and the lane's rectangle.
    std::vector<std::pair<std::size_t, QRect>> Lanes() const;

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

    // The volts a lane spans, Lo < Hi; the range's full scale until zoomed.
    std::pair<double, double> VoltsRange(std::size_t Index) const;
    void SetVoltsRange(std::size_t Index, double Lo, double Hi);
    // Zooms the volts of channel Index (every shown lane when nullopt) by Factor about the
    // middle of its span, or moves them by Fraction of the span (up when positive).
    void ZoomVolts(std::optional<std::size_t> Index, double Factor);
    void MoveVolts(std::optional<std::size_t> Index, double Fraction);
    // Fits every shown lane's volts to the visible span's min and max; back to full scale.
    void FitVolts();
    void ResetVolts();

    // The two cursors, at whole scans.
    std::optional<std::uint64_t> Cursor(TCursor Which) const { return fCursors[Slot(Which)]; }
    void SetCursor(TCursor Which, std::optional<std::uint64_t> Scan);
    // Puts a cursor at the scan under the pointer, else at the middle of the view.
    void PlaceCursor(TCursor Which);
    // Moves a cursor by Columns pixel columns' worth of scans (at least one scan each).
    void MoveCursor(TCursor Which, int Columns);
    // The scan under the pointer, when it is over the plot.
    std::optional<std::uint64_t> CursorScan() const { return fHover; }
    // The channel position of the lane under the pointer.
    std::optional<std::size_t> HoverLane() const { return fHoverLane; }
    // What the plot shows, as assistive technology reads it.
    QString SpanText() const;
    // The area the traces are drawn in.
    QRect PlotRect() const;
    double XOfScan(double Scan) const;
    double ScanAtX(double X) const;

signals:
    void ViewChanged();
    void CursorMoved();
    void CursorsChanged();
    void SelectionChanged();
    void LanesChanged();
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
    static constexpr std::size_t Slot(TCursor Which) { return Which == TCursor::A ? 0 : 1; }
    double Total() const;
    void Changed();
    std::pair<double, double> FullScale() const;
    std::optional<std::size_t> LaneAtY(double Y) const;
    void DrawTimeAxis(class QPainter& P, const QRect& Area, const std::vector<double>& Ticks,
                      double Step) const;
    void DrawLaneAxes(QPainter& P, const std::vector<std::pair<std::size_t, QRect>>& Lanes) const;
    void DrawMarks(QPainter& P, const QRect& Area) const;
    // Where a lane puts a count: Y(Raw) is the widget's row coordinate.
    struct TLaneScale {
        double Top, Height, Lo, Hi, VoltsPerCount, VoltsOffset;
        double Y(std::int16_t Raw) const { return YOfVolts(Raw * VoltsPerCount + VoltsOffset); }
        double YOfVolts(double V) const { return Top + (Hi - V) / (Hi - Lo) * Height; }
    };
    TLaneScale ScaleOf(std::size_t Index, const QRect& Lane) const;
    // The lanes' backgrounds, grid, zero lines and (with bEnvelope) the envelopes in fColumns.
    void DrawLanes(QPainter& P, const QRect& Area,
                   const std::vector<std::pair<std::size_t, QRect>>& Lanes,
                   const std::vector<double>& TimeTicks, bool bEnvelope);
    // Reads the scans of a deep view into fSamples.
    void ReadShownScans();
    // The scans of a deep view, joined by lines, each marked once they are 4 pixels apart.
    void DrawScans(QPainter& P, std::size_t Index, const QRect& Lane);

    const TCaptureFile* fFile = nullptr;
    const TSummary* fSummary = nullptr;
    QString fName;
    QStringList fNames;
    std::vector<bool> fShown;
    std::vector<std::size_t> fOrder;
    std::vector<std::optional<std::pair<double, double>>> fVolts;
    double fFrom = 0;
    double fTo = 1;
    std::optional<std::pair<double, double>> fSelection;
    std::array<std::optional<std::uint64_t>, 2> fCursors;
    std::optional<std::uint64_t> fHover;
    std::optional<std::size_t> fHoverLane;
    enum class TDrag { None, Pan, Select, CursorA, CursorB } fDrag = TDrag::None;
    double fDragScan = 0;
    double fDragFrom = 0;
    double fDragX = 0;
    bool bDragMoved = false;
    std::vector<TRawStats> fColumns;
    std::vector<QLineF> fLines;
    std::vector<QRectF> fMarks;
    // The scans of a deep view, all channels, from scan fSamplesFirst on.
    std::vector<std::int16_t> fSamples;
    std::uint64_t fSamplesFirst = 0;
    std::size_t fSamplesCount = 0;
    std::vector<std::pair<int, int>> fRuns;
    QImage fBand;
};

} // namespace streamview
