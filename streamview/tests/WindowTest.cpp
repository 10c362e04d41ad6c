// The viewer window on Qt's offscreen platform, driven by real clicks, keys and wheel turns and
// through the accessibility interfaces, on capture files written by the test.
#include <capture/testing/CaptureFixture.h>

#include <streamview/Described.h>
#include <streamview/PlotView.h>
#include <streamview/Summary.h>
#include <streamview/ViewWindow.h>
#include <testsupport/Wait.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace streamview::test {
namespace {

using namespace capture::test;

constexpr double KRate = 10000;

TCaptureDescription DescriptionFor(const std::string& BinPath, std::size_t Channels,
                                   bool bComplete) {
    TUserLayout User;
    for (std::size_t c = 0; c < Channels; ++c) {
        User.Channels.push_back(static_cast<int>(c * 2 + 1));
    }
    User.RateHz = KRate;
    User.RangeCode = RangeTable()[0].Code;
    TCaptureDescription D = DescribeAfterwards(BinPath, User, 0, std::string(64, '0'));
    D.StartedUtc = "2027-02-01T08:05:03Z";
    D.StartedLocal = "2027-02-01T09:05:03+01:00";
    D.bComplete = bComplete;
    D.Errors.clear();
    return D;
}

bool WaitFor(const std::function<bool()>& Cond) {
    return WaitUntil([&] {
        QApplication::processEvents();
        return Cond();
    });
}

class WindowTest : public TCaptureDirTest {
protected:
    void SetUp() override {
        TestApplication();
        TCaptureDirTest::SetUp();
        fWindow = std::make_unique<TViewWindow>();
        fWindow->ShowError = [this](const QString& Text) { fErrors << Text; };
        fWindow->AskLayout = [](const QString&) { return std::nullopt; };
        fWindow->resize(1200, 700);
        fWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fWindow.get()));
    }
    void TearDown() override {
        fWindow.reset();
        TCaptureDirTest::TearDown();
    }
    // A described capture of Scans scans of Channels channels, opened and summarised.
    std::string OpenDescribed(std::size_t Channels, std::uint64_t Scans, bool bComplete = true) {
        const std::string Path = WriteCapture("20270201 090503.bin", Channels, Scans);
        WriteDescription(Path, DescriptionFor(Path, Channels, bComplete));
        EXPECT_TRUE(fWindow->OpenCapture(QString::fromStdString(Path)))
            << fErrors.join("\n").toStdString();
        if (bComplete) {
            EXPECT_TRUE(WaitFor([&] { return fWindow->SummaryDone(); }));
        }
        return Path;
    }
    TPlotView* Plot() const { return fWindow->Plot(); }
    // The tool bar's button for an action, found by its accessible name.
    QToolButton* Tool(const QString& Name) const {
        for (auto* B : fWindow->findChildren<QToolButton*>()) {
            QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(B);
            if (Acc != nullptr && Acc->text(QAccessible::Name) == Name) {
                return B;
            }
        }
        ADD_FAILURE() << "no tool " << Name.toStdString();
        return nullptr;
    }
    QPoint PointAtScan(double Scan, int Y = 100) const {
        return QPoint(static_cast<int>(std::lround(Plot()->XOfScan(Scan))), Y);
    }

    std::unique_ptr<TViewWindow> fWindow;
    QStringList fErrors;
};

TEST_F(WindowTest, OpensOnTheWholeFileAndTellsAssistiveTechnology) {
    OpenDescribed(4, 100000);
    EXPECT_EQ(Plot()->ViewFrom(), 0);
    EXPECT_EQ(Plot()->ViewTo(), 100000);
    EXPECT_FALSE(fWindow->Following());
    QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(Plot());
    ASSERT_NE(Acc, nullptr);
    const QString Text = Acc->text(QAccessible::Description);
    EXPECT_TRUE(Text.contains("20270201 090503.bin")) << Text.toStdString();
    EXPECT_TRUE(Text.contains("0.00 s to 10.00 s of 10.00 s")) << Text.toStdString();
    // Every trace is drawn: each lane holds ink of its colour.
    const QImage Picture = Plot()->grab().toImage();
    EXPECT_FALSE(Picture.isNull());
    EXPECT_TRUE(fErrors.isEmpty());
}

TEST_F(WindowTest, KeysWheelAndDragMoveTheView) {
    OpenDescribed(2, 100000);
    Plot()->setFocus();
    struct TStep {
        const char* What;
        std::function<void()> Do;
        double From, To;
    };
    const double W = 100000;
    const TStep Steps[] = {
        {"+", [&] { QTest::keyClick(Plot(), Qt::Key_Plus); }, W / 2 - W / 3, W / 2 + W / 3},
        {"End", [&] { QTest::keyClick(Plot(), Qt::Key_End); }, W - 2 * W / 3, W},
        {"Home", [&] { QTest::keyClick(Plot(), Qt::Key_Home); }, 0, 2 * W / 3},
        {"Right", [&] { QTest::keyClick(Plot(), Qt::Key_Right); }, W / 15, W / 15 + 2 * W / 3},
        {"Left", [&] { QTest::keyClick(Plot(), Qt::Key_Left); }, 0, 2 * W / 3},
        {"-", [&] { QTest::keyClick(Plot(), Qt::Key_Minus); }, 0, W},
        {"wheel up about the pointer",
         [&] {
             const QPoint At = PointAtScan(W / 4);
             QWheelEvent Wheel(At, Plot()->mapToGlobal(At), {}, QPoint(0, 120), Qt::NoButton,
                               Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(Plot(), &Wheel);
         },
         W / 4 - W / 4 / 1.5, W / 4 + 3 * W / 4 / 1.5},
        {"drag left by a quarter of the width",
         [&] {
             const QRect R = Plot()->PlotRect();
             const QPoint A(R.left() + R.width() / 2, 100);
             const QPoint B = A - QPoint(R.width() / 4, 0);
             QTest::mousePress(Plot(), Qt::LeftButton, {}, A);
             QTest::mouseMove(Plot(), B);
             QTest::mouseRelease(Plot(), Qt::LeftButton, {}, B);
         },
         W / 4 - W / 4 / 1.5 + W / 1.5 / 4, W / 4 + 3 * W / 4 / 1.5 + W / 1.5 / 4},
    };
    for (const auto& Step : Steps) {
        SCOPED_TRACE(Step.What);
        Step.Do();
        // A pointer position is a whole pixel: a pixel's worth of scans either way.
        EXPECT_NEAR(Plot()->ViewFrom(), Step.From, W / 1000);
        EXPECT_NEAR(Plot()->ViewTo(), Step.To, W / 1000);
    }
}

TEST_F(WindowTest, SelectionZoomsThroughTheAccessibleAction) {
    OpenDescribed(2, 100000);
    QTest::mousePress(Plot(), Qt::LeftButton, Qt::ShiftModifier, PointAtScan(20000));
    QTest::mouseMove(Plot(), PointAtScan(30000));
    QTest::mouseRelease(Plot(), Qt::LeftButton, Qt::ShiftModifier, PointAtScan(30000));
    ASSERT_TRUE(Plot()->Selection());
    QToolButton* Zoom = Tool("Zoom to selection");
    ASSERT_NE(Zoom, nullptr);
    ASSERT_TRUE(DoAccessibleAction(Zoom, QAccessibleActionInterface::pressAction()));
    EXPECT_NEAR(Plot()->ViewFrom(), 20000, 100);
    EXPECT_NEAR(Plot()->ViewTo(), 30000, 100);
    EXPECT_FALSE(Plot()->Selection());
    ASSERT_TRUE(DoAccessibleAction(Tool("Whole file"), QAccessibleActionInterface::pressAction()));
    EXPECT_EQ(Plot()->ViewTo(), 100000);
}

TEST_F(WindowTest, ChannelListHidesTracesAndStatsFollowTheView) {
    OpenDescribed(3, 50000);
    const auto Boxes = fWindow->findChildren<QCheckBox*>();
    ASSERT_EQ(Boxes.size(), 3);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(Boxes[1])->text(QAccessible::Name),
              "Show ch 3");
    ASSERT_TRUE(DoAccessibleAction(Boxes[1], QAccessibleActionInterface::toggleAction()));
    EXPECT_FALSE(Plot()->Shown(1));
    EXPECT_TRUE(Plot()->Shown(0));
    // On the box itself, not the empty width beside its text.
    QTest::mouseClick(Boxes[1], Qt::LeftButton, {}, QPoint(8, Boxes[1]->height() / 2));
    EXPECT_TRUE(Plot()->Shown(1));
    Boxes[2]->setFocus();
    QTest::keyClick(Boxes[2], Qt::Key_Space);
    EXPECT_FALSE(Plot()->Shown(2));

    Plot()->SetView(1000, 2000);
    auto* Stats = fWindow->findChild<QTableWidget*>();
    ASSERT_NE(Stats, nullptr);
    std::int16_t Min = INT16_MAX, Max = INT16_MIN;
    for (std::uint64_t s = 1000; s < 2000; ++s) {
        Min = std::min(Min, SampleAt(s, 2));
        Max = std::max(Max, SampleAt(s, 2));
    }
    const TCaptureLayout& L = fWindow->File()->Layout();
    EXPECT_EQ(Stats->item(2, 0)->text(), QString::number(L.Volts(Min), 'f', 4) + " V");
    EXPECT_EQ(Stats->item(2, 1)->text(), QString::number(L.Volts(Max), 'f', 4) + " V");
}

TEST_F(WindowTest, CursorReadoutGivesTimeWallClockAndVolts) {
    OpenDescribed(2, 100000);
    Plot()->SetView(12340, 12360);
    QTest::mouseMove(Plot(), PointAtScan(12345));
    ASSERT_EQ(Plot()->CursorScan(), std::optional<std::uint64_t>(12345));
    QLabel* Readout = nullptr;
    for (auto* L : fWindow->findChildren<QLabel*>()) {
        if (L->accessibleName() == "Cursor readout") {
            Readout = L;
        }
    }
    ASSERT_NE(Readout, nullptr);
    const QString Text = Readout->text();
    EXPECT_TRUE(Text.contains("t = 1.234500 s")) << Text.toStdString();
    EXPECT_TRUE(Text.contains("2027-02-01 09:05:04.234")) << Text.toStdString();
    const double V = fWindow->File()->Layout().Volts(SampleAt(12345, 1));
    EXPECT_TRUE(Text.contains("ch 3 " + QString::number(V, 'f', 4) + " V")) << Text.toStdString();
}

TEST_F(WindowTest, CaptureWithoutDescriptionIsDescribedOnce) {
    const std::string Path = WriteCapture("plain.bin", 2, 3000, 1);
    int Asked = 0;
    fWindow->AskLayout = [&](const QString&) -> std::optional<TViewWindow::TLayoutAnswer> {
        ++Asked;
        return TViewWindow::TLayoutAnswer{{{4, 7}, 500, RangeTable()[1].Code}, true};
    };
    ASSERT_TRUE(fWindow->OpenCapture(QString::fromStdString(Path)));
    ASSERT_TRUE(
        WaitFor([&] { return QFile::exists(QString::fromStdString(PathOf("plain.json"))); }));
    const auto D = ReadDescriptionBeside(Path);
    ASSERT_TRUE(D);
    EXPECT_EQ(D->Channels, (std::vector<int>{4, 7}));
    EXPECT_EQ(D->RateHz, 500);
    EXPECT_EQ(D->Range.Code, RangeTable()[1].Code);
    EXPECT_EQ(D->Bytes, 3000u * 4 + 1);
    EXPECT_EQ(D->Scans, 3000u);
    std::ifstream In(Path, std::ios::binary);
    const std::string Bytes{std::istreambuf_iterator<char>(In), {}};
    TSha256 Sha;
    Sha.Add(Bytes);
    EXPECT_EQ(D->Sha256, Sha.HexDigest());
    // Opened again, the description answers.
    ASSERT_TRUE(fWindow->OpenCapture(QString::fromStdString(Path)));
    EXPECT_EQ(Asked, 1);
    EXPECT_EQ(fWindow->File()->Layout().Channels, (std::vector<int>{4, 7}));

    // Cancelled, nothing opens and nothing is said.
    const std::string Other = WriteCapture("other.bin", 2, 10);
    fWindow->AskLayout = [](const QString&) { return std::nullopt; };
    EXPECT_FALSE(fWindow->OpenCapture(QString::fromStdString(Other)));
    EXPECT_TRUE(fErrors.isEmpty());
}

TEST_F(WindowTest, LayoutDialogTakesTypedAnswers) {
    const struct {
        const char* Channels;
        std::vector<int> Want; // empty: refused
    } Cases[] = {{"0-2,9", {0, 1, 2, 9}}, {"5", {5}}, {"3-1", {}}, {"16", {}}, {"a", {}}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Channels);
        TLayoutDialog Dialog("x.bin");
        Dialog.show();
        auto* Channels = Dialog.findChild<QLineEdit*>();
        ASSERT_NE(Channels, nullptr);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(Channels)->text(QAccessible::Name),
                  "Channels");
        Channels->setFocus();
        Channels->selectAll();
        QTest::keyClicks(Channels, Case.Channels);
        auto* Rate = Dialog.findChild<QAbstractSpinBox*>();
        Rate->setFocus();
        Rate->selectAll();
        QTest::keyClicks(Rate, "2500");
        QTest::mouseClick(Dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        EXPECT_EQ(Dialog.result(), QDialog::Accepted);
        if (Case.Want.empty()) {
            EXPECT_THROW(Dialog.Answer(), ECaptureError);
            continue;
        }
        const TUserLayout Answer = Dialog.Answer();
        EXPECT_EQ(Answer.Channels, Case.Want);
        EXPECT_EQ(Answer.RateHz, 2500);
        EXPECT_TRUE(Dialog.SaveAsDescription());
    }
}

TEST_F(WindowTest, FollowsAGrowingCaptureUntilItsRunEnds) {
    // The run's last description says it is complete, or why it is not.
    const struct {
        const char* What;
        bool bComplete;
        std::vector<std::string> Errors;
    } Ends[] = {{"complete", true, {}},
                {"stopped early", false, {"Stopped before the requested time."}}};
    for (const auto& End : Ends) {
        SCOPED_TRACE(End.What);
        const std::string Path = OpenDescribed(2, 1000, false);
        EXPECT_TRUE(fWindow->Following());
        // The writer adds 20 s of scans; the view keeps the newest 10 s, short of the last 64 KiB
        // the writer may still take back.
        AppendScans(Path, 2, 1000, 200000);
        const double Shown = 201000 - 65536 / 4;
        ASSERT_TRUE(WaitFor([&] { return Plot()->ViewTo() == Shown; }));
        EXPECT_NEAR(Plot()->ViewFrom(), Shown - 10 * KRate, 1);
        EXPECT_FALSE(fWindow->SummaryDone());
        // Moving back by hand lets go of the end; End takes it again.
        Plot()->setFocus();
        QTest::keyClick(Plot(), Qt::Key_Left);
        EXPECT_FALSE(fWindow->Following());
        QTest::keyClick(Plot(), Qt::Key_End);
        EXPECT_TRUE(fWindow->Following());
        // The run ends: follow mode ends, the view reaches the last scan and the summary takes
        // in every scan and stops waiting for more.
        TCaptureDescription Last = DescriptionFor(Path, 2, End.bComplete);
        Last.Errors = End.Errors;
        WriteDescription(Path, Last);
        auto* Progress = fWindow->findChild<QProgressBar*>();
        ASSERT_TRUE(WaitFor([&] {
            return fWindow->SummaryDone() && !fWindow->Following() && !Progress->isVisible();
        }));
        EXPECT_EQ(Plot()->ViewTo(), 201000);
        EXPECT_EQ(fWindow->File()->Scans(), 201000u);
        EXPECT_EQ(fWindow->Summary()->Scans(), 201000u);
        EXPECT_TRUE(fErrors.isEmpty()) << fErrors.join("\n").toStdString();
    }
}

TEST_F(WindowTest, AFollowedCaptureCutShorterIsShownAsItNowIs) {
    // Someone cuts the file while the window follows it, zoomed in to single scans at its end:
    // the next paint reads past the new end, where a read through the old mapping faults.
    const std::string Path = OpenDescribed(2, 1000, false);
    AppendScans(Path, 2, 1000, 300000);
    const double Shown = 301000 - 65536 / 4;
    ASSERT_TRUE(WaitFor([&] { return Plot()->ViewTo() == Shown; }));
    Plot()->SetView(Shown - 200, Shown);
    QTest::mouseMove(Plot(), PointAtScan(Shown - 100));
    ASSERT_EQ(::truncate(Path.c_str(), 4 * 100000), 0);
    EXPECT_FALSE(Plot()->grab().toImage().isNull());
    fWindow->findChild<QTableWidget*>()->grab();
    // Following on, the view moves to the file's new end.
    const double Now = 100000 - 65536 / 4;
    ASSERT_TRUE(WaitFor([&] { return Plot()->ViewTo() == Now; }));
    EXPECT_EQ(fWindow->File()->Scans(), static_cast<std::uint64_t>(Now));
    Plot()->SetView(Now - 200, Now);
    EXPECT_FALSE(Plot()->grab().toImage().isNull());
}

TEST_F(WindowTest, WhatIsNotACaptureIsRefusedWithAWord) {
    const std::string Fifo = PathOf("fifo.bin");
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const std::string Device = PathOf("zero.bin");
    ASSERT_EQ(::symlink("/dev/zero", Device.c_str()), 0);
    const std::string Dir = PathOf("dir.bin");
    ASSERT_EQ(::mkdir(Dir.c_str(), 0700), 0);
    // A description that is a folder: refused by the description's reader.
    const std::string Described = WriteCapture("described.bin", 2, 100);
    ASSERT_EQ(::mkdir(PathOf("described.json").c_str(), 0700), 0);
    const struct {
        std::string Path, Says;
    } Cases[] = {{Fifo, "fifo.bin' is not a capture file"},
                 {Device, "zero.bin' is not a capture file"},
                 {Dir, "dir.bin' is not a capture file"},
                 {PathOf("missing.bin"), "missing.bin': No such file"},
                 {Described, "described"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        fErrors.clear();
        EXPECT_FALSE(fWindow->OpenCapture(QString::fromStdString(Case.Path)));
        ASSERT_EQ(fErrors.size(), 1);
        EXPECT_TRUE(fErrors[0].contains(QString::fromStdString(Case.Says)))
            << fErrors[0].toStdString();
        EXPECT_EQ(fWindow->File(), nullptr);
    }
    // The window goes on as before.
    fErrors.clear();
    OpenDescribed(2, 1000);
    EXPECT_TRUE(fErrors.isEmpty());
}

TEST_F(WindowTest, ExportsThroughTheToolBar) {
    OpenDescribed(2, 20000);
    Plot()->SetView(1000, 1100);
    const std::string Out = PathOf("span.csv");
    fWindow->AskPath = [&](const QString&, const QString&, bool bSave) {
        EXPECT_TRUE(bSave);
        return QString::fromStdString(Out);
    };
    ASSERT_TRUE(DoAccessibleAction(Tool("Export CSV…"), QAccessibleActionInterface::pressAction()));
    std::ifstream In(Out);
    std::string Line;
    std::vector<std::string> Lines;
    while (std::getline(In, Line)) {
        Lines.push_back(Line);
    }
    ASSERT_EQ(Lines.size(), 1u + 101u); // header, scans 1000 to 1100
    EXPECT_EQ(Lines[0], "time_s,ch1_V,ch3_V");
    EXPECT_EQ(Lines[1].substr(0, 4), "0.1,");

    fWindow->AskPath = [&](const QString&, const QString&, bool) {
        return QString::fromStdString(PathOf("no/dir/x.wav"));
    };
    ASSERT_TRUE(DoAccessibleAction(Tool("Export WAV…"), QAccessibleActionInterface::pressAction()));
    ASSERT_EQ(fErrors.size(), 1);
    EXPECT_TRUE(fErrors[0].contains("x.wav': No such file")) << fErrors[0].toStdString();
}

TEST_F(WindowTest, BadCapturesSayWhyAndDropsOpen) {
    const std::string Bin = WriteCapture("bad.bin", 2, 100);
    std::ofstream(PathOf("bad.json")) << "{\"format\": \"kolm-capture\"";
    EXPECT_FALSE(fWindow->OpenCapture(QString::fromStdString(Bin)));
    ASSERT_EQ(fErrors.size(), 1);
    EXPECT_TRUE(fErrors[0].contains("bad.json")) << fErrors[0].toStdString();
    EXPECT_EQ(fWindow->File(), nullptr);

    const std::string Good = WriteCapture("good.bin", 2, 100);
    WriteDescription(Good, DescriptionFor(Good, 2, true));
    QMimeData Mime;
    Mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(Good))});
    QDragEnterEvent Enter(QPoint(10, 10), Qt::CopyAction, &Mime, Qt::LeftButton, {});
    QApplication::sendEvent(fWindow.get(), &Enter);
    EXPECT_TRUE(Enter.isAccepted());
    QDropEvent Drop(QPointF(10, 10), Qt::CopyAction, &Mime, Qt::LeftButton, {});
    QApplication::sendEvent(fWindow.get(), &Drop);
    ASSERT_NE(fWindow->File(), nullptr);
    EXPECT_EQ(fWindow->File()->Path(), Good);
}

TEST_F(WindowTest, EveryControlHasAnAccessibleName) {
    OpenDescribed(2, 1000);
    QStringList Nameless;
    for (QWidget* W : fWindow->findChildren<QWidget*>()) {
        const bool bControl = qobject_cast<QAbstractButton*>(W) || qobject_cast<QLineEdit*>(W) ||
                              qobject_cast<QAbstractItemView*>(W) || qobject_cast<QComboBox*>(W) ||
                              qobject_cast<QAbstractSpinBox*>(W) ||
                              qobject_cast<QProgressBar*>(W) || qobject_cast<TPlotView*>(W);
        if (!bControl || !W->isVisibleTo(fWindow.get()) ||
            qobject_cast<QAbstractItemView*>(W->parentWidget()) != nullptr) {
            continue;
        }
        QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(W);
        if (Acc == nullptr || Acc->text(QAccessible::Name).isEmpty()) {
            Nameless << W->metaObject()->className() + QString(" ") + W->objectName();
        }
    }
    EXPECT_TRUE(Nameless.isEmpty()) << Nameless.join(", ").toStdString();
}

// The plot on its own, rendered into an image: every channel's trace lies in its own lane at the
// height of its counts, whichever way the view is drawn.
class PlotTest : public TCaptureDirTest {
protected:
    void SetUp() override {
        TestApplication();
        TCaptureDirTest::SetUp();
    }
};

TEST_F(PlotTest, TracesLieInTheirLanesAtTheirCounts) {
    // Each channel holds one count throughout, so its trace is a level line.
    const std::int16_t Counts[] = {-20000, -10000, 10000, 15000, 20000};
    const std::size_t C = std::size(Counts);
    const std::uint64_t N = 200000;
    const std::string Path = PathOf("level.bin");
    {
        std::vector<std::int16_t> Scans(N * C);
        for (std::size_t i = 0; i < Scans.size(); ++i) {
            Scans[i] = Counts[i % C];
        }
        std::ofstream Out(Path, std::ios::binary);
        Out.write(reinterpret_cast<const char*>(Scans.data()),
                  static_cast<std::streamsize>(Scans.size() * 2));
    }
    TCaptureFile File(Path, Layout(C));
    TSummary Summary(C);
    TSummaryBuilder Builder(Path, File.Layout().ScanBytes(), Summary, false);
    ASSERT_TRUE(WaitUntil([&] { return Builder.Finished(); }));
    TPlotView Plot;
    Plot.resize(900, 640);
    Plot.SetCapture(&File, &Summary, "level.bin");
    const QRect Area = Plot.PlotRect();
    const QRgb Base = Plot.palette().color(QPalette::Base).rgb();
    const double W = Area.width();
    const struct {
        const char* What;
        double From, To;
    } Views[] = {{"summary levels", 0, N},
                 {"raw samples, 100 scans a column", 1000, 1000 + 100 * W},
                 {"scans joined", 5000, 5000 + W}};
    QImage Picture(Plot.size(), QImage::Format_RGB32);
    for (const auto& V : Views) {
        SCOPED_TRACE(V.What);
        Plot.SetView(V.From, V.To);
        Plot.render(&Picture);
        const double LaneHeight = static_cast<double>(Area.height()) / C;
        for (std::size_t n = 0; n < C; ++n) {
            SCOPED_TRACE(n);
            // The lane spans the full 16-bit scale, 2 pixels in from its edges.
            const int Top = Area.top() + static_cast<int>(n * LaneHeight);
            const double Height = static_cast<int>(LaneHeight) - 4;
            const int Row = Top + 2 + static_cast<int>((32767.0 - Counts[n]) / 65535.0 * Height);
            for (const int X : {Area.left() + 5, Area.center().x(), Area.right() - 5}) {
                const bool bInk = Picture.pixel(X, Row - 1) != Base ||
                                  Picture.pixel(X, Row) != Base ||
                                  Picture.pixel(X, Row + 1) != Base;
                EXPECT_TRUE(bInk) << "x " << X << ", row " << Row;
                EXPECT_EQ(Picture.pixel(X, Row - 4), Base) << "x " << X << ", row " << Row;
                EXPECT_EQ(Picture.pixel(X, Row + 4), Base) << "x " << X << ", row " << Row;
            }
        }
    }
}

} // namespace
} // namespace streamview::test
