#pragma once
// What the viewer reads out, as plain numbers the window only formats: the two cursors' times,
// the time between them and its reciprocal, and every channel's volts at each cursor and between
// them; and the time and volts under the pointer. Each value is absent where the window shows a
// dash or nothing: a cursor not set, a scan the file no longer holds, no reciprocal of no time.

#include <capture/CaptureFile.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace streamview {

struct TCursorReadout {
    std::optional<double> SecondsA, SecondsB; // from the start of the capture
    // SecondsB - SecondsA: negative while B is before A.
    std::optional<double> Delta;
    // 1 / Delta, in hertz; absent while both cursors are on one scan.
    std::optional<double> Inverse;
    struct TVolts {
        std::optional<double> A, B;
        std::optional<double> Delta; // B - A
    };
    // One per channel position, in the file's order.
    std::vector<TVolts> Channels;
};

// The readout of cursors at ScanA and ScanB (each when set) under Layout; SamplesA and SamplesB
// hold the scan at each cursor, one sample per channel, or nothing where it could not be read.
TCursorReadout CursorReadout(const TCaptureLayout& Layout, std::optional<std::uint64_t> ScanA,
                             std::optional<std::uint64_t> ScanB,
                             std::span<const std::int16_t> SamplesA,
                             std::span<const std::int16_t> SamplesB);
// The same, with each cursor's scan read from File; a scan past the end of a file cut shorter
// since gives that cursor no volts, not a fault.
TCursorReadout CursorReadout(const TCaptureFile& File, std::optional<std::uint64_t> ScanA,
                             std::optional<std::uint64_t> ScanB);

struct TPointerReadout {
    double Seconds = 0;            // from the start of the capture
    std::int64_t Milliseconds = 0; // the whole milliseconds in Seconds, for the wall clock
    std::optional<double> Volts;   // of the channel asked for, when its scan could be read
};

// The readout at Scan, a scan of File, and the volts of channel position Channel when asked.
TPointerReadout PointerReadout(const TCaptureFile& File, std::uint64_t Scan,
                               std::optional<std::size_t> Channel);

} // namespace streamview
