// Pokebench and Bitpanel against a device that never stops sending, for a fixed time (10 s by
// default) after they connect. Two kinds of flood: garbage (a frame with a bad checksum, then
// random bytes without end) and valid sample frames without end ("S" messages of 4 KiB of
// samples each), both as fast as the window's connection takes them. Measured: the peak resident
// memory of the process, and the longest time the window's loop did not answer, taken as the
// longest gap between two ticks of a 10 ms timer, in wall time and in the processor time of the
// window's thread (its own work, apart from a busy machine's other processes). Targets: memory
// bounded (the window's input bound and log bound plus the program's own), gap under 100 ms.
//
// Every case runs in a child process of its own, so that each peak is its own. A case whose
// memory passes the cap (2048 MiB by default) is stopped there and reported with the time it
// took to get there.
//
//   bench_flood                                     every window under every kind of flood
//   bench_flood --window=pokebench --flood=frames   one case
//   bench_flood --seconds=N --cap-mb=M
//   bench_flood --log-bound-mb=B                    the log boxes' bound instead of their own
#include <bitpanel/MainUnit.h>
#include <pokebench/MainUnit.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HostilePeer.h>
#include <toolkit/KolmToolkit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

int gSeconds = 10;
long gCapMiB = 2048;
long gLogBoundMiB = -1; // the window's own unless given

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const char* Field) {
    long Value = 0;
    if (FILE* F = std::fopen("/proc/self/status", "r")) {
        char Line[256];
        const std::size_t N = std::strlen(Field);
        while (std::fgets(Line, sizeof(Line), F) != nullptr) {
            if (std::strncmp(Line, Field, N) == 0 && Line[N] == ':') {
                Value = std::atol(Line + N + 1);
            }
        }
        std::fclose(F);
    }
    return Value;
}

// Processor time of the calling thread: a gap that the window's own work made, apart from the
// time other processes of a busy machine took the processor away.
double ThreadCpuMs() {
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) * 1e3 + static_cast<double>(T.tv_nsec) / 1e6;
}

std::string SampleFrames() {
    std::string Block(4096, '\0');
    for (std::size_t i = 0; i < Block.size(); ++i) {
        Block[i] = static_cast<char>(i * 37);
    }
    return SampleFrame({Block});
}

// One window under one flood, in this process.
template <class TWindow> int RunCase(const char* WindowName, bool bGarbage) {
    TApplication& App = TestApplication();
    TErrorCapture Errors;
    THostilePeer Peer;
    TWindow Form(Peer.Port());
    if (gLogBoundMiB >= 0) {
        Form.LogMemo->SetMemoryBound(static_cast<std::size_t>(gLogBoundMiB) << 20);
    }
    Form.show();
    Form.ConnectButton->click();
    if (!Peer.WaitForConnections(1, std::chrono::seconds(5))) {
        std::fprintf(stderr, "%s did not connect\n", WindowName);
        return 1;
    }
    if (bGarbage) {
        // Decoding stops here until the next connect.
        Peer.Send(BadChecksumFrame());
    }
    Peer.Flood(bGarbage ? Garbage(64 * 1024) : SampleFrames(),
               std::numeric_limits<std::size_t>::max());

    QElapsedTimer Clock;
    Clock.start();
    qint64 Last = 0, LongestGap = 0, CappedAt = -1;
    double LastCpu = ThreadCpuMs(), LongestCpu = 0;
    // The window's own processor time between two ticks, every time: how often it is long
    // matters as much as the longest.
    std::vector<double> CpuPerTick;
    QTimer Tick;
    Tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&Tick, &QTimer::timeout, [&] {
        const qint64 Now = Clock.elapsed();
        if (Now - Last >= 100) {
            std::fprintf(stderr, "%s: no answer for %lld ms at %.2f s\n", WindowName,
                         static_cast<long long>(Now - Last), static_cast<double>(Last) / 1000);
        }
        LongestGap = std::max(LongestGap, Now - Last);
        Last = Now;
        const double NowCpu = ThreadCpuMs();
        LongestCpu = std::max(LongestCpu, NowCpu - LastCpu);
        CpuPerTick.push_back(NowCpu - LastCpu);
        LastCpu = NowCpu;
        if (CappedAt < 0 && StatusKiB("VmRSS") > gCapMiB * 1024) {
            CappedAt = Now;
        }
    });
    Tick.start(10);
    App.RunUntil([&] { return CappedAt >= 0 || Clock.elapsed() >= gSeconds * 1000; },
                 gSeconds * 1000 + 1000);
    Tick.stop();
    const long PeakMiB = StatusKiB("VmHWM") / 1024;
    const std::string Case = std::string(WindowName) + " under a " + std::to_string(gSeconds) +
                             " s flood of " + (bGarbage ? "garbage" : "sample frames");
    if (CappedAt >= 0) {
        std::printf("RESULT|bench_flood|%s: peak resident memory, MiB|> %ld (cap, after %.1f s)"
                    "|-|-|bounded\n",
                    Case.c_str(), gCapMiB, static_cast<double>(CappedAt) / 1000);
    } else {
        std::printf("RESULT|bench_flood|%s: peak resident memory, MiB|%ld|-|-|bounded\n",
                    Case.c_str(), PeakMiB);
    }
    std::printf("RESULT|bench_flood|%s: longest gap between 10 ms ticks, ms|%lld|-|-|< 100\n",
                Case.c_str(), static_cast<long long>(LongestGap));
    std::printf("RESULT|bench_flood|%s: most processor time of the window's thread between two "
                "ticks, ms|%.1f|-|-|< 100\n",
                Case.c_str(), LongestCpu);
    std::sort(CpuPerTick.begin(), CpuPerTick.end());
    const auto Over =
        std::count_if(CpuPerTick.begin(), CpuPerTick.end(), [](double Ms) { return Ms > 25; });
    std::printf("RESULT|bench_flood|%s: processor time of the window's thread between two ticks, "
                "99th percentile ms; ticks over 25 ms|%.1f; %lld of %zu|-|-|-\n",
                Case.c_str(), CpuPerTick.empty() ? 0.0 : CpuPerTick[CpuPerTick.size() * 99 / 100],
                static_cast<long long>(Over), CpuPerTick.size());
    std::printf("RESULT|bench_flood|%s: log lines, error boxes|%lld, %lld|-|-|-\n", Case.c_str(),
                static_cast<long long>(Form.LogMemo->document()->blockCount()),
                static_cast<long long>(Errors.Texts().size()));
    std::fflush(stdout);
    // The peer's end stops the flood before the window frees its connection.
    Peer.DropConnection();
    return 0;
}

int RunOne(const std::string& Window, bool bGarbage) {
    if (Window == "pokebench") {
        pokebench::PrepareHeapForLargeLog(); // as the program does at start
        TProtocolStartup Startup({RegisterRegAccessDIDs});
        return RunCase<pokebench::TMainForm>("Pokebench", bGarbage);
    }
    TProtocolStartup Startup({RegisterRegAccessDIDs, RegisterADCStreamDIDs});
    return RunCase<bitpanel::TMainForm>("Bitpanel", bGarbage);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> Windows{"pokebench", "bitpanel"};
    std::vector<std::string> Floods{"garbage", "frames"};
    for (int i = 1; i < argc; ++i) {
        const std::string A = argv[i];
        if (A.starts_with("--window=")) {
            Windows = {A.substr(9)};
        } else if (A.starts_with("--flood=")) {
            Floods = {A.substr(8)};
        } else if (A.starts_with("--seconds=")) {
            gSeconds = std::max(1, std::atoi(A.c_str() + 10));
        } else if (A.starts_with("--log-bound-mb=")) {
            gLogBoundMiB = std::max(0L, std::atol(A.c_str() + 15));
        } else if (A.starts_with("--cap-mb=")) {
            gCapMiB = std::max(64L, std::atol(A.c_str() + 9));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--window=pokebench|bitpanel] [--flood=garbage|frames] "
                         "[--seconds=N] [--cap-mb=M] [--log-bound-mb=B]\n",
                         argv[0]);
            return 2;
        }
    }
    int Code = 0;
    for (const std::string& Window : Windows) {
        for (const std::string& Flood : Floods) {
            // Before any thread or application exists: the child measures only itself.
            std::fflush(stdout);
            const pid_t Child = fork();
            if (Child == 0) {
                _exit(RunOne(Window, Flood == "garbage"));
            }
            int Status = 0;
            if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) ||
                WEXITSTATUS(Status) != 0) {
                std::fprintf(stderr, "the case %s/%s failed\n", Window.c_str(), Flood.c_str());
                Code = 1;
            }
        }
    }
    return Code;
}
