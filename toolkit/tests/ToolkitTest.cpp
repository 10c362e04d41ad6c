#include <toolkit/KolmToolkit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QImage>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned AM_TEST = 0x0498;
constexpr int KDeadline = 5000;

double ProcessCpuSeconds() {
    timespec T{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        App.SetOnIdle(nullptr);
        App.ProcessMessages(); // no idle call left over from an earlier test
        Form = std::make_unique<TForm>();
        Form->SetClientSize(320, 200);
        Form->show();
        Errors = std::make_unique<TErrorCapture>();
    }
    void TearDown() override {
        App.SetOnIdle(nullptr);
        Errors.reset();
        Form.reset();
    }

    TApplication& App = TestApplication();
    std::unique_ptr<TForm> Form;
    std::unique_ptr<TErrorCapture> Errors;
};

TEST_F(ToolkitTest, IdleWithDoneFalseIsCalledAgainWithoutAnyMessage) {
    int Calls = 0;
    App.SetOnIdle([&](bool& Done) { Done = ++Calls >= 1000; });
    ASSERT_TRUE(App.RunUntil([&] { return Calls >= 1000; }, KDeadline));
    // Done set: the handler is not called again while nothing arrives.
    App.RunFor(100);
    EXPECT_EQ(Calls, 1000);
}

TEST_F(ToolkitTest, IdleWithDoneTrueSleepsUntilAMessageFromAnotherThread) {
    std::vector<std::string> Order;
    App.SetOnIdle([&](bool& Done) {
        Order.push_back("idle");
        Done = true;
    });
    Form->OnMessage(
        AM_TEST, [&](std::intptr_t WParam) { Order.push_back("msg " + std::to_string(WParam)); });
    ASSERT_TRUE(App.RunUntil([&] { return !Order.empty(); }, KDeadline));
    App.RunFor(100); // let the messages of showing the form pass
    Order.clear();

    const double CpuBefore = ProcessCpuSeconds();
    App.RunFor(300);
    const double CpuUsed = ProcessCpuSeconds() - CpuBefore;
    EXPECT_TRUE(Order.empty()) << "called while nothing arrived";
    EXPECT_LT(CpuUsed, 0.15) << "the UI thread spun while idle";

    std::thread Poster([&] { Form->PostMessage(AM_TEST, 7); });
    EXPECT_TRUE(App.RunUntil([&] { return Order.size() >= 2; }, KDeadline));
    Poster.join();
    EXPECT_EQ(Order, (std::vector<std::string>{"msg 7", "idle"}));
}

TEST_F(ToolkitTest, IdleWithDoneFalseDoesNotStarveMessages) {
    constexpr int KPosts = 50;
    std::atomic<int> Idle{0};
    int Handled = 0;
    int IdleAtFirstMessage = -1;
    App.SetOnIdle([&](bool& Done) {
        ++Idle;
        Done = false;
    });
    Form->OnMessage(AM_TEST, [&](std::intptr_t) {
        if (Handled++ == 0) {
            IdleAtFirstMessage = Idle;
        }
    });
    std::thread Poster([&] {
        while (Idle.load() < 10) { // let the handler spin first
            std::this_thread::yield();
        }
        for (int I = 0; I < KPosts; ++I) {
            Form->PostMessage(AM_TEST, I);
        }
    });
    EXPECT_TRUE(App.RunUntil([&] { return Handled == KPosts; }, KDeadline));
    Poster.join();
    EXPECT_GE(IdleAtFirstMessage, 10);
    const int IdleAfter = Idle;
    EXPECT_TRUE(App.RunUntil([&] { return Idle > IdleAfter + 10; }, KDeadline))
        << "the handler stopped being called";
}

TEST_F(ToolkitTest, IdleHandlerIsInstalledAndRemovedAtRunTimeAlsoFromInside) {
    int A = 0;
    int B = 0;
    std::function<void(bool&)> HandlerB = [&](bool& Done) {
        Done = false;
        if (++B % 2 == 0) {
            App.SetOnIdle(nullptr); // removed from inside after two calls
        }
    };
    App.SetOnIdle([&](bool& Done) {
        Done = false;
        if (++A == 3) {
            App.SetOnIdle(HandlerB); // replaced from inside
        }
    });
    ASSERT_TRUE(App.RunUntil([&] { return !App.HasOnIdle(); }, KDeadline));
    App.RunFor(50);
    EXPECT_EQ(A, 3);
    EXPECT_EQ(B, 2);

    // Installed again from a message handler: it runs once the queue is empty.
    Form->OnMessage(AM_TEST, [&](std::intptr_t) { App.SetOnIdle(HandlerB); });
    Form->PostMessage(AM_TEST, 0);
    EXPECT_TRUE(App.RunUntil([&] { return B == 4; }, KDeadline));
    EXPECT_FALSE(App.HasOnIdle());
}

// The same rule wherever the exception escapes: click, posted message, idle handler.
enum class TSource { Click, Message, Idle };

struct TErrorCase {
    std::function<void()> Raise;
    QString Text;
};

class ErrorBoxTest : public ToolkitTest, public ::testing::WithParamInterface<TSource> {
protected:
    void Escape(const std::function<void()>& Raise) {
        switch (GetParam()) {
        case TSource::Click: {
            auto* Button = new QPushButton("Go", Form.get());
            Button->setGeometry(10, 10, 75, 25);
            Button->show();
            ConnectClick(Button, Raise);
            QTest::mouseClick(Button, Qt::LeftButton);
            delete Button;
            break;
        }
        case TSource::Message:
            Form->OnMessage(AM_TEST, [Raise](std::intptr_t) { Raise(); });
            Form->PostMessage(AM_TEST, 1);
            break;
        case TSource::Idle:
            App.SetOnIdle([this, Raise](bool&) {
                App.SetOnIdle(nullptr); // the way the windows' handlers give up
                Raise();
            });
            break;
        }
        App.RunUntil([&] { return !Errors->Texts().isEmpty(); }, KDeadline);
    }
};

TEST_P(ErrorBoxTest, ShowsTheMessageWithAFullStopRuleAndCarriesOn) {
    const TErrorCase Cases[] = {
        {[] { throw EConvertError("'$G1' is not a valid integer value"); },
         "'$G1' is not a valid integer value."},
        {[] { throw EInvalidOperation("No register offset selected."); },
         "No register offset selected."},
        {[] { throw std::runtime_error("Bad checksum."); }, "Bad checksum."},
        {[] { throw std::runtime_error("Error 5"); }, "Error 5."},
        {[] { throw std::runtime_error("Stop!"); }, "Stop!"},
        {[] { throw 42; }, "Unknown exception."},
    };
    for (const TErrorCase& C : Cases) {
        SCOPED_TRACE(C.Text.toStdString());
        Errors->Clear();
        Escape(C.Raise);
        EXPECT_EQ(Errors->Texts(), QStringList{C.Text});
    }
    // The program carries on: messages and the idle hook still work.
    int Handled = 0;
    int Idle = 0;
    Form->OnMessage(AM_TEST, [&](std::intptr_t) { ++Handled; });
    App.SetOnIdle([&](bool& Done) { Done = ++Idle > 2; });
    Form->PostMessage(AM_TEST, 0);
    EXPECT_TRUE(App.RunUntil([&] { return Handled == 1 && Idle == 3; }, KDeadline));
    EXPECT_EQ(Errors->Texts().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sources, ErrorBoxTest,
                         ::testing::Values(TSource::Click, TSource::Message, TSource::Idle),
                         [](const ::testing::TestParamInfo<TSource>& Info) {
                             switch (Info.param) {
                             case TSource::Click:
                                 return std::string("ClickHandler");
                             case TSource::Message:
                                 return std::string("MessageHandler");
                             case TSource::Idle:
                                 break;
                             }
                             return std::string("IdleHandler");
                         });

TEST_F(ToolkitTest, GuardConnectsToSignalsWithAndWithoutTheirArguments) {
    QListWidget List(Form.get());
    List.addItems({"00", "17"});
    int Row = -2;
    int Plain = 0;
    QObject::connect(&List, &QListWidget::currentRowChanged, &List, Guard([&](int R) { Row = R; }));
    QObject::connect(&List, &QListWidget::currentRowChanged, &List, Guard([&] {
        ++Plain;
        throw EInvalidOperation("No register offset selected.");
    }));
    List.setCurrentRow(1);
    EXPECT_EQ(Row, 1);
    EXPECT_EQ(Plain, 1);
    EXPECT_EQ(Errors->Texts(), QStringList{"No register offset selected."});
}

TEST_F(ToolkitTest, ErrorBoxIsTitledWithTheApplicationTitle) {
    Errors.reset(); // no sink: the real box
    App.SetTitle("Streamgrab");
    QString Title;
    QString Text;
    QString Button;
    bool bIcon = false;
    // Inspect the modal box from inside its own loop, then press OK.
    QTimer::singleShot(0, [&] {
        auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(Box, nullptr);
        Title = Box->windowTitle();
        Text = Box->text();
        bIcon = Box->icon() == QMessageBox::Critical;
        Button = Box->button(QMessageBox::Ok) ? "OK" : "";
        Box->button(QMessageBox::Ok)->click();
    });
    App.ShowException("No register offset selected.");
    App.SetTitle("KolmTest");
    Errors = std::make_unique<TErrorCapture>();
    EXPECT_EQ(Title, "Streamgrab");
    EXPECT_EQ(Text, "No register offset selected.");
    EXPECT_TRUE(bIcon);
    EXPECT_EQ(Button, "OK");
}

TEST_F(ToolkitTest, ProcessMessagesHandlesWhatIsPendingWithoutIdleCalls) {
    int Idle = 0;
    int IdleInside = -1;
    std::vector<std::intptr_t> Got;
    bool bCalled = false;
    Form->OnMessage(AM_TEST, [&](std::intptr_t W) { Got.push_back(W); });
    // A handler with a capture loop, started while the next idle call is already queued.
    Form->OnMessage(AM_TEST + 2, [&](std::intptr_t) {
        std::thread Poster([&] {
            for (std::intptr_t I = 1; I <= 3; ++I) {
                Form->PostMessage(AM_TEST, I);
            }
            Form->PostCall([&] { bCalled = true; });
            Form->PostMessage(AM_TEST + 1, 9); // nobody registered: dropped
        });
        Poster.join();
        const int Before = Idle;
        App.ProcessMessages();
        IdleInside = Idle - Before;
    });
    App.SetOnIdle([&](bool& Done) {
        if (++Idle == 1) {
            Form->PostMessage(AM_TEST + 2, 0);
        }
        Done = false;
    });
    ASSERT_TRUE(App.RunUntil([&] { return IdleInside >= 0 && Idle > 2; }, KDeadline));
    EXPECT_EQ(Got, (std::vector<std::intptr_t>{1, 2, 3}));
    EXPECT_TRUE(bCalled);
    EXPECT_EQ(IdleInside, 0);
}

TEST_F(ToolkitTest, RunShowsTheMainFormUntilItIsClosedThenDestroysIt) {
    struct TProbe : TForm {
        explicit TProbe(bool& Destroyed) : bDestroyed(Destroyed) {}
        ~TProbe() override { bDestroyed = true; }
        bool& bDestroyed;
    };
    Form->hide(); // closing the main form ends the loop only when it is the last window
    bool bDestroyed = false;
    bool bShown = false;
    auto* Main = App.CreateForm<TProbe>(bDestroyed);
    auto* Second = App.CreateForm<TForm>();
    EXPECT_EQ(App.MainForm(), Main);
    QTimer::singleShot(0, Main, [&] {
        bShown = Main->isVisible() && !Second->isVisible();
        Main->close();
    });
    EXPECT_EQ(App.Run(), 0);
    EXPECT_TRUE(bShown);
    EXPECT_TRUE(bDestroyed);
    EXPECT_EQ(App.MainForm(), nullptr);
    // The loop can run again afterwards (tests share one application).
    int Idle = 0;
    App.SetOnIdle([&](bool&) { ++Idle; });
    EXPECT_TRUE(App.RunUntil([&] { return Idle > 0; }, KDeadline));
}

TEST_F(ToolkitTest, AlignLayoutPlacesBandsColumnsAndClient) {
    QWidget Box;
    auto* Dock = new TAlignLayout(&Box);
    auto* Top = Dock->AlignTop(new QWidget, 56);
    auto* Hidden = Dock->AlignTop(new QWidget, 30);
    auto* Client = Dock->AlignClient(new QWidget, QMargins(8, 8, 8, 8));
    auto* Left = Dock->AlignLeft(new QWidget, 80, QMargins(0, 8, 0, 8));
    auto* Bottom = Dock->AlignBottom(new QWidget, 16);
    auto* Right = Dock->AlignRight(new QWidget, 40);
    Hidden->hide();
    Box.resize(300, 200);
    Box.show();
    Dock->activate();
    EXPECT_EQ(Top->geometry(), QRect(0, 0, 300, 56));
    EXPECT_EQ(Bottom->geometry(), QRect(0, 184, 300, 16));
    EXPECT_EQ(Left->geometry(), QRect(0, 64, 80, 112));
    EXPECT_EQ(Right->geometry(), QRect(260, 56, 40, 128));
    EXPECT_EQ(Client->geometry(), QRect(88, 64, 164, 112));

    // Inside a group box the client stays below the caption.
    QGroupBox Group("Device Host/IP");
    auto* Edit = (new TAlignLayout(&Group))->AlignClient(new QWidget);
    Group.resize(200, 56);
    Group.show();
    Group.layout()->activate();
    EXPECT_GT(Edit->geometry().top(), 0);
    EXPECT_LE(Edit->geometry().bottom(), 55);
}

TEST_F(ToolkitTest, MemoAppendsLinesAndReadsThemBack) {
    TMemo Memo(true);
    EXPECT_TRUE(Memo.isReadOnly());
    EXPECT_FALSE(Memo.isUndoRedoEnabled());
    EXPECT_TRUE(Memo.Lines().isEmpty());
    Memo.AppendLine(QString("MID: R"));
    Memo.AppendLine(QString());
    Memo.AppendLine(std::string("Connection reset."));
    EXPECT_EQ(Memo.Lines(), (QStringList{"MID: R", "", "Connection reset."}));
    EXPECT_EQ(Memo.Text(), "MID: R\n\nConnection reset.\n");
    Memo.Clear();
    Memo.AppendLine(QString());
    EXPECT_EQ(Memo.Lines(), QStringList{""});

    TMemo Queue(false);
    Queue.setPlainText("17>\n5<A5"); // typed without a final line break
    Queue.AppendLine(QString("DC>"));
    EXPECT_EQ(Queue.Lines(), (QStringList{"17>", "5<A5", "DC>"}));
}

TEST_F(ToolkitTest, MemoShowsABurstOfLinesAtItsEndOnceThePaceAllows) {
    auto* Memo = new TMemo(true, Form.get());
    Memo->setGeometry(0, 0, 320, 200);
    Memo->show();
    QScrollBar* Bar = Memo->verticalScrollBar();
    Memo->AppendLine(QString("first"));
    EXPECT_FALSE(Memo->ShowDue()); // after a quiet time a line is shown at once
    // A burst: every line is in the text at once, the box scrolls when the pace allows.
    for (int i = 0; i < 500; ++i) {
        Memo->AppendLine(QString("line %1").arg(i));
    }
    EXPECT_TRUE(Memo->ShowDue());
    EXPECT_EQ(Memo->Lines().size(), 501);
    EXPECT_EQ(Memo->Lines().back(), "line 499");
    ASSERT_TRUE(App.RunUntil([&] { return !Memo->ShowDue(); }, KDeadline));
    // The scroll bar knows every line and stands at the end, where the last line is in view.
    EXPECT_GT(Bar->maximum(), 400);
    EXPECT_EQ(Bar->value(), Bar->maximum());
    EXPECT_TRUE(Memo->viewport()->rect().contains(Memo->cursorRect()));
    EXPECT_EQ(Memo->textCursor().position(), Memo->document()->characterCount() - 1);
    // Cleared in the middle of a burst, the box shows its new lines all the same.
    Memo->AppendLine(QString("a"));
    Memo->Clear();
    Memo->AppendLine(QString("after clear"));
    ASSERT_TRUE(App.RunUntil([&] { return !Memo->ShowDue(); }, KDeadline));
    EXPECT_EQ(Memo->Lines(), QStringList{"after clear"});
    EXPECT_EQ(Bar->value(), Bar->maximum());
}

// A log box with a bound keeps the newest lines within it, whole and in order, and its first
// line counts what went; lines of several lines at once and a cleared box count alike.
TEST_F(ToolkitTest, MemoWithABoundKeepsTheNewestLinesAndSaysHowManyWent) {
    TMemo Memo(true);
    const std::size_t Bound = 100 * (TMemo::KBytesPerLine + 8 * TMemo::KBytesPerChar);
    Memo.SetMemoryBound(Bound);
    Memo.AppendLine(QString("line 0"));
    std::int64_t Drops = 0;
    for (int i = 1; i < 1000; i += 3) {
        // Three lines in one append, as a log flushes a burst.
        const std::int64_t Before = Memo.DroppedLines();
        Memo.AppendLine(QString("line %1\nline %2\nline %3").arg(i).arg(i + 1).arg(i + 2));
        ASSERT_LE(Memo.MemoryUsed(), Bound) << i;
        // A drop takes a quarter of the bound at once: each costs as much as the whole text, so
        // the box must not drop at nearly every append.
        if (Memo.DroppedLines() > Before) {
            ++Drops;
            EXPECT_LE(Memo.MemoryUsed(), Bound - Bound / 4) << i;
        }
    }
    EXPECT_LE(Drops, 1000 / 25);
    const QStringList Lines = Memo.Lines();
    ASSERT_GT(Lines.size(), 50);
    const std::int64_t Dropped = Memo.DroppedLines();
    EXPECT_EQ(Lines.front(), QString("Earlier lines dropped: %1.").arg(Dropped));
    EXPECT_EQ(Dropped + Lines.size() - 1, 1000);
    for (qsizetype n = 1; n < Lines.size(); ++n) {
        ASSERT_EQ(Lines[n], QString("line %1").arg(Dropped + n - 1)) << n;
    }

    Memo.Clear();
    EXPECT_EQ(Memo.DroppedLines(), 0);
    Memo.AppendLine(QString("after clear"));
    EXPECT_EQ(Memo.Lines(), QStringList{"after clear"});

    // Without a bound every line stays, and no line speaks of dropping.
    TMemo Plain(true);
    for (int i = 0; i < 1000; ++i) {
        Plain.AppendLine(QString("line %1").arg(i));
    }
    EXPECT_EQ(Plain.Lines().size(), 1000);
    EXPECT_EQ(Plain.DroppedLines(), 0);
}

// Lines in sections, a section longer than the whole bound among them: the notice says how many
// lines of the section shown first went, and nothing of a section that is shown whole.
TEST_F(ToolkitTest, MemoNoticeSaysHowManyLinesOfTheSectionShownFirstWent) {
    TMemo Memo(true);
    Memo.SetSectionName("reply");
    Memo.SetMemoryBound(40 * (TMemo::KBytesPerLine + 8 * TMemo::KBytesPerChar));
    const int Sizes[] = {7, 7, 7, 3, 90, 5, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 11};
    int Section = 0;
    for (std::size_t Call = 0; Call < std::size(Sizes); Call += 2) {
        // Two sections in one append, as a log flushes a burst.
        QStringList Lines;
        std::vector<int> Starts;
        for (std::size_t k = Call; k < std::min(Call + 2, std::size(Sizes)); ++k, ++Section) {
            Starts.push_back(static_cast<int>(Lines.size()));
            for (int j = 0; j < Sizes[k]; ++j) {
                Lines.push_back(QString("s%1l%2").arg(Section).arg(j));
            }
        }
        Memo.AppendSections(Lines.join('\n'), Starts);
        const QStringList Shown = Memo.Lines();
        if (Memo.DroppedLines() == 0) {
            continue;
        }
        SCOPED_TRACE(Section);
        // The first line shown after the notice is line j of its section: j of it went.
        const int Cut = Shown.value(1).section('l', 1).toInt();
        QString Notice = QString("Earlier lines dropped: %1").arg(Memo.DroppedLines());
        if (Cut > 0) {
            Notice += QString(", %1 of them from the reply below").arg(Cut);
        }
        EXPECT_EQ(Shown.front(), Notice + ".");
    }
    EXPECT_GT(Memo.DroppedLines(), 150);
}

TEST_F(ToolkitTest, ImageReportsClicksWithItsTagAndRendersToPng) {
    auto* Image = new TImage(Form.get());
    Image->Tag = 3;
    Image->setGeometry(10, 10, 24, 24);
    QPixmap Red(24, 24);
    Red.fill(Qt::red);
    Image->setPixmap(Red);
    Image->show();
    int Clicked = -1;
    ConnectSignal(Image, &TImage::clicked, [&] { Clicked = Image->Tag; });
    QTest::mouseClick(Image, Qt::LeftButton, {}, QPoint(12, 12));
    EXPECT_EQ(Clicked, 3);

    QTemporaryDir Dir;
    const QString Path = Dir.filePath("form.png");
    ASSERT_TRUE(SaveWidgetPng(Form.get(), Path));
    const QImage Shot(Path);
    ASSERT_FALSE(Shot.isNull());
    EXPECT_EQ(Shot.size(), Form->size() * Form->devicePixelRatio());
    EXPECT_EQ(Shot.pixelColor(QPoint(20, 20) * Form->devicePixelRatio()), QColor(Qt::red));
}

TEST_F(ToolkitTest, DefaultFontIsAnInstalledSans) {
    const QFontInfo Info(QApplication::font());
    EXPECT_EQ(Info.family(), "Noto Sans");
    EXPECT_EQ(QApplication::font().pointSize(), 9);
}

} // namespace
