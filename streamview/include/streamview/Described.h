#pragma once
// A capture that came without a description (NAME.json next to NAME.bin): what the user says
// about it, the layout that answer gives, and the description written from it. Reading a
// description is the capture room's (ReadDescriptionBeside, LayoutOf).

#include <capture/CaptureFile.h>

#include <capture/CaptureDescription.h>

#include <cstdint>
#include <string>

namespace streamview {

// The layout of a description, beside the layout of an answer below.
using ::LayoutOf;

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
