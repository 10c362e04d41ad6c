#pragma once
// A capture and the description beside it (NAME.json next to NAME.bin): reading it into the
// layout the viewer and the exports use, and writing one for a capture that came without.

#include <capture/CaptureFile.h>

#include <capture/CaptureDescription.h>

#include <cstdint>
#include <optional>
#include <string>

namespace streamview {

// The description beside BinPath; nullopt when there is none. Throws ECaptureError naming the
// description and what is wrong with it when it cannot be read.
std::optional<TCaptureDescription> ReadDescription(const std::string& BinPath);

// The layout a description gives; throws ECaptureError for a sample coding other than
// interleaved little-endian int16.
TCaptureLayout LayoutOf(const TCaptureDescription& Description);

// What a user says about a capture that came without a description.
struct TUserLayout {
    std::vector<int> Channels;
    double RateHz = 0;
    std::uint32_t RangeCode = 0;
};
// The layout of that answer; throws ECaptureError for an unknown range or a bad answer.
TCaptureLayout LayoutOf(const TUserLayout& User);

// A description of BinPath made from the user's answer, the file's size and the SHA-256 of its
// bytes. The start time comes from the file name Streamgrab gives ("YYYYMMDD hhmmss.bin", local
// time), else from the file's modification time. How the run ended is not known: it is marked
// not complete, with a line saying so.
TCaptureDescription DescribeAfterwards(const std::string& BinPath, const TUserLayout& User,
                                       std::uint64_t Bytes, const std::string& Sha256);

// Writes the description beside BinPath through a temporary file and a rename; throws
// ECaptureError with the reason.
void WriteDescription(const std::string& BinPath, const TCaptureDescription& Description);

// Parses "0-3,8,10-11" into channel numbers 0..15 in the order given; throws ECaptureError.
std::vector<int> ParseChannelList(const std::string& Text);

} // namespace streamview
