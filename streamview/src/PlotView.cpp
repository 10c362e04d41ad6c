/*
 * Draws the channels of a capture as stacked lanes over one time axis and lets mouse, wheel and
 * keys move through it. The view is the range fFrom to fTo, counted in scans, and XOfScan and
 * ScanAtX turn it into pixels and back. Panning and zooming end in SetView, which clamps the range
 * and calls Changed to repaint and signal. A repaint either takes a minimum and maximum per pixel
 * column from the summary or, zoomed in, reads the scans themselves, then lays axes, frame and
 * cursors on top. Per-channel state is sized by SetCapture, so that call comes before anything
 * that works on a channel.
 */
#include <streamview/PlotView.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace streamview {

namespace {

// Shared out from the left: colour bar at 0 to 4, name from 6 to KLabelWidth, then the volts
// labels, which end 6 pixels before the plot, and tick marks over the last 4.
constexpr int KLeftMargin = 100;
constexpr int KLabelWidth = 44; // the lane's name, left of its volts ticks
constexpr int KTopMargin = 16;  // the cursors' letters
constexpr int KBottomMargin = 22;
// Also the least width of the view for a capture shorter than this, so SetView and SetCapture
// never leave a zero width for XOfScan to divide by.
constexpr double KSmallestView = 8; // scans across the plot at the deepest zoom
constexpr double KZoomStep = 1.5;
constexpr double KVoltsZoomStep = 1.25;
constexpr int KGrabDistance = 4;   // pixels from a cursor's line that take hold of it
constexpr double KMarkSpacing = 4; // pixels between scans from which each one is marked

// Chosen by a farthest-point search in CIELAB, seeded with a palette made for colour-blind
// readers: every pair differs by at least 25 (ΔE 1976) to normal sight and 15 under simulated
// deuteranopia and protanopia, each keeps 3:1 contrast against white or a dark grey, and the
// first eight are the farthest apart, for captures of few channels.
const std::array<QColor, KTraceColorCount> KLightColors = {{{0, 158, 115},
                                                            {0, 114, 178},
                                                            {213, 94, 0},
                                                            {204, 121, 167},
                                                            {0, 0, 238},
                                                            {119, 102, 255},
                                                            {153, 0, 34},
                                                            {136, 0, 102},
                                                            {0, 68, 170},
                                                            {255, 34, 102},
                                                            {102, 136, 238},
                                                            {187, 0, 0},
                                                            {119, 34, 68},
                                                            {68, 34, 204},
                                                            {102, 102, 68},
                                                            {51, 170, 51}}};
const std::array<QColor, KTraceColorCount> KDarkColors = {{{230, 159, 0},
                                                           {86, 180, 233},
                                                           {0, 158, 115},
                                                           {240, 228, 66},
                                                           {0, 114, 178},
                                                           {213, 94, 0},
                                                           {204, 121, 167},
                                                           {0, 102, 221},
                                                           {0, 238, 136},
                                                           {221, 0, 68},
                                                           {204, 221, 204},
                                                           {85, 238, 255},
                                                           {238, 153, 85},
                                                           {102, 68, 255},
                                                           {34, 153, 255},
                                                           {68, 119, 119}}};

bool DarkBase(const QPalette& Palette) {
    return Palette.color(QPalette::Base).lightness() < 128;
}

// Base with Share of Ink over it: grid and zero lines that stay quiet on light and dark bases.
QRgb Mix(const QColor& Base, const QColor& Ink, double Share) {
    // Interpolates one channel and rounds it: from 255 towards 0 with a Share of 0.5 gives 127.5,
    // stored as 128.
    auto Channel = [&](int B, int I) { return static_cast<int>(std::lround(B + (I - B) * Share)); };
    return qRgb(Channel(Base.red(), Ink.red()), Channel(Base.green(), Ink.green()),
                Channel(Base.blue(), Ink.blue()));
}

// Decimals needed to write multiples of Step, which must be positive: 0.05 has a logarithm of
// about -1.3, floored to -2, so 2 decimals; 20 would give -1 and is clamped to 0. The 1e-9 keeps a
// logarithm that lands a hair below a whole number, as may happen for 0.01, from adding a decimal.
int Decimals(double Step) {
    return std::clamp(static_cast<int>(-std::floor(std::log10(Step) + 1e-9)), 0, 12);
}

} // namespace

const std::array<QColor, KTraceColorCount>& TraceColors(bool bDarkBase) {
    return bDarkBase ? KDarkColors : KLightColors;
}

// Goes by the channel's index, not by its lane's position, so a channel keeps its colour when
// lanes are moved or hidden. Indices past the end of the palette start again from its first
// colour.
QColor TraceColor(const QPalette& Palette, std::size_t Index) {
    return TraceColors(DarkBase(Palette))[Index % KTraceColorCount];
}

// Smallest of 1, 2 or 5 times a power of ten that is at least Span / Count. A Span of 7 with Count
// 5 gives Raw 1.4 and Power 1, so the step is 2; a Raw of 6 passes over 5 and ends at 10.
double TickStep(double Span, int Count) {
    // Written as a negated comparison so that NaN is caught as well; the logarithm below needs a
    // positive, finite number.
    if (!(Span > 0) || !std::isfinite(Span)) {
        return 1;
    }
    const double Raw = Span / std::max(1, Count);
    const double Power = std::pow(10.0, std::floor(std::log10(Raw)));
    for (double M : {1.0, 2.0, 5.0}) {
        // The tolerance accepts a step that equals Raw but for rounding, instead of jumping to the
        // next larger one.
        if (M * Power >= Raw * (1 - 1e-12)) {
            return M * Power;
        }
    }
    return 10 * Power;
}

// Round values from Lo to Hi, both ends included. For 0.3 to 2.1 with Count 4 the step is 0.5 and
// First is 1, which gives 0.5, 1.0, 1.5 and 2.0. Count guides the step and is no exact number of
// ticks; an empty, reversed or non-finite range gives none.
std::vector<double> Ticks(double Lo, double Hi, int Count) {
    std::vector<double> Out;
    const double Step = TickStep(Hi - Lo, Count);
    if (!(Hi > Lo) || !std::isfinite(Lo) || !std::isfinite(Hi)) {
        return Out;
    }
    // Whole multiples of the step, so that no sum drifts off the round figures.
    const double First = std::ceil(Lo / Step - 1e-9);
    // The small slack at both ends, a billionth of a step, keeps a tick that falls on Lo or Hi
    // from being lost to rounding.
    for (double k = First; k * Step <= Hi + Step * 1e-9; ++k) {
        // Rounding up a small negative quotient yields negative zero; callers get a plain 0.0
        // instead.
        Out.push_back(std::abs(k) < 0.5 ? 0.0 : k * Step);
    }
    return Out;
}

// The decimals follow the step and not the value, so labels of one axis have the same precision:
// 0.3 with a step of 0.05 reads 0.30.
QString TickText(double Value, double Step, const QString& Unit) {
    return QString::number(Value, 'f', Decimals(Step)) + " " + Unit;
}

// Picks the largest prefix whose scale the value reaches and writes up to six significant digits,
// so 0.0025 with unit s becomes 2.5 ms. Zero and anything below a nano unit fall through to the
// last entry and are written in nano units.
QString SiText(double Value, const QString& Unit) {
    static const struct {
        double Scale;
        const char* Prefix;
    } KPrefixes[] = {{1e9, "G"},  {1e6, "M"},  {1e3, "k"}, {1, ""},
                     {1e-3, "m"}, {1e-6, "µ"}, {1e-9, "n"}};
    for (const auto& P : KPrefixes) {
        // The factor just under 1 matches the rounding to six digits: 0.99999996 s would otherwise
        // be written as 1000 ms, and is written as 1 s.
        if (std::abs(Value) >= P.Scale * 0.9999995 || P.Scale == 1e-9) {
            return QString::number(Value / P.Scale, 'g', 6) + " " + QString::fromUtf8(P.Prefix) +
                   Unit;
        }
    }
    return QString::number(Value, 'g', 6) + " " + Unit;
}

TPlotView::TPlotView(QWidget* Parent) : QWidget(Parent) {
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events arrive only while a button is held, and the hover line and
    // lane would not follow the pointer.
    setMouseTracking(true);
    setMinimumSize(240, 160);
    // Qt no longer clears the background before a repaint, so paintEvent has to cover the whole
    // widget itself, which its first fillRect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(tr("Capture plot"));
    setAccessibleDescription(SpanText());
}

// Keeps the two pointers without copying what they point to, so both objects must stay alive until
// another call replaces them. Everything tied to the former capture is reset before the first
// signal goes out, because a slot may query this widget at once. A null File leaves no channels
// and a view of KSmallestView scans.
void TPlotView::SetCapture(const TCaptureFile* File, const TSummary* Summary, const QString& Name,
                           const QStringList& Names) {
    fFile = File;
    fSummary = Summary;
    fName = Name;
    fNames = Names;
    const std::size_t C = File != nullptr ? File->ChannelCount() : 0;
    fShown.assign(C, true);
    fOrder.resize(C);
    for (std::size_t i = 0; i < C; ++i) {
        fOrder[i] = i;
    }
    fVolts.assign(C, std::nullopt);
    fSelection.reset();
    fCursors = {};
    fHover.reset();
    fHoverLane.reset();
    // Set directly and followed by Changed, because SetView returns early when the numbers stay
    // the same, and a new capture of equal length still needs a repaint and a new description.
    fFrom = 0;
    fTo = std::max(Total(), KSmallestView);
    Changed();
    emit LanesChanged();
    emit CursorsChanged();
}

void TPlotView::SetShown(std::size_t Index, bool bShown) {
    if (Index < fShown.size() && fShown[Index] != bShown) {
        fShown[Index] = bShown;
        update();
        emit LanesChanged();
    }
}

bool TPlotView::Shown(std::size_t Index) const {
    return Index < fShown.size() && fShown[Index];
}

// A non-empty name given to SetCapture wins; otherwise the label is built from the channel number
// in the file's layout, which is looked up by Index and need not equal it. An index beyond the
// file's channels gives an empty string.
QString TPlotView::ChannelName(std::size_t Index) const {
    if (Index < static_cast<std::size_t>(fNames.size()) &&
        !fNames[static_cast<qsizetype>(Index)].isEmpty()) {
        return fNames[static_cast<qsizetype>(Index)];
    }
    if (fFile == nullptr || Index >= fFile->ChannelCount()) {
        return {};
    }
    return tr("ch %1").arg(fFile->Layout().Channels[Index]);
}

// Moves a channel by Delta places in fOrder, stopping at either end. Hidden channels hold places
// too and are counted. Moving channel 1 by 2 in the order 0, 1, 2, 3 gives 0, 2, 3, 1.
void TPlotView::MoveLane(std::size_t Index, int Delta) {
    const auto It = std::find(fOrder.begin(), fOrder.end(), Index);
    if (It == fOrder.end()) {
        return;
    }
    const auto From = static_cast<int>(It - fOrder.begin());
    const int To = std::clamp(From + Delta, 0, static_cast<int>(fOrder.size()) - 1);
    if (To == From) {
        return;
    }
    // Erasing first shortens the list by one, so inserting at To puts the channel at exactly that
    // final place in both directions. It is not used after this, as the erase invalidates it.
    fOrder.erase(It);
    fOrder.insert(fOrder.begin() + To, Index);
    update();
    emit LanesChanged();
}

// Shown channels from top to bottom with their rectangles, worked out anew on each call from
// fOrder, fShown and the widget's size, so there is no stored layout to keep up to date.
std::vector<std::pair<std::size_t, QRect>> TPlotView::Lanes() const {
    std::vector<std::pair<std::size_t, QRect>> Out;
    for (const std::size_t i : fOrder) {
        if (fShown[i]) {
            Out.emplace_back(i, QRect());
        }
    }
    const QRect Area = PlotRect();
    // Kept fractional and truncated only at the edges, so each lane starts where the one above
    // ends and no rows are lost: 100 rows for three lanes are split into 33, 33 and 34.
    const double Height = Out.empty() ? 0 : static_cast<double>(Area.height()) / Out.size();
    for (std::size_t n = 0; n < Out.size(); ++n) {
        const int Top = Area.top() + static_cast<int>(n * Height);
        const int Bottom = Area.top() + static_cast<int>((n + 1) * Height);
        Out[n].second = QRect(Area.left(), Top, Area.width(), Bottom - Top);
    }
    return Out;
}

std::optional<std::size_t> TPlotView::LaneAtY(double Y) const {
    for (const auto& [Index, Lane] : Lanes()) {
        // Compares with top plus height because QRect::bottom() is the last row itself; a
        // fractional Y within that last row would otherwise belong to no lane.
        if (Y >= Lane.top() && Y < Lane.top() + Lane.height()) {
            return Index;
        }
    }
    return std::nullopt;
}

double TPlotView::Total() const {
    return fFile != nullptr ? static_cast<double>(fFile->Scans()) : 0;
}

// Fixes the width first and then slides the start, so a request past an end keeps its zoom: with
// 1000 scans, 950 to 1050 becomes 900 to 1000. Nothing is signalled when the clamped range equals
// the current one.
void TPlotView::SetView(double From, double To) {
    const double Limit = std::max(Total(), KSmallestView);
    double Width = std::clamp(To - From, KSmallestView, Limit);
    // An infinite width has been clamped by now, but NaN passes through std::clamp unchanged and
    // is replaced here by the whole capture.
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

// Scales the distances from About to both ends by the same Factor, so About stays under the same
// pixel unless SetView has to clamp. For the view 100 to 200, About 125 and Factor 2 the result is
// 75 to 275, with 125 still a quarter of the way in. A Factor below 1 zooms in.
void TPlotView::ZoomBy(double Factor, double About) {
    SetView(About - (About - fFrom) * Factor, About + (fTo - About) * Factor);
}

// Fraction is a share of the visible width, negative towards the start, so a step looks equally
// large at any zoom.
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
    // For a capture shorter than the view the start comes out negative, and SetView brings it back
    // to 0.
    SetView(Total() - (fTo - fFrom), Total());
}

// Takes the ends in either order and stores them sorted, in scans. A drag to the left relies on
// this: mouseMoveEvent always passes the pressed position first. The signal is sent even if the
// selection stays the same.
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
        // The view has to be set before the selection is cleared, since it is read from there. A
        // selection narrower than KSmallestView is widened at its end: 100 to 103 shows 100 to
        // 108.
        SetView(fSelection->first, fSelection->second);
        SetSelection(std::nullopt);
    }
}

// Volts at the two extreme sample codes, sorted because a negative VoltsPerCount makes the lowest
// code the highest voltage. Without a file it is a nominal -1 to 1.
std::pair<double, double> TPlotView::FullScale() const {
    if (fFile == nullptr) {
        return {-1, 1};
    }
    const TCaptureLayout& Layout = fFile->Layout();
    const double V0 = Layout.Volts(INT16_MIN);
    const double V1 = Layout.Volts(INT16_MAX);
    return {std::min(V0, V1), std::max(V0, V1)};
}

// A channel without a range of its own, shown by an empty entry in fVolts, follows the full scale.
std::pair<double, double> TPlotView::VoltsRange(std::size_t Index) const {
    if (Index < fVolts.size() && fVolts[Index]) {
        return *fVolts[Index];
    }
    return FullScale();
}

// Accepts the ends in either order and clamps span and middle separately. With a full scale of -10
// V to 10 V, a request for 15 V to 17 V keeps its 2 V span but is centred on 10 V, giving 9 V to
// 11 V.
void TPlotView::SetVoltsRange(std::size_t Index, double Lo, double Hi) {
    if (Index >= fVolts.size() || !std::isfinite(Lo) || !std::isfinite(Hi)) {
        return;
    }
    // From four counts across the lane to twice the full scale, its middle inside the scale.
    const auto [FullLo, FullHi] = FullScale();
    // The file is present here: fVolts has entries only when SetCapture was given one, and the
    // index has been checked against it.
    const double Count = std::abs(fFile->Layout().VoltsPerCount);
    const double Span = std::clamp(std::abs(Hi - Lo), 4 * Count, 2 * (FullHi - FullLo));
    const double Middle = std::clamp((Lo + Hi) / 2, FullLo, FullHi);
    fVolts[Index] = std::pair(Middle - Span / 2, Middle + Span / 2);
    update();
    emit LanesChanged();
}

// With an Index only that channel changes, even if hidden; without one, each shown channel does.
// The range is scaled about its own middle, so -1 V to 3 V with Factor 0.5 becomes 0 V to 2 V.
void TPlotView::ZoomVolts(std::optional<std::size_t> Index, double Factor) {
    for (std::size_t i = 0; i < fVolts.size(); ++i) {
        if (Index ? i == *Index : Shown(i)) {
            const auto [Lo, Hi] = VoltsRange(i);
            const double Middle = (Lo + Hi) / 2;
            SetVoltsRange(i, Middle - (Middle - Lo) * Factor, Middle + (Hi - Middle) * Factor);
        }
    }
}

void TPlotView::MoveVolts(std::optional<std::size_t> Index, double Fraction) {
    for (std::size_t i = 0; i < fVolts.size(); ++i) {
        if (Index ? i == *Index : Shown(i)) {
            const auto [Lo, Hi] = VoltsRange(i);
            // Moving the trace up shows lower volts.
            const double Shift = (Hi - Lo) * Fraction;
            // Lowering both ends lifts the trace: for 0 V to 4 V and a Fraction of 0.1 the range
            // becomes -0.4 V to 3.6 V, and the trace rises by a tenth of the range.
            SetVoltsRange(i, Lo - Shift, Hi - Shift);
        }
    }
}

// Fits each shown channel to the extremes of its samples in the visible time range, whose ends are
// rounded outwards to whole scans. Hidden channels, and those with no samples there, keep their
// range.
void TPlotView::FitVolts() {
    if (fFile == nullptr || fSummary == nullptr) {
        return;
    }
    const auto From = static_cast<std::uint64_t>(std::max(0.0, std::floor(fFrom)));
    const auto To = static_cast<std::uint64_t>(std::max(0.0, std::ceil(fTo)));
    const TCaptureLayout& Layout = fFile->Layout();
    for (std::size_t i = 0; i < fVolts.size(); ++i) {
        if (!Shown(i)) {
            continue;
        }
        const TRawStats S = fSummary->MinMax(*fFile, i, From, To);
        if (S.Count == 0) {
            continue;
        }
        const double A = Layout.Volts(S.Min);
        const double B = Layout.Volts(S.Max);
        // The floor of four counts gives a constant signal a range to sit in. At a steady 1 V with
        // 0.001 V per count, 5 % of nothing is 0, so the margin is 0.004 V and the lane shows
        // 0.996 V to 1.004 V.
        const double Margin = std::max(std::abs(B - A) * 0.05, std::abs(Layout.VoltsPerCount) * 4);
        // Sorted again, because with a negative VoltsPerCount the smallest code gives the larger
        // voltage.
        SetVoltsRange(i, std::min(A, B) - Margin, std::max(A, B) + Margin);
    }
    fFile->ReleasePages();
}

void TPlotView::ResetVolts() {
    fVolts.assign(fVolts.size(), std::nullopt);
    update();
    emit LanesChanged();
}

// Limits the cursor to the last scan, and removes it when there is no scan to stand on; that check
// also keeps the subtraction of 1 from wrapping round at zero scans. The comparison comes after
// the limit, so dragging on beyond the end sends no further signals.
void TPlotView::SetCursor(TCursor Which, std::optional<std::uint64_t> Scan) {
    if (Scan && (fFile == nullptr || fFile->Scans() == 0)) {
        Scan.reset();
    }
    if (Scan) {
        Scan = std::min(*Scan, fFile->Scans() - 1);
    }
    if (fCursors[Slot(Which)] != Scan) {
        fCursors[Slot(Which)] = Scan;
        update();
        emit CursorsChanged();
    }
}

void TPlotView::PlaceCursor(TCursor Which) {
    // The view may reach past the end of a short capture, so the middle is taken over the part
    // that has scans: 3 scans in a view of 0 to 8 give scan 1.
    const double Middle = std::floor((fFrom + std::min(fTo, Total())) / 2);
    SetCursor(Which, fHover ? *fHover : static_cast<std::uint64_t>(std::max(0.0, Middle)));
}

// Moves by pixel columns, and by at least one scan per column when zoomed in: 10000 scans over 500
// pixels make a step of 20 scans, so Columns of -3 goes back by 60. A cursor that is not set is
// only placed by the first call.
void TPlotView::MoveCursor(TCursor Which, int Columns) {
    if (!fCursors[Slot(Which)]) {
        PlaceCursor(Which);
        return;
    }
    const double Step = std::max(1.0, std::round((fTo - fFrom) / std::max(1, PlotRect().width())));
    const double Scan = static_cast<double>(*fCursors[Slot(Which)]) + Columns * Step;
    // Clamped while still a double, since converting a negative value to an unsigned integer is
    // undefined. The upper bound is one past the last scan, which SetCursor lowers.
    SetCursor(Which, static_cast<std::uint64_t>(std::clamp(Scan, 0.0, Total())));
}

QString TPlotView::SpanText() const {
    if (fFile == nullptr) {
        return tr("No capture open");
    }
    const double Rate = fFile->Layout().RateHz;
    // A thousandth of the visible time decides the decimals: a 2 s view gives 0.002, hence 3
    // decimals. The lower bound keeps the logarithm finite and agrees with the limit of 9
    // decimals.
    const double Step = std::max((fTo - fFrom) / Rate / 1000, 1e-9);
    const int D = std::clamp(static_cast<int>(std::ceil(-std::log10(Step))), 0, 9);
    auto Seconds = [&](double S) { return QString::number(S, 'f', D) + " s"; };
    // Passing the strings in one arg call replaces the markers in a single pass, so a capture name
    // that contains a percent sign and a digit is not filled in by a later argument.
    return tr("%1: %2 to %3 of %4")
        .arg(fName, Seconds(fFrom / Rate), Seconds(std::min(fTo, Total()) / Rate),
             Seconds(Total() / Rate));
}

QRect TPlotView::PlotRect() const {
    return rect().adjusted(KLeftMargin, KTopMargin, -4, -KBottomMargin);
}

// Gives a fractional pixel position, which lies outside the plot for a scan outside the view. With
// the view 100 to 300 and a plot starting at 100 and 400 wide, scan 150 lands at 200.
double TPlotView::XOfScan(double Scan) const {
    const QRect R = PlotRect();
    return R.left() + (Scan - fFrom) / (fTo - fFrom) * R.width();
}

// Inverse of XOfScan, without clamping: a position in the margins gives a scan outside the view,
// possibly negative, so callers check or clamp before converting to an unsigned scan. The minimum
// width of 1 avoids dividing by zero.
double TPlotView::ScanAtX(double X) const {
    const QRect R = PlotRect();
    return fFrom + (X - R.left()) / std::max(1, R.width()) * (fTo - fFrom);
}

void TPlotView::Changed() {
    setAccessibleDescription(SpanText());
    update();
    emit ViewChanged();
}

// The order of drawing matters. DrawLanes copies opaque image bands over the plot, so the joined
// scans, frame, axes and cursors have to follow it. The summary or the samples must be fetched
// before either is drawn.
void TPlotView::paintEvent(QPaintEvent*) {
    QPainter P(this);
    P.fillRect(rect(), palette().base());
    const QRect Area = PlotRect();
    if (fFile == nullptr || fSummary == nullptr) {
        P.setPen(palette().color(QPalette::Mid));
        P.drawRect(Area.adjusted(0, 0, -1, -1));
        P.setPen(palette().color(QPalette::Text));
        P.drawText(Area, Qt::AlignCenter | Qt::TextWordWrap,
                   tr("Open a capture with File > Open, or drop one here"));
        return;
    }
    const auto Shown = Lanes();
    // Above two scans per pixel column single scans can no longer be told apart, so a column shows
    // its minimum to maximum instead; a plot 400 pixels wide switches over above 800 scans.
    const bool bEnvelope = (fTo - fFrom) / std::max(1, Area.width()) > 2;
    if (bEnvelope && !Shown.empty()) {
        fSummary->Envelope(*fFile, fFrom, fTo, static_cast<std::size_t>(Area.width()), fColumns);
    }
    if (!bEnvelope) {
        ReadShownScans();
    }
    const double Rate = fFile->Layout().RateHz;
    const double TimeStep = TickStep((fTo - fFrom) / Rate, std::max(2, Area.width() / 110));
    const std::vector<double> TimeTicks = Ticks(fFrom / Rate, fTo / Rate, Area.width() / 110);
    DrawLanes(P, Area, Shown, TimeTicks, bEnvelope);
    if (!bEnvelope) {
        for (const auto& [Index, Lane] : Shown) {
            DrawScans(P, Index, Lane);
        }
    }
    DrawLaneAxes(P, Shown);
    P.setPen(palette().color(QPalette::Mid));
    P.drawRect(Area.adjusted(0, 0, -1, -1));
    DrawTimeAxis(P, Area, TimeTicks, TimeStep);
    DrawMarks(P, Area);
    fFile->ReleasePages();
}

void TPlotView::DrawMarks(QPainter& P, const QRect& Area) const {
    const QColor Text = palette().color(QPalette::Text);
    if (fSelection) {
        // Limits the shaded part to the plot. If the selection is empty or lies wholly outside the
        // view, B does not exceed A and nothing is drawn.
        const double A = std::max<double>(Area.left(), XOfScan(fSelection->first));
        const double B = std::min<double>(Area.right(), XOfScan(fSelection->second));
        if (B > A) {
            QColor Fill = palette().color(QPalette::Highlight);
            Fill.setAlpha(60);
            P.fillRect(QRectF(A, Area.top(), std::max(1.0, B - A), Area.height()), Fill);
            // Measures the whole selection, including any part outside the view: 500 scans at 1000
            // Hz read as 500 ms.
            const double Seconds =
                (fSelection->second - fSelection->first) / fFile->Layout().RateHz;
            P.setPen(Text);
            P.drawText(QRectF(A, 0, std::max(B - A, 120.0), KTopMargin),
                       Qt::AlignLeft | Qt::AlignVCenter, tr("Δt %1").arg(SiText(Seconds, "s")));
        }
    }
    if (fHover) {
        P.setPen(
            QPen(QColor::fromRgb(Mix(palette().color(QPalette::Base), Text, 0.5)), 0, Qt::DotLine));
        const double X = XOfScan(static_cast<double>(*fHover));
        P.drawLine(QPointF(X, Area.top()), QPointF(X, Area.bottom()));
    }
    // A is a solid line, B a dashed one, both named above the plot: told apart without colour.
    const QColor Ink = palette().color(QPalette::Highlight);
    for (const TCursor Which : {TCursor::A, TCursor::B}) {
        const std::optional<std::uint64_t> Scan = Cursor(Which);
        if (!Scan) {
            continue;
        }
        const double X = XOfScan(static_cast<double>(*Scan));
        // The painter is not clipped here, so a cursor outside the view would otherwise be drawn
        // across the labels in the margin.
        if (X < Area.left() || X > Area.right()) {
            continue;
        }
        P.setPen(QPen(Ink, 2, Which == TCursor::A ? Qt::SolidLine : Qt::DashLine));
        P.drawLine(QPointF(X, Area.top()), QPointF(X, Area.bottom()));
        P.setPen(Text);
        P.drawText(QRectF(X - 20, 0, 40, KTopMargin), Qt::AlignCenter,
                   Which == TCursor::A ? QStringLiteral("A") : QStringLiteral("B"));
    }
}

// Maps the channel's volts range onto the lane less two rows at top and bottom, so a lane of 100
// rows uses 96. The minimum of 1 keeps the height positive in very low lanes.
TPlotView::TLaneScale TPlotView::ScaleOf(std::size_t Index, const QRect& Lane) const {
    const TCaptureLayout& Layout = fFile->Layout();
    const auto [Lo, Hi] = VoltsRange(Index);
    return {Lane.top() + 2.0,  std::max(1.0, Lane.height() - 4.0), Lo, Hi, Layout.VoltsPerCount,
            Layout.VoltsOffset};
}

// Works in two passes: first the rows and columns of lines and traces are computed, then each band
// is filled with them, later layers covering earlier ones: time grid, volts grid, zero line,
// trace. With bEnvelope set, fColumns must already hold the envelope for this view and width.
// Without it only the background and grid are drawn, and paintEvent adds the traces through
// DrawScans.
void TPlotView::DrawLanes(QPainter& P, const QRect& Area,
                          const std::vector<std::pair<std::size_t, QRect>>& Lanes,
                          const std::vector<double>& TimeTicks, bool bEnvelope) {
    // The lanes are put together in bands of rows of an image of our own and copied onto the
    // widget in one piece each: a pixel column's envelope is a run of rows, set directly, where
    // drawing it as a line through the paint engine costs many times more.
    const int Columns = Area.width();
    const std::size_t C = fFile->ChannelCount();
    // Per lane and column, the first and last row of the trace (widget rows; none when First >
    // Last), reaching to the previous column where the trace jumps.
    fRuns.assign(Lanes.size() * static_cast<std::size_t>(std::max(0, Columns)), {1, 0});
    // Per lane, the rows of its grid lines and of its zero (-1: none).
    std::vector<std::vector<int>> GridRows(Lanes.size());
    std::vector<int> ZeroRows(Lanes.size(), -1);
    for (std::size_t n = 0; n < Lanes.size(); ++n) {
        const auto& [Index, Lane] = Lanes[n];
        const TLaneScale Scale = ScaleOf(Index, Lane);
        for (const double V : Ticks(Scale.Lo, Scale.Hi, std::max(1, Lane.height() / 28))) {
            const int Row = static_cast<int>(std::floor(Scale.YOfVolts(V)));
            if (Row < Lane.top() || Row > Lane.bottom()) {
                continue;
            }
            if (V == 0) {
                ZeroRows[n] = Row;
            } else {
                GridRows[n].push_back(Row);
            }
        }
        if (!bEnvelope) {
            continue;
        }
        const TRawStats* Previous = nullptr;
        for (int c = 0; c < Columns; ++c) {
            // Entries are grouped by column, with the channels side by side: with 4 channels,
            // column 3 of channel 2 is entry 14.
            const TRawStats& S = fColumns[static_cast<std::size_t>(c) * C + Index];
            if (S.Count == 0) {
                // A column without samples ends the joining, so the next run does not reach across
                // the gap.
                Previous = nullptr;
                continue;
            }
            std::int16_t Min = S.Min;
            std::int16_t Max = S.Max;
            if (Previous != nullptr) {
                // Stretches this column to meet the one before when their ranges do not touch.
                // After 10 to 20, a column of 50 to 60 becomes 20 to 60; ranges that overlap stay
                // as they are.
                Min = std::min(Min, Previous->Max);
                Max = std::max(Max, Previous->Min);
            }
            // Sorted below because rows count downwards while volts count upwards, and a negative
            // VoltsPerCount turns the direction round once more.
            const double A = Scale.Y(Min);
            const double B = Scale.Y(Max);
            // Cutting to the lane on opposite sides leaves First above Last for a trace wholly
            // outside it, which draws nothing: in rows 100 to 199, a trace at 250 to 260 becomes
            // 250 to 199.
            const int First = std::max(Lane.top(), static_cast<int>(std::floor(std::min(A, B))));
            const int Last = std::min(Lane.bottom(), static_cast<int>(std::floor(std::max(A, B))));
            fRuns[n * static_cast<std::size_t>(Columns) + static_cast<std::size_t>(c)] = {First,
                                                                                          Last};
            // Remembers the column's own range and not the stretched one, so an extension does not
            // carry over from column to column.
            Previous = &S;
        }
    }
    std::vector<int> GridColumns;
    for (const double T : TimeTicks) {
        // Counted from the plot's left edge, as the band image starts there and not at the
        // widget's edge.
        const int X =
            static_cast<int>(std::floor(XOfScan(T * fFile->Layout().RateHz))) - Area.left();
        if (X >= 0 && X < Columns) {
            GridColumns.push_back(X);
        }
    }
    constexpr int KBandRows = 64;
    if (fBand.width() != Columns || fBand.height() != KBandRows) {
        // RGB32 stores each pixel as one QRgb, which is what allows the rows to be written through
        // a QRgb pointer below.
        fBand = QImage(std::max(1, Columns), KBandRows, QImage::Format_RGB32);
    }
    const QColor BaseColor = palette().color(QPalette::Base);
    const QColor TextColor = palette().color(QPalette::Text);
    const QRgb Base = BaseColor.rgb();
    const QRgb Grid = Mix(BaseColor, TextColor, 0.1);
    const QRgb Zero = Mix(BaseColor, TextColor, 0.3);
    const bool bDark = DarkBase(palette());
    for (int Top = Area.top(); Top <= Area.bottom(); Top += KBandRows) {
        // The last band is usually shorter: 150 rows are drawn as 64, 64 and 22.
        const int Rows = std::min(KBandRows, Area.bottom() + 1 - Top);
        fBand.fill(Base);
        // Rows by address: QImage::scanLine checks for sharing on every call.
        uchar* const Bits = fBand.bits();
        const qsizetype Stride = fBand.bytesPerLine();
        // Takes a widget row and checks nothing, so Y has to lie within this band. Inside and the
        // limits on First and Last below see to that.
        auto Row = [&](int Y) { return reinterpret_cast<QRgb*>(Bits + (Y - Top) * Stride); };
        for (int Y = Top; Y < Top + Rows; ++Y) {
            for (const int X : GridColumns) {
                Row(Y)[X] = Grid;
            }
        }
        for (std::size_t n = 0; n < Lanes.size(); ++n) {
            const auto& [Index, Lane] = Lanes[n];
            if (Lane.bottom() < Top || Lane.top() >= Top + Rows) {
                continue;
            }
            // Tests against both the band and the lane, and also turns away the -1 that stands for
            // no zero line.
            auto Inside = [&](int Y) {
                return Y >= std::max(Top, Lane.top()) &&
                       Y <= std::min(Top + Rows - 1, Lane.bottom());
            };
            for (const int Y : GridRows[n]) {
                if (Inside(Y)) {
                    std::fill_n(Row(Y), Columns, Grid);
                }
            }
            if (Inside(ZeroRows[n])) {
                std::fill_n(Row(ZeroRows[n]), Columns, Zero);
            }
            const QRgb Ink = TraceColors(bDark)[Index % KTraceColorCount].rgb();
            const std::pair<int, int>* Runs = &fRuns[n * static_cast<std::size_t>(Columns)];
            for (int c = 0; c < Columns && bEnvelope; ++c) {
                // Cuts the run to this band; a run that crosses several bands is drawn piece by
                // piece. The empty run 1 to 0 stays empty.
                const int First = std::max(Runs[c].first, Top);
                const int Last = std::min(Runs[c].second, Top + Rows - 1);
                for (int Y = First; Y <= Last; ++Y) {
                    Row(Y)[c] = Ink;
                }
            }
        }
        P.drawImage(QPoint(Area.left(), Top), fBand, QRect(0, 0, Columns, Rows));
    }
    // Lanes apart by a line.
    P.setPen(QColor::fromRgb(Zero));
    for (std::size_t n = 1; n < Lanes.size(); ++n) {
        P.drawLine(Area.left(), Lanes[n].second.top(), Area.right(), Lanes[n].second.top());
    }
}

void TPlotView::DrawLaneAxes(QPainter& P,
                             const std::vector<std::pair<std::size_t, QRect>>& Lanes) const {
    const QColor Text = palette().color(QPalette::Text);
    const int Line = fontMetrics().height();
    const bool bDark = DarkBase(palette());
    for (const auto& [Index, Lane] : Lanes) {
        // The lane's colour beside its name, which tells the lanes apart without colour.
        P.fillRect(QRect(0, Lane.top() + 1, 4, std::max(1, Lane.height() - 2)),
                   TraceColors(bDark)[Index % KTraceColorCount]);
        P.setPen(Text);
        const QRect NameRect(6, Lane.top(), KLabelWidth - 6, std::min(Lane.height(), 2 * Line));
        P.drawText(NameRect, Qt::AlignLeft | Qt::AlignTop,
                   fontMetrics().elidedText(ChannelName(Index), Qt::ElideRight, NameRect.width()));
        const TLaneScale Scale = ScaleOf(Index, Lane);
        // Has to be the same count as in DrawLanes, or the labels would no longer belong to the
        // grid lines.
        const int Count = std::max(1, Lane.height() / 28);
        const double Step = TickStep(Scale.Hi - Scale.Lo, Count);
        for (const double V : Ticks(Scale.Lo, Scale.Hi, Count)) {
            const double Y = Scale.YOfVolts(V);
            const QRectF Label(KLabelWidth, Y - Line / 2.0, KLeftMargin - KLabelWidth - 6, Line);
            // A label that would stick out of its lane is left out together with its tick mark, so
            // that it does not run into the neighbouring lane's text; the grid line remains.
            if (Label.top() < Lane.top() - 1 || Label.bottom() > Lane.bottom() + 2) {
                continue;
            }
            P.drawLine(QPointF(KLeftMargin - 4, Y), QPointF(KLeftMargin, Y));
            P.drawText(Label, Qt::AlignRight | Qt::AlignVCenter, TickText(V, Step, "V"));
        }
    }
}

// Fills fSamples for DrawScans with the visible scans of all channels, interleaved. Fewer scans
// than asked for may arrive and the buffer is not cut to match, so readers must go by
// fSamplesCount.
void TPlotView::ReadShownScans() {
    // Read from the file, not through its mapping: a file cut since it was last mapped (a
    // capture being followed, shortened by someone else) gives a short read here, not SIGBUS.
    const auto First = static_cast<std::uint64_t>(std::max(0.0, std::floor(fFrom)));
    // One scan more than the rounded end, so that the joining line runs on to the right edge: a
    // view of 10.5 to 20.2 reads scans 10 to 21. The shorter of the summary and the file sets the
    // limit.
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
    const TLaneScale Scale = ScaleOf(Index, Lane);
    const QColor Ink = TraceColor(palette(), Index);
    P.save();
    // Values outside the volts range and the scans just beyond the view lie outside the lane;
    // clipping keeps them from being drawn over the neighbours and the margin.
    P.setClipRect(Lane);
    P.setPen(QPen(Ink, 0));
    fLines.clear();
    fMarks.clear();
    const std::size_t C = fFile->ChannelCount();
    auto Y = [&](std::size_t n) { return Scale.Y(fSamples[n * C + Index]); };
    auto X = [&](std::size_t n) { return XOfScan(static_cast<double>(fSamplesFirst + n)); };
    // Written with n + 1 because the count is unsigned, and subtracting 1 from it would wrap round
    // when no scans were read.
    for (std::size_t n = 0; n + 1 < fSamplesCount; ++n) {
        fLines.emplace_back(X(n), Y(n), X(n + 1), Y(n + 1));
    }
    P.drawLines(fLines.data(), static_cast<int>(fLines.size()));
    // 500 pixels over 100 scans are 5 pixels apart, so each scan gets a square; over 200 scans
    // they would be 2.5 apart and only the line is drawn.
    if (PlotRect().width() / (fTo - fFrom) >= KMarkSpacing) {
        for (std::size_t n = 0; n < fSamplesCount; ++n) {
            fMarks.emplace_back(X(n) - 1.5, Y(n) - 1.5, 3, 3);
        }
        P.setBrush(Ink);
        P.drawRects(fMarks.data(), static_cast<int>(fMarks.size()));
    }
    P.restore();
}

void TPlotView::DrawTimeAxis(QPainter& P, const QRect& Area, const std::vector<double>& TimeTicks,
                             double Step) const {
    const double Rate = fFile->Layout().RateHz;
    P.setPen(palette().color(QPalette::Text));
    for (const double T : TimeTicks) {
        const double X = XOfScan(T * Rate);
        P.drawLine(QPointF(X, Area.bottom()), QPointF(X, Area.bottom() + 4));
        P.drawText(QRectF(X - 60, Area.bottom() + 4, 120, KBottomMargin - 4), Qt::AlignCenter,
                   TickText(T, Step, "s"));
    }
}

// With Ctrl the lane at the pointer's height zooms in volts, with Shift it moves, and otherwise
// time zooms about the pointer. Only the row is tested, so this also works over a lane's labels.
// UserMoved is sent for time changes alone.
void TPlotView::wheelEvent(QWheelEvent* Event) {
    // A usual wheel notch reports 120. One notch up therefore gives a factor of 1 / 1.5 and shows
    // two thirds of the former span.
    const double Steps = Event->angleDelta().y() / 120.0;
    if (Steps == 0 || fFile == nullptr) {
        return;
    }
    const auto Modifiers = Event->modifiers();
    const auto Lane = LaneAtY(Event->position().y());
    if (Modifiers.testFlag(Qt::ControlModifier) && Lane) {
        ZoomVolts(*Lane, std::pow(KVoltsZoomStep, -Steps));
    } else if (Modifiers.testFlag(Qt::ShiftModifier) && Lane) {
        MoveVolts(*Lane, Steps * 0.1);
    } else {
        ZoomBy(std::pow(KZoomStep, -Steps), ScanAtX(Event->position().x()));
        emit UserMoved();
    }
    Event->accept();
}

// Decides what the drag will do and stores where it began, which mouseMoveEvent and
// mouseReleaseEvent build on. A cursor near the pointer takes precedence over panning, and A over
// B when both are in reach; Shift with the left button skips the cursors, so a selection can start
// right beside one.
void TPlotView::mousePressEvent(QMouseEvent* Event) {
    if (fFile == nullptr) {
        return;
    }
    setFocus(Qt::MouseFocusReason);
    const double X = Event->position().x();
    fDragScan = ScanAtX(X);
    fDragFrom = fFrom;
    fDragX = X;
    bDragMoved = false;
    if (Event->button() == Qt::LeftButton && !Event->modifiers().testFlag(Qt::ShiftModifier)) {
        for (const TCursor Which : {TCursor::A, TCursor::B}) {
            const std::optional<std::uint64_t> Scan = Cursor(Which);
            if (Scan && std::abs(XOfScan(static_cast<double>(*Scan)) - X) <= KGrabDistance) {
                fDrag = Which == TCursor::A ? TDrag::CursorA : TDrag::CursorB;
                return;
            }
        }
    }
    const bool bSelect =
        Event->button() == Qt::RightButton ||
        (Event->button() == Qt::LeftButton && Event->modifiers().testFlag(Qt::ShiftModifier));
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
    const double Scan = std::floor(ScanAtX(X) + 0.5);
    // Stays set once the pointer has been three pixels away, so returning to the start does not
    // turn a pan into a click.
    bDragMoved = bDragMoved || std::abs(X - fDragX) >= 3;
    if (fDrag == TDrag::Pan && bDragMoved) {
        const double Width = fTo - fFrom;
        const double Shift = (X - fDragX) / std::max(1, PlotRect().width()) * Width;
        // Reckoned from the view at the press and not from the last event, so the grabbed scan
        // follows the pointer and no error builds up. With 1000 scans over 500 pixels, 50 pixels
        // to the right moves the start from 400 to 300.
        SetView(fDragFrom - Shift, fDragFrom - Shift + Width);
        emit UserMoved();
    } else if (fDrag == TDrag::Select) {
        SetSelection(std::pair(fDragScan, std::clamp(ScanAtX(X), 0.0, Total())));
    } else if (fDrag == TDrag::CursorA || fDrag == TDrag::CursorB) {
        SetCursor(fDrag == TDrag::CursorA ? TCursor::A : TCursor::B,
                  static_cast<std::uint64_t>(std::clamp(Scan, 0.0, Total())));
    }
    std::optional<std::uint64_t> Hover;
    // Only a scan that exists counts as hovered, not the blank space after a capture shorter than
    // the view.
    if (PlotRect().contains(Event->position().toPoint()) && Scan >= 0 && Scan < Total()) {
        Hover = static_cast<std::uint64_t>(Scan);
    }
    const auto Lane = Hover ? LaneAtY(Event->position().y()) : std::nullopt;
    // Several pixels can round to the same scan; comparing first avoids a repaint and a signal for
    // each of those moves.
    if (Hover != fHover || Lane != fHoverLane) {
        fHover = Hover;
        fHoverLane = Lane;
        update();
        emit CursorMoved();
    }
}

void TPlotView::mouseReleaseEvent(QMouseEvent* Event) {
    // A selection shorter than one scan is dropped, so a right click without a drag clears the
    // former selection.
    if (fDrag == TDrag::Select && fSelection && fSelection->second - fSelection->first < 1) {
        SetSelection(std::nullopt);
    }
    if (fDrag == TDrag::Pan && !bDragMoved && fFile != nullptr) {
        // A click without a drag puts cursor A, with Ctrl cursor B.
        const double Scan = std::floor(ScanAtX(Event->position().x()) + 0.5);
        if (Scan >= 0 && Scan < Total()) {
            SetCursor(Event->modifiers().testFlag(Qt::ControlModifier) ? TCursor::B : TCursor::A,
                      static_cast<std::uint64_t>(Scan));
        }
    }
    fDrag = TDrag::None;
}

void TPlotView::leaveEvent(QEvent*) {
    if (fHover) {
        fHover.reset();
        fHoverLane.reset();
        update();
        emit CursorMoved();
    }
}

// Zooms about the middle of the view and pans by tenths of it. Keys not handled here go to
// QWidget, so that a parent can still receive them.
void TPlotView::keyPressEvent(QKeyEvent* Event) {
    const double Middle = (fFrom + fTo) / 2;
    if (Event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) {
        // The window's actions take the keys with modifiers.
        QWidget::keyPressEvent(Event);
        return;
    }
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
    // Reached only by the keys handled above, and after the view has been set. SetView does not
    // send this signal itself, which lets listeners tell the user's moves from those made by the
    // program.
    emit UserMoved();
    Event->accept();
}

} // namespace streamview
