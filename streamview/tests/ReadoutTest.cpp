// The readout's numbers: the cursors' times, Δt with its sign and 1/Δt (none at Δt = 0), the
// volts at each cursor and ΔV as B - A, and the pointer's time and volts, from a layout by hand
// and from a capture file, a cut one included.
#include <capture/testing/CaptureFixture.h>

#include <streamview/Readout.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace streamview::test {
namespace {

using namespace capture::test;
using std::nullopt;

using TOptional = std::optional<double>;

TEST(CursorReadout, TimesAndVoltsAtAndBetweenTheCursors) {
    TCaptureLayout Layout;
    Layout.Channels = {0, 5};
    Layout.RateHz = 1000;
    Layout.VoltsPerCount = 0.5;
    Layout.VoltsOffset = -1;
    const std::vector<std::int16_t> Low = {10, -4}, High = {2, 6}, None;
    const struct {
        const char* Name;
        std::optional<std::uint64_t> ScanA, ScanB;
        std::vector<std::int16_t> SamplesA, SamplesB;
        TOptional SecondsA, SecondsB, Delta, Inverse;
        std::vector<TCursorReadout::TVolts> Channels;
    } Cases[] = {
        {"neither set", nullopt, nullopt, None, None, nullopt, nullopt, nullopt, nullopt, {{}, {}}},
        {"A only",
         250,
         nullopt,
         Low,
         None,
         0.25,
         nullopt,
         nullopt,
         nullopt,
         {{4.0, nullopt, nullopt}, {-3.0, nullopt, nullopt}}},
        {"B only",
         nullopt,
         750,
         None,
         High,
         nullopt,
         0.75,
         nullopt,
         nullopt,
         {{nullopt, 0.0, nullopt}, {nullopt, 2.0, nullopt}}},
        {"B after A",
         250,
         750,
         Low,
         High,
         0.25,
         0.75,
         0.5,
         2.0,
         {{4.0, 0.0, -4.0}, {-3.0, 2.0, 5.0}}},
        {"B before A",
         750,
         250,
         High,
         Low,
         0.75,
         0.25,
         -0.5,
         -2.0,
         {{0.0, 4.0, 4.0}, {2.0, -3.0, -5.0}}},
        {"one scan",
         400,
         400,
         Low,
         Low,
         0.4,
         0.4,
         0.0,
         nullopt,
         {{4.0, 4.0, 0.0}, {-3.0, -3.0, 0.0}}},
        {"first scan",
         0,
         1,
         Low,
         High,
         0.0,
         0.001,
         0.001,
         1000.0,
         {{4.0, 0.0, -4.0}, {-3.0, 2.0, 5.0}}},
        {"B's scan unread",
         250,
         750,
         Low,
         None,
         0.25,
         0.75,
         0.5,
         2.0,
         {{4.0, nullopt, nullopt}, {-3.0, nullopt, nullopt}}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TCursorReadout R = CursorReadout(Layout, C.ScanA, C.ScanB, C.SamplesA, C.SamplesB);
        EXPECT_EQ(R.SecondsA, C.SecondsA);
        EXPECT_EQ(R.SecondsB, C.SecondsB);
        EXPECT_EQ(R.Delta, C.Delta);
        EXPECT_EQ(R.Inverse, C.Inverse);
        ASSERT_EQ(R.Channels.size(), C.Channels.size());
        for (std::size_t i = 0; i < C.Channels.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(R.Channels[i].A, C.Channels[i].A);
            EXPECT_EQ(R.Channels[i].B, C.Channels[i].B);
            EXPECT_EQ(R.Channels[i].Delta, C.Channels[i].Delta);
        }
    }
}

class ReadoutFileTest : public TCaptureDirTest {};

// From a file: the volts are those of the scan under each cursor; a cursor on a scan the file
// does not hold keeps its time but reads no volts.
TEST_F(ReadoutFileTest, CursorsReadTheirScansAndNothingPastTheEnd) {
    constexpr std::size_t KChannels = 3;
    const TCaptureLayout FileLayout = Layout(KChannels, 400);
    const TCaptureFile File(WriteCapture("c.bin", KChannels, 100), FileLayout);
    const struct {
        std::uint64_t ScanA, ScanB;
        bool bA, bB; // whether each is read
    } Cases[] = {{10, 99, true, true}, {99, 100, true, false}, {150, 0, false, true}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.ScanA << " " << C.ScanB);
        const TCursorReadout R = CursorReadout(File, C.ScanA, C.ScanB);
        EXPECT_EQ(R.SecondsA, C.ScanA / 400.0);
        EXPECT_EQ(R.SecondsB, C.ScanB / 400.0);
        ASSERT_EQ(R.Channels.size(), KChannels);
        for (std::size_t i = 0; i < KChannels; ++i) {
            const double A = FileLayout.Volts(SampleAt(C.ScanA, i));
            const double B = FileLayout.Volts(SampleAt(C.ScanB, i));
            EXPECT_EQ(R.Channels[i].A, C.bA ? TOptional(A) : nullopt) << i;
            EXPECT_EQ(R.Channels[i].B, C.bB ? TOptional(B) : nullopt) << i;
            EXPECT_EQ(R.Channels[i].Delta, C.bA && C.bB ? TOptional(B - A) : nullopt) << i;
        }
    }
}

// The pointer: its time, the whole milliseconds in it (cut down, never rounded up: the wall clock
// must not show a time the scan has not reached), and the volts of the lane asked for.
TEST_F(ReadoutFileTest, PointerReadsItsTimeAndTheLanesVolts) {
    constexpr std::size_t KChannels = 3;
    const TCaptureLayout FileLayout = Layout(KChannels, 400);
    const TCaptureFile File(WriteCapture("p.bin", KChannels, 100), FileLayout);
    const struct {
        std::uint64_t Scan;
        std::optional<std::size_t> Channel;
        double Seconds;
        std::int64_t Milliseconds;
        bool bVolts;
    } Cases[] = {
        {0, 0, 0.0, 0, true},
        {1, 2, 0.0025, 2, true},
        {3, nullopt, 0.0075, 7, false},
        {99, 1, 0.2475, 247, true},
        {40, KChannels, 0.1, 100, false},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Scan);
        const TPointerReadout R = PointerReadout(File, C.Scan, C.Channel);
        EXPECT_EQ(R.Seconds, C.Seconds);
        EXPECT_EQ(R.Milliseconds, C.Milliseconds);
        EXPECT_EQ(R.Volts,
                  C.bVolts ? TOptional(FileLayout.Volts(SampleAt(C.Scan, *C.Channel))) : nullopt);
    }
}

} // namespace
} // namespace streamview::test
