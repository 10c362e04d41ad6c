/*
 * Turns scan numbers into readings for two cursors or for the pointer: a time, and the volts of
 * channels at that scan. The CursorReadout that takes a file reads one scan per cursor and hands
 * the samples to the one that takes a layout, which does only arithmetic. Times come from the scan
 * number alone while volts need the samples, so a scan that cannot be read still has its time.
 */
#include <streamview/Readout.h>

#include <cmath>

namespace streamview {

namespace {

// As TCaptureFile::Seconds, so that a cursor and the pointer on one scan read the same time.
double SecondsOf(const TCaptureLayout& Layout, std::uint64_t Scan) {
    return static_cast<double>(Scan) / Layout.RateHz;
}

// Scan's samples, one per channel, or none when the file does not hold it (any more).
std::vector<std::int16_t> ReadScan(const TCaptureFile& File, std::optional<std::uint64_t> Scan) {
    std::vector<std::int16_t> Samples(File.ChannelCount());
    if (!Scan || File.ReadScans(*Scan, 1, Samples.data()) != 1) {
        Samples.clear();
    }
    return Samples;
}

} // namespace

TCursorReadout CursorReadout(const TCaptureLayout& Layout, std::optional<std::uint64_t> ScanA,
                             std::optional<std::uint64_t> ScanB,
                             std::span<const std::int16_t> SamplesA,
                             std::span<const std::int16_t> SamplesB) {
    TCursorReadout R;
    if (ScanA) {
        R.SecondsA = SecondsOf(Layout, *ScanA);
    }
    if (ScanB) {
        R.SecondsB = SecondsOf(Layout, *ScanB);
    }
    if (R.SecondsA && R.SecondsB) {
        R.Delta = *R.SecondsB - *R.SecondsA;
        // Delta is B minus A, so it is negative when B lies before A. At 1000 scans a second,
        // scans 100 and 350 give 0.25 s and an inverse of 4; two cursors on one scan give 0 and
        // leave Inverse unset.
        if (*R.Delta != 0) {
            R.Inverse = 1 / *R.Delta;
        }
    }
    const std::size_t C = Layout.Channels.size();
    // The empty vector ReadScan returns on failure does not pass this test, so the loop never
    // indexes it.
    const bool bA = SamplesA.size() == C;
    const bool bB = SamplesB.size() == C;
    R.Channels.resize(C);
    for (std::size_t i = 0; i < C; ++i) {
        TCursorReadout::TVolts& V = R.Channels[i];
        if (bA) {
            V.A = Layout.Volts(SamplesA[i]);
        }
        if (bB) {
            V.B = Layout.Volts(SamplesB[i]);
        }
        if (V.A && V.B) {
            V.Delta = *V.B - *V.A;
        }
    }
    return R;
}

TCursorReadout CursorReadout(const TCaptureFile& File, std::optional<std::uint64_t> ScanA,
                             std::optional<std::uint64_t> ScanB) {
    const std::vector<std::int16_t> A = ReadScan(File, ScanA);
    const std::vector<std::int16_t> B = ReadScan(File, ScanB);
    return CursorReadout(File.Layout(), ScanA, ScanB, A, B);
}

TPointerReadout PointerReadout(const TCaptureFile& File, std::uint64_t Scan,
                               std::optional<std::size_t> Channel) {
    TPointerReadout R;
    R.Seconds = SecondsOf(File.Layout(), Scan);
    // Rounded down: 1.2349 s gives 1234.
    R.Milliseconds = static_cast<std::int64_t>(std::floor(R.Seconds * 1000));
    if (Channel && *Channel < File.ChannelCount()) {
        const std::vector<std::int16_t> Samples = ReadScan(File, Scan);
        if (!Samples.empty()) {
            R.Volts = File.Layout().Volts(Samples[*Channel]);
        }
    }
    return R;
}

} // namespace streamview
