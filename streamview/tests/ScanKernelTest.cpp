// Every kind of sample loop against a plain sum over the same samples: channel counts that each
// kind takes whole, in part or not at all, runs of scans with odd ends and runs long enough to
// need 64-bit sums, and samples at both ends of the 16-bit range.
#include <streamview/ScanKernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace streamview::test {
namespace {

struct TWant {
    std::vector<std::int16_t> Min, Max;
    std::vector<std::int64_t> Sum;
    std::vector<std::uint64_t> SumSq;
};

// The figures before the run (as a pyramid's pending block holds them) plus the run's own.
TWant Reckon(std::size_t C, const std::vector<std::int16_t>& S, const TWant& Start) {
    TWant W = Start;
    for (std::size_t i = 0; i < S.size(); ++i) {
        const std::size_t c = i % C;
        W.Min[c] = std::min(W.Min[c], S[i]);
        W.Max[c] = std::max(W.Max[c], S[i]);
        W.Sum[c] += S[i];
        W.SumSq[c] += static_cast<std::uint64_t>(std::int64_t{S[i]} * S[i]);
    }
    return W;
}

std::vector<std::int16_t> Samples(std::size_t C, std::size_t Scans, int Pattern) {
    std::vector<std::int16_t> S(C * Scans);
    std::uint32_t X = 2463534242u;
    for (std::size_t i = 0; i < S.size(); ++i) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        switch (Pattern) {
        case 0: // anything
            S[i] = static_cast<std::int16_t>(X);
            break;
        case 1: // the most negative value everywhere: each pair of squares is exactly 2^31
            S[i] = INT16_MIN;
            break;
        default: // both extremes, channel by channel
            S[i] = (i / C + i % C) % 2 == 0 ? INT16_MIN : INT16_MAX;
            break;
        }
    }
    return S;
}

class ScanKernelTest : public ::testing::TestWithParam<TScanKernel> {};

TEST_P(ScanKernelTest, AgreesWithAPlainSum) {
    const TScanKernel Kernel = GetParam();
    if (!KernelRuns(Kernel)) {
        GTEST_SKIP() << "this processor or build does not run the kernel; the plain one runs "
                        "the same table";
    }
    const std::size_t ChannelCounts[] = {1, 3, 8, 15, 16, 17, 24, 32, 48};
    // Runs of scans by pattern: odd ends and piece edges on every pattern, and a run long enough
    // that 32-bit sums inside a kernel would overflow on the most negative value.
    std::vector<std::pair<std::size_t, int>> Runs = {{70001, 1}};
    for (const std::size_t Scans : {0, 1, 2, 3, 255, 256, 257, 4095, 4097}) {
        for (const int Pattern : {0, 1, 2}) {
            Runs.emplace_back(Scans, Pattern);
        }
    }
    for (const std::size_t C : ChannelCounts) {
        for (const auto& [Scans, Pattern] : Runs) {
            SCOPED_TRACE(std::to_string(C) + " channels, " + std::to_string(Scans) +
                         " scans, pattern " + std::to_string(Pattern));
            const auto S = Samples(C, Scans, Pattern);
            // A run continues what came before: start from figures already taken.
            TWant Start{std::vector<std::int16_t>(C, 100), std::vector<std::int16_t>(C, -100),
                        std::vector<std::int64_t>(C, -7), std::vector<std::uint64_t>(C, 1000)};
            const TWant Want = Reckon(C, S, Start);
            TWant Got = Start;
            ScanStats(Kernel, C, S.data(), Scans, Got.Min.data(), Got.Max.data(), Got.Sum.data(),
                      Got.SumSq.data());
            EXPECT_EQ(Got.Min, Want.Min);
            EXPECT_EQ(Got.Max, Want.Max);
            EXPECT_EQ(Got.Sum, Want.Sum);
            EXPECT_EQ(Got.SumSq, Want.SumSq);
            TWant Bounds = Start;
            ScanMinMax(Kernel, C, S.data(), Scans, Bounds.Min.data(), Bounds.Max.data());
            EXPECT_EQ(Bounds.Min, Want.Min);
            EXPECT_EQ(Bounds.Max, Want.Max);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScanKernelTest,
                         ::testing::Values(TScanKernel::Plain, TScanKernel::Sse2,
                                           TScanKernel::Avx2),
                         [](const auto& Info) { return std::string(KernelName(Info.param)); });

} // namespace
} // namespace streamview::test
