// A whole Streamgrab run against the emulator in its own process: the real window (offscreen),
// the real device library, the real file. The file is checked byte for byte against the
// device's sample stream, and the CPU time of this process (window, library, writer) is set
// against the wall time of the run. Runs at 100 and 200 kS/s; at 200 kS/s the work the capture's
// description adds (hashing every block as it passes, writing NAME.json at the start and the
// end) is done once more on its own for the same bytes and set against the capture's CPU time.
//
//   streamgrab_capture_bench [--seconds=S] [--full] [benchmark options]
//   S: capture length (default 5); --full: the 30 s capture of the target.
#include <capture/CaptureDescription.h>
#include <capture/DUtils.h>
#include <capture/DescriptionWriter.h>
#include <kolmsim/KolmSim.h>
#include <streamgrab/MainUnit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <benchmark/benchmark.h>

#include <QTest>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double gSeconds = 5;
constexpr unsigned KChannels = 16;
// The largest block the device library hands over.
constexpr std::size_t KBlockBytes = 61440;

double ProcessCpu() {
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) * 1e-6;
}

// The emulator as a child process on a free loopback port; stopped when this goes.
class TSimProcess {
public:
    TSimProcess() {
        int hPipe[2];
        if (::pipe(hPipe) != 0) {
            return;
        }
        fPid = ::fork();
        if (fPid == 0) {
            ::dup2(hPipe[1], STDOUT_FILENO);
            ::close(hPipe[0]);
            ::close(hPipe[1]);
            ::execl(KOLMSIM_PROGRAM, "kolmsim", "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(hPipe[1]);
        // "kolmsim listening on 127.0.0.1:PORT"
        std::string Line;
        char Next = 0;
        while (::read(hPipe[0], &Next, 1) == 1 && Next != '\n') {
            Line += Next;
        }
        hOut = hPipe[0];
        const auto Colon = Line.rfind(':');
        if (Line.rfind("kolmsim listening on", 0) == 0 && Colon != std::string::npos) {
            Port = std::atoi(Line.c_str() + Colon + 1);
        }
    }
    ~TSimProcess() {
        if (fPid > 0) {
            ::kill(fPid, SIGTERM);
            ::waitpid(fPid, nullptr, 0);
        }
        if (hOut >= 0) {
            ::close(hOut);
        }
    }
    int Port = 0;

private:
    pid_t fPid = -1;
    int hOut = -1;
};

double ThreadCpu() {
    timespec Now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
    return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) * 1e-9;
}

// CPU seconds of the description's work for a capture of Bytes bytes, done as the run does it:
// the first description and the space for the last, every block hashed, the last description.
double DescriptionCpu(std::uint64_t Bytes, const TCaptureDescription& Description) {
    std::string Block;
    KolmSimAppendSamples(Block, 0, KBlockBytes / (2 * KChannels), 0, KChannels - 1);
    const std::string Path = "description-bench.json";
    TPosixOsApi Os;
    const double Start = ThreadCpu();
    {
        TDescriptionWriter Writer(Os);
        std::vector<std::string> Failures;
        (void)Writer.Begin(Path, Description, Failures);
        TSha256 Hash;
        for (std::uint64_t Done = 0; Done < Bytes; Done += Block.size()) {
            Hash.Add(Block.data(),
                     static_cast<std::size_t>(std::min<std::uint64_t>(Block.size(), Bytes - Done)));
        }
        TCaptureDescription Last = Description;
        Last.Sha256 = Hash.HexDigest();
        (void)Writer.Finish(Last);
    }
    const double Cpu = ThreadCpu() - Start;
    std::filesystem::remove(Path);
    return Cpu;
}

// Compares the file with the device's stream in pieces; returns whether all bytes match.
bool MatchesDevice(const std::string& Name, std::uint64_t& Size) {
    std::ifstream In(Name, std::ios::binary);
    constexpr std::size_t KScans = 32768;
    const std::size_t ScanBytes = 2 * KChannels;
    std::vector<char> Got(KScans * ScanBytes);
    std::string Want;
    std::uint64_t Scan = 0;
    Size = 0;
    while (In) {
        In.read(Got.data(), static_cast<std::streamsize>(Got.size()));
        const auto n = static_cast<std::size_t>(In.gcount());
        if (n == 0) {
            break;
        }
        if (n % ScanBytes != 0) {
            return false;
        }
        Want.clear();
        KolmSimAppendSamples(Want, Scan, n / ScanBytes, 0, KChannels - 1);
        if (std::memcmp(Got.data(), Want.data(), n) != 0) {
            return false;
        }
        Scan += n / ScanBytes;
        Size += n;
    }
    return true;
}

// The emulator of every run, started by main before any thread.
TSimProcess* gSim = nullptr;

void BM_StreamgrabCapture(benchmark::State& State) {
    const int KRate = static_cast<int>(State.range(0));
    if (gSim->Port == 0) {
        State.SkipWithError("kolmsim did not start");
        return;
    }
    TestApplication();
    for (auto _ : State) {
        streamgrab::TForm1 Form(LinkedVarnKolmApi());
        Form.show();
        Form.RateEdit->setText(QString::number(KRate));
        Form.ScanCheck->setChecked(true);
        Form.TimeEdit->setText(QString::number(gSeconds));
        const double Cpu0 = ProcessCpu();
        const auto T0 = std::chrono::steady_clock::now();
        QTest::mouseClick(Form.Button1, Qt::LeftButton);
        const double Wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
        const double Cpu = ProcessCpu() - Cpu0;

        const QStringList Log = Form.ResultMemo->Lines();
        std::uint64_t Size = 0;
        const bool bMatch = !Form.CaptureFile().empty() && MatchesDevice(Form.CaptureFile(), Size);
        const double Expected = KRate * 2.0 * KChannels * gSeconds;
        State.counters["MB_written"] = static_cast<double>(Size) / 1e6;
        State.counters["of_device_rate_pct"] = 100.0 * static_cast<double>(Size) / Expected;
        State.counters["cpu_pct_of_core"] = 100.0 * Cpu / Wall;
        State.counters["bytes_equal"] = bMatch ? 1 : 0;
        std::printf("\n%g s at %u channels x %d S/s: wall %.2f s, CPU %.2f s = %.1f %% of one core "
                    "(target < 15 %%)\n",
                    gSeconds, KChannels, KRate, Wall, Cpu, 100.0 * Cpu / Wall);
        std::printf("file %s: %llu bytes (%.1f %% of %g s of the device's stream), bytes equal "
                    "to the device's: %s\nlog: %s\n",
                    Form.CaptureFile().c_str(), static_cast<unsigned long long>(Size),
                    100.0 * static_cast<double>(Size) / Expected, gSeconds, bMatch ? "yes" : "NO",
                    Log.join(" | ").toStdString().c_str());
        std::printf("RESULT|streamgrab|capture %g s, %u ch x %d S/s: CPU|%.1f %% of one core|the "
                    "target, 15 %% of one core|%.2f|< 15 %%\n",
                    gSeconds, KChannels, KRate, 100.0 * Cpu / Wall, 100.0 * Cpu / Wall / 15.0);
        std::printf(
            "RESULT|streamgrab|capture %g s, %u ch x %d S/s: file|%llu bytes, equal: %s|the "
            "device's stream for %g s: %.0f bytes|%.3f|all bytes equal\n",
            gSeconds, KChannels, KRate, static_cast<unsigned long long>(Size),
            bMatch ? "yes" : "NO", gSeconds, Expected, static_cast<double>(Size) / Expected);
        if (KRate == 200000) {
            // The target is stated in CPU percent as the capture's own figure is: the share of
            // one core the description adds. Its share of the capture's own CPU time is shown
            // beside it.
            const double Added = DescriptionCpu(Size, Form.Description());
            const double AddedPct = 100.0 * Added / Wall;
            State.counters["description_cpu_pct_of_core"] = AddedPct;
            std::printf("description: %.3f s of CPU for %llu bytes = %.2f %% of one core added "
                        "(target <= 2 %%); %.1f %% of the capture's CPU without it\n",
                        Added, static_cast<unsigned long long>(Size), AddedPct,
                        100.0 * Added / (Cpu - Added));
            std::printf("RESULT|streamgrab|description, %u ch x %d S/s for %g s: added CPU|%.2f %% "
                        "of one core|the target, 2 %% of one core|%.2f|<= 2 %%\n",
                        KChannels, KRate, gSeconds, AddedPct, AddedPct / 2.0);
            std::printf("RESULT|streamgrab|description, %u ch x %d S/s for %g s: share of the "
                        "capture's CPU|%.3f s|the capture without it, %.3f s|%.3f|-\n",
                        KChannels, KRate, gSeconds, Added, Cpu - Added, Added / (Cpu - Added));
        }
        if (!Form.CaptureFile().empty()) {
            std::filesystem::remove(Form.CaptureFile());
            std::filesystem::remove(DescriptionPathFor(Form.CaptureFile()));
        }
        if (!bMatch) {
            State.SkipWithError("file differs from the device's stream");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> Rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            gSeconds = std::atof(argv[i] + 10);
        } else if (std::strcmp(argv[i], "--full") == 0) {
            gSeconds = 30;
        } else {
            Rest.push_back(argv[i]);
        }
    }
    // The window connects as Streamgrab does (ConnectA), so the emulator's port goes through the
    // environment: set here, before the application or the benchmark starts any thread.
    TSimProcess Sim;
    gSim = &Sim;
    if (Sim.Port != 0) {
        ::setenv("VARNKOLM_PORT", std::to_string(Sim.Port).c_str(), 1);
    }
    int RestCount = static_cast<int>(Rest.size());
    benchmark::RegisterBenchmark("StreamgrabCapture", BM_StreamgrabCapture)
        ->Arg(100000)
        ->Arg(200000)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&RestCount, Rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
