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
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace streamview::test {
namespace {

using namespace capture::test;

constexpr double KRate = 10000;

// Up to eight channels are numbered 1, 3, 5 and so on, more are numbered 0, 1, 2 and so on. A
// channel's number therefore differs from its index, and a test that mixes the two up fails: with
// three channels, index 1 is "ch 3". Eight channels end at 15, as sixteen do.
TCaptureDescription DescriptionFor(const std::string& BinPath, std::size_t Channels,
                                   bool bComplete) {
    TUserLayout User;
    for (std::size_t c = 0; c < Channels; ++c) {
        User.Channels.push_back(static_cast<int>(Channels <= 8 ? c * 2 + 1 : c));
    }
    User.RateHz = KRate;
    User.RangeCode = RangeTable()[0].Code;
    TCaptureDescription D = DescribeAfterwards(BinPath, User, 0, std::string(64, '0'));
    // The start is fixed, with the local time an hour ahead of UTC. The pointer readout test
    // expects a wall clock counted from 09:05:03, so a readout in UTC would fail there.
    D.StartedUtc = "2027-02-01T08:05:03Z";
    D.StartedLocal = "2027-02-01T09:05:03+01:00";
    // An incomplete description without errors makes the window follow the file. A complete one,
    // or one with errors, ends the run.
    D.bComplete = bComplete;
    D.Errors.clear();
    return D;
}

// Events are processed before each look at the condition, because the test occupies the thread of
// the event loop: without that, timers and queued signals of the window would not be delivered
// while it waits. PlotTest waits for a builder without a window and calls WaitUntil directly.
bool WaitFor(const std::function<bool()>& Cond) {
    return WaitUntil([&] {
        QApplication::processEvents();
        return Cond();
    });
}

// Each test gets its own window, whose questions and messages go through replaceable functions
// instead of modal dialogs, which would block the test. Messages collect in fErrors, so a test can
// check both that something was said and that nothing was.
class WindowTest : public TCaptureDirTest {
protected:
    void SetUp() override {
        // Widgets need the application object, so it has to exist before the window is made.
        TestApplication();
        TCaptureDirTest::SetUp();
        fWindow = std::make_unique<TViewWindow>();
        fWindow->ShowError = [this](const QString& Text) { fErrors << Text; };
        // The default answer is that of a user who cancels. A test that opens a capture without a
        // description has to put its own function here first.
        fWindow->AskLayout = [](const QString&) { return std::nullopt; };
        // Pointer tolerances are counted in scans per pixel, so they depend on the plot width that
        // this window size gives.
        fWindow->resize(1200, 700);
        fWindow->show();
        // Clicks and grabs need a window that is on show and laid out. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(fWindow.get()));
    }
    void TearDown() override {
        // The window goes before the base class tears down, so it no longer works on the capture
        // file when the fixture's own things go.
        fWindow.reset();
        TCaptureDirTest::TearDown();
    }
    // A described capture of Scans scans of Channels channels, opened and summarised.
    std::string OpenDescribed(std::size_t Channels, std::uint64_t Scans, bool bComplete = true) {
        const std::string Path = WriteCapture("20270201 090503.bin", Channels, Scans);
        // The description has to lie beside the file before the window opens it. Otherwise the
        // window asks for a layout and gets the cancelling answer from SetUp.
        WriteDescription(Path, DescriptionFor(Path, Channels, bComplete));
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value. A test goes on after a failed opening.
        EXPECT_TRUE(fWindow->OpenCapture(QString::fromStdString(Path)))
            << fErrors.join("\n").toStdString();
        // The summary of a growing capture isn't done until its run ends, so waiting for it here
        // would fail for an incomplete one.
        if (bComplete) {
            EXPECT_TRUE(WaitFor([&] { return fWindow->SummaryDone(); }));
        }
        return Path;
    }
    TPlotView* Plot() const { return fWindow->Plot(); }
    // The tool bar's button for an action, found by its accessible name.
    QToolButton* Tool(const QString& Name) const {
        for (auto* B : fWindow->findChildren<QToolButton*>()) {
            // The name is asked of the accessibility interface and not of the button, so the
            // lookup itself fails when assistive technology would not find the tool.
            QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(B);
            if (Acc != nullptr && Acc->text(QAccessible::Name) == Name) {
                return B;
            }
        }
        // A name that isn't found marks the test as failed and yields null. Callers that go on to
        // use the result directly rely on the name being there.
        ADD_FAILURE() << "no tool " << Name.toStdString();
        return nullptr;
    }
    QTableWidget* Table(const QString& Name) const {
        for (auto* T : fWindow->findChildren<QTableWidget*>()) {
            if (T->accessibleName() == Name) {
                return T;
            }
        }
        ADD_FAILURE() << "no table " << Name.toStdString();
        return nullptr;
    }
    // The result is rounded to a whole pixel, so the scan under it may be half a pixel's scans
    // away: with 100000 scans on 1000 pixels that is 50 scans. Tests allow for this or zoom in
    // first. Y matters where a certain lane has to be hit.
    QPoint PointAtScan(double Scan, int Y = 100) const {
        return QPoint(static_cast<int>(std::lround(Plot()->XOfScan(Scan))), Y);
    }

    std::unique_ptr<TViewWindow> fWindow;
    // Messages add up over a test. One that counts them after several steps clears the list in
    // between.
    QStringList fErrors;
};

TEST_F(WindowTest, OpensOnTheWholeFileAndTellsAssistiveTechnology) {
    OpenDescribed(4, 100000);
    EXPECT_EQ(Plot()->ViewFrom(), 0);
    EXPECT_EQ(Plot()->ViewTo(), 100000);
    // The capture is described as complete, so there is no end to follow.
    EXPECT_FALSE(fWindow->Following());
    QAccessibleInterface* Acc = QAccessible::queryAccessibleInterface(Plot());
    ASSERT_NE(Acc, nullptr);
    const QString Text = Acc->text(QAccessible::Description);
    EXPECT_TRUE(Text.contains("20270201 090503.bin")) << Text.toStdString();
    EXPECT_TRUE(Text.contains("0.00 s to 10.00 s of 10.00 s")) << Text.toStdString();
    // Every trace is drawn: each lane holds ink of its colour across its width, and no other
    // lane holds that colour.
    const QImage Picture = Plot()->grab().toImage();
    // Equal sizes mean that one widget pixel is one picture pixel. The lane rectangles, which are
    // in widget coordinates, can then index the picture directly.
    ASSERT_EQ(Picture.size(), Plot()->size());
    const auto Lanes = Plot()->Lanes();
    ASSERT_EQ(Lanes.size(), 4u);
    for (const auto& [Index, Lane] : Lanes) {
        SCOPED_TRACE(Index);
        const QRgb Ink = TraceColor(Plot()->palette(), Index).rgb();
        // Counts the columns that hold at least one pixel of the trace's colour; the inner loop
        // stops at the first. A lane 800 pixels wide needs 720 such columns, which leaves room for
        // gaps at its edges.
        int Inked = 0;
        for (int X = Lane.left(); X <= Lane.right(); ++X) {
            bool bInk = false;
            for (int Y = Lane.top(); Y <= Lane.bottom() && !bInk; ++Y) {
                bInk = Picture.pixel(X, Y) == Ink;
            }
            Inked += bInk ? 1 : 0;
        }
        EXPECT_GE(Inked, Lane.width() * 9 / 10);
        for (const auto& [Other, OtherLane] : Lanes) {
            for (int Y = OtherLane.top(); Y <= OtherLane.bottom() && Other != Index; ++Y) {
                for (int X = OtherLane.left(); X <= OtherLane.right(); ++X) {
                    // Fatal on purpose: one stray pixel ends the test, where a nonfatal check
                    // could report thousands of them.
                    ASSERT_NE(Picture.pixel(X, Y), Ink) << "in lane " << Other;
                }
            }
        }
    }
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
    // The steps build on one another, so their order matters. "+" divides the span by 1.5 about
    // the middle: 16667 to 83333. End and Home shift that span to 33333..100000 and 0..66667, and
    // the arrows move it by a tenth, 6667. "-" about the middle would give -16667..83333, so the
    // expected 0..100000 also shows that the view is kept inside the file.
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
             // An angle delta of 120 is one notch of a common wheel. The scan under the pointer,
             // 25000, keeps its place while the span shrinks by 1.5: 25000 - 25000 / 1.5 = 8333 on
             // the left and 25000 + 75000 / 1.5 = 75000 on the right.
             QWheelEvent Wheel(At, Plot()->mapToGlobal(At), {}, QPoint(0, 120), Qt::NoButton,
                               Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(Plot(), &Wheel);
         },
         W / 4 - W / 4 / 1.5, W / 4 + 3 * W / 4 / 1.5},
        {"drag left by a quarter of the width",
         [&] {
             // The trace follows the hand, so a drag to the left moves the view to later scans. A
             // quarter of the width is a quarter of the span of 66667, which is 16667: the view
             // goes from 8333..75000 to 25000..91667.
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
    // Shift makes the drag a selection; without it the same drag moves the view. The modifier is
    // held for the press and the release.
    QTest::mousePress(Plot(), Qt::LeftButton, Qt::ShiftModifier, PointAtScan(20000));
    QTest::mouseMove(Plot(), PointAtScan(30000));
    QTest::mouseRelease(Plot(), Qt::LeftButton, Qt::ShiftModifier, PointAtScan(30000));
    ASSERT_TRUE(Plot()->Selection());
    QToolButton* Zoom = Tool("Zoom to selection");
    ASSERT_NE(Zoom, nullptr);
    ASSERT_TRUE(DoAccessibleAction(Zoom, QAccessibleActionInterface::pressAction()));
    EXPECT_NEAR(Plot()->ViewFrom(), 20000, 100);
    EXPECT_NEAR(Plot()->ViewTo(), 30000, 100);
    // Zooming uses the selection up. If it stayed, it would cover the whole new view.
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
    // The three boxes' worth of checks below take three ways in: the accessible toggle, a mouse
    // click and the space key. Each has to reach the plot.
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
    auto* Stats = Table("Statistics");
    ASSERT_NE(Stats, nullptr);
    // The expected figures come from going through the fixture's samples one by one, independently
    // of the summary. Starting at the opposite extremes lets the first sample replace both. The
    // span is half open: scan 1000 counts and scan 2000 doesn't.
    std::int16_t Min = INT16_MAX, Max = INT16_MIN;
    for (std::uint64_t s = 1000; s < 2000; ++s) {
        Min = std::min(Min, SampleAt(s, 2));
        Max = std::max(Max, SampleAt(s, 2));
    }
    const TCaptureLayout& L = fWindow->File()->Layout();
    // Row 2 is the channel whose trace was hidden just above, so this also shows that hiding a
    // trace leaves its statistics in place. Column 0 is the minimum, column 1 the maximum.
    EXPECT_EQ(Stats->item(2, 0)->text(), QString::number(L.Volts(Min), 'f', 4) + " V");
    EXPECT_EQ(Stats->item(2, 1)->text(), QString::number(L.Volts(Max), 'f', 4) + " V");
}

TEST_F(WindowTest, PointerReadoutGivesTimeWallClockAndVolts) {
    OpenDescribed(2, 100000);
    // Twenty scans over the plot make a scan many pixels wide, 50 on a plot of 1000 pixels.
    // Rounding the pointer to a pixel then can't lead to a different scan far off, and one exact
    // scan can be expected.
    Plot()->SetView(12340, 12360);
    // Over the second lane.
    const QRect Lane = Plot()->Lanes()[1].second;
    QTest::mouseMove(Plot(), PointAtScan(12345, Lane.center().y()));
    ASSERT_EQ(Plot()->CursorScan(), std::optional<std::uint64_t>(12345));
    QLabel* Readout = nullptr;
    for (auto* L : fWindow->findChildren<QLabel*>()) {
        if (L->accessibleName() == "Pointer readout") {
            Readout = L;
        }
    }
    ASSERT_NE(Readout, nullptr);
    const QString Text = Readout->text();
    EXPECT_TRUE(Text.contains("t = 1.234500 s")) << Text.toStdString();
    // 1.2345 s after 09:05:03 is 09:05:04.2345. The text has to begin with the milliseconds 234,
    // so a time rounded up to .235 would fail.
    EXPECT_TRUE(Text.contains("2027-02-01 09:05:04.234")) << Text.toStdString();
    const double V = fWindow->File()->Layout().Volts(SampleAt(12345, 1));
    EXPECT_TRUE(Text.contains("ch 3 " + QString::number(V, 'f', 4) + " V")) << Text.toStdString();
}

TEST_F(WindowTest, CaptureWithoutDescriptionIsDescribedOnce) {
    // The last argument adds one stray byte after 3000 scans of 4 bytes. It is there to tell the
    // byte count from the scan count below.
    const std::string Path = WriteCapture("plain.bin", 2, 3000, 1);
    int Asked = 0;
    fWindow->AskLayout = [&](const QString&) -> std::optional<TViewWindow::TLayoutAnswer> {
        ++Asked;
        // The answer gives channels, rate and range code, and the true asks for it to be saved as
        // a description. That is what lets the second opening go without a question.
        return TViewWindow::TLayoutAnswer{{{4, 7}, 500, RangeTable()[1].Code}, true};
    };
    ASSERT_TRUE(fWindow->OpenCapture(QString::fromStdString(Path)));
    // The description is awaited because it need not be there yet when OpenCapture returns. It is
    // read as soon as its name exists.
    ASSERT_TRUE(
        WaitFor([&] { return QFile::exists(QString::fromStdString(PathOf("plain.json"))); }));
    const auto D = ReadDescriptionBeside(Path);
    ASSERT_TRUE(D);
    EXPECT_EQ(D->Channels, (std::vector<int>{4, 7}));
    EXPECT_EQ(D->RateHz, 500);
    EXPECT_EQ(D->Range.Code, RangeTable()[1].Code);
    // 12001 bytes are recorded, the stray one included, while the scans count whole ones: 12001 /
    // 4 gives 3000.
    EXPECT_EQ(D->Bytes, 3000u * 4 + 1);
    EXPECT_EQ(D->Scans, 3000u);
    std::ifstream In(Path, std::ios::binary);
    // The digest covers the file as it lies on disk, stray byte included, so it is compared with
    // one taken over the bytes read back in binary mode.
    const std::string Bytes{std::istreambuf_iterator<char>(In), {}};
    TSha256 Sha;
    Sha.Add(Bytes);
    EXPECT_EQ(D->Sha256, Sha.HexDigest());
    // Opened again, the description answers.
    ASSERT_TRUE(fWindow->OpenCapture(QString::fromStdString(Path)));
    // Still one question after two openings: the saved description is used the second time.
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
    // A range includes both ends, so "0-2,9" gives 0, 1, 2 and 9. Refused are a range running
    // backwards, a number above 15 and text that is no number.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Channels);
        TLayoutDialog Dialog("x.bin");
        Dialog.show();
        auto* Channels = Dialog.findChild<QLineEdit*>();
        ASSERT_NE(Channels, nullptr);
        // A spin box holds a line edit too, so the first one found might be the rate's. The
        // accessible name proves that it is the channel field.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(Channels)->text(QAccessible::Name),
                  "Channels");
        Channels->setFocus();
        // Selecting the field's text first makes the typed keys replace what it held instead of
        // adding to it.
        Channels->selectAll();
        QTest::keyClicks(Channels, Case.Channels);
        auto* Rate = Dialog.findChild<QAbstractSpinBox*>();
        Rate->setFocus();
        Rate->selectAll();
        QTest::keyClicks(Rate, "2500");
        QTest::mouseClick(Dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        // The dialog closes as accepted even with a bad channel list. The input is checked in
        // Answer, which throws, so a caller has to be ready for ECaptureError after OK.
        EXPECT_EQ(Dialog.result(), QDialog::Accepted);
        if (Case.Want.empty()) {
            EXPECT_THROW(Dialog.Answer(), ECaptureError);
            continue;
        }
        const TUserLayout Answer = Dialog.Answer();
        EXPECT_EQ(Answer.Channels, Case.Want);
        EXPECT_EQ(Answer.RateHz, 2500);
        // Nothing in the test touches this choice, so saving the answer is what the dialog offers
        // by default.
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
        // Both rounds use one window and one path. The second writes the capture anew over the
        // finished one, so it also covers opening a growing file after a run has ended.
        const std::string Path = OpenDescribed(2, 1000, false);
        EXPECT_TRUE(fWindow->Following());
        // The writer adds 20 s of scans; the view keeps the newest 10 s, short of the last 64 KiB
        // the writer may still take back.
        AppendScans(Path, 2, 1000, 200000);
        // Two channels of 16 bits make 4 bytes a scan, so 64 KiB are 16384 scans. Of 201000 scans
        // the view then ends at 184616 and starts 10 s, or 100000 scans, earlier at 84616.
        const double Shown = 201000 - 65536 / 4;
        // Comparing doubles for equality works here because both are whole numbers of scans far
        // below the limit of exact integers.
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
        // The 16384 scans held back while following are now included, in the view, the file and
        // the summary alike. Nothing can be taken back once the run has ended.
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
    // 301000 scans less the 16384 held back: the view ends at 284616. The file has to be followed
    // this far first, so that the cut falls well inside what the window already knows.
    const double Shown = 301000 - 65536 / 4;
    ASSERT_TRUE(WaitFor([&] { return Plot()->ViewTo() == Shown; }));
    Plot()->SetView(Shown - 200, Shown);
    // The pointer rests on a scan that is about to disappear, so the readout has a position beyond
    // the new end as well.
    QTest::mouseMove(Plot(), PointAtScan(Shown - 100));
    // 100000 scans of 4 bytes remain, 400000 bytes. The view at 284416..284616 then lies wholly
    // past the end of the file.
    ASSERT_EQ(::truncate(Path.c_str(), 4 * 100000), 0);
    // Grabbing paints at once and does not wait for the event loop, so the paint meets the shorter
    // file before the window has had events in which to notice it. Waiting first would lose the
    // case under test.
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
    // Opening a named pipe for reading normally blocks until a writer comes. The refusal has to
    // come without such a wait, or the test would hang here.
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const std::string Device = PathOf("zero.bin");
    // The device is reached through a link with an ordinary name, so judging by the name or by the
    // link itself would not be enough. Reading it would not come to an end.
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
        // One refusal gives exactly one message: not none, and not a second one from a later step
        // that failed because of the first.
        ASSERT_EQ(fErrors.size(), 1);
        EXPECT_TRUE(fErrors[0].contains(QString::fromStdString(Case.Says)))
            << fErrors[0].toStdString();
        // No earlier capture was open, so a refused one has to leave the window without a file
        // rather than with a half-opened one.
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
    // This function stands in for the file dialog. The flag tells a question for saving from one
    // for opening, and an export has to ask for saving.
    fWindow->AskPath = [&](const QString&, const QString&, bool bSave, const QString&) {
        EXPECT_TRUE(bSave);
        return QString::fromStdString(Out);
    };
    // The file is read right after the action, without waiting for events, so the export has to be
    // finished when the action returns.
    ASSERT_TRUE(DoAccessibleAction(Tool("Export CSV…"), QAccessibleActionInterface::pressAction()));
    std::ifstream In(Out);
    std::string Line;
    std::vector<std::string> Lines;
    while (std::getline(In, Line)) {
        Lines.push_back(Line);
    }
    // An export takes the scan at the view's end as well, unlike the statistics, whose span leaves
    // it out. A view of 100 scans therefore gives 101 rows.
    ASSERT_EQ(Lines.size(), 1u + 101u); // header, scans 1000 to 1100
    EXPECT_EQ(Lines[0], "time_s,ch1_V,ch3_V");
    // Scan 1000 at 10000 scans a second is 0.1 s: times count from the start of the capture, not
    // from the start of the exported span.
    EXPECT_EQ(Lines[1].substr(0, 4), "0.1,");

    fWindow->AskPath = [&](const QString&, const QString&, bool, const QString&) {
        // The folder does not exist, so creating the file fails. The message has to name the file
        // and the system's reason.
        return QString::fromStdString(PathOf("no/dir/x.wav"));
    };
    ASSERT_TRUE(DoAccessibleAction(Tool("Export WAV…"), QAccessibleActionInterface::pressAction()));
    ASSERT_EQ(fErrors.size(), 1);
    EXPECT_TRUE(fErrors[0].contains("x.wav': No such file")) << fErrors[0].toStdString();
}

TEST_F(WindowTest, BadCapturesSayWhyAndDropsOpen) {
    const std::string Bin = WriteCapture("bad.bin", 2, 100);
    // The object is left unclosed, so it can't be parsed. The stream is a temporary and closes at
    // the end of this statement, so the text is on disk before the window opens the capture.
    std::ofstream(PathOf("bad.json")) << "{\"format\": \"kolm-capture\"";
    EXPECT_FALSE(fWindow->OpenCapture(QString::fromStdString(Bin)));
    ASSERT_EQ(fErrors.size(), 1);
    EXPECT_TRUE(fErrors[0].contains("bad.json")) << fErrors[0].toStdString();
    EXPECT_EQ(fWindow->File(), nullptr);

    const std::string Good = WriteCapture("good.bin", 2, 100);
    WriteDescription(Good, DescriptionFor(Good, 2, true));
    // The drag events keep a pointer to this object, so it has to outlive both of them.
    QMimeData Mime;
    Mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(Good))});
    QDragEnterEvent Enter(QPoint(10, 10), Qt::CopyAction, &Mime, Qt::LeftButton, {});
    QApplication::sendEvent(fWindow.get(), &Enter);
    // Qt delivers a drop only where the entering drag was accepted. Sending the drop by hand
    // passes that by, so the acceptance is checked on its own.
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
        // These are the kinds of widget a user operates or reads values from. Plain containers and
        // labels are left out, as they need no name of their own here.
        const bool bControl = qobject_cast<QAbstractButton*>(W) || qobject_cast<QLineEdit*>(W) ||
                              qobject_cast<QAbstractItemView*>(W) || qobject_cast<QComboBox*>(W) ||
                              qobject_cast<QAbstractSpinBox*>(W) ||
                              qobject_cast<QProgressBar*>(W) || qobject_cast<TPlotView*>(W);
        // Hidden widgets are skipped, and so are direct children of item views: a table's headers
        // and corner button match the types above but belong to the table, which has the name.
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

TEST_F(WindowTest, CursorsMeasureTimeAndVoltsReadByAssistiveTechnology) {
    OpenDescribed(2, 100000);
    Plot()->SetView(12000, 14000);
    // A by a click, B by a click with Ctrl.
    QTest::mouseClick(Plot(), Qt::LeftButton, {}, PointAtScan(12345));
    QTest::mouseClick(Plot(), Qt::LeftButton, Qt::ControlModifier, PointAtScan(13345));
    ASSERT_TRUE(Plot()->Cursor(TCursor::A) && Plot()->Cursor(TCursor::B));
    // A pointer position is a whole pixel: a click lands within a pixel's scans.
    const double PerPixel = 2000.0 / Plot()->PlotRect().width();
    EXPECT_NEAR(static_cast<double>(*Plot()->Cursor(TCursor::A)), 12345, PerPixel + 1);
    EXPECT_NEAR(static_cast<double>(*Plot()->Cursor(TCursor::B)), 13345, PerPixel + 1);
    // Then each is moved by a pixel column's scans with its keys.
    Plot()->SetCursor(TCursor::A, 12345);
    Plot()->SetCursor(TCursor::B, 13345);
    // A key moves a cursor by one pixel's scans rounded to whole ones, and by at least one, so
    // that it still moves when a scan is wider than a pixel.
    const auto Step = static_cast<std::uint64_t>(std::max(1.0, std::round(PerPixel)));
    // The keys go to the window and not to the plot, so they have to work as shortcuts wherever
    // the focus is. Ctrl moves A; Ctrl with Shift moves B.
    QTest::keyClick(fWindow.get(), Qt::Key_Right, Qt::ControlModifier);
    QTest::keyClick(fWindow.get(), Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);
    // With a step of 2 scans A stands at 12347 and B at 13343. They are 996 scans apart, which
    // reads as 99.6 ms and 10.0402 Hz.
    const std::uint64_t A = 12345 + Step, B = 13345 - Step;
    ASSERT_EQ(Plot()->Cursor(TCursor::A), std::optional(A));
    ASSERT_EQ(Plot()->Cursor(TCursor::B), std::optional(B));

    // Labels are looked up by object name and their text is read as a screen reader gets it. A
    // missing label counts as a failure but returns an empty string, so the remaining checks still
    // run.
    auto Said = [&](const char* Name) {
        auto* Label = fWindow->findChild<QLabel*>(Name);
        EXPECT_NE(Label, nullptr) << Name;
        return Label == nullptr
                   ? QString()
                   : QAccessible::queryAccessibleInterface(Label)->text(QAccessible::Name);
    };
    const double Dt = static_cast<double>(B - A) / KRate;
    EXPECT_EQ(Said("cursorA"), "A: " + QString::number(A / KRate, 'f', 4) + " s");
    EXPECT_EQ(Said("cursorB"), "B: " + QString::number(B / KRate, 'f', 4) + " s");
    EXPECT_EQ(Said("delta"), "Δt: " + QString::number(Dt * 1000, 'g', 6) + " ms");
    EXPECT_EQ(Said("inverse"), "1/Δt: " + QString::number(1 / Dt, 'g', 6) + " Hz");
    QAccessibleInterface* Acc =
        QAccessible::queryAccessibleInterface(Table("Volts at the cursors"));
    ASSERT_NE(Acc, nullptr);
    // The cells are read through the accessible table interface and not through the widget's
    // items, since that is the way assistive technology moves through a table.
    QAccessibleTableInterface* Cells = Acc->tableInterface();
    ASSERT_NE(Cells, nullptr);
    ASSERT_EQ(Cells->rowCount(), 2);
    const TCaptureLayout& L = fWindow->File()->Layout();
    for (int Row = 0; Row < 2; ++Row) {
        SCOPED_TRACE(Row);
        const double VA = L.Volts(SampleAt(A, static_cast<std::size_t>(Row)));
        const double VB = L.Volts(SampleAt(B, static_cast<std::size_t>(Row)));
        auto Cell = [&](int Column) { return Cells->cellAt(Row, Column)->text(QAccessible::Name); };
        EXPECT_EQ(Cell(0), QString::number(VA, 'f', 4) + " V");
        EXPECT_EQ(Cell(1), QString::number(VB, 'f', 4) + " V");
        // The difference is taken before rounding, B less A. It can differ in the last digit from
        // the two rounded figures beside it.
        EXPECT_EQ(Cell(2), QString::number(VB - VA, 'f', 4) + " V");
    }
    // B before A: Δt and 1/Δt below zero, in the units of their size.
    Plot()->SetCursor(TCursor::A, B);
    Plot()->SetCursor(TCursor::B, A);
    EXPECT_EQ(Said("delta"), "Δt: " + QString::number(-Dt * 1000, 'g', 6) + " ms");
    EXPECT_EQ(Said("inverse"), "1/Δt: " + QString::number(-1 / Dt, 'g', 6) + " Hz");
    // Esc clears them.
    QTest::keyClick(fWindow.get(), Qt::Key_Escape);
    EXPECT_FALSE(Plot()->Cursor(TCursor::A));
    EXPECT_EQ(Said("delta"), "Δt: –");
}

TEST_F(WindowTest, SelectionGivesItsDurationAndStatistics) {
    OpenDescribed(2, 100000);
    // The view stays on the whole file, so figures for 20000 to 30000 show that a selection takes
    // precedence over the view. 10000 scans are the 1 s in the title.
    Plot()->SetSelection(std::pair(20000.0, 30000.0));
    auto* Stats = Table("Statistics");
    std::int16_t Min = INT16_MAX, Max = INT16_MIN;
    for (std::uint64_t s = 20000; s < 30000; ++s) {
        Min = std::min(Min, SampleAt(s, 1));
        Max = std::max(Max, SampleAt(s, 1));
    }
    const TCaptureLayout& L = fWindow->File()->Layout();
    EXPECT_EQ(Stats->item(1, 0)->text(), QString::number(L.Volts(Min), 'f', 4) + " V");
    // Column 4 holds the maximum less the minimum, the height of the signal from peak to peak.
    EXPECT_EQ(Stats->item(1, 4)->text(),
              QString::number(L.Volts(Max) - L.Volts(Min), 'f', 4) + " V");
    QStringList Titles;
    for (auto* Label : fWindow->findChildren<QLabel*>()) {
        Titles << Label->text();
    }
    // On a list of strings this looks for a whole entry equal to the text, not for a part of one.
    EXPECT_TRUE(Titles.contains("Selection, 1 s")) << Titles.join("|").toStdString();
}

TEST_F(WindowTest, VoltsZoomMoveFitAndReset) {
    OpenDescribed(2, 100000);
    const auto Full = Plot()->VoltsRange(0);
    const QPoint At = Plot()->Lanes()[0].second.center();
    // Ctrl and the wheel zoom the lane under the pointer; the other stays.
    QWheelEvent Wheel(At, Plot()->mapToGlobal(At), {}, QPoint(0, 120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Plot(), &Wheel);
    const auto Zoomed = Plot()->VoltsRange(0);
    // A notch on the volts divides the span by 1.25, less than the 1.5 of the time axis: 20 V
    // become 16 V.
    EXPECT_NEAR(Zoomed.second - Zoomed.first, (Full.second - Full.first) / 1.25, 1e-9);
    EXPECT_EQ(Plot()->VoltsRange(1), Full);
    // Shift+Up moves every lane's trace up a tenth: the lane shows lower volts.
    QTest::keyClick(fWindow.get(), Qt::Key_Up, Qt::ShiftModifier);
    const double Span = Zoomed.second - Zoomed.first;
    // Moving the trace up means that the lane shows lower volts: with a span of 16 V both ends go
    // down by 1.6 V. The tenth is one of the zoomed span, not of full scale.
    EXPECT_NEAR(Plot()->VoltsRange(0).first, Zoomed.first - Span / 10, 1e-9);
    // F fits the visible span's min and max with a small margin; R goes back to full scale.
    Plot()->SetView(500, 600);
    QTest::keyClick(fWindow.get(), Qt::Key_F);
    std::int16_t Min = INT16_MAX, Max = INT16_MIN;
    for (std::uint64_t s = 500; s < 600; ++s) {
        Min = std::min(Min, SampleAt(s, 0));
        Max = std::max(Max, SampleAt(s, 0));
    }
    const TCaptureLayout& L = fWindow->File()->Layout();
    const auto Fitted = Plot()->VoltsRange(0);
    // The absolute value and the min and max below make the check independent of whether volts
    // rise or fall with the counts.
    const double Wide = std::abs(L.Volts(Max) - L.Volts(Min));
    EXPECT_LE(Fitted.first, std::min(L.Volts(Min), L.Volts(Max)));
    EXPECT_GE(Fitted.second, std::max(L.Volts(Min), L.Volts(Max)));
    // The two bounds above ask that no sample is cut off, this one that the fit is close: at most
    // a fifth wider than the signal. The added millivolt keeps the limit above zero for a flat
    // signal.
    EXPECT_LE(Fitted.second - Fitted.first, Wide * 1.2 + 1e-3);
    QTest::keyClick(fWindow.get(), Qt::Key_R);
    EXPECT_EQ(Plot()->VoltsRange(0), Full);
}

TEST_F(WindowTest, LanesMoveAndTheirListFollows) {
    OpenDescribed(3, 1000);
    auto Boxes = fWindow->findChildren<QCheckBox*>();
    ASSERT_EQ(Boxes.size(), 3);
    Boxes[0]->setFocus();
    QTest::keyClick(Boxes[0], Qt::Key_Down, Qt::AltModifier);
    // The list gives channel indices from top to bottom. Moving channel 0 down by one swaps it
    // with channel 1 and leaves channel 2 alone.
    EXPECT_EQ(Plot()->LaneOrder(), (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_EQ(Plot()->Lanes()[1].first, 0u);
    // The boxes found before the move are used again here, so the list has to move its widgets in
    // the layout. Making new ones would leave these pointers dangling.
    QLayout* Layout = Boxes[0]->parentWidget()->layout();
    EXPECT_EQ(Layout->indexOf(Boxes[0]), 1);
    EXPECT_EQ(Layout->indexOf(Boxes[1]), 0);
}

TEST_F(WindowTest, EveryActionHasAKey) {
    QStringList Keyless;
    for (QAction* A : fWindow->findChildren<QAction*>()) {
        // (A tool bar's own action, showing or hiding it, is the window system's.)
        if (!A->text().isEmpty() && !A->isSeparator() && A->menu() == nullptr &&
            qobject_cast<QToolBar*>(A->parent()) == nullptr && A->shortcut().isEmpty()) {
            Keyless << A->text();
        }
    }
    EXPECT_TRUE(Keyless.isEmpty()) << Keyless.join(", ").toStdString();
}

TEST_F(WindowTest, FitsFrom800x500AndTheReadoutHolds16ChannelsAt1024x600) {
    OpenDescribed(16, 1000);
    const struct { int Width, Height; } Sizes[] = {{800, 500}, {1024, 600}, {1280, 800}};
    for (const auto& Size : Sizes) {
        SCOPED_TRACE(std::to_string(Size.Width) + "x" + std::to_string(Size.Height));
        fWindow->resize(Size.Width, Size.Height);
        // Resizing lays out parts of the window through events, so they are processed before sizes
        // and visibility are read.
        QApplication::processEvents();
        // The plot keeps at least six tenths of the width: 480 pixels of 800, 614 of 1024 and 768
        // of 1280.
        EXPECT_GE(Plot()->width(), Size.Width * 6 / 10);
        // Every tool is on show, none behind the tool bar's overflow.
        for (auto* Button : fWindow->findChildren<QToolButton*>()) {
            // Buttons made for an action have it as their default action. The tool bar's own
            // overflow button has none and is skipped, since it is meant to be hidden when
            // everything fits.
            if (Button->defaultAction() != nullptr &&
                qobject_cast<QToolBar*>(Button->parentWidget()) != nullptr) {
                EXPECT_TRUE(Button->isVisible()) << Button->text().toStdString();
            }
        }
        // At 800 by 500 the table may scroll. From 1024 on, sixteen rows have to fit without a
        // scroll bar in either direction.
        if (Size.Width >= 1024) {
            auto* Readout = Table("Volts at the cursors");
            EXPECT_FALSE(Readout->verticalScrollBar()->isVisible());
            EXPECT_FALSE(Readout->horizontalScrollBar()->isVisible());
        }
    }
}

TEST_F(WindowTest, ExportsOfferANameAndThePicture) {
    OpenDescribed(2, 20000);
    Plot()->SetView(1000, 1100);
    QString Offered;
    fWindow->AskPath = [&](const QString&, const QString&, bool, const QString& Suggested) {
        Offered = Suggested;
        // An empty path is the answer of a user who cancels, so the test sees the name on offer
        // without a file being written.
        return QString();
    };
    QTest::keySequence(fWindow.get(), QKeySequence("Ctrl+E"));
    // The name is built from the capture's own name and the span in seconds, in the capture's
    // folder: scans 1000 and 1100 are 0.1000 and 0.1100.
    EXPECT_EQ(Offered, QString::fromStdString(PathOf("20270201 090503_0.1000_0.1100.csv")));
    Plot()->SetSelection(std::pair(2000.0, 2500.0));
    QTest::keySequence(fWindow.get(), QKeySequence("Ctrl+Shift+E"));
    // With a selection its span goes into the name, 0.2000 to 0.2500, although the view still
    // stands at 1000 to 1100.
    EXPECT_EQ(Offered, QString::fromStdString(PathOf("20270201 090503_0.2000_0.2500.wav")));

    const QString Png = QString::fromStdString(PathOf("plot.png"));
    fWindow->AskPath = [&](const QString&, const QString&, bool, const QString& Suggested) {
        Offered = Suggested;
        return Png;
    };
    QTest::keySequence(fWindow.get(), QKeySequence("Ctrl+Shift+P"));
    EXPECT_TRUE(Offered.endsWith("_0.2000_0.2500.png")) << Offered.toStdString();
    const QImage Written(Png);
    EXPECT_EQ(Written.size(), Plot()->size());

    // The same view as a drawing, with the plot's size and its traces as paths.
    const QString Svg = QString::fromStdString(PathOf("plot.svg"));
    // The shortcut is the same as for the picture; the ending of the chosen path decides between
    // pixels and a drawing.
    fWindow->AskPath = [&](const QString&, const QString&, bool, const QString&) { return Svg; };
    QTest::keySequence(fWindow.get(), QKeySequence("Ctrl+Shift+P"));
    QFile Drawing(Svg);
    ASSERT_TRUE(Drawing.open(QIODevice::ReadOnly));
    const QByteArray Text = Drawing.readAll();
    EXPECT_TRUE(Text.contains("<svg")) << Text.left(200).toStdString();
    EXPECT_TRUE(Text.contains(QByteArray("width=\"") + QByteArray::number(Plot()->width())));
    EXPECT_TRUE(Text.contains("<path") || Text.contains("<polyline"));
    EXPECT_TRUE(fErrors.isEmpty());

    // A folder where the drawing should go is a message, not a silent nothing.
    const QString Folder = QString::fromStdString(PathOf("folder.svg"));
    // The folder carries the ending of a drawing, so the export takes the same way as before and
    // fails when it opens the file for writing.
    ASSERT_TRUE(QDir().mkpath(Folder));
    fWindow->AskPath = [&](const QString&, const QString&, bool, const QString&) { return Folder; };
    QTest::keySequence(fWindow.get(), QKeySequence("Ctrl+Shift+P"));
    EXPECT_FALSE(fErrors.isEmpty());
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
            // Samples of one scan lie side by side, so the remainder by the channel count is the
            // channel: with five channels, sample 7 belongs to channel 2.
            Scans[i] = Counts[i % C];
        }
        std::ofstream Out(Path, std::ios::binary);
        Out.write(reinterpret_cast<const char*>(Scans.data()),
                  static_cast<std::streamsize>(Scans.size() * 2));
    }
    TCaptureFile File(Path, Layout(C));
    TSummary Summary(C);
    TSummaryBuilder Builder(Path, File.Layout().ScanBytes(), Summary, false);
    // The view of the whole file is drawn from the summary, so the builder has to finish before
    // anything is rendered.
    ASSERT_TRUE(WaitUntil([&] { return Builder.Finished(); }));
    // Declared after the file and the summary it points to, so it is destroyed before them.
    TPlotView Plot;
    Plot.resize(900, 640);
    Plot.SetCapture(&File, &Summary, "level.bin");
    const QRect Area = Plot.PlotRect();
    const double W = Area.width();
    // Three ways of drawing, chosen by scans per pixel column: the whole file, with over 200 on a
    // plot at most 900 pixels wide; 100; and 1. The spans derive from the plot's width, so the
    // ratios hold if the margins change.
    const struct {
        const char* What;
        double From, To;
    } Views[] = {{"summary levels", 0, N},
                 {"raw samples, 100 scans a column", 1000, 1000 + 100 * W},
                 {"scans joined", 5000, 5000 + W}};
    // On a light palette and on a dark one, each with its own colours.
    QPalette Dark = Plot.palette();
    Dark.setColor(QPalette::Base, QColor(30, 30, 30));
    Dark.setColor(QPalette::Text, QColor(230, 230, 230));
    const QPalette Palettes[] = {Plot.palette(), Dark};
    QImage Picture(Plot.size(), QImage::Format_RGB32);
    for (const auto& [V, Palette] :
         {std::pair(Views[0], Palettes[0]), std::pair(Views[1], Palettes[0]),
          std::pair(Views[2], Palettes[0]), std::pair(Views[0], Palettes[1]),
          std::pair(Views[2], Palettes[1])}) {
        SCOPED_TRACE(V.What);
        SCOPED_TRACE(Palette.color(QPalette::Base).name().toStdString());
        Plot.setPalette(Palette);
        Plot.SetView(V.From, V.To);
        Plot.render(&Picture);
        const double LaneHeight = static_cast<double>(Area.height()) / C;
        for (std::size_t n = 0; n < C; ++n) {
            SCOPED_TRACE(n);
            // The lane spans the full 16-bit scale, 2 pixels in from its edges.
            const int Top = Area.top() + static_cast<int>(n * LaneHeight);
            const double Height = static_cast<int>(LaneHeight) - 4;
            // Higher counts lie higher up, so the row is counted down from full scale. In a lane
            // 100 pixels high, Height is 96: 20000 gives 12767 / 65535 * 96 = 18 and a row 20
            // below the top, and -20000 gives 77 and a row 79 below it.
            const int Row = Top + 2 + static_cast<int>((32767.0 - Counts[n]) / 65535.0 * Height);
            const QRgb Ink = TraceColor(Plot.palette(), n).rgb();
            for (const int X : {Area.left() + 5, Area.center().x(), Area.right() - 5}) {
                // One row either way allows for rounding and line width. Four rows away the colour
                // has to be gone, so a thick band or a filled lane would fail.
                const bool bInk = Picture.pixel(X, Row - 1) == Ink ||
                                  Picture.pixel(X, Row) == Ink || Picture.pixel(X, Row + 1) == Ink;
                EXPECT_TRUE(bInk) << "x " << X << ", row " << Row;
                EXPECT_NE(Picture.pixel(X, Row - 4), Ink) << "x " << X << ", row " << Row;
                EXPECT_NE(Picture.pixel(X, Row + 4), Ink) << "x " << X << ", row " << Row;
            }
        }
    }
}

// CIELAB of an sRGB colour, seen with normal sight or through a simulation of a colour vision
// deficiency (a matrix on linear RGB, full severity).
using TMatrix = std::array<std::array<double, 3>, 3>;
// The colour goes from gamma-encoded to linear, through the deficiency if there is one, then to
// XYZ relative to the D65 white and on to Lab. White gives X, Y and Z of about 1 and so L of 100
// with a and b near 0. A null matrix means normal sight.
std::array<double, 3> Lab(const QColor& Color, const TMatrix* Deficiency) {
    auto Linear = [](int C) {
        const double V = C / 255.0;
        return V <= 0.04045 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4);
    };
    std::array<double, 3> Rgb = {Linear(Color.red()), Linear(Color.green()), Linear(Color.blue())};
    if (Deficiency != nullptr) {
        std::array<double, 3> Seen{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                Seen[i] += (*Deficiency)[i][j] * Rgb[j];
            }
            // The matrices have negative entries, so a strong colour can leave the range of the
            // display: pure blue gives a red of -0.228 under the first one, which becomes 0.
            Seen[i] = std::clamp(Seen[i], 0.0, 1.0);
        }
        Rgb = Seen;
    }
    const double X = (0.4124 * Rgb[0] + 0.3576 * Rgb[1] + 0.1805 * Rgb[2]) / 0.95047;
    const double Y = 0.2126 * Rgb[0] + 0.7152 * Rgb[1] + 0.0722 * Rgb[2];
    const double Z = (0.0193 * Rgb[0] + 0.1192 * Rgb[1] + 0.9505 * Rgb[2]) / 1.08883;
    auto F = [](double T) {
        // Below about 0.0089 the cube root gives way to a straight line. For black it yields 16 /
        // 116, which makes L exactly 0.
        return T > 216.0 / 24389 ? std::cbrt(T) : (24389.0 / 27 * T + 16) / 116;
    };
    return {116 * F(Y) - 16, 500 * (F(X) - F(Y)), 200 * (F(Y) - F(Z))};
}

TEST(TraceColorTest, SixteenStayApartOnLightAndDarkBases) {
    // Deuteranopia and protanopia, the commonest deficiencies.
    const TMatrix Deutan = {{{0.367322, 0.860646, -0.227968},
                             {0.280085, 0.672501, 0.047413},
                             {-0.011820, 0.042940, 0.968881}}};
    const TMatrix Protan = {{{0.152286, 1.052583, -0.204868},
                             {0.114503, 0.786281, 0.099216},
                             {-0.003882, -0.048116, 1.051998}}};
    const struct {
        const char* Sight;
        const TMatrix* Deficiency;
        double MinDistance; // ΔE 1976
    } Sights[] = {{"normal", nullptr, 25}, {"deutan", &Deutan, 15}, {"protan", &Protan, 15}};
    const struct {
        bool bDark;
        QColor Base;
    } Bases[] = {{false, Qt::white}, {true, QColor(30, 30, 30)}};
    for (const auto& Base : Bases) {
        SCOPED_TRACE(Base.bDark ? "dark" : "light");
        const auto& Colors = TraceColors(Base.bDark);
        QPalette Palette;
        Palette.setColor(QPalette::Base, Base.Base);
        EXPECT_EQ(TraceColor(Palette, 3), Colors[3]);
        // Indices past the last colour start again from the first, so a channel number above the
        // count still gets a colour.
        EXPECT_EQ(TraceColor(Palette, 3 + KTraceColorCount), Colors[3]);
        for (const auto& Sight : Sights) {
            SCOPED_TRACE(Sight.Sight);
            for (std::size_t i = 0; i < Colors.size(); ++i) {
                // Starting after i takes each pair once and never compares a colour with itself;
                // sixteen colours make 120 pairs.
                for (std::size_t j = i + 1; j < Colors.size(); ++j) {
                    const auto A = Lab(Colors[i], Sight.Deficiency);
                    const auto B = Lab(Colors[j], Sight.Deficiency);
                    const double D = std::hypot(A[0] - B[0], A[1] - B[1], A[2] - B[2]);
                    EXPECT_GE(D, Sight.MinDistance) << "colours " << i << " and " << j;
                }
            }
        }
        // Traces keep 3:1 against their base (the contrast asked of graphics), measured on
        // relative luminance.
        for (std::size_t i = 0; i < Colors.size(); ++i) {
            auto Rel = [](const QColor& C) {
                auto Linear = [](double V) {
                    return V <= 0.04045 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4);
                };
                return 0.2126 * Linear(C.redF()) + 0.7152 * Linear(C.greenF()) +
                       0.0722 * Linear(C.blueF());
            };
            const double A = Rel(Colors[i]), B = Rel(Base.Base);
            // The lighter of the two goes on top, so one formula serves both bases. On white a
            // trace may have a luminance of at most 0.30, as 1.05 / 3 - 0.05; on the dark base,
            // with about 0.013, it needs at least about 0.14.
            EXPECT_GE((std::max(A, B) + 0.05) / (std::min(A, B) + 0.05), 3.0) << "colour " << i;
        }
    }
}

TEST(AxisTest, TicksFallOnRoundFiguresForRangesAndZooms) {
    const struct {
        double Lo, Hi;
        // The count is an aim and not a limit. The step is the range divided by it, raised to the
        // next 1, 2 or 5 times a power of ten: 2.5 / 3 = 0.83 becomes 1, and 0.5 / 2 = 0.25
        // becomes 0.5. The range 0.1234 to 0.1236 asks for 4 and gets 5 ticks.
        int Count;
        double Step;
        std::vector<const char*> Texts; // every tick's text, in V
    } Cases[] = {
        // A lane at full scale of ±10 V, 1 and 4 ticks; zoomed to a volt and to millivolts.
        {-10.00031, 9.99969, 1, 20, {"0 V"}},
        {-10.00031, 9.99969, 4, 5, {"-10 V", "-5 V", "0 V", "5 V"}},
        {-1.2, 1.3, 3, 1, {"-1 V", "0 V", "1 V"}},
        {0.1234,
         0.1236,
         4,
         0.00005,
         {"0.12340 V", "0.12345 V", "0.12350 V", "0.12355 V", "0.12360 V"}},
        {2.49, 2.51, 2, 0.01, {"2.49 V", "2.50 V", "2.51 V"}},
        // A range of 0 to 5 V and one that is all negative.
        {0, 5, 5, 1, {"0 V", "1 V", "2 V", "3 V", "4 V", "5 V"}},
        {-0.7, -0.2, 2, 0.5, {"-0.5 V"}},
        // Nothing to tick.
        {1, 1, 3, 1, {}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Lo) + ".." + std::to_string(Case.Hi) + " in " +
                     std::to_string(Case.Count));
        // An empty range has no meaningful step, so it is tested for giving no ticks. The step in
        // its row is a filler.
        if (Case.Hi > Case.Lo) {
            EXPECT_DOUBLE_EQ(TickStep(Case.Hi - Case.Lo, Case.Count), Case.Step);
        }
        QStringList Got;
        for (const double T : Ticks(Case.Lo, Case.Hi, Case.Count)) {
            EXPECT_GE(T, Case.Lo);
            // A tick on the upper end may come out a rounding error above it, so a billionth of a
            // step is let through. Without that, 0.1236 could fail in its last bits.
            EXPECT_LE(T, Case.Hi + Case.Step * 1e-9);
            // The step sets the number of decimals, so the labels of one axis match: 0.01 gives
            // "2.50 V" and 1 gives "3 V".
            Got << TickText(T, Case.Step, "V");
        }
        QStringList Want;
        for (const char* T : Case.Texts) {
            Want << T;
        }
        EXPECT_EQ(Got, Want);
    }
    // The time axis of a 1920-pixel plot: ten seconds at 17 ticks, then zoomed to 2 ms (a tick
    // each 0.2 ms).
    EXPECT_EQ(Ticks(0, 10, 1920 / 110).size(), 11u);
    QStringList Deep;
    // 1920 / 110 is a whole-number division, 17. 0.002 / 17 is about 0.00012 and becomes 0.0002,
    // whose multiples between 1.2345 and 1.2365 run from 1.2346 to 1.2364: ten ticks, with neither
    // end of the range among them.
    for (const double T : Ticks(1.2345, 1.2365, 1920 / 110)) {
        Deep << TickText(T, TickStep(0.002, 1920 / 110), "s");
    }
    EXPECT_EQ(Deep.front(), "1.2346 s");
    EXPECT_EQ(Deep.back(), "1.2364 s");
    EXPECT_EQ(Deep.size(), 10);
}

} // namespace
} // namespace streamview::test
