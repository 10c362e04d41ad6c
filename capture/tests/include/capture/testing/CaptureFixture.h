#pragma once
// Capture files for the tests: a temporary folder, and files whose samples follow from their
// position, so that any value can be checked without keeping the file in memory.

#include <capture/CaptureFile.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace capture::test {

// The sample of channel position Index in scan Scan: a mix that gives every span its own min
// and max, negative values and both extremes of the 16-bit range.
std::int16_t SampleAt(std::uint64_t Scan, std::size_t Index);

class TCaptureDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string PathOf(const std::string& Name) const { return fDir + "/" + Name; }
    // Writes Scans scans of Channels channels (plus Extra bytes of a cut scan) to Name.
    std::string WriteCapture(const std::string& Name, std::size_t Channels, std::uint64_t Scans,
                             std::size_t Extra = 0) const;
    // Appends scans [From, From + Scans) to an existing capture.
    void AppendScans(const std::string& Path, std::size_t Channels, std::uint64_t From,
                     std::uint64_t Scans) const;
    static TCaptureLayout Layout(std::size_t Channels, double RateHz = 1000);

    std::string fDir;
};

} // namespace capture::test
