/*
 * Drives the main window that opens a capture file, plots it and shows cursor readouts, statistics
 * and exports for it. OpenCapture() gets a layout from the description beside the file or from
 * TLayoutDialog, then builds the file, its summary and the summary's builder, and lends the first
 * two to the plot as raw pointers, which Close() must take back before freeing them. From then on
 * a timer calls Tick(), which reports the builder's progress, takes in growth of the file, writes
 * a postponed description and watches a followed folder. Signals from the plot refresh the side
 * tables. Modal boxes can let the timer fire while a method is still running, so Tick() updates
 * its state before it shows one.
 */
#include <streamview/ViewWindow.h>

#include <capture/Export.h>
#include <protocol/KolmDevice.h>
#include <streamview/PlotView.h>
#include <streamview/Readout.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QSvgGenerator>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace streamview {

namespace {

// Tick() counts these ticks, and its slow work runs on each 20th: 20 × 50 ms = 1 s.
constexpr int KTickMs = 50;           // follow mode refreshes 20 times a second
constexpr int KSlowTicks = 20;        // the description and the folder are looked at once a second
constexpr double KFollowSeconds = 10; // the newest seconds shown in follow mode

// Fixed at four decimals so that the numbers in a table column line up: 1.5 becomes "1.5000 V",
// and steps under 0.1 mV vanish in rounding.
QString Volts(double V) {
    return QString::number(V, 'f', 4) + " V";
}

// Text into a table's cell, made when missing; an unchanged text is left alone, so that
// assistive technology hears only what changed.
void SetCell(QTableWidget* Table, int Row, int Column, const QString& Text) {
    QTableWidgetItem* Item = Table->item(Row, Column);
    if (Item == nullptr) {
        Table->setItem(Row, Column, new QTableWidgetItem(Text));
    } else if (Item->text() != Text) {
        Item->setText(Text);
    }
}

// The run behind a description is over once the description says so: complete, or with the
// lines saying why not (the last description of a run that ended early always has one).
bool RunEnded(const TCaptureDescription& Description) {
    return Description.bComplete || !Description.Errors.empty();
}

// Why Path cannot be a capture file, or empty: only a regular file is opened, so that a FIFO
// or a device put in a capture's place neither hangs the window nor fills its memory.
QString NotACaptureFile(const std::string& Path) {
    // stat() follows symbolic links, so a link to a regular file passes. The check looks at the
    // file without opening it, because opening a FIFO could already block.
    struct stat St {};
    if (::stat(Path.c_str(), &St) != 0) {
        return QObject::tr("Cannot open '%1': %2.")
            .arg(QString::fromStdString(Path), QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!S_ISREG(St.st_mode)) {
        return QObject::tr("'%1' is not a capture file: only a regular file can be opened.")
            .arg(QString::fromStdString(Path));
    }
    return {};
}

} // namespace

// Asks for what a missing description would have told: the channels, the rate and the range. The
// fields take text that may be nonsense, and nothing is judged until Answer() is called after OK,
// so the caller has to be ready for it to throw.
TLayoutDialog::TLayoutDialog(const QString& BinName, QWidget* Parent)
    : QDialog(Parent), fChannels(new QLineEdit("0-15", this)), fRate(new QDoubleSpinBox(this)),
      fRange(new QComboBox(this)),
      fSave(new QCheckBox(tr("&Save as the capture's description"), this)) {
    setWindowTitle(tr("Describe %1").arg(BinName));
    auto* Form = new QFormLayout(this);
    Form->addRow(
        new QLabel(tr("%1 has no description beside it. What does it hold?").arg(BinName), this));
    fChannels->setAccessibleName(tr("Channels"));
    fChannels->setToolTip(tr("Channel numbers in the order they were scanned, e.g. 0-3,8"));
    Form->addRow(tr("&Channels:"), fChannels);
    // What the device can sample, as a description is checked when read back.
    fRate->setRange(1, KADCMaxRate);
    fRate->setDecimals(3);
    // The range and the decimals are set first: a new spin box allows at most 99.99, and
    // setValue() would clamp 1000 to that.
    fRate->setValue(1000);
    fRate->setSuffix(tr(" Hz"));
    fRate->setAccessibleName(tr("Rate"));
    Form->addRow(tr("&Rate:"), fRate);
    // The code travels as the item's data, so Answer() reads it back from the chosen entry without
    // relying on the order of the table or on the text shown.
    for (const auto& Range : RangeTable()) {
        fRange->addItem(QString::fromUtf8(Range.Item.data(), static_cast<int>(Range.Item.size())),
                        QVariant::fromValue(Range.Code));
    }
    fRange->setAccessibleName(tr("Range"));
    Form->addRow(tr("R&ange:"), fRange);
    fSave->setChecked(true);
    fSave->setAccessibleName(tr("Save as the capture's description"));
    Form->addRow(fSave);
    auto* Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    Form->addRow(Buttons);
}

// Turns the fields into a layout, throwing for input that cannot make one. AskLayout calls it
// after each OK and keeps the dialog open when it throws ECaptureError.
TUserLayout TLayoutDialog::Answer() const {
    TUserLayout User;
    User.Channels = ParseChannelList(fChannels->text().toStdString());
    User.RateHz = fRate->value();
    User.RangeCode = fRange->currentData().toUInt();
    // The result is dropped on purpose: the call is here so that an answer that gives no valid
    // layout fails now, while the user can still correct it, and not later in OpenCapture().
    LayoutOf(User);
    return User;
}

bool TLayoutDialog::SaveAsDescription() const {
    return fSave->isChecked();
}

// Builds the widgets, actions, menus and signal connections once. No capture is open at the end,
// so the handlers connected here must cope with fFile being null.
TViewWindow::TViewWindow(QWidget* Parent)
    : QMainWindow(Parent), fPlot(new TPlotView(this)), fSplit(new QSplitter(this)),
      fChannelBox(new QWidget(this)), fCursorA(new QLabel(this)), fCursorB(new QLabel(this)),
      fDelta(new QLabel(this)), fInverse(new QLabel(this)), fCursorTable(new QTableWidget(this)),
      fStatsTitle(new QLabel(this)), fStats(new QTableWidget(this)), fReadout(new QLabel(this)),
      fProgress(new QProgressBar(this)), fTimer(new QTimer(this)) {
    setWindowTitle(tr("Streamview"));
    setAcceptDrops(true);
    resize(1200, 720);

    // The window reaches the user's answers through these three members, and OpenCapture(), Fail()
    // and the export actions call them instead of a dialog class. Assigning another callable
    // replaces the dialog.
    ShowError = [this](const QString& Text) { QMessageBox::warning(this, tr("Streamview"), Text); };
    AskPath = [this](const QString& Caption, const QString& Filter, bool bSave,
                     const QString& Suggested) {
        return bSave ? QFileDialog::getSaveFileName(this, Caption, Suggested, Filter)
                     : QFileDialog::getOpenFileName(this, Caption, Suggested, Filter);
    };
    AskLayout = [this](const QString& BinPath) -> std::optional<TLayoutAnswer> {
        TLayoutDialog Dialog(QFileInfo(BinPath).fileName(), this);
        // The same dialog object is shown again after a refused answer, so what was typed is still
        // there to correct. Cancel leaves the loop and returns nullopt. An exception other than
        // ECaptureError passes through to the handlers in OpenCapture().
        while (Dialog.exec() == QDialog::Accepted) {
            try {
                return TLayoutAnswer{Dialog.Answer(), Dialog.SaveAsDescription()};
            } catch (const ECaptureError& E) {
                QMessageBox::warning(&Dialog, tr("Streamview"), QString::fromStdString(E.what()));
            }
        }
        return std::nullopt;
    };

    auto Action = [this](const QString& Text, QKeySequence Key, auto Handler) {
        auto* A = new QAction(Text, this);
        A->setShortcut(Key);
        // triggered, unlike toggled, is not emitted by setChecked(). The code can therefore set
        // the Follow mark to match bFollowing without calling SetFollowing() again.
        connect(A, &QAction::triggered, this, Handler);
        return A;
    };
    QAction* Open = Action(tr("&Open…"), QKeySequence::Open, [this] {
        const QString Path =
            AskPath(tr("Open capture"), tr("Captures (*.bin);;All files (*)"), false, QString());
        if (!Path.isEmpty()) {
            OpenCapture(Path);
        }
    });
    QAction* Csv =
        Action(tr("Export &CSV…"), QKeySequence(tr("Ctrl+E")), [this] { ExportChosen(false); });
    QAction* Wav = Action(tr("Export &WAV…"), QKeySequence(tr("Ctrl+Shift+E")),
                          [this] { ExportChosen(true); });
    QAction* Picture = Action(tr("Export &picture…"), QKeySequence(tr("Ctrl+Shift+P")), [this] {
        // Checked here because ExportPicture() itself does not look at fFile and would draw an
        // empty plot.
        if (fFile == nullptr) {
            Fail(tr("No capture is open."));
            return;
        }
        const QString Path =
            AskPath(tr("Export picture"), tr("PNG pictures (*.png);;SVG drawings (*.svg)"), true,
                    SuggestedExportPath("png"));
        if (!Path.isEmpty()) {
            ExportPicture(Path);
        }
    });
    QAction* Quit = Action(tr("&Quit"), QKeySequence(tr("Ctrl+Q")), [this] { close(); });
    QAction* ZoomIn = Action(tr("Zoom &in"), QKeySequence::ZoomIn, [this] {
        // Zooming in and out use reciprocal factors, 1/1.5 and 1.5, about the middle of the view,
        // so one step in and one step out cancel.
        fPlot->ZoomBy(1 / 1.5, (fPlot->ViewFrom() + fPlot->ViewTo()) / 2);
    });
    QAction* ZoomOut = Action(tr("Zoom &out"), QKeySequence::ZoomOut, [this] {
        fPlot->ZoomBy(1.5, (fPlot->ViewFrom() + fPlot->ViewTo()) / 2);
    });
    QAction* Whole = Action(tr("&Whole file"), QKeySequence(tr("Ctrl+0")), [this] {
        fPlot->ShowAll();
        // Following has to end here, or the next growth of the file would make Tick() move the
        // view back to the newest ten seconds.
        SetFollowing(false);
    });
    QAction* ToSelection =
        Action(tr("Zoom to &selection"), QKeySequence(tr("Ctrl+Return")), [this] {
            fPlot->ZoomToSelection();
            SetFollowing(false);
        });
    // The handler receives the new check state. With no capture open, SetFollowing() refuses and
    // takes the mark off again.
    fFollowAction =
        Action(tr("&Follow"), QKeySequence(tr("Ctrl+F")), [this](bool bOn) { SetFollowing(bOn); });
    fFollowAction->setCheckable(true);
    QAction* VoltsIn = Action(tr("Volts zoom i&n"), QKeySequence(tr("Ctrl+Up")),
                              [this] { fPlot->ZoomVolts(std::nullopt, 1 / 1.25); });
    QAction* VoltsOut = Action(tr("Volts zoom o&ut"), QKeySequence(tr("Ctrl+Down")),
                               [this] { fPlot->ZoomVolts(std::nullopt, 1.25); });
    QAction* TracesUp = Action(tr("Traces &up"), QKeySequence(tr("Shift+Up")),
                               [this] { fPlot->MoveVolts(std::nullopt, 0.1); });
    QAction* TracesDown = Action(tr("Traces &down"), QKeySequence(tr("Shift+Down")),
                                 [this] { fPlot->MoveVolts(std::nullopt, -0.1); });
    QAction* Fit =
        Action(tr("Fit &volts to the view"), QKeySequence(tr("F")), [this] { fPlot->FitVolts(); });
    QAction* FullScale =
        Action(tr("Full-scale vo&lts"), QKeySequence(tr("R")), [this] { fPlot->ResetVolts(); });
    QAction* PlaceA = Action(tr("Put cursor &A"), QKeySequence(tr("A")),
                             [this] { fPlot->PlaceCursor(TCursor::A); });
    QAction* PlaceB = Action(tr("Put cursor &B"), QKeySequence(tr("B")),
                             [this] { fPlot->PlaceCursor(TCursor::B); });
    QAction* ALeft = Action(tr("Cursor A left"), QKeySequence(tr("Ctrl+Left")),
                            [this] { fPlot->MoveCursor(TCursor::A, -1); });
    QAction* ARight = Action(tr("Cursor A right"), QKeySequence(tr("Ctrl+Right")),
                             [this] { fPlot->MoveCursor(TCursor::A, 1); });
    QAction* BLeft = Action(tr("Cursor B left"), QKeySequence(tr("Ctrl+Shift+Left")),
                            [this] { fPlot->MoveCursor(TCursor::B, -1); });
    QAction* BRight = Action(tr("Cursor B right"), QKeySequence(tr("Ctrl+Shift+Right")),
                             [this] { fPlot->MoveCursor(TCursor::B, 1); });
    QAction* Clear = Action(tr("&Clear cursors and selection"), QKeySequence(tr("Esc")), [this] {
        fPlot->SetCursor(TCursor::A, std::nullopt);
        fPlot->SetCursor(TCursor::B, std::nullopt);
        fPlot->SetSelection(std::nullopt);
    });
    QAction* LaneUp = Action(tr("Move lane &up"), QKeySequence(tr("Alt+Up")), [this] {
        // The channel comes from the focused check box or else from the lane under the pointer.
        // With neither, the key does nothing.
        if (const auto Channel = CurrentChannel()) {
            fPlot->MoveLane(*Channel, -1);
        }
    });
    QAction* LaneDown = Action(tr("Move lane &down"), QKeySequence(tr("Alt+Down")), [this] {
        if (const auto Channel = CurrentChannel()) {
            fPlot->MoveLane(*Channel, 1);
        }
    });

    // An action's shortcut works once the action has been added to a widget, so a new action must
    // go into one of these menus (or the toolbar) for its key to respond.
    QMenu* FileMenu = menuBar()->addMenu(tr("&File"));
    FileMenu->addActions({Open, Csv, Wav, Picture});
    FileMenu->addSeparator();
    FileMenu->addAction(Quit);
    QMenu* ViewMenu = menuBar()->addMenu(tr("&View"));
    ViewMenu->addActions({ZoomIn, ZoomOut, Whole, ToSelection, fFollowAction});
    ViewMenu->addSeparator();
    ViewMenu->addActions({VoltsIn, VoltsOut, TracesUp, TracesDown, Fit, FullScale});
    QMenu* CursorMenu = menuBar()->addMenu(tr("&Cursors"));
    CursorMenu->addActions({PlaceA, PlaceB, ALeft, ARight, BLeft, BRight, Clear});
    QMenu* LaneMenu = menuBar()->addMenu(tr("C&hannels"));
    LaneMenu->addActions({LaneUp, LaneDown});
    QToolBar* Tools = addToolBar(tr("Tools"));
    Tools->setObjectName("tools");
    Tools->setAccessibleName(tr("Tools"));
    Tools->addActions({Open, ZoomIn, ZoomOut, Whole, ToSelection, fFollowAction, Fit, Csv, Wav});

    // Beside the plot, a tab each for the cursors' readout, the statistics and the channels: at
    // 1024x600 the readout's 16 rows fit without scrolling.
    auto* Tabs = new QTabWidget(this);
    Tabs->setAccessibleName(tr("Readouts"));
    auto* Readout = new QWidget(Tabs);
    auto* ReadoutLayout = new QGridLayout(Readout);
    ReadoutLayout->setContentsMargins(4, 4, 4, 4);
    fCursorA->setObjectName("cursorA");
    fCursorB->setObjectName("cursorB");
    fDelta->setObjectName("delta");
    fInverse->setObjectName("inverse");
    int Column = 0;
    for (QLabel* L : {fCursorA, fCursorB, fDelta, fInverse}) {
        // A label's text is what assistive technology reads as its name.
        L->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
        L->setFocusPolicy(Qt::TabFocus);
        // The four labels fill a 2 × 2 grid: A at (0,0), B at (0,1), Δt at (1,0) and 1/Δt at
        // (1,1). The table then takes row 2 across both columns, with all the spare height.
        ReadoutLayout->addWidget(L, Column / 2, Column % 2);
        ++Column;
    }
    fCursorTable->setAccessibleName(tr("Volts at the cursors"));
    fCursorTable->setColumnCount(3);
    fCursorTable->setHorizontalHeaderLabels({tr("A"), tr("B"), tr("ΔV")});
    ReadoutLayout->addWidget(fCursorTable, 2, 0, 1, 2);
    ReadoutLayout->setRowStretch(2, 1);
    Tabs->addTab(Readout, tr("&Readout"));

    auto* StatsPage = new QWidget(Tabs);
    auto* StatsLayout = new QVBoxLayout(StatsPage);
    StatsLayout->setContentsMargins(4, 4, 4, 4);
    fStatsTitle->setBuddy(fStats);
    fStats->setAccessibleName(tr("Statistics"));
    fStats->setColumnCount(5);
    fStats->setHorizontalHeaderLabels({tr("Min"), tr("Max"), tr("Mean"), tr("RMS"), tr("P-p")});
    StatsLayout->addWidget(fStatsTitle);
    StatsLayout->addWidget(fStats, 1);
    Tabs->addTab(StatsPage, tr("&Statistics"));
    for (QTableWidget* Table : {fCursorTable, fStats}) {
        Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        Table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        // Row heights are fixed from the font, so filling cells while a capture grows never makes
        // the rows jump.
        Table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        Table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    }

    auto* ChannelPage = new QWidget(Tabs);
    auto* ChannelLayout = new QVBoxLayout(ChannelPage);
    ChannelLayout->setContentsMargins(4, 4, 4, 4);
    ChannelLayout->addWidget(
        new QLabel(tr("Shown, top lane first (Alt+Up, Alt+Down move one)"), ChannelPage));
    auto* ChannelScroll = new QScrollArea(ChannelPage);
    ChannelScroll->setWidgetResizable(true);
    ChannelScroll->setWidget(fChannelBox);
    ChannelScroll->setAccessibleName(tr("Channels shown"));
    auto* BoxLayout = new QVBoxLayout(fChannelBox);
    // This stretch must stay the last item: UpdateChannelNames() inserts the boxes at positions
    // counted from 0, which keeps them packed at the top.
    BoxLayout->addStretch(1);
    ChannelLayout->addWidget(ChannelScroll, 1);
    Tabs->addTab(ChannelPage, tr("C&hannels"));

    fSplit->addWidget(Tabs);
    fSplit->addWidget(fPlot);
    fSplit->setStretchFactor(0, 0);
    fSplit->setStretchFactor(1, 1);
    fSplit->setChildrenCollapsible(false);
    Tabs->setMinimumWidth(200);
    setCentralWidget(fSplit);

    fReadout->setAccessibleName(tr("Pointer readout"));
    fReadout->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    fProgress->setAccessibleName(tr("Summary progress"));
    // The bar counts in thousandths, not bytes, since a byte count could exceed the int that
    // QProgressBar takes. Tick() does the scaling.
    fProgress->setRange(0, 1000);
    fProgress->setMaximumWidth(200);
    fProgress->hide();
    statusBar()->addWidget(fReadout, 1);
    statusBar()->addPermanentWidget(fProgress);

    // The flag is set before the call so that, if UpdateStats() returns early for want of a
    // capture, the statistics stay marked as out of date.
    connect(fPlot, &TPlotView::ViewChanged, this, [this] {
        bStatsStale = true;
        UpdateStats();
    });
    connect(fPlot, &TPlotView::SelectionChanged, this, [this] {
        bStatsStale = true;
        UpdateStats();
    });
    connect(fPlot, &TPlotView::CursorMoved, this, &TViewWindow::UpdateReadout);
    connect(fPlot, &TPlotView::CursorsChanged, this, &TViewWindow::UpdateCursors);
    connect(fPlot, &TPlotView::LanesChanged, this, &TViewWindow::UpdateChannelNames);
    // Moving the view by hand lets go of the end, and taking it to the end follows again.
    connect(fPlot, &TPlotView::UserMoved, this, [this] {
        // Following resumes when the right edge is at or past the last scan and the description
        // says that the run is still going. With 60000 scans, a view ending at 60000 follows and
        // one ending at 59999 does not. A capture without a description never follows this way.
        bFollowing = fFile != nullptr && fPlot->ViewTo() >= static_cast<double>(fFile->Scans()) &&
                     fDescription && !RunEnded(*fDescription);
        fFollowAction->setChecked(bFollowing);
    });
    connect(fTimer, &QTimer::timeout, this, &TViewWindow::Tick);
    fTimer->start(KTickMs);
    UpdateCursors();
}

// Sets the split anew on each resize, replacing a position the user dragged the handle to.
void TViewWindow::resizeEvent(QResizeEvent* Event) {
    QMainWindow::resizeEvent(Event);
    // The side takes its share of a small window too, so that the plot keeps most of it.
    const int Width = fSplit->width();
    // Three tenths of the width, held between 200 and 340 pixels: 1200 gives 360, cut to 340; 1024
    // gives 307; 600 gives 180, raised to 200. The lower bound equals the minimum width set on the
    // tabs.
    const int Side = std::clamp(Width * 3 / 10, 200, 340);
    fSplit->setSizes({Side, Width - Side});
}

// The plot is a child widget, deleted by the base class after this class's own members are gone.
// Closing here makes it drop its pointers to the file and the summary while both still exist.
TViewWindow::~TViewWindow() {
    Close();
}

// The status bar gets the text first because ShowError may block until its box is closed. The text
// then stays for up to ten seconds.
void TViewWindow::Fail(const QString& Text) {
    statusBar()->showMessage(Text, 10000);
    ShowError(Text);
}

// No builder counts as done, so Tick() does not keep repainting for a summary that nobody is
// filling.
bool TViewWindow::SummaryDone() const {
    return fBuilder == nullptr || fBuilder->Finished();
}

// Returns the window to having no capture; it may be called when none is open. The order matters:
// the builder goes first because it was given *fSummary to fill, then the plot lets go of its
// pointers, and after that the summary and the file can be freed. The followed folder and the
// window title are kept.
void TViewWindow::Close() {
    fBuilder.reset();
    fPlot->SetCapture(nullptr, nullptr, QString());
    fSummary.reset();
    fFile.reset();
    fDescription.reset();
    fPendingSave.reset();
    // The boxes are deleted at once, not with deleteLater(), so that UpdateChannelNames() cannot
    // find those of the old capture among the new ones. Their handlers hold channel numbers of the
    // old file.
    qDeleteAll(fChannelBox->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly));
    fStats->setRowCount(0);
    fCursorTable->setRowCount(0);
    bFollowing = false;
    fFollowAction->setChecked(false);
}

// Replaces the open capture and returns whether it succeeded. Errors are shown through Fail(); a
// cancelled layout dialog returns false without a message.
bool TViewWindow::OpenCapture(const QString& Path) {
    const std::string BinPath = Path.toStdString();
    if (const QString Refused = NotACaptureFile(BinPath); !Refused.isEmpty()) {
        Fail(Refused);
        return false;
    }
    try {
        std::optional<TCaptureDescription> Description = ReadDescriptionBeside(BinPath);
        std::optional<TLayoutAnswer> Answer;
        TCaptureLayout Layout;
        // A description beside the file always wins. The user is asked when there is none, and
        // those answers can come back as a description once Tick() saves them.
        if (Description) {
            Layout = LayoutOf(*Description);
        } else {
            Answer = AskLayout(Path);
            if (!Answer) {
                return false;
            }
            Layout = LayoutOf(Answer->Layout);
        }
        // The new file is opened into a local before Close(), so a bad description, a cancelled
        // dialog or a file that cannot be opened leaves the old capture on show.
        auto File = std::make_unique<TCaptureFile>(BinPath, Layout);
        Close();
        // Growth is expected when a description exists and its run has not ended. A file described
        // by hand is taken as finished.
        const bool bGrowing = Description && !RunEnded(*Description);
        fFile = std::move(File);
        // SetGrowing() comes before Refresh(), so that the first count of scans already allows for
        // a writer that may still be at work.
        fFile->SetGrowing(bGrowing);
        fFile->Refresh();
        // The summary must exist before the builder, which is handed a reference to it. The last
        // argument is true when a description is to be saved, since Tick() will then ask the
        // builder for Sha256().
        fSummary = std::make_unique<TSummary>(fFile->ChannelCount());
        fBuilder = std::make_unique<TSummaryBuilder>(BinPath, Layout.ScanBytes(), *fSummary,
                                                     bGrowing, Answer && Answer->bSave);
        fDescription = std::move(Description);
        if (Answer && Answer->bSave) {
            // Set after Close(), which clears fPendingSave. Writing waits for the builder to
            // finish, and until then fDescription stays empty.
            fPendingSave = Answer;
        }
    } catch (const EKolmError& E) {
        // The description's, the file's and the answer's errors alike.
        Fail(QString::fromStdString(E.what()));
        return false;
    } catch (const std::exception& E) {
        // Whatever else stopped the opening (memory, a stream's failure) ends it with a word,
        // and the window goes on with what it showed before.
        Fail(tr("Cannot open '%1': %2").arg(Path, QString::fromStdString(E.what())));
        return false;
    }
    const QString Name = QFileInfo(Path).fileName();
    setWindowTitle(tr("%1 — Streamview").arg(Name));
    const int Rows = static_cast<int>(fFile->ChannelCount());
    fStats->setRowCount(Rows);
    fCursorTable->setRowCount(Rows);
    for (std::size_t i = 0; i < fFile->ChannelCount(); ++i) {
        // A check box per channel: a control of its own for the keyboard and assistive
        // technology, which an item view's cells are not.
        auto* Box = new QCheckBox(fChannelBox);
        Box->setProperty("channel", QVariant::fromValue(i));
        Box->setChecked(true);
        // The box carries the channel's index in the file, both in its property and in the
        // captured i. Moving lanes changes the boxes' order but never this index.
        connect(Box, &QCheckBox::toggled, this, [this, i](bool bOn) { fPlot->SetShown(i, bOn); });
    }
    // The boxes and table rows are in place before the plot gets the capture, because
    // UpdateChannelNames(), run on LanesChanged, fills in their names.
    fPlot->SetCapture(fFile.get(), fSummary.get(), Name);
    fProgress->setValue(0);
    fProgress->show();
    // Close() leaves these two flags alone, so they are reset here. If they were not, the end of
    // this build or its failure would go unreported after an earlier capture had set them.
    bSummaryDone = false;
    bBuildFailed = false;
    SetFollowing(fDescription && !RunEnded(*fDescription));
    statusBar()->showMessage(tr("Opened %1").arg(Path), 5000);
    return true;
}

// Zeroing fTicks makes the Tick() below a slow one, so the folder is read now and not up to a
// second later. Clearing fFolderNewest makes the newest capture open even if it was the last one
// opened from a folder.
void TViewWindow::FollowFolder(const QString& Folder) {
    fFolder = Folder;
    fFolderNewest.clear();
    fTicks = 0;
    Tick();
}

// Turning following on needs an open capture; otherwise the request is dropped and the mark is
// cleared. Turning it off leaves the view where it is.
void TViewWindow::SetFollowing(bool bOn) {
    bFollowing = bOn && fFile != nullptr;
    fFollowAction->setChecked(bFollowing);
    if (bFollowing) {
        const double Total = static_cast<double>(fFile->Scans());
        // Shows the last ten seconds, in scans: at 1000 Hz with 60000 scans the view is 50000 to
        // 60000. A short capture asks for a negative start, 4000 scans giving -6000 to 4000, and
        // UpdateStats() counts from scan 0 in that case.
        fPlot->SetView(Total - KFollowSeconds * fFile->Layout().RateHz, Total);
    }
}

// Needs fBuilder, fFile and fDescription to be set, with the ended run's description already
// stored, since the message is chosen from it. Tick() calls it under exactly those conditions.
void TViewWindow::EndFollowing() {
    // The writer is done: its last bytes can no longer be taken back, so every scan up to the
    // file's end is shown and summarised, and the view stays where the run ended.
    fBuilder->SetTail(false);
    // Must come before Refresh(), which would otherwise still count the scans as for a file whose
    // end may change.
    fFile->SetGrowing(false);
    fFile->Refresh();
    if (bFollowing) {
        // Done while bFollowing still tells whether the user was at the end; a view moved
        // elsewhere by hand is left there.
        fPlot->ShowEnd();
    }
    bFollowing = false;
    fFollowAction->setChecked(false);
    fPlot->update();
    bStatsStale = true;
    statusBar()->showMessage(fDescription->bComplete ? tr("The capture is complete.")
                                                     : tr("The capture ended early."),
                             5000);
}

// Does the periodic work in a fixed order: folder, progress, postponed save, end of the run,
// growth, repaint. The first tick after fTicks is zeroed is a slow one, then each 20th after it.
void TViewWindow::Tick() {
    const bool bSlow = fTicks++ % KSlowTicks == 0;
    if (bSlow && !fFolder.isEmpty()) {
        // Streamgrab's names sort by start time; the newest capture with a description is shown.
        const QStringList Names = QDir(fFolder).entryList({"*.bin"}, QDir::Files, QDir::Name);
        // Walks from the last name backwards and stops at the first capture with a description. If
        // b.bin has none yet, a.bin is shown; once b.bin gets one, a later look switches to it.
        for (auto It = Names.rbegin(); It != Names.rend(); ++It) {
            const QString Path = QDir(fFolder).filePath(*It);
            if (!QFileInfo::exists(
                    QString::fromStdString(DescriptionPathFor(Path.toStdString())))) {
                continue;
            }
            if (Path != fFolderNewest) {
                // Remembered before opening, so a capture that fails to open is reported once and
                // not again each second. It also keeps a tick that fires while the error box is up
                // from opening the same file again.
                fFolderNewest = Path;
                OpenCapture(Path);
            }
            break;
        }
    }
    if (fFile == nullptr) {
        return;
    }
    if (fBuilder != nullptr) {
        // The larger of the two sizes is the divisor, and an empty file shows a full bar instead
        // of dividing by zero. With 500 bytes done of 2000 the bar stands at 250 of 1000.
        const std::uint64_t Size = std::max<std::uint64_t>(fBuilder->StartBytes(), fFile->Bytes());
        fProgress->setValue(Size == 0 ? 1000
                                      : static_cast<int>(fBuilder->DoneBytes() * 1000 / Size));
        fProgress->setVisible(!fBuilder->Finished() && !bBuildFailed);
        if (fBuilder->Finished() && !bSummaryDone) {
            // The last pieces of the summary arrived since the previous look.
            bSummaryDone = true;
            bStatsStale = true;
            fPlot->update();
        }
        if (bSlow && !bBuildFailed && !fBuilder->Error().empty()) {
            // The file could not be read to its end: what was summarised stays on show.
            bBuildFailed = true;
            fProgress->hide();
            Fail(QString::fromStdString(fBuilder->Error()));
        }
        if (fPendingSave && fBuilder->Finished()) {
            const auto Answer = *fPendingSave;
            // The answer is copied and the request cleared before writing, so a save that fails is
            // reported once and not retried on each tick.
            fPendingSave.reset();
            try {
                auto Description = DescribeAfterwards(fFile->Path(), Answer.Layout, fFile->Bytes(),
                                                      fBuilder->Sha256());
                WriteDescription(fFile->Path(), Description);
                fDescription = std::move(Description);
                statusBar()->showMessage(tr("Description saved beside the capture."), 5000);
            } catch (const std::exception& E) {
                Fail(QString::fromStdString(E.what()));
            }
        }
    }
    // A capture still being written: take in what the writer added, and let go once its
    // description says the run has ended, complete or not.
    const bool bGrowing = fDescription && !RunEnded(*fDescription) && fBuilder != nullptr;
    if (bGrowing && bSlow) {
        try {
            // The description is read again from disk, because the writer replaces it when the run
            // ends. One that is missing or still unfinished changes nothing.
            auto Now = ReadDescriptionBeside(fFile->Path());
            if (Now && RunEnded(*Now)) {
                fDescription = std::move(Now);
                EndFollowing();
                return;
            }
        } catch (const std::exception&) {
            // A description being replaced may be caught half written; the next look will do.
        }
    }
    // Refresh() stands first so that it runs on each tick, whether the view follows or not; with
    // the operands swapped, growth would go unnoticed while the user looks elsewhere.
    if (fFile->Refresh() && bFollowing) {
        const double Total = static_cast<double>(fFile->Scans());
        fPlot->SetView(Total - KFollowSeconds * fFile->Layout().RateHz, Total);
    }
    // While the summary is being filled or the file may grow, what is drawn can change without a
    // signal from the plot, so a repaint is asked for on each tick.
    if (!SummaryDone() || bGrowing) {
        fPlot->update();
        bStatsStale = true;
    }
    // Reading the statistics costs more than a repaint, so during a build they are redone on each
    // fourth tick, every 200 ms. Once the summary is done, a stale table is redone on the next
    // tick.
    if (bStatsStale && (bSlow || bSummaryDone || fTicks % 4 == 0)) {
        UpdateStats();
    }
}

// Brings the row headers and the check boxes in line with the plot. Table rows stay in the file's
// channel order; the boxes follow the order of the lanes.
void TViewWindow::UpdateChannelNames() {
    if (fFile == nullptr) {
        return;
    }
    QStringList Names;
    for (std::size_t i = 0; i < fFile->ChannelCount(); ++i) {
        Names << fPlot->ChannelName(i);
    }
    fStats->setVerticalHeaderLabels(Names);
    fCursorTable->setVerticalHeaderLabels(Names);
    // The boxes in the order of the lanes, before the layout's closing stretch.
    const auto Boxes = fChannelBox->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly);
    auto* Layout = static_cast<QVBoxLayout*>(fChannelBox->layout());
    int Position = 0;
    for (const std::size_t i : fPlot->LaneOrder()) {
        for (QCheckBox* Box : Boxes) {
            if (Box->property("channel").value<std::size_t>() != i) {
                continue;
            }
            Box->setText(Names[static_cast<qsizetype>(i)]);
            Box->setAccessibleName(tr("Show %1").arg(Names[static_cast<qsizetype>(i)]));
            // Each box is taken out and put back at the next position from the top, so after k
            // lanes the first k places are final. With a lane order of 2, 0, 1, box 2 lands at 0,
            // box 0 at 1 and box 1 at 2, and the stretch stays behind them.
            Layout->removeWidget(Box);
            Layout->insertWidget(Position++, Box);
        }
    }
    UpdateCursors();
}

// Keyboard focus on a channel's box takes precedence over the pointer, so the lane commands work
// without a mouse. Without focus the result is the plot's hovered lane, which may be none.
std::optional<std::size_t> TViewWindow::CurrentChannel() const {
    for (QCheckBox* Box : fChannelBox->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly)) {
        if (Box->hasFocus()) {
            return Box->property("channel").value<std::size_t>();
        }
    }
    return fPlot->HoverLane();
}

QString TViewWindow::SecondsText(double Seconds) const {
    // As many decimals as one scan needs.
    const double Rate = fFile != nullptr ? fFile->Layout().RateHz : 1;
    // At 1000 Hz log10 is 3, giving three decimals; 44100 Hz gives 4.64, rounded up to five. The
    // 1e-9 keeps a logarithm that comes out a hair above a whole number from adding a decimal.
    // Rates of 1 Hz or less give none.
    const int Decimals = std::clamp(static_cast<int>(std::ceil(std::log10(Rate) - 1e-9)), 0, 9);
    return QString::number(Seconds, 'f', Decimals) + " s";
}

// Covers the selection, or the visible span when nothing is selected. Without a capture it returns
// before clearing bStatsStale, so the work is still owed.
void TViewWindow::UpdateStats() {
    if (fFile == nullptr || fSummary == nullptr) {
        fStatsTitle->setText(tr("Statistics of the visible span"));
        return;
    }
    bStatsStale = false;
    const auto Span = fPlot->Selection().value_or(std::pair(fPlot->ViewFrom(), fPlot->ViewTo()));
    // Both ends are rounded up, so the scans counted are those at or after the start and before
    // the end: 10.2 to 20 gives 11 to 19, nine scans, or 9 ms at 1000 Hz. Negative ends become 0.
    const auto From = static_cast<std::uint64_t>(std::max(0.0, std::ceil(Span.first)));
    const auto To = static_cast<std::uint64_t>(std::max(0.0, std::ceil(Span.second)));
    const double Seconds = static_cast<double>(std::min(To, fFile->Scans()) - std::min(From, To)) /
                           fFile->Layout().RateHz;
    fStatsTitle->setText(fPlot->Selection() ? tr("Selection, %1").arg(SiText(Seconds, "s"))
                                            : tr("Visible span, %1").arg(SiText(Seconds, "s")));
    const auto Stats = SpanStats(*fSummary, *fFile, From, To);
    fFile->ReleasePages();
    for (std::size_t i = 0; i < Stats.size(); ++i) {
        const auto& S = Stats[i];
        const QString Cells[] = {Volts(S.Min), Volts(S.Max), Volts(S.Mean), Volts(S.Rms),
                                 Volts(S.Max - S.Min)};
        for (int c = 0; c < 5; ++c) {
            // A channel with no samples in the span shows dashes, since a minimum or mean of
            // nothing would look like a measurement.
            SetCell(fStats, static_cast<int>(i), c, S.Count == 0 ? QStringLiteral("–") : Cells[c]);
        }
    }
}

void TViewWindow::UpdateCursors() {
    const QString None = tr("not set");
    const QString Dash = QStringLiteral("–");
    // Without a capture the readout is empty, so the labels fall back to "not set" and dashes. The
    // table needs no clearing then, because Close() has removed its rows.
    const TCursorReadout R = fFile != nullptr ? CursorReadout(*fFile, fPlot->Cursor(TCursor::A),
                                                              fPlot->Cursor(TCursor::B))
                                              : TCursorReadout{};
    fCursorA->setText(tr("A: %1").arg(R.SecondsA ? SecondsText(*R.SecondsA) : None));
    fCursorB->setText(tr("B: %1").arg(R.SecondsB ? SecondsText(*R.SecondsB) : None));
    fDelta->setText(tr("Δt: %1").arg(R.Delta ? SiText(*R.Delta, "s") : Dash));
    fInverse->setText(tr("1/Δt: %1").arg(R.Inverse ? SiText(*R.Inverse, "Hz") : Dash));
    if (fFile == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < R.Channels.size(); ++i) {
        const auto Row = static_cast<int>(i);
        const TCursorReadout::TVolts& V = R.Channels[i];
        SetCell(fCursorTable, Row, 0, V.A ? Volts(*V.A) : Dash);
        SetCell(fCursorTable, Row, 1, V.B ? Volts(*V.B) : Dash);
        SetCell(fCursorTable, Row, 2, V.Delta ? Volts(*V.Delta) : Dash);
    }
}

// Writes the time and the hovered lane's voltage in the status bar, or clears it when the pointer
// is on no scan or past the last one.
void TViewWindow::UpdateReadout() {
    const auto Scan = fPlot->CursorScan();
    if (fFile == nullptr || !Scan || *Scan >= fFile->Scans()) {
        fReadout->clear();
        return;
    }
    // The lane under the pointer; the cursors' table holds every channel.
    const auto Lane = fPlot->HoverLane();
    const TPointerReadout R = PointerReadout(*fFile, *Scan, Lane);
    QString Text = tr("t = %1 s").arg(R.Seconds, 0, 'f', 6);
    if (fDescription) {
        QDateTime Start =
            QDateTime::fromString(QString::fromStdString(fDescription->StartedLocal), Qt::ISODate);
        if (Start.isValid()) {
            // The wall-clock time is the description's start plus the scan's offset in
            // milliseconds. It is left out when there is no description or its start time does not
            // parse.
            Text += "   " + Start.addMSecs(static_cast<qint64>(R.Milliseconds))
                                .toString("yyyy-MM-dd hh:mm:ss.zzz");
        }
    }
    if (Lane && R.Volts) {
        Text += tr("   %1 %2").arg(fPlot->ChannelName(*Lane)).arg(Volts(*R.Volts));
    }
    fReadout->setText(Text);
}

// Exports the selection, or the visible span without one, and returns whether it was written. An
// EExportError is shown through Fail() and not passed on.
bool TViewWindow::Export(bool bWav, const QString& Path) {
    if (fFile == nullptr) {
        Fail(tr("No capture is open."));
        return false;
    }
    // The export reads the file as last mapped: map it as it is now, so that a capture cut
    // shorter since the last look is written as it now is.
    fFile->Refresh();
    const auto Span = fPlot->Selection().value_or(std::pair(fPlot->ViewFrom(), fPlot->ViewTo()));
    const double Rate = fFile->Layout().RateHz;
    try {
        if (bWav) {
            // The exporters take seconds, so scan positions are divided by the rate: scans 2000 to
            // 5000 at 1000 Hz become 2 s to 5 s.
            ExportWav(*fFile, Span.first / Rate, Span.second / Rate, Path.toStdString());
        } else {
            ExportCsv(*fFile, Span.first / Rate, Span.second / Rate, Path.toStdString());
        }
    } catch (const EExportError& E) {
        Fail(QString::fromStdString(E.what()));
        return false;
    }
    statusBar()->showMessage(tr("Exported to %1").arg(Path), 5000);
    return true;
}

// The name's ending chooses the format: .svg in either case gives a drawing, and anything else is
// written as PNG whatever its ending.
bool TViewWindow::ExportPicture(const QString& Path) {
    if (Path.endsWith(".svg", Qt::CaseInsensitive)) {
        // A drawing keeps its lines sharp at any size, for reports and slides.
        QFile File(Path);
        if (!File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            Fail(tr("Cannot write the picture '%1'.").arg(Path));
            return false;
        }
        QSvgGenerator Svg;
        Svg.setOutputDevice(&File);
        Svg.setSize(fPlot->size());
        Svg.setViewBox(fPlot->rect());
        Svg.setTitle(windowTitle());
        fPlot->render(&Svg);
        // Drawing goes through the file's buffer, so a full disk may show up only at the flush.
        // Both the earlier error state and the flush are checked before success is reported.
        if (File.error() != QFileDevice::NoError || !File.flush()) {
            Fail(tr("Cannot write the picture '%1'.").arg(Path));
            return false;
        }
        statusBar()->showMessage(tr("Picture written to %1").arg(Path), 5000);
        return true;
    }
    if (!fPlot->grab().save(Path, "PNG")) {
        Fail(tr("Cannot write the picture '%1'.").arg(Path));
        return false;
    }
    statusBar()->showMessage(tr("Picture written to %1").arg(Path), 5000);
    return true;
}

// Proposes a name in the capture's own folder made of its base name and the span in seconds:
// run.bin, scans 2000 to 5000 at 1000 Hz, gives run_2.000_5.000.csv for the suffix csv.
QString TViewWindow::SuggestedExportPath(const QString& Suffix) const {
    if (fFile == nullptr) {
        return {};
    }
    const auto Span = fPlot->Selection().value_or(std::pair(fPlot->ViewFrom(), fPlot->ViewTo()));
    const double Rate = fFile->Layout().RateHz;
    // The view may reach past the end of the data; the name then states the time of the last scan,
    // not the edge of the view.
    const double To = std::min(Span.second, static_cast<double>(fFile->Scans()));
    // SecondsText() ends in a space and "s", which the two chopped characters remove.
    auto Seconds = [&](double Scan) { return SecondsText(Scan / Rate).chopped(2); };
    const QFileInfo Info(QString::fromStdString(fFile->Path()));
    return Info.dir().filePath(
        QStringLiteral("%1_%2_%3.%4")
            .arg(Info.completeBaseName(), Seconds(Span.first), Seconds(To), Suffix));
}

void TViewWindow::ExportChosen(bool bWav) {
    // Asked before the file dialog, so the user does not pick a name in vain. Export() repeats the
    // check for callers that bring their own path.
    if (fFile == nullptr) {
        Fail(tr("No capture is open."));
        return;
    }
    const QString Path =
        bWav ? AskPath(tr("Export WAV"), tr("WAV files (*.wav)"), true, SuggestedExportPath("wav"))
             : AskPath(tr("Export CSV"), tr("CSV files (*.csv)"), true, SuggestedExportPath("csv"));
    if (!Path.isEmpty()) {
        Export(bWav, Path);
    }
}

// Qt delivers the drop only if the drag was accepted on entry, so this condition has to match the
// one in dropEvent(). The first item alone decides.
void TViewWindow::dragEnterEvent(QDragEnterEvent* Event) {
    const QList<QUrl> Urls = Event->mimeData()->urls();
    if (!Urls.isEmpty() && Urls.first().isLocalFile()) {
        Event->acceptProposedAction();
    }
}

void TViewWindow::dropEvent(QDropEvent* Event) {
    const QList<QUrl> Urls = Event->mimeData()->urls();
    if (!Urls.isEmpty() && Urls.first().isLocalFile()) {
        Event->acceptProposedAction();
        // Only the first dropped file is opened, since the window holds one capture. OpenCapture()
        // refuses folders and other non-regular files with its own message.
        OpenCapture(Urls.first().toLocalFile());
    }
}

} // namespace streamview
