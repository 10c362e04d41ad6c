#include <streamview/ViewWindow.h>

#include <capture/Export.h>
#include <streamview/PlotView.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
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
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace streamview {

namespace {

constexpr int KTickMs = 50;           // follow mode refreshes 20 times a second
constexpr int KSlowTicks = 20;        // the description and the folder are looked at once a second
constexpr double KFollowSeconds = 10; // the newest seconds shown in follow mode

QString Volts(double V) {
    return QString::number(V, 'f', 4) + " V";
}

// The run behind a description is over once the description says so: complete, or with the
// lines saying why not (the last description of a run that ended early always has one).
bool RunEnded(const TCaptureDescription& Description) {
    return Description.bComplete || !Description.Errors.empty();
}

// Why Path cannot be a capture file, or empty: only a regular file is opened, so that a FIFO
// or a device put in a capture's place neither hangs the window nor fills its memory.
QString NotACaptureFile(const std::string& Path) {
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
    fRate->setRange(0.001, 1e7);
    fRate->setDecimals(3);
    fRate->setValue(1000);
    fRate->setSuffix(tr(" Hz"));
    fRate->setAccessibleName(tr("Rate"));
    Form->addRow(tr("&Rate:"), fRate);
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

TUserLayout TLayoutDialog::Answer() const {
    TUserLayout User;
    User.Channels = ParseChannelList(fChannels->text().toStdString());
    User.RateHz = fRate->value();
    User.RangeCode = fRange->currentData().toUInt();
    LayoutOf(User);
    return User;
}

bool TLayoutDialog::SaveAsDescription() const {
    return fSave->isChecked();
}

TViewWindow::TViewWindow(QWidget* Parent)
    : QMainWindow(Parent), fPlot(new TPlotView(this)), fChannelBox(new QWidget(this)),
      fStats(new QTableWidget(this)), fReadout(new QLabel(this)), fProgress(new QProgressBar(this)),
      fTimer(new QTimer(this)) {
    setWindowTitle(tr("Streamview"));
    setAcceptDrops(true);
    resize(1200, 720);

    ShowError = [this](const QString& Text) { QMessageBox::warning(this, tr("Streamview"), Text); };
    AskPath = [this](const QString& Caption, const QString& Filter, bool bSave) {
        return bSave ? QFileDialog::getSaveFileName(this, Caption, QString(), Filter)
                     : QFileDialog::getOpenFileName(this, Caption, QString(), Filter);
    };
    AskLayout = [this](const QString& BinPath) -> std::optional<TLayoutAnswer> {
        TLayoutDialog Dialog(QFileInfo(BinPath).fileName(), this);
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
        connect(A, &QAction::triggered, this, Handler);
        return A;
    };
    QAction* Open = Action(tr("&Open…"), QKeySequence::Open, [this] {
        const QString Path =
            AskPath(tr("Open capture"), tr("Captures (*.bin);;All files (*)"), false);
        if (!Path.isEmpty()) {
            OpenCapture(Path);
        }
    });
    QAction* Csv =
        Action(tr("Export &CSV…"), QKeySequence(tr("Ctrl+E")), [this] { ExportChosen(false); });
    QAction* Wav = Action(tr("Export &WAV…"), QKeySequence(tr("Ctrl+Shift+E")),
                          [this] { ExportChosen(true); });
    QAction* Quit = Action(tr("&Quit"), QKeySequence::Quit, [this] { close(); });
    QAction* ZoomIn = Action(tr("Zoom &in"), QKeySequence::ZoomIn, [this] {
        fPlot->ZoomBy(1 / 1.5, (fPlot->ViewFrom() + fPlot->ViewTo()) / 2);
    });
    QAction* ZoomOut = Action(tr("Zoom &out"), QKeySequence::ZoomOut, [this] {
        fPlot->ZoomBy(1.5, (fPlot->ViewFrom() + fPlot->ViewTo()) / 2);
    });
    QAction* Whole = Action(tr("&Whole file"), QKeySequence(tr("Ctrl+0")), [this] {
        fPlot->ShowAll();
        SetFollowing(false);
    });
    QAction* ToSelection =
        Action(tr("Zoom to &selection"), QKeySequence(tr("Ctrl+Return")), [this] {
            fPlot->ZoomToSelection();
            SetFollowing(false);
        });
    fFollowAction =
        Action(tr("&Follow"), QKeySequence(tr("Ctrl+F")), [this](bool bOn) { SetFollowing(bOn); });
    fFollowAction->setCheckable(true);

    QMenu* FileMenu = menuBar()->addMenu(tr("&File"));
    FileMenu->addActions({Open, Csv, Wav});
    FileMenu->addSeparator();
    FileMenu->addAction(Quit);
    QMenu* ViewMenu = menuBar()->addMenu(tr("&View"));
    ViewMenu->addActions({ZoomIn, ZoomOut, Whole, ToSelection, fFollowAction});
    QToolBar* Tools = addToolBar(tr("Tools"));
    Tools->setObjectName("tools");
    Tools->setAccessibleName(tr("Tools"));
    Tools->addActions({Open, ZoomIn, ZoomOut, Whole, ToSelection, fFollowAction, Csv, Wav});

    auto* Side = new QWidget(this);
    auto* SideLayout = new QVBoxLayout(Side);
    SideLayout->setContentsMargins(4, 4, 4, 4);
    SideLayout->addWidget(new QLabel(tr("Channels shown"), Side));
    auto* ChannelScroll = new QScrollArea(Side);
    ChannelScroll->setWidgetResizable(true);
    ChannelScroll->setWidget(fChannelBox);
    ChannelScroll->setAccessibleName(tr("Channels shown"));
    new QVBoxLayout(fChannelBox);
    SideLayout->addWidget(ChannelScroll, 1);
    auto* StatsLabel = new QLabel(tr("&Visible span"), Side);
    StatsLabel->setBuddy(fStats);
    fStats->setAccessibleName(tr("Statistics of the visible span"));
    fStats->setColumnCount(4);
    fStats->setHorizontalHeaderLabels({tr("Min"), tr("Max"), tr("Mean"), tr("RMS")});
    fStats->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fStats->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    SideLayout->addWidget(StatsLabel);
    SideLayout->addWidget(fStats, 2);

    auto* Split = new QSplitter(this);
    Split->addWidget(Side);
    Split->addWidget(fPlot);
    Split->setStretchFactor(1, 1);
    Split->setSizes({330, 870});
    setCentralWidget(Split);

    fReadout->setAccessibleName(tr("Cursor readout"));
    fReadout->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    fProgress->setAccessibleName(tr("Summary progress"));
    fProgress->setRange(0, 1000);
    fProgress->setMaximumWidth(200);
    fProgress->hide();
    statusBar()->addWidget(fReadout, 1);
    statusBar()->addPermanentWidget(fProgress);

    connect(fPlot, &TPlotView::ViewChanged, this, [this] {
        bStatsStale = true;
        UpdateStats();
    });
    connect(fPlot, &TPlotView::CursorMoved, this, &TViewWindow::UpdateReadout);
    // Moving the view by hand lets go of the end, and taking it to the end follows again.
    connect(fPlot, &TPlotView::UserMoved, this, [this] {
        bFollowing = fFile != nullptr && fPlot->ViewTo() >= static_cast<double>(fFile->Scans());
        fFollowAction->setChecked(bFollowing);
    });
    connect(fTimer, &QTimer::timeout, this, &TViewWindow::Tick);
    fTimer->start(KTickMs);
}

TViewWindow::~TViewWindow() {
    Close();
}

void TViewWindow::Fail(const QString& Text) {
    statusBar()->showMessage(Text, 10000);
    ShowError(Text);
}

bool TViewWindow::SummaryDone() const {
    return fBuilder == nullptr || fBuilder->Finished();
}

void TViewWindow::Close() {
    fBuilder.reset();
    fPlot->SetCapture(nullptr, nullptr, QString());
    fSummary.reset();
    fFile.reset();
    fDescription.reset();
    fPendingSave.reset();
    qDeleteAll(fChannelBox->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly));
    fStats->setRowCount(0);
    bFollowing = false;
    fFollowAction->setChecked(false);
}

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
        if (Description) {
            Layout = LayoutOf(*Description);
        } else {
            Answer = AskLayout(Path);
            if (!Answer) {
                return false;
            }
            Layout = LayoutOf(Answer->Layout);
        }
        auto File = std::make_unique<TCaptureFile>(BinPath, Layout);
        Close();
        const bool bGrowing = Description && !RunEnded(*Description);
        fFile = std::move(File);
        fFile->SetGrowing(bGrowing);
        fFile->Refresh();
        fSummary = std::make_unique<TSummary>(fFile->ChannelCount());
        fBuilder = std::make_unique<TSummaryBuilder>(BinPath, Layout.ScanBytes(), *fSummary,
                                                     bGrowing, Answer && Answer->bSave);
        fDescription = std::move(Description);
        if (Answer && Answer->bSave) {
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
    fStats->setRowCount(static_cast<int>(fFile->ChannelCount()));
    QStringList Rows;
    for (std::size_t i = 0; i < fFile->ChannelCount(); ++i) {
        const QString Text = tr("ch %1").arg(fFile->Layout().Channels[i]);
        // A check box per channel: a control of its own for the keyboard and assistive
        // technology, which an item view's cells are not.
        auto* Box = new QCheckBox(Text, fChannelBox);
        Box->setChecked(true);
        Box->setAccessibleName(tr("Show %1").arg(Text));
        connect(Box, &QCheckBox::toggled, this, [this, i](bool bOn) { fPlot->SetShown(i, bOn); });
        fChannelBox->layout()->addWidget(Box);
        Rows << Text;
    }
    fStats->setVerticalHeaderLabels(Rows);
    fPlot->SetCapture(fFile.get(), fSummary.get(), Name);
    fProgress->setValue(0);
    fProgress->show();
    bSummaryDone = false;
    bBuildFailed = false;
    SetFollowing(fDescription && !RunEnded(*fDescription));
    statusBar()->showMessage(tr("Opened %1").arg(Path), 5000);
    return true;
}

void TViewWindow::FollowFolder(const QString& Folder) {
    fFolder = Folder;
    fFolderNewest.clear();
    fTicks = 0;
    Tick();
}

void TViewWindow::SetFollowing(bool bOn) {
    bFollowing = bOn && fFile != nullptr;
    fFollowAction->setChecked(bFollowing);
    if (bFollowing) {
        const double Total = static_cast<double>(fFile->Scans());
        fPlot->SetView(Total - KFollowSeconds * fFile->Layout().RateHz, Total);
    }
}

void TViewWindow::EndFollowing() {
    // The writer is done: its last bytes can no longer be taken back, so every scan up to the
    // file's end is shown and summarised, and the view stays where the run ended.
    fBuilder->SetTail(false);
    fFile->SetGrowing(false);
    fFile->Refresh();
    if (bFollowing) {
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

void TViewWindow::Tick() {
    const bool bSlow = fTicks++ % KSlowTicks == 0;
    if (bSlow && !fFolder.isEmpty()) {
        // Streamgrab's names sort by start time; the newest capture with a description is shown.
        const QStringList Names = QDir(fFolder).entryList({"*.bin"}, QDir::Files, QDir::Name);
        for (auto It = Names.rbegin(); It != Names.rend(); ++It) {
            const QString Path = QDir(fFolder).filePath(*It);
            if (!QFileInfo::exists(
                    QString::fromStdString(DescriptionPathFor(Path.toStdString())))) {
                continue;
            }
            if (Path != fFolderNewest) {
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
    if (fFile->Refresh() && bFollowing) {
        const double Total = static_cast<double>(fFile->Scans());
        fPlot->SetView(Total - KFollowSeconds * fFile->Layout().RateHz, Total);
    }
    if (!SummaryDone() || bGrowing) {
        fPlot->update();
        bStatsStale = true;
    }
    if (bStatsStale && (bSlow || bSummaryDone || fTicks % 4 == 0)) {
        UpdateStats();
    }
}

void TViewWindow::UpdateStats() {
    if (fFile == nullptr || fSummary == nullptr) {
        return;
    }
    bStatsStale = false;
    const auto From = static_cast<std::uint64_t>(std::max(0.0, std::ceil(fPlot->ViewFrom())));
    const auto To = static_cast<std::uint64_t>(std::max(0.0, std::ceil(fPlot->ViewTo())));
    const auto Stats = SpanStats(*fSummary, *fFile, From, To);
    fFile->ReleasePages();
    for (std::size_t i = 0; i < Stats.size(); ++i) {
        const auto& S = Stats[i];
        const QString Cells[] = {Volts(S.Min), Volts(S.Max), Volts(S.Mean), Volts(S.Rms)};
        for (int c = 0; c < 4; ++c) {
            const QString Text = S.Count == 0 ? QStringLiteral("–") : Cells[c];
            QTableWidgetItem* Item = fStats->item(static_cast<int>(i), c);
            if (Item == nullptr) {
                fStats->setItem(static_cast<int>(i), c, new QTableWidgetItem(Text));
            } else if (Item->text() != Text) {
                Item->setText(Text);
            }
        }
    }
}

void TViewWindow::UpdateReadout() {
    const auto Scan = fPlot->CursorScan();
    if (fFile == nullptr || !Scan || *Scan >= fFile->Scans()) {
        fReadout->clear();
        return;
    }
    const double Seconds = fFile->Seconds(*Scan);
    QString Text = tr("t = %1 s").arg(Seconds, 0, 'f', 6);
    if (fDescription) {
        QDateTime Start =
            QDateTime::fromString(QString::fromStdString(fDescription->StartedLocal), Qt::ISODate);
        if (Start.isValid()) {
            Text += "   " + Start.addMSecs(static_cast<qint64>(std::floor(Seconds * 1000)))
                                .toString("yyyy-MM-dd hh:mm:ss.zzz");
        }
    }
    const TCaptureLayout& Layout = fFile->Layout();
    std::vector<std::int16_t> Samples(fFile->ChannelCount());
    if (fFile->ReadScans(*Scan, 1, Samples.data()) != 1) {
        fReadout->setText(Text);
        return;
    }
    for (std::size_t i = 0; i < fFile->ChannelCount(); ++i) {
        if (fPlot->Shown(i)) {
            Text += tr("   ch %1 %2").arg(Layout.Channels[i]).arg(Volts(Layout.Volts(Samples[i])));
        }
    }
    fReadout->setText(Text);
}

bool TViewWindow::Export(bool bWav, const QString& Path) {
    if (fFile == nullptr) {
        Fail(tr("No capture is open."));
        return false;
    }
    const auto Span = fPlot->Selection().value_or(std::pair(fPlot->ViewFrom(), fPlot->ViewTo()));
    const double Rate = fFile->Layout().RateHz;
    try {
        if (bWav) {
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

void TViewWindow::ExportChosen(bool bWav) {
    const QString Path = bWav ? AskPath(tr("Export WAV"), tr("WAV files (*.wav)"), true)
                              : AskPath(tr("Export CSV"), tr("CSV files (*.csv)"), true);
    if (!Path.isEmpty()) {
        Export(bWav, Path);
    }
}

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
        OpenCapture(Urls.first().toLocalFile());
    }
}

} // namespace streamview
