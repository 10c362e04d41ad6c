// Cutting and decoding a burst of replies the way the programs do it: received blocks are
// appended to the input queue, one frame at a time is cut off its front and decoded against the
// reply table. Measured beside memcpy of the same bytes so the figures travel between machines.
//
// Compared pairs (bench/README.md), each side the best of a few runs in a process of its own:
//   decode time 1,000,000 frames / 100,000 frames   <= 12    (cost linear in the bytes)
//   decode speed / memcpy speed, 1,000,000 frames    >= 1/40
// and, shown beside them without a target, the floor the interface sets: cutting each frame into
// a string and making and freeing a message and an item object per frame, nothing decoded, against
// memcpy and against the decoder.
// Without arguments, or with Google Benchmark's, it runs the Google Benchmark report instead.

#include <bench/BenchPairs.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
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

// Appends the stream block by block to an input queue and cuts one frame per turn into a fresh
// string, as the idle handler does; hands every frame to PerFrame, which gives a value to sum so
// that nothing is optimised away. The number of frames.
template <class TPerFrame>
std::int64_t CutEachFrame(const std::string& Stream, TPerFrame PerFrame) {
    TByteQueue InStr;
    std::uint32_t Sum = 0;
    std::int64_t Frames = 0;
    for (std::size_t Pos = 0; Pos < Stream.size(); Pos += KReceiveBlock) {
        InStr.Append(std::string_view(Stream).substr(Pos, KReceiveBlock));
        for (;;) {
            const std::string Frame = ExtractRegisteredMessageItemStr(InStr);
            if (Frame.empty()) {
                break;
            }
            Sum += PerFrame(Frame);
            ++Frames;
        }
    }
    benchmark::DoNotOptimize(Sum);
    return Frames;
}

// Cuts and decodes the whole stream against the reply table; the number of frames.
std::int64_t CutAndDecode(const std::string& Stream) {
    return CutEachFrame(Stream, [](const std::string& Frame) {
        auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
        return static_cast<const TReadRegReplyDataItem&>(Msg->DataItem(0)).RegData;
    });
}

// What the interface asks of every frame before a byte of it is decoded: the frame cut into a
// string of its own (by the library's cut, as the programs do), a message object and an item
// object made, the item handed to the message, both freed. No checksum, no table, no payload: the
// decoder cannot go below this, and beside memcpy it shows how much of the decode budget the
// objects alone take. Out of line, so that a profile names it.
[[gnu::noinline]] std::int64_t CutAndBuildObjects(const std::string& Stream) {
    return CutEachFrame(Stream, [](const std::string& Frame) {
        std::unique_ptr<TMessageItem> Msg(new TMessageItem);
        Msg->MID = static_cast<std::uint8_t>(Frame[0]);
        Msg->AddNewDataItem<TReadRegReplyDataItem>().RegData =
            static_cast<std::uint8_t>(Frame[Frame.size() - 2]);
        return static_cast<const TReadRegReplyDataItem&>(Msg->DataItem(0)).RegData;
    });
}

void BM_CutAndDecode(benchmark::State& State) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string& Stream = ReplyStream(State.range(0));
    std::int64_t Frames = 0;
    for (auto _ : State) {
        Frames += CutAndDecode(Stream);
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
                    "decode/memcpy speed = 1/%.0f (target >= 1/40) %s\n",
                    static_cast<long long>(N), MB / Decode, static_cast<double>(N) / Decode,
                    MB / Copy, Decode / Copy, Decode / Copy <= 40 ? "OK" : "MISSED");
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

// CPU seconds of this thread: both sides are single-threaded, and other work on the machine
// does not count against them.
double ThreadSeconds() {
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// Seconds per run of Work: the mean over at least 0.2 s of runs, the best of three such
// means (the least disturbed by other work on the machine).
template <typename TWork> double BestSeconds(TWork Work) {
    double Best = 0;
    for (int Rep = 0; Rep < 3; ++Rep) {
        const double T0 = ThreadSeconds();
        int Runs = 0;
        double T = 0;
        do {
            Work();
            ++Runs;
            T = ThreadSeconds() - T0;
        } while (T < 0.2);
        Best = (Rep == 0 || T / Runs < Best) ? T / Runs : Best;
    }
    return Best;
}

// Seconds per pass of Cut over the stream of N replies, and its speed.
TBenchValues StreamSide(std::int64_t N, std::int64_t (*Cut)(const std::string&)) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string& Stream = ReplyStream(N);
    const double S = BestSeconds([&] { Cut(Stream); });
    return {{"s", S}, {"MB/s", static_cast<double>(Stream.size()) / 1e6 / S}};
}

TBenchValues MemcpySide(std::int64_t N) {
    const std::string& Stream = ReplyStream(N);
    std::vector<char> Target(Stream.size());
    const double S = BestSeconds([&] {
        std::memcpy(Target.data(), Stream.data(), Stream.size());
        benchmark::DoNotOptimize(Target.data());
        benchmark::ClobberMemory();
    });
    return {{"MB/s", static_cast<double>(Stream.size()) / 1e6 / S}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 &&
        (std::strcmp(argv[1], "--pairs") == 0 || std::strncmp(argv[1], "--side=", 7) == 0)) {
        return RunBenchPairs(
            argc, argv,
            {{"decode of 1,000,000 read replies vs memcpy", "decode-1m", "memcpy-1m", "MB/s",
              ">= 0.025"},
             {"decode time, 1,000,000 vs 100,000 read replies", "decode-1m", "decode-100k", "s",
              "<= 12"},
             {"cut into strings + message and item objects only, 1,000,000 "
              "read replies, vs memcpy",
              "objects-1m", "memcpy-1m", "MB/s", "-"},
             {"decode vs objects only, 1,000,000 read replies", "decode-1m", "objects-1m", "s",
              "-"}},
            {{"decode-1m", [] { return StreamSide(KLarge, CutAndDecode); }},
             {"memcpy-1m", [] { return MemcpySide(KLarge); }},
             {"decode-100k", [] { return StreamSide(KSmall, CutAndDecode); }},
             {"objects-1m", [] { return StreamSide(KLarge, CutAndBuildObjects); }}});
    }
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
