// Streamview at scale, on captures made in a temporary folder and removed afterwards:
//  - BM_SummaryVsCat: the summary of a 1 GiB 16-channel capture against `cat FILE > /dev/null`
//    on the same file in the same run, page cache warm for both (ratio = summary / cat), and the
//    CPU of the builder's two threads' shares (reading, summing) done one after the other;
//  - BM_Redraw: 200 random zooms and pans of that capture, 16 channels, 1920 pixel columns,
//    both cursors, the axes and grid, offscreen (median and p99 of the plot's repaint), and the
//    columns of the whole-file view where every lane holds ink of its colour (1918 when the
//    redraw draws every column: the plot's frame is drawn over the outermost two);
//  - BM_ResidentWith4GiB: the window with a sparse 4 GiB capture open, summarised and redrawn
//    200 times; resident memory against the summary's size.
//
//   streamview_bench [--dir=DIR] [benchmark options]     DIR: where the captures go (/tmp)
#include <streamview/PlotView.h>
#include <streamview/Summary.h>
#include <streamview/ViewWindow.h>
#include <toolkit/testing/ToolkitTesting.h>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

std::string gDir = "/tmp";
constexpr std::size_t KChannels = 16;
constexpr double KRate = 200000;

double SecondsSince(TClock::time_point Start) {
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

// The machine is shared: CPU time says what the work costs when other jobs take the cores.
double CpuSeconds(clockid_t Clock) {
    timespec T{};
    ::clock_gettime(Clock, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

double ChildrenCpuSeconds() {
    rusage U{};
    ::getrusage(RUSAGE_CHILDREN, &U);
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) * 1e-6;
}

struct TTimes {
    double Wall = 0;
    double Cpu = 0;
};

// A capture file that exists for the benchmark's run.
class TBigCapture {
public:
    // Bytes of samples that wander like signals (noise on slow ramps), or a sparse file of
    // zeros when bSparse.
    TBigCapture(const std::string& Name, std::uint64_t Bytes, bool bSparse)
        : fPath(gDir + "/" + Name) {
        const int hFile = ::open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (hFile < 0) {
            std::perror(fPath.c_str());
            std::exit(1);
        }
        if (bSparse) {
            bOk = ::ftruncate(hFile, static_cast<off_t>(Bytes)) == 0;
        } else {
            std::vector<std::int16_t> Chunk(1 << 19);
            std::uint32_t X = 12345;
            std::uint64_t Scan = 0;
            for (std::uint64_t Done = 0; Done < Bytes && bOk; Done += Chunk.size() * 2) {
                for (std::size_t i = 0; i < Chunk.size(); ++i) {
                    X ^= X << 13;
                    X ^= X >> 17;
                    X ^= X << 5;
                    const std::size_t Channel = i % KChannels;
                    Scan += Channel == 0 ? 1 : 0;
                    Chunk[i] =
                        static_cast<std::int16_t>(static_cast<int>((Scan * (Channel + 1)) % 40000) -
                                                  20000 + static_cast<int>(X % 2048) - 1024);
                }
                bOk = ::write(hFile, Chunk.data(), Chunk.size() * 2) ==
                      static_cast<ssize_t>(Chunk.size() * 2);
            }
        }
        bOk = ::close(hFile) == 0 && bOk;
    }
    ~TBigCapture() { ::unlink(fPath.c_str()); }
    TBigCapture(const TBigCapture&) = delete;
    TBigCapture& operator=(const TBigCapture&) = delete;

    const std::string& Path() const { return fPath; }
    bool Ok() const { return bOk; }

private:
    std::string fPath;
    bool bOk = true;
};

TCaptureLayout Layout16() {
    TCaptureLayout L;
    for (std::size_t c = 0; c < KChannels; ++c) {
        L.Channels.push_back(static_cast<int>(c));
    }
    L.RateHz = KRate;
    L.VoltsPerCount = 20.0 / 65536;
    return L;
}

// The process's CPU time covers the builder's thread; this one only polls.
TTimes BuildSummary(const std::string& Path, streamview::TSummary& Summary) {
    const auto Start = TClock::now();
    const double Cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    streamview::TSummaryBuilder Builder(Path, 2 * KChannels, Summary, false);
    while (!Builder.Finished()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {SecondsSince(Start), CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - Cpu};
}

// The builder's two kinds of work done one after the other in this thread, in the builder's
// pieces: the copy out of the page cache (what `cat` does) and the summing of it. Each of the
// builder's two threads does both for every other piece, so on two free cores the build takes
// about half their sum.
std::pair<double, double> ReadAndSumShares(const std::string& Path) {
    const int hFile = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        return {-1, -1};
    }
    streamview::TSummary Summary(KChannels);
    // As the builder does: room for the whole file at once.
    Summary.Reserve(static_cast<std::uint64_t>(::lseek(hFile, 0, SEEK_END)) / (2 * KChannels));
    std::vector<std::int16_t> Piece(256 * 1024 / 2);
    double Read = 0, Sum = 0;
    for (off_t Offset = 0;;) {
        const double T0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const ssize_t Got = ::pread(hFile, Piece.data(), Piece.size() * 2, Offset);
        const double T1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        if (Got <= 0) {
            break;
        }
        Summary.Append(Piece.data(), static_cast<std::size_t>(Got) / (2 * KChannels));
        Read += T1 - T0;
        Sum += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - T1;
        Offset += Got;
    }
    ::close(hFile);
    return {Read, Sum};
}

TTimes Cat(const std::string& Path) {
    const std::string Command = "cat '" + Path + "' > /dev/null";
    const auto Start = TClock::now();
    const double Cpu = ChildrenCpuSeconds();
    if (std::system(Command.c_str()) != 0) {
        return {-1, -1};
    }
    return {SecondsSince(Start), ChildrenCpuSeconds() - Cpu};
}

std::uint64_t ResidentBytes() {
    std::ifstream In("/proc/self/status");
    std::string Line;
    while (std::getline(In, Line)) {
        if (Line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(Line.c_str() + 6, nullptr, 10) * 1024;
        }
    }
    return 0;
}

double Percentile(const std::vector<TTimes>& Times, double TTimes::*Field, double P) {
    std::vector<double> V;
    for (const auto& T : Times) {
        V.push_back(T.*Field);
    }
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, static_cast<std::size_t>(P * static_cast<double>(V.size())))];
}

// 200 random views (zooms from the whole file down to a few scans, anywhere), each with both
// cursors in it, repainted into an image the plot's size; the repaint times in seconds.
std::vector<TTimes> RandomRedraws(streamview::TPlotView& Plot, double Total) {
    std::mt19937_64 Random(7);
    std::uniform_real_distribution<double> Unit(0, 1);
    QImage Image(Plot.size(), QImage::Format_RGB32);
    std::vector<TTimes> Times;
    for (int n = 0; n < 200; ++n) {
        const double Width = std::max(8.0, Total * std::pow(Unit(Random), 4));
        const double From = Unit(Random) * (Total - Width);
        Plot.SetView(From, From + Width);
        Plot.SetCursor(streamview::TCursor::A, static_cast<std::uint64_t>(From + Width / 3));
        Plot.SetCursor(streamview::TCursor::B, static_cast<std::uint64_t>(From + Width * 2 / 3));
        const auto Start = TClock::now();
        const double Cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        Plot.render(&Image);
        Times.push_back({SecondsSince(Start), CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - Cpu});
    }
    return Times;
}

// The pixel columns of the plot where every lane holds ink of its colour, on the whole file: what
// a redraw drew, not what the plot was sized to.
int InkedColumns(streamview::TPlotView& Plot) {
    Plot.ShowAll();
    Plot.SetCursor(streamview::TCursor::A, std::nullopt);
    Plot.SetCursor(streamview::TCursor::B, std::nullopt);
    QImage Image(Plot.size(), QImage::Format_RGB32);
    Plot.render(&Image);
    int Inked = 0;
    const auto Lanes = Plot.Lanes();
    for (int X = Plot.PlotRect().left(); X <= Plot.PlotRect().right(); ++X) {
        bool bAll = !Lanes.empty();
        for (const auto& [Index, Lane] : Lanes) {
            const QRgb Ink = streamview::TraceColor(Plot.palette(), Index).rgb();
            bool bInk = false;
            for (int Y = Lane.top(); Y <= Lane.bottom() && !bInk; ++Y) {
                bInk = Image.pixel(X, Y) == Ink;
            }
            bAll = bAll && bInk;
        }
        Inked += bAll ? 1 : 0;
    }
    return Inked;
}

void BM_SummaryVsCat(benchmark::State& State) {
    TBigCapture Capture("streamview-bench-1g.bin", std::uint64_t{1} << 30, false);
    if (!Capture.Ok()) {
        State.SkipWithError("cannot write the capture");
        return;
    }
    Cat(Capture.Path()); // warm the page cache
    for (auto _ : State) {
        const TTimes Read = Cat(Capture.Path());
        streamview::TSummary Summary(KChannels);
        const TTimes Build = BuildSummary(Capture.Path(), Summary);
        State.SetIterationTime(Build.Wall);
        State.counters["cat_s"] = Read.Wall;
        State.counters["summary_s"] = Build.Wall;
        State.counters["ratio"] = Build.Wall / Read.Wall;
        State.counters["cat_cpu_s"] = Read.Cpu;
        State.counters["summary_cpu_s"] = Build.Cpu;
        State.counters["cpu_ratio"] = Build.Cpu / Read.Cpu;
        State.counters["summary_MiB"] = static_cast<double>(Summary.MemoryBytes()) / (1 << 20);
        const auto [ReadCpu, SumCpu] = ReadAndSumShares(Capture.Path());
        State.counters["reading_share_cpu_s"] = ReadCpu;
        State.counters["summing_share_cpu_s"] = SumCpu;
    }
}
BENCHMARK(BM_SummaryVsCat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Redraw(benchmark::State& State) {
    TestApplication();
    TBigCapture Capture("streamview-bench-redraw.bin", std::uint64_t{1} << 30, false);
    TCaptureFile File(Capture.Path(), Layout16());
    streamview::TSummary Summary(KChannels);
    BuildSummary(Capture.Path(), Summary);
    streamview::TPlotView Plot;
    Plot.resize(1920 + (Plot.width() - Plot.PlotRect().width()), 1000);
    Plot.SetCapture(&File, &Summary, "bench.bin");
    for (auto _ : State) {
        const auto Times = RandomRedraws(Plot, static_cast<double>(File.Scans()));
        State.SetIterationTime(Percentile(Times, &TTimes::Wall, 0.5));
        State.counters["median_ms"] = Percentile(Times, &TTimes::Wall, 0.5) * 1000;
        State.counters["p99_ms"] = Percentile(Times, &TTimes::Wall, 0.99) * 1000;
        State.counters["cpu_median_ms"] = Percentile(Times, &TTimes::Cpu, 0.5) * 1000;
        State.counters["cpu_p99_ms"] = Percentile(Times, &TTimes::Cpu, 0.99) * 1000;
        State.counters["inked_columns"] = InkedColumns(Plot);
    }
}
BENCHMARK(BM_Redraw)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResidentWith4GiB(benchmark::State& State) {
    TestApplication();
    TBigCapture Capture("streamview-bench-4g.bin", std::uint64_t{4} << 30, true);
    for (auto _ : State) {
        const std::uint64_t Before = ResidentBytes();
        streamview::TViewWindow Window;
        Window.AskLayout = [](const QString&) {
            streamview::TViewWindow::TLayoutAnswer Answer;
            for (std::size_t c = 0; c < KChannels; ++c) {
                Answer.Layout.Channels.push_back(static_cast<int>(c));
            }
            Answer.Layout.RateHz = KRate;
            Answer.Layout.RangeCode = RangeTable()[0].Code;
            return std::optional(Answer);
        };
        Window.resize(2300, 1000);
        Window.show();
        if (!Window.OpenCapture(QString::fromStdString(Capture.Path()))) {
            State.SkipWithError("cannot open the capture");
            return;
        }
        std::uint64_t Peak = 0;
        while (!Window.SummaryDone()) {
            QApplication::processEvents();
            Peak = std::max(Peak, ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        RandomRedraws(*Window.Plot(), static_cast<double>(Window.File()->Scans()));
        QApplication::processEvents();
        const std::uint64_t After = ResidentBytes();
        Peak = std::max(Peak, After);
        const double SummaryMiB = static_cast<double>(Window.Summary()->MemoryBytes()) / (1 << 20);
        State.counters["rss_before_MiB"] = static_cast<double>(Before) / (1 << 20);
        State.counters["rss_open_MiB"] = static_cast<double>(After) / (1 << 20);
        State.counters["rss_peak_MiB"] = static_cast<double>(Peak) / (1 << 20);
        State.counters["summary_MiB"] = SummaryMiB;
        State.counters["rss_open_minus_summary_MiB"] =
            static_cast<double>(After) / (1 << 20) - SummaryMiB;
    }
}
BENCHMARK(BM_ResidentWith4GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dir=", 6) == 0) {
            gDir = argv[i] + 6;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
