// The summary pyramid against brute force over the file, and at the capture file's edges: a scan
// cut short, a file that grows.
#include <capture/testing/CaptureFixture.h>

#include <capture/CaptureDescription.h>
#include <streamview/Summary.h>
#include <testsupport/Wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace streamview::test {
namespace {

using namespace capture::test;

// Walks From up to but not including To and folds each sample in. SampleAt reckons a sample from
// scan and channel without reading the file, so the caller must cut To to the scans the file
// holds. When From is not below To the loop never runs and Count stays 0.
TRawStats BruteForce(std::size_t Index, std::uint64_t From, std::uint64_t To) {
    TRawStats S;
    for (std::uint64_t s = From; s < To; ++s) {
        const std::int16_t V = SampleAt(s, Index);
        S.Min = std::min(S.Min, V);
        S.Max = std::max(S.Max, V);
        S.Sum += V;
        S.SumSq += static_cast<std::uint64_t>(std::int64_t{V} * V);
        ++S.Count;
    }
    return S;
}

// Count is compared first. With no samples wanted, the other figures mean nothing and are left
// alone. bSums is false for results of MinMax and Envelope, where only the extremes are compared.
void ExpectSame(const TRawStats& Got, const TRawStats& Want, bool bSums) {
    EXPECT_EQ(Got.Count, Want.Count);
    if (Want.Count == 0) {
        return;
    }
    EXPECT_EQ(Got.Min, Want.Min);
    EXPECT_EQ(Got.Max, Want.Max);
    if (bSums) {
        EXPECT_EQ(Got.Sum, Want.Sum);
        EXPECT_EQ(Got.SumSq, Want.SumSq);
    }
}

// Tests in this fixture write a capture, build its summary and compare the answers with
// BruteForce. Build's ASSERT_TRUE leaves only Build itself when it fails, so the calling test
// carries on to its own checks.
class SummaryTest : public TCaptureDirTest {
protected:
    // Builds the whole summary of Path the way the window does.
    static void Build(const std::string& Path, const TCaptureFile& File, TSummary& Summary) {
        // The fourth argument is the one SetTail changes later. With false the builder finishes at
        // the end of the file, while with true Finished() would stay false and the wait below
        // would fail.
        TSummaryBuilder Builder(Path, File.Layout().ScanBytes(), Summary, false);
        ASSERT_TRUE(WaitUntil([&] { return Builder.Finished(); }));
        EXPECT_EQ(Builder.Error(), "");
    }
    void CheckEnvelopes(std::size_t Channels);
};

// WithParamInterface adds the kernel parameter alone, because the fixture already derives from the
// test base class. TestWithParam would bring in that base a second time.
class SummaryKernelTest : public SummaryTest, public ::testing::WithParamInterface<TScanKernel> {};

TEST_P(SummaryKernelTest, SpansAgreeWithBruteForce) {
    const TScanKernel Kernel = GetParam();
    if (!KernelRuns(Kernel)) {
        GTEST_SKIP() << "this processor or build does not run the kernel; the plain one runs "
                        "the same table";
    }
    // Two blocks of the third level, then a ragged end: every level holds complete blocks and
    // a partly filled one.
    const std::uint64_t All = 2 * 65536 + 3 * 4096 + 5 * 256 + 37;
    // Channel counts each kind of sample loop takes whole, in part or not at all.
    const struct {
        std::size_t Channels;
        std::uint64_t Scans;
    } Files[] = {{3, All}, {16, All},          {17, 4096 * 3 + 1},
                 {1, 255}, {32, 4096 * 3 + 1}, {24, 4096 * 3 + 1}};
    for (const auto& F : Files) {
        SCOPED_TRACE(std::to_string(F.Channels) + " channels");
        const std::string Path = WriteCapture("span.bin", F.Channels, F.Scans);
        TCaptureFile File(Path, Layout(F.Channels));
        TSummary Summary(F.Channels, Kernel);
        Build(Path, File, Summary);
        ASSERT_EQ(Summary.Scans(), F.Scans);
        // The summary may take at most a 64th of the file plus 1 KiB. For 3 channels of 144677
        // scans the file is 868062 bytes, which allows 14587 bytes of summary.
        EXPECT_LE(Summary.MemoryBytes() * 64, File.Bytes() + 64 * 1024);

        const std::uint64_t N = F.Scans;
        // The spans sit on, across and beside the block edges: 256..512 is one whole block,
        // 255..257 takes one scan from either side of an edge, and 4096..69633 is sixteen blocks
        // of 4096 and one scan more. Others are empty (7..7), reversed (9..3) or run past the end
        // of the file.
        const struct {
            std::uint64_t From, To;
        } Spans[] = {{0, N},
                     {0, 1},
                     {N - 1, N},
                     {255, 257},
                     {256, 512},
                     {4095, 4097},
                     {1, N - 1},
                     {1000, N / 2 + 3},
                     {N / 3, N / 3 + 1},
                     {N / 2, N + 500},
                     {7, 7},
                     {9, 3},
                     {65536, 131072},
                     {4096, 65536 + 4096 + 1}};
        for (const auto& Span : Spans) {
            // Short files skip the spans that start beyond them. A span starting exactly at N
            // stays in, as 255..257 does for the 255-scan file, and must come out empty.
            if (Span.From > N) {
                continue;
            }
            SCOPED_TRACE(std::to_string(Span.From) + ".." + std::to_string(Span.To));
            const std::uint64_t To = std::min(Span.To, N);
            // The first and last channels stand for the rest. With 17 channels the last is the one
            // left over after sixteen.
            for (std::size_t Index : {std::size_t{0}, F.Channels - 1}) {
                const TRawStats Want = BruteForce(Index, Span.From, std::max(Span.From, To));
                // Both calls get the uncut Span.To, so the summary has to stop at the end of the
                // file by itself. The reversed span 9..3 is wanted as 9..9, a count of 0.
                ExpectSame(Summary.MinMax(File, Index, Span.From, Span.To), Want, false);
                ExpectSame(Summary.Stats(File, Index, Span.From, Span.To), Want, true);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SummaryKernelTest,
                         ::testing::Values(TScanKernel::Plain, TScanKernel::Sse2,
                                           TScanKernel::Avx2),
                         [](const auto& Info) { return std::string(KernelName(Info.param)); });

TEST_F(SummaryTest, EnvelopeColumnsHoldTheirScans) {
    // Raw columns are read from the file a piece at a time, for all channels at once: 16 and 32
    // channels take the vector loops, 3 the plain one.
    for (const std::size_t C : {3, 16, 32}) {
        SCOPED_TRACE(std::to_string(C) + " channels");
        CheckEnvelopes(C);
    }
}

TEST_F(SummaryTest, RawEnvelopeOfAFileCutSinceItWasMappedStopsAtTheCut) {
    const std::uint64_t N = 100000;
    const std::string Path = WriteCapture("cutlater.bin", 16, N);
    TCaptureFile File(Path, Layout(16));
    TSummary Summary(16);
    Build(Path, File, Summary);
    const std::uint64_t Left = 60000;
    // A scan is 16 channels of 2 bytes, 32 in all. The 7 bytes left over are a piece of scan
    // 60000, which must not be counted.
    ASSERT_EQ(::truncate(Path.c_str(), static_cast<off_t>(Left * 32 + 7)), 0);
    // Columns of 100 scans: the raw samples, read around the cut.
    std::vector<TRawStats> Columns;
    // 20000 scans over 200 columns make 100 a column, narrower than the finest block of 256, so
    // the summary built before the cut cannot answer. Columns 0 to 99 are full, and from column
    // 100, which starts at 60000, each is empty.
    Summary.Envelope(File, 50000, 70000, 200, Columns);
    ASSERT_EQ(Columns.size(), 200u * 16);
    for (std::size_t c = 0; c < 200; ++c) {
        const std::uint64_t A = 50000 + c * 100;
        for (std::size_t i : {std::size_t{0}, std::size_t{15}}) {
            ExpectSame(Columns[c * 16 + i],
                       BruteForce(i, std::min(A, Left), std::min(A + 100, Left)), false);
        }
    }
}

void SummaryTest::CheckEnvelopes(std::size_t C) {
    const std::uint64_t N = 300000;
    const std::string Path = WriteCapture("env.bin", C, N);
    TCaptureFile File(Path, Layout(C));
    TSummary Summary(C);
    Build(Path, File, Summary);
    // Column edges fall on whole blocks of the coarsest level no wider than a column: scans,
    // 256, 4096 or 65536 here.
    const struct {
        double From, To;
        std::size_t Columns;
        // The width of a column decides this: 289900 scans over 7 columns are about 41414 each,
        // which gives 4096, while a width of 255.9 falls just short of 256 and stays at single
        // scans.
        std::uint64_t Block;
    } Views[] = {{1234.5, 1234.5 + 1920 * 3.7, 1920, 1},
                 {0, 300000, 1920, 1},
                 {1000, 1000 + 700 * 300.0, 700, 256},
                 {100, 290000, 7, 4096},
                 {0, 2e6, 10, 65536},
                 {299000, 310000, 3, 256},
                 {5, 5 + 1920 * 255.9, 1920, 1},
                 {299990.5, 300100, 4, 1}};
    std::vector<TRawStats> Columns;
    for (const auto& V : Views) {
        SCOPED_TRACE(V.From);
        Summary.Envelope(File, V.From, V.To, V.Columns, Columns);
        ASSERT_EQ(Columns.size(), V.Columns * C);
        const double Step = (V.To - V.From) / static_cast<double>(V.Columns);
        // Rounds a column's start down to a whole block, so neighbours share an edge and no scan
        // falls between them. In the view from 1000 with columns of 300 and blocks of 256, the
        // edges are 768, 1280 and 1536, so the first column begins before the view does.
        auto Edge = [&](std::size_t c) {
            return static_cast<std::uint64_t>(std::floor((V.From + Step * c) / V.Block)) * V.Block;
        };
        for (std::size_t c = 0; c < V.Columns; ++c) {
            const std::uint64_t A = std::min(Edge(c), N);
            std::uint64_t B = std::max(Edge(c + 1), Edge(c) + V.Block);
            // In the view 100..290000 the last edge rounds down to 286720, and the column is
            // carried on to 290000. Views of single scans get no such extension: one that ends at
            // 8338.5 stops before scan 8338.
            if (c + 1 == V.Columns && V.Block > 1) {
                // The last column reaches the end of the view, past its last whole block.
                B = std::max(B, static_cast<std::uint64_t>(std::ceil(V.To)));
            }
            B = std::min(B, N);
            for (std::size_t i = 0; i < C; ++i) {
                ExpectSame(Columns[c * C + i], BruteForce(i, A, B), false);
            }
        }
    }
}

TEST_F(SummaryTest, ScanCutShortAtTheEndIsLeftOut) {
    const std::string Path = WriteCapture("cut.bin", 4, 1000, 5);
    TCaptureFile File(Path, Layout(4));
    // A scan here is 4 channels of 2 bytes. Bytes() counts the 5 stray bytes, while Scans() counts
    // whole scans only.
    EXPECT_EQ(File.Bytes(), 1000u * 8 + 5);
    EXPECT_EQ(File.Scans(), 1000u);
    TSummary Summary(4);
    Build(Path, File, Summary);
    EXPECT_EQ(Summary.Scans(), 1000u);
    ExpectSame(Summary.Stats(File, 3, 0, 5000), BruteForce(3, 0, 1000), true);
}

TEST_F(SummaryTest, GrowingFileIsFollowed) {
    // A file shorter than the pieces the builder reads at once, and one that holds several of
    // them when the build starts, both ending in a cut scan.
    for (const std::uint64_t Start : {std::uint64_t{1000}, std::uint64_t{300000}}) {
        SCOPED_TRACE(std::to_string(Start) + " scans at the start");
        const std::string Path = WriteCapture("grow.bin", 2, Start, 1);
        TCaptureFile File(Path, Layout(2));
        TSummary Summary(2);
        TSummaryBuilder Builder(Path, 4, Summary, true);
        ASSERT_TRUE(WaitUntil([&] { return Summary.Scans() == Start; }));
        // The writer completes the cut scan and adds more, in pieces that split scans.
        {
            std::string Rest;
            // Scans Start to Start + 4999 are made in a side file first, so that their bytes can
            // be fed to the capture in uneven pieces.
            AppendScans(PathOf("tmp.bin"), 2, Start, 5000);
            std::ifstream In(PathOf("tmp.bin"), std::ios::binary);
            Rest.assign(std::istreambuf_iterator<char>(In), {});
            // Opening for both reading and writing keeps the contents; std::ios::out alone would
            // empty the file under the builder.
            std::ofstream Out(Path, std::ios::binary | std::ios::in | std::ios::out);
            // This is the end of the last whole scan, at 4 bytes a scan, so the write goes over
            // the stray byte and completes the cut scan.
            Out.seekp(static_cast<std::streamoff>(Start * 4));
            // 3001 bytes are 750 scans and one byte of the next, hence the wait for exactly Start
            // + 750.
            Out.write(Rest.data(), 3001);
            // Without the flush the bytes could stay in the stream's buffer and the wait would run
            // out. The second write needs none, as Out closes at the end of the block.
            Out.flush();
            ASSERT_TRUE(WaitUntil([&] { return Summary.Scans() == Start + 750; }));
            Out.write(Rest.data() + 3001, static_cast<std::streamsize>(Rest.size() - 3001));
        }
        ASSERT_TRUE(WaitUntil([&] { return Summary.Scans() == Start + 5000; }));
        // All scans are in, yet a builder that follows the file keeps waiting for more until
        // SetTail(false) below.
        EXPECT_FALSE(Builder.Finished());
        // File keeps its own idea of the length, so it has to be refreshed before it shows the
        // scans the builder has already taken in.
        EXPECT_TRUE(File.Refresh());
        EXPECT_EQ(File.Scans(), Start + 5000);
        ExpectSame(Summary.Stats(File, 1, 0, Start + 5000), BruteForce(1, 0, Start + 5000), true);
        Builder.SetTail(false);
        EXPECT_TRUE(WaitUntil([&] { return Builder.Finished(); }));
        std::remove(PathOf("tmp.bin").c_str());
    }
}

TEST_F(SummaryTest, HashCoversEveryByteInOrder) {
    // Many pieces, taken in by either thread, then a ragged end read on by one.
    const std::string Path = WriteCapture("hash.bin", 3, 400000, 5);
    std::ifstream In(Path, std::ios::binary);
    const std::string Bytes{std::istreambuf_iterator<char>(In), {}};
    TSha256 Want;
    Want.Add(Bytes);
    TSummary Summary(3);
    TSummaryBuilder Builder(Path, 6, Summary, false, /*bHash=*/true);
    ASSERT_TRUE(WaitUntil([&] { return Builder.Finished(); }));
    EXPECT_EQ(Builder.Sha256(), Want.HexDigest());
    // The hash takes in the 5 trailing bytes, but DoneBytes counts only whole scans: 400000 of 6
    // bytes, 2400000 in all.
    EXPECT_EQ(Builder.DoneBytes(), Bytes.size() - 5);
    EXPECT_EQ(Summary.Scans(), 400000u);
}

TEST_F(SummaryTest, StatsInVolts) {
    const std::string Path = WriteCapture("volts.bin", 1, 5000);
    TCaptureLayout L = Layout(1);
    L.VoltsPerCount = -0.001; // an inverting range: the smallest count is the largest voltage
    L.VoltsOffset = 2.5;
    TCaptureFile File(Path, L);
    TSummary Summary(1);
    Build(Path, File, Summary);
    // The extremes are taken after conversion to volts, so a SpanStats that merely converted the
    // smallest count would fail: a count of -1000 is 3.5 V and a count of 1000 is 1.5 V.
    double Min = 1e9, Max = -1e9, Sum = 0, SumSq = 0;
    for (std::uint64_t s = 10; s < 4900; ++s) {
        const double V = L.Volts(SampleAt(s, 0));
        Min = std::min(Min, V);
        Max = std::max(Max, V);
        Sum += V;
        SumSq += V * V;
    }
    const auto Stats = SpanStats(Summary, File, 10, 4900);
    ASSERT_EQ(Stats.size(), 1u);
    EXPECT_EQ(Stats[0].Count, 4890u);
    EXPECT_DOUBLE_EQ(Stats[0].Min, Min);
    EXPECT_DOUBLE_EQ(Stats[0].Max, Max);
    // The wanted sums add up 4890 rounded values, so mean and RMS are compared within a tolerance.
    EXPECT_NEAR(Stats[0].Mean, Sum / 4890, 1e-9);
    EXPECT_NEAR(Stats[0].Rms, std::sqrt(SumSq / 4890), 1e-9);
}

TEST_F(SummaryTest, EmptyFileHasNothingToShow) {
    const std::string Path = WriteCapture("empty.bin", 16, 0);
    TCaptureFile File(Path, Layout(16));
    TSummary Summary(16);
    Build(Path, File, Summary);
    EXPECT_EQ(File.Scans(), 0u);
    EXPECT_EQ(Summary.Stats(File, 0, 0, 100).Count, 0u);
    std::vector<TRawStats> Columns;
    Summary.Envelope(File, 0, 100, 10, Columns);
    EXPECT_TRUE(std::all_of(Columns.begin(), Columns.end(),
                            [](const TRawStats& S) { return S.Count == 0; }));
}

} // namespace
} // namespace streamview::test
