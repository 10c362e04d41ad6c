// A peer sends one burst of 10,000 reply messages (4 register reply items each, 180,000 log
// lines) to the real bench window. Measured: the time until every line is logged, and the
// longest gap between two handled window events meanwhile (how long the window was frozen).
// The limit it is compared with: the same lines appended to the same kind of log box in one go.
// Targets: burst at most 1.25 times the batch append; longest gap under 16 ms, one frame.
//
// Compared pairs (bench/README.md): the sides "burst" and "batch" each run in a process of their
// own; "frame" reports the 16 ms a gap may take, so that the gap's spread over the rounds is
// judged like a ratio.
#include <bench/BenchPairs.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pokebench/MainUnit.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>
#include <testsupport/ScriptedPeer.h>
#include <toolkit/KolmToolkit.h>

using namespace pokebench;

namespace {

constexpr int KMessages = 10000;
constexpr int KItemsPerMessage = 4;
constexpr int KLinesPerMessage = 1 + KItemsPerMessage * 4 + 1;
// One frame of a 60 Hz screen: the longest the window may stay frozen.
constexpr double KFrameMs = 16;

std::string BurstBytes() {
    std::string Bytes;
    for (int m = 0; m < KMessages; ++m) {
        TMessageItem Msg;
        Msg.MID = 'R';
        for (int i = 0; i < KItemsPerMessage; ++i) {
            auto& Reply = Msg.AddNewDataItem<TReadRegReplyDataItem>();
            Reply.RegOff = static_cast<std::uint8_t>(0x18 + 4 * i);
            Reply.SetRegData32(static_cast<std::uint32_t>(m * KItemsPerMessage + i));
        }
        Bytes += Msg.SaveToString();
    }
    return Bytes;
}

double ThreadCpuNs() {
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) * 1e9 + static_cast<double>(T.tv_nsec);
}

// Time stamps every event the user-interface thread handles and keeps the longest gap, in wall
// time (what the user sees) and in the thread's own processor time (the window's own work,
// without the time other processes of a busy machine took the processor away).
class TGapMeter : public QObject {
public:
    void Reset() {
        fClock.start();
        fLast = 0;
        fLastCpu = ThreadCpuNs();
        fLongest = fLongestCpu = 0;
    }
    double LongestMs() const { return static_cast<double>(fLongest) / 1e6; }
    double LongestCpuMs() const { return fLongestCpu / 1e6; }

protected:
    bool eventFilter(QObject*, QEvent*) override {
        const qint64 Now = fClock.nsecsElapsed();
        const double NowCpu = ThreadCpuNs();
        fLongest = std::max(fLongest, Now - fLast);
        fLongestCpu = std::max(fLongestCpu, NowCpu - fLastCpu);
        fLast = Now;
        fLastCpu = NowCpu;
        return false;
    }

private:
    QElapsedTimer fClock;
    qint64 fLast = 0;
    qint64 fLongest = 0;
    double fLastCpu = 0;
    double fLongestCpu = 0;
};

// A shown window holding nothing but a log box the size of the bench's.
struct TLogWindow {
    TForm Window;
    TMemo Memo{/*ReadOnly=*/true, &Window};

    TLogWindow() {
        Window.SetClientSize(480, 426);
        Memo.setGeometry(0, 0, 480, 426);
        Window.show();
        (void)QTest::qWaitForWindowExposed(&Window);
    }
};

// Shows a log box with a few lines once, so that neither side pays for the first layout and the
// glyphs of the font.
void WarmUp(TApplication& App) {
    TLogWindow Box;
    Box.Memo.AppendLine(QStringLiteral("MID: R\nTReadRegReplyDataItem\nRegister Offset: 18\n"
                                       "Register Data: 00000000\n"));
    App.ProcessMessages();
}

std::string Lines(const std::string& Burst) {
    std::string Text;
    std::string_view Rest = Burst;
    for (std::string Frame; !(Frame = ExtractRegisteredMessageItemStr(Rest)).empty();) {
        AppendReplyLogLines(*TMessageItem::CreateFromString(Frame, MISODIDTable()), Text);
    }
    Text.pop_back();
    return Text;
}

// The burst through the real window: its time to log every line and the longest gaps.
TBenchValues RunBurst() {
    TApplication& App = TestApplication();
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string Burst = BurstBytes();
    WarmUp(App);
    TScriptedPeer Peer;
    TMainForm Form(Peer.Port());
    // The burst's 180,000 lines are more than the log keeps; what is measured is their way into
    // the box, so it keeps them all.
    Form.LogMemo->SetMemoryBound(0);
    Form.show();
    (void)QTest::qWaitForWindowExposed(&Form);
    QTest::mouseClick(Form.ConnectButton, Qt::LeftButton);
    if (!Peer.WaitForConnections(1, std::chrono::seconds(5))) {
        throw std::runtime_error("the window did not connect");
    }
    QTextDocument* Log = Form.LogMemo->document();
    const int Wanted = KMessages * KLinesPerMessage + 1; // the memo ends with an empty block

    // A heartbeat keeps a window event due at all times, so a gap is time the loop was busy.
    QTimer Heartbeat;
    Heartbeat.setTimerType(Qt::PreciseTimer);
    Heartbeat.start(1);
    TGapMeter Gaps;
    QElapsedTimer Clock;
    Clock.start();
    Gaps.Reset();
    App.QtApp()->installEventFilter(&Gaps);
    if (!Peer.Send(Burst)) {
        throw std::runtime_error("the peer could not send");
    }
    const bool bDone = App.RunUntil([&] { return Log->blockCount() >= Wanted; }, 600000);
    const double BurstMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
    App.QtApp()->removeEventFilter(&Gaps);
    if (!bDone) {
        throw std::runtime_error("the burst was not logged in time");
    }
    return {{"ms", BurstMs}, {"gap ms", Gaps.LongestMs()}, {"gap cpu ms", Gaps.LongestCpuMs()}};
}

// The limit: one append of every line to the same kind of box, shown and painted.
TBenchValues RunBatch() {
    TApplication& App = TestApplication();
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const QString AllLines = QString::fromStdString(Lines(BurstBytes()));
    WarmUp(App);
    TLogWindow Box;
    QElapsedTimer Clock;
    Clock.start();
    Box.Memo.AppendLine(AllLines);
    App.ProcessMessages();
    const double BatchMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
    if (Box.Memo.document()->blockCount() != KMessages * KLinesPerMessage + 1) {
        throw std::runtime_error("the batch append lost lines");
    }
    return {{"ms", BatchMs}};
}

} // namespace

int main(int argc, char** argv) {
    PrepareHeapForLargeLog(); // as the program does at start
    return RunBenchPairs(
        argc, argv,
        {{"Pokebench burst of 10,000 replies vs one batch append", "burst", "batch", "ms",
          "<= 1.25"},
         {"Pokebench burst: longest gap between window events vs 16 ms", "burst", "frame", "gap ms",
          "<= 1"}},
        {{"burst", RunBurst}, {"batch", RunBatch}, {"frame", [] {
                                                        return TBenchValues{{"gap ms", KFrameMs}};
                                                    }}});
}
