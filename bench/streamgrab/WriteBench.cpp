// DoWriteFile's throughput on 1 GiB against `dd bs=64k` writing the same amount to the same
// folder in the same run. Both write into the page cache and then flush to the disk (dd with
// conv=fsync), so the figure is what a capture costs until its bytes are safe.
//
//   streamgrab_bench [--dir=DIR] [--mib=N] [benchmark options]
//   DIR: the folder to write in (default: the current one); N: MiB per write run (default 1024)
#include <capture/CaptureRun.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string gDir = ".";
std::uint64_t gMiB = 1024;
// The block size the capture loop hands over is the device's; here 1 MiB, 16 chunks each.
constexpr std::uint32_t KBlock = 1u << 20;

std::string FileIn(const char* Name) {
    return gDir + "/" + Name;
}

void BM_DoWriteFile(benchmark::State& State) {
    TPosixOsApi Os;
    std::vector<char> Block(KBlock);
    for (std::size_t i = 0; i < Block.size(); ++i) {
        Block[i] = static_cast<char>(i * 31);
    }
    const std::string Name = FileIn("streamgrab-bench.bin");
    for (auto _ : State) {
        ::unlink(Name.c_str());
        const THandle File = Os.CreateFile(Name);
        if (File == KInvalidHandleValue) {
            State.SkipWithError("cannot create the file");
            return;
        }
        TOverlapped Record{};
        for (std::uint64_t n = 0; n < gMiB; ++n) {
            if (DoWriteFile(Os, File, Block.data(), KBlock, Record) != 0) {
                State.SkipWithError("write failed");
                break;
            }
        }
        ::fsync(static_cast<int>(File));
        Os.CloseHandle(File);
    }
    ::unlink(Name.c_str());
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * gMiB << 20));
}

void BM_dd(benchmark::State& State) {
    const std::string Name = FileIn("dd-bench.bin");
    const std::string Command = "dd if=/dev/zero of='" + Name +
                                "' bs=64k count=" + std::to_string(gMiB * 16) +
                                " conv=fsync status=none";
    for (auto _ : State) {
        ::unlink(Name.c_str());
        if (std::system(Command.c_str()) != 0) {
            State.SkipWithError("dd failed");
            return;
        }
    }
    ::unlink(Name.c_str());
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * gMiB << 20));
}

// Collects the throughput of each benchmark for the ratio printed at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the figures are read from logs as often as from a terminal.
    TRatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& Runs) override {
        ConsoleReporter::ReportRuns(Runs);
        for (const Run& Result : Runs) {
            if (!Result.error_occurred && Result.aggregate_name.empty()) {
                const auto Found = Result.counters.find("bytes_per_second");
                if (Found != Result.counters.end()) {
                    Rates[Result.benchmark_name()] = Found->second.value;
                }
            }
        }
    }
    std::map<std::string, double> Rates;
};

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> Rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dir=", 6) == 0) {
            gDir = argv[i] + 6;
        } else if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            gMiB = std::strtoull(argv[i] + 6, nullptr, 10);
        } else {
            Rest.push_back(argv[i]);
        }
    }
    int RestCount = static_cast<int>(Rest.size());
    // Alternate the two so that both meet the disk in the same state.
    for (int Round = 0; Round < 3; ++Round) {
        benchmark::RegisterBenchmark(("DoWriteFile/" + std::to_string(Round)).c_str(),
                                     BM_DoWriteFile)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("dd_bs64k/" + std::to_string(Round)).c_str(), BM_dd)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&RestCount, Rest.data());
    TRatioReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    benchmark::Shutdown();

    double Best[2] = {0, 0};
    for (const auto& [Name, Rate] : Reporter.Rates) {
        const int Which = Name.rfind("DoWriteFile", 0) == 0 ? 0 : 1;
        Best[Which] = std::max(Best[Which], Rate);
    }
    std::printf("\n%llu MiB in %s, best of 3 each:\n", static_cast<unsigned long long>(gMiB),
                gDir.c_str());
    std::printf("  DoWriteFile  %8.1f MiB/s\n", Best[0] / (1 << 20));
    std::printf("  dd bs=64k    %8.1f MiB/s\n", Best[1] / (1 << 20));
    if (Best[1] > 0) {
        std::printf("  ratio DoWriteFile / dd = %.2f (target >= 0.80)\n", Best[0] / Best[1]);
        std::printf("RESULT|streamgrab|DoWriteFile, %llu MiB|%.1f MiB/s|dd bs=64k: %.1f MiB/s|%.2f|"
                    ">= 0.80\n",
                    static_cast<unsigned long long>(gMiB), Best[0] / (1 << 20), Best[1] / (1 << 20),
                    Best[0] / Best[1]);
    }
    return 0;
}
