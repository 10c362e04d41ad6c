// A peer sends one burst of 10,000 reply messages (4 register reply items each, 180,000 log
// lines) to the real bench window. Measured: the time until every line is logged, and the
// longest gap between two handled window events meanwhile (how long the window was frozen).
// In the same run, the limit: the same lines appended to the same kind of log box in one go.
// Targets: longest gap under 50 ms; burst at most 2 times the batch append.
#include <benchmark/benchmark.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <pokebench/MainUnit.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>
#include <testsupport/RawPeer.h>
#include <toolkit/KolmToolkit.h>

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

struct TFigures {
    double BurstMs = 0;
    double GapMs = 0;
    double GapCpuMs = 0;
    double BatchMs = 0;
};

TFigures RunOnce(const std::string& Burst, const QString& AllLines) {
    TApplication& App = TestApplication();
    TFigures Figures;
    TRawPeer Peer;
    {
        TMainForm Form(Peer.Port());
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
        Figures.BurstMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
        App.QtApp()->removeEventFilter(&Gaps);
        Figures.GapMs = Gaps.LongestMs();
        Figures.GapCpuMs = Gaps.LongestCpuMs();
        if (!bDone) {
            throw std::runtime_error("the burst was not logged in time");
        }
    }

    // The limit: one append of every line to the same kind of box, shown and painted.
    TForm Window;
    Window.SetClientSize(480, 426);
    TMemo Memo(/*ReadOnly=*/true, &Window);
    Memo.setGeometry(0, 0, 480, 426);
    Window.show();
    (void)QTest::qWaitForWindowExposed(&Window);
    QElapsedTimer Clock;
    Clock.start();
    Memo.AppendLine(AllLines);
    App.ProcessMessages();
    Figures.BatchMs = static_cast<double>(Clock.nsecsElapsed()) / 1e6;
    if (Memo.document()->blockCount() != KMessages * KLinesPerMessage + 1) {
        throw std::runtime_error("the batch append lost lines");
    }
    return Figures;
}

void BM_ReplyBurst(benchmark::State& State) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string Burst = BurstBytes();
    // The lines the window writes for the burst, as one text.
    std::string Lines;
    {
        std::string_view Rest = Burst;
        for (std::string Frame; !(Frame = ExtractRegisteredMessageItemStr(Rest)).empty();) {
            AppendReplyLogLines(*TMessageItem::CreateFromString(Frame, MISODIDTable()), Lines);
        }
        Lines.pop_back();
    }
    const QString AllLines = QString::fromStdString(Lines);

    std::vector<TFigures> Runs;
    for (auto _ : State) {
        TFigures F = RunOnce(Burst, AllLines);
        State.SetIterationTime(F.BurstMs / 1e3);
        Runs.push_back(F);
        std::printf("burst %.1f ms, longest gap %.2f ms (%.2f ms of its own processor time), "
                    "batch append %.1f ms, burst/batch %.2f\n",
                    F.BurstMs, F.GapMs, F.GapCpuMs, F.BatchMs, F.BurstMs / F.BatchMs);
    }
    // Medians over the runs: a shared machine stalls single runs now and then.
    auto Median = [&](double TFigures::*Field) {
        std::vector<double> V;
        for (const TFigures& F : Runs) {
            V.push_back(F.*Field);
        }
        std::sort(V.begin(), V.end());
        return V[V.size() / 2];
    };
    const double Burst_ = Median(&TFigures::BurstMs), Batch = Median(&TFigures::BatchMs),
                 Gap = Median(&TFigures::GapMs), GapCpu = Median(&TFigures::GapCpuMs);
    State.counters["burst_ms"] = Burst_;
    State.counters["batch_ms"] = Batch;
    State.counters["burst_per_batch"] = Burst_ / Batch;
    State.counters["longest_gap_ms"] = Gap;
    State.counters["longest_gap_cpu_ms"] = GapCpu;
    State.counters["lines"] = KMessages * KLinesPerMessage;
    std::printf("median of %zu runs: burst %.1f ms, batch %.1f ms, burst/batch %.2f (target <= 2: "
                "%s); longest gap %.2f ms (target < 50: %s), %.2f ms of own processor time\n",
                Runs.size(), Burst_, Batch, Burst_ / Batch, Burst_ <= 2 * Batch ? "met" : "MISSED",
                Gap, Gap < 50 ? "met" : "MISSED", GapCpu);
    std::printf(
        "RESULT|pokebench|burst of %d replies, %d log lines: time to log|%.1f ms|the same lines "
        "appended in one batch: %.1f ms|%.2f|<= 2\n",
        KMessages, KMessages * KLinesPerMessage, Burst_, Batch, Burst_ / Batch);
    std::printf("RESULT|pokebench|burst of %d replies: longest gap between window events|%.2f "
                "ms|the target, 50 ms|%.2f|< 50 ms\n",
                KMessages, Gap, Gap / 50.0);
}
BENCHMARK(BM_ReplyBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    PrepareHeapForLargeLog(); // as the program does at start
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
}
