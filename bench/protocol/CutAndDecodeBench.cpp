// Cutting and decoding a burst of replies the way the programs do it: received blocks are
// appended to the input queue, one frame at a time is cut off its front and decoded against the
// reply table. Measured beside memcpy of the same bytes so the figures travel between machines.
//
// Printed ratios and their targets:
//   decode time 1,000,000 frames / 100,000 frames   <= 12    (cost linear in the bytes)
//   decode speed / memcpy speed, same bytes          >= 1/100

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

namespace {

constexpr std::size_t KReceiveBlock = 16 * 1024; // what one socket read typically hands over
constexpr std::int64_t KSmall = 100'000;
constexpr std::int64_t KLarge = 1'000'000;

// N read replies with 32-bit data: 15 bytes each.
const std::string& ReplyStream(std::int64_t N) {
    static std::map<std::int64_t, std::string> Streams;
    std::string& Stream = Streams[N];
    if (Stream.empty()) {
        TMessageItem Msg;
        Msg.MID = 'R';
        auto& Reply = Msg.AddNewDataItem<TReadRegReplyDataItem>();
        for (std::int64_t i = 0; i < N; ++i) {
            Reply.RegOff = static_cast<std::uint8_t>(i);
            Reply.SetRegData32(static_cast<std::uint32_t>(i * 2654435761u));
            Stream += Msg.SaveToString();
        }
    }
    return Stream;
}

void BM_CutAndDecode(benchmark::State& State) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string& Stream = ReplyStream(State.range(0));
    std::int64_t Frames = 0;
    for (auto _ : State) {
        TByteQueue InStr;
        std::uint32_t Sum = 0;
        for (std::size_t Pos = 0; Pos < Stream.size(); Pos += KReceiveBlock) {
            InStr.Append(std::string_view(Stream).substr(Pos, KReceiveBlock));
            // One frame per turn into a fresh string, as the idle handler does.
            for (;;) {
                const std::string Frame = ExtractRegisteredMessageItemStr(InStr);
                if (Frame.empty()) {
                    break;
                }
                auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
                Sum += static_cast<const TReadRegReplyDataItem&>(Msg->DataItem(0)).RegData;
                ++Frames;
            }
        }
        benchmark::DoNotOptimize(Sum);
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) *
                            static_cast<std::int64_t>(Stream.size()));
    State.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(Frames), benchmark::Counter::kIsRate);
}

// The same path with a plain std::string as the input buffer, erased at the front per frame: the
// cost the queue avoids. Kept small, it grows with the square of the frame count.
void BM_CutWithStringErase(benchmark::State& State) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string& Stream = ReplyStream(State.range(0));
    for (auto _ : State) {
        std::string InStr;
        std::uint32_t Sum = 0;
        for (std::size_t Pos = 0; Pos < Stream.size(); Pos += 1024 * 1024) {
            InStr.append(std::string_view(Stream).substr(Pos, 1024 * 1024));
            for (std::string Frame = ExtractRegisteredMessageItemStr(InStr); !Frame.empty();
                 Frame = ExtractRegisteredMessageItemStr(InStr)) {
                Sum += TMessageItem::CreateFromString(Frame, MISODIDTable())->MID;
            }
        }
        benchmark::DoNotOptimize(Sum);
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) *
                            static_cast<std::int64_t>(Stream.size()));
}

void BM_Memcpy(benchmark::State& State) {
    const std::string& Stream = ReplyStream(State.range(0));
    std::vector<char> Target(Stream.size());
    for (auto _ : State) {
        std::memcpy(Target.data(), Stream.data(), Stream.size());
        benchmark::DoNotOptimize(Target.data());
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) *
                            static_cast<std::int64_t>(Stream.size()));
}

BENCHMARK(BM_CutAndDecode)->Arg(KSmall)->Arg(KLarge)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Memcpy)->Arg(KSmall)->Arg(KLarge)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_CutWithStringErase)->Arg(10'000)->Arg(30'000)->Unit(benchmark::kMillisecond);

// Keeps the CPU time per iteration of every run (the best of its repetitions) so the ratios can be
// printed at the end. CPU time, not wall time: the runs share the machine, and both sides are
// single-threaded.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override {
        for (const Run& R : Runs) {
            if (!R.error_occurred && R.run_type == Run::RT_Iteration) {
                // The best of the repetitions: the least disturbed by other work on the machine.
                const double Seconds =
                    R.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(R.time_unit);
                auto [It, bNew] =
                    fSeconds.emplace(R.run_name.function_name + "/" + R.run_name.args, Seconds);
                if (!bNew && Seconds < It->second) {
                    It->second = Seconds;
                }
            }
        }
        ConsoleReporter::ReportRuns(Runs);
    }

    // Seconds per iteration of a run, or 0 when it did not run (filtered out).
    double Seconds(const std::string& Name) const {
        auto It = fSeconds.find(Name);
        return It == fSeconds.end() ? 0.0 : It->second;
    }

private:
    std::map<std::string, double> fSeconds;
};

std::string Name(const char* Bench, std::int64_t N) {
    return std::string(Bench) + "/" + std::to_string(N);
}

void PrintRatios(const TRatioReporter& Reporter) {
    std::printf("\nCut-and-decode figures (15-byte read replies)\n");
    for (std::int64_t N : {KSmall, KLarge}) {
        const double Decode = Reporter.Seconds(Name("BM_CutAndDecode", N));
        const double Copy = Reporter.Seconds(Name("BM_Memcpy", N));
        if (Decode <= 0 || Copy <= 0) {
            continue;
        }
        const double MB = static_cast<double>(ReplyStream(N).size()) / 1e6;
        std::printf("  %8lld frames: decode %8.1f MB/s %11.0f frames/s | memcpy %9.1f MB/s | "
                    "decode/memcpy speed = 1/%.0f (target >= 1/100) %s\n",
                    static_cast<long long>(N), MB / Decode, static_cast<double>(N) / Decode,
                    MB / Copy, Decode / Copy, Decode / Copy <= 100 ? "OK" : "MISSED");
        std::printf(
            "RESULT|protocol|cut and decode %lld read replies|%.1f MB/s (%.0f frames/s)|memcpy "
            "of the same bytes: %.1f MB/s|1/%.0f|>= 1/100\n",
            static_cast<long long>(N), MB / Decode, static_cast<double>(N) / Decode, MB / Copy,
            Decode / Copy);
    }
    const double Small = Reporter.Seconds(Name("BM_CutAndDecode", KSmall));
    const double Large = Reporter.Seconds(Name("BM_CutAndDecode", KLarge));
    if (Small > 0 && Large > 0) {
        std::printf("  time 1,000,000 / 100,000 frames = %.2f (target <= 12) %s\n", Large / Small,
                    Large / Small <= 12 ? "OK" : "MISSED");
        std::printf("RESULT|protocol|time for 1,000,000 frames|%.3f s|100,000 frames: %.3f s|%.2f|"
                    "<= 12\n",
                    Large, Small, Large / Small);
    }
    const double EraseSmall = Reporter.Seconds(Name("BM_CutWithStringErase", 10'000));
    const double EraseLarge = Reporter.Seconds(Name("BM_CutWithStringErase", 30'000));
    if (EraseSmall > 0 && EraseLarge > 0) {
        std::printf("  for contrast, erasing the front of a std::string: time 30,000 / 10,000 "
                    "frames = %.2f (linear would be 3)\n",
                    EraseLarge / EraseSmall);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    TRatioReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    PrintRatios(Reporter);
    benchmark::Shutdown();
    return 0;
}
