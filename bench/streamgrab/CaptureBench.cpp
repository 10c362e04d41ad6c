// A whole Streamgrab run against the emulator in its own process: the real window (offscreen),
// the real device library, the real file. The file is checked byte for byte against the
// device's sample stream, and the CPU time of this process (window, library, writer) is set
// against the wall time of the run.
//
//   streamgrab_capture_bench [--seconds=S] [--full] [benchmark options]
//   S: capture length (default 5); --full: the 30 s capture of the target.
#include <kolmsim/KolmSim.h>
#include <streamgrab/DUtils.h>
#include <streamgrab/MainUnit.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <benchmark/benchmark.h>

#include <QTest>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double gSeconds = 5;
constexpr int kRate = 100000;
constexpr unsigned kChannels = 16;

double ProcessCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The emulator as a child process on a free loopback port; stopped when this goes.
class TSimProcess {
public:
    TSimProcess() {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        fPid = ::fork();
        if (fPid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(KOLMSIM_PROGRAM, "kolmsim", "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // "kolmsim listening on 127.0.0.1:PORT"
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        fOut = out[0];
        const auto colon = line.rfind(':');
        if (line.rfind("kolmsim listening on", 0) == 0 && colon != std::string::npos) {
            Port = std::atoi(line.c_str() + colon + 1);
        }
    }
    ~TSimProcess() {
        if (fPid > 0) {
            ::kill(fPid, SIGTERM);
            ::waitpid(fPid, nullptr, 0);
        }
        if (fOut >= 0) {
            ::close(fOut);
        }
    }
    int Port = 0;

private:
    pid_t fPid = -1;
    int fOut = -1;
};

// Compares the file with the device's stream in pieces; returns whether all bytes match.
bool MatchesDevice(const std::string& Name, uint64_t& Size) {
    std::ifstream in(Name, std::ios::binary);
    constexpr size_t kScans = 32768;
    const size_t scanBytes = 2 * kChannels;
    std::vector<char> got(kScans * scanBytes);
    std::string want;
    uint64_t scan = 0;
    Size = 0;
    while (in) {
        in.read(got.data(), static_cast<std::streamsize>(got.size()));
        const auto n = static_cast<size_t>(in.gcount());
        if (n == 0) {
            break;
        }
        if (n % scanBytes != 0) {
            return false;
        }
        want.clear();
        KolmSimAppendSamples(want, scan, n / scanBytes, 0, kChannels - 1);
        if (std::memcmp(got.data(), want.data(), n) != 0) {
            return false;
        }
        scan += n / scanBytes;
        Size += n;
    }
    return true;
}

void BM_StreamgrabCapture(benchmark::State& State) {
    TSimProcess sim;
    if (sim.Port == 0) {
        State.SkipWithError("kolmsim did not start");
        return;
    }
    ::setenv("VARNKOLM_PORT", std::to_string(sim.Port).c_str(), 1);
    TestApplication();
    for (auto _ : State) {
        streamgrab::TForm1 form(streamgrab::LinkedVarnKolmApi());
        form.show();
        form.RateEdit->setText(QString::number(kRate));
        form.ScanCheck->setChecked(true);
        form.TimeEdit->setText(QString::number(gSeconds));
        const double cpu0 = ProcessCpu();
        const auto t0 = std::chrono::steady_clock::now();
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = ProcessCpu() - cpu0;

        const QStringList log = form.ResultMemo->Lines();
        uint64_t size = 0;
        const bool match = !form.CaptureFile().empty() && MatchesDevice(form.CaptureFile(), size);
        const double expected = kRate * 2.0 * kChannels * gSeconds;
        State.counters["MB_written"] = static_cast<double>(size) / 1e6;
        State.counters["of_device_rate_pct"] = 100.0 * static_cast<double>(size) / expected;
        State.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        State.counters["bytes_equal"] = match ? 1 : 0;
        std::printf("\n%g s at %u channels x %d S/s: wall %.2f s, CPU %.2f s = %.1f %% of one core "
                    "(target < 15 %%)\n",
                    gSeconds, kChannels, kRate, wall, cpu, 100.0 * cpu / wall);
        std::printf("file %s: %llu bytes (%.1f %% of %g s of the device's stream), bytes equal "
                    "to the device's: %s\nlog: %s\n",
                    form.CaptureFile().c_str(), static_cast<unsigned long long>(size),
                    100.0 * static_cast<double>(size) / expected, gSeconds, match ? "yes" : "NO",
                    log.join(" | ").toStdString().c_str());
        std::printf("RESULT|streamgrab|capture %g s, %u ch x %d S/s: CPU|%.1f %% of one core|the "
                    "target, 15 %% of one core|%.2f|< 15 %%\n",
                    gSeconds, kChannels, kRate, 100.0 * cpu / wall, 100.0 * cpu / wall / 15.0);
        std::printf(
            "RESULT|streamgrab|capture %g s, %u ch x %d S/s: file|%llu bytes, equal: %s|the "
            "device's stream for %g s: %.0f bytes|%.3f|all bytes equal\n",
            gSeconds, kChannels, kRate, static_cast<unsigned long long>(size), match ? "yes" : "NO",
            gSeconds, expected, static_cast<double>(size) / expected);
        if (!form.CaptureFile().empty()) {
            std::filesystem::remove(form.CaptureFile());
        }
        if (!match) {
            State.SkipWithError("file differs from the device's stream");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            gSeconds = std::atof(argv[i] + 10);
        } else if (std::strcmp(argv[i], "--full") == 0) {
            gSeconds = 30;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::RegisterBenchmark("StreamgrabCapture", BM_StreamgrabCapture)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
