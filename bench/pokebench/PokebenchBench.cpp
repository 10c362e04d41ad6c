// A peer sends one burst of 10,000 reply messages (4 register reply items each, 180,000 log
// lines) to the real bench window. Measured: the time until every line is logged, and the
// longest gap between two handled window events meanwhile (how long the window was frozen).
// In the same run, the limit: the same lines appended to the same kind of log box in one go.
// Targets: longest gap under 50 ms; burst at most 2 times the batch append.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "CoreDataMessages.h"
#include "KolmDataItems.h"
#include "KolmToolkit.h"
#include "MainUnit.h"
#include "ReplyLog.h"
#include "ScriptedPeer.h"

using namespace pokebench;

namespace {

constexpr int KMessages = 10000;
constexpr int KItemsPerMessage = 4;
constexpr int KLinesPerMessage = 1 + KItemsPerMessage * 4 + 1;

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

// Time stamps every event the user-interface thread handles and keeps the longest gap.
class TGapMeter : public QObject {
public:
    void Reset() {
        fLongest = 0;
        fClock.start();
        fLast = 0;
    }
    double LongestMs() const { return static_cast<double>(fLongest) / 1e6; }

protected:
    bool eventFilter(QObject*, QEvent*) override {
        const qint64 Now = fClock.nsecsElapsed();
        fLongest = std::max(fLongest, Now - fLast);
        fLast = Now;
        return false;
    }

private:
    QElapsedTimer fClock;
    qint64 fLast = 0;
    qint64 fLongest = 0;
};

struct TFigures {
    double BurstMs = 0;
    double GapMs = 0;
    double BatchMs = 0;
};

TFigures RunOnce(const std::string& Burst, const QString& AllLines) {
    TApplication& App = TestApplication();
    TFigures Figures;
    TScriptedPeer Peer;
    {
        TMainForm Form(Peer.Port());
        Form.show();
        (void)QTest::qWaitForWindowExposed(&Form);
        QTest::mouseClick(Form.ConnectButton, Qt::LeftButton);
        if (!Peer.WaitForConnections(1, std::chrono::seconds(5)))
            throw std::runtime_error("the window did not connect");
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
        if (!Peer.Send(Burst))
            throw std::runtime_error("the peer could not send");
        const bool bDone = App.RunUntil([&] { return Log->blockCount() >= Wanted; }, 600000);
        Figures.BurstMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
        App.QtApp()->removeEventFilter(&Gaps);
        Figures.GapMs = Gaps.LongestMs();
        if (!bDone)
            throw std::runtime_error("the burst was not logged in time");
    }

    // The limit: one append of every line to the same kind of box, shown and painted.
    TForm Window;
    Window.SetClientSize(480, 426);
    TMemo Memo(/*ReadOnly=*/true, &Window);
    Memo.setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo.setGeometry(0, 0, 480, 426);
    Window.show();
    (void)QTest::qWaitForWindowExposed(&Window);
    QElapsedTimer Clock;
    Clock.start();
    Memo.AppendLine(AllLines);
    App.ProcessMessages();
    Figures.BatchMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
    if (Memo.document()->blockCount() != KMessages * KLinesPerMessage + 1)
        throw std::runtime_error("the batch append lost lines");
    return Figures;
}

void BM_ReplyBurst(benchmark::State& State) {
    TProtocolStartup Startup(TRegistrationSet::RegAccess);
    const std::string Burst = BurstBytes();
    // The lines the window writes for the burst, as one text.
    std::string Lines;
    {
        std::string_view Rest = Burst;
        for (std::string Frame; !(Frame = ExtractRegisteredMessageItemStr(Rest)).empty();)
            AppendReplyLogLines(*TMessageItem::CreateFromString(Frame, MISODIDTable()), Lines);
        Lines.pop_back();
    }
    const QString AllLines = QString::fromStdString(Lines);

    TFigures Worst;
    for (auto _ : State) {
        TFigures F = RunOnce(Burst, AllLines);
        State.SetIterationTime(F.BurstMs / 1e3);
        Worst.BurstMs = std::max(Worst.BurstMs, F.BurstMs);
        Worst.GapMs = std::max(Worst.GapMs, F.GapMs);
        Worst.BatchMs = std::max(Worst.BatchMs, F.BatchMs);
        std::printf("burst %.1f ms, longest gap %.2f ms, batch append %.1f ms, burst/batch %.2f\n",
                    F.BurstMs, F.GapMs, F.BatchMs, F.BurstMs / F.BatchMs);
    }
    State.counters["burst_ms"] = Worst.BurstMs;
    State.counters["longest_gap_ms"] = Worst.GapMs;
    State.counters["batch_ms"] = Worst.BatchMs;
    State.counters["burst_per_batch"] = Worst.BurstMs / Worst.BatchMs;
    State.counters["lines"] = KMessages * KLinesPerMessage;
    std::printf("targets: longest gap %.2f ms < 50 ms: %s; burst/batch %.2f <= 2: %s\n",
                Worst.GapMs, Worst.GapMs < 50 ? "met" : "MISSED", Worst.BurstMs / Worst.BatchMs,
                Worst.BurstMs <= 2 * Worst.BatchMs ? "met" : "MISSED");
}
BENCHMARK(BM_ReplyBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
