/*
 * Gives tests a fresh temporary directory and capture files whose samples can be recomputed
 * instead of stored. A sample depends only on its scan and channel index, so a file grown by
 * appends matches one written at once, provided From continues at the next scan. The directory
 * goes with its contents after the test.
 */
#include <capture/testing/CaptureFixture.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace capture::test {

std::int16_t SampleAt(std::uint64_t Scan, std::size_t Index) {
    // Without the + 1, scan 0 at index 0 would mix to 0.
    std::uint64_t X = (Scan + 1) * 0x9E3779B97F4A7C15ull ^ (Index + 1) * 0xC2B2AE3D27D4EB4Full;
    X ^= X >> 29;
    X *= 0xBF58476D1CE4E5B9ull;
    X ^= X >> 32;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(X));
}

void TCaptureDirTest::SetUp() {
    std::string Template = ::testing::TempDir() + "capture-XXXXXX";
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    fDir = Template;
}

void TCaptureDirTest::TearDown() {
    std::filesystem::remove_all(fDir);
}

std::string TCaptureDirTest::WriteCapture(const std::string& Name, std::size_t Channels,
                                          std::uint64_t Scans, std::size_t Extra) const {
    const std::string Path = PathOf(Name);
    // Empties an earlier file of this name, since AppendScans only adds to the end.
    std::ofstream(Path, std::ios::binary | std::ios::trunc).close();
    AppendScans(Path, Channels, 0, Scans);
    std::ofstream Out(Path, std::ios::binary | std::ios::app);
    // With 2 channels a scan takes 4 bytes, so an Extra of 3 ends the file mid-scan.
    for (std::size_t i = 0; i < Extra; ++i) {
        Out.put('\x7f');
    }
    return Path;
}

void TCaptureDirTest::AppendScans(const std::string& Path, std::size_t Channels, std::uint64_t From,
                                  std::uint64_t Scans) const {
    std::vector<char> Bytes;
    Bytes.reserve(Scans * Channels * 2);
    for (std::uint64_t s = From; s < From + Scans; ++s) {
        for (std::size_t c = 0; c < Channels; ++c) {
            // Low byte first: -2 becomes 0xFFFE, stored as FE FF.
            const auto V = static_cast<std::uint16_t>(SampleAt(s, c));
            Bytes.push_back(static_cast<char>(V & 0xFF));
            Bytes.push_back(static_cast<char>(V >> 8));
        }
    }
    std::ofstream Out(Path, std::ios::binary | std::ios::app);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    ASSERT_TRUE(Out.good());
}

TCaptureLayout TCaptureDirTest::Layout(std::size_t Channels, double RateHz) {
    TCaptureLayout L;
    for (std::size_t c = 0; c < Channels; ++c) {
        // Gives 1, 3, 5, so a channel's number never equals its index.
        L.Channels.push_back(static_cast<int>(c * 2 + 1));
    }
    L.RateHz = RateHz;
    L.VoltsPerCount = 20.0 / 65536;
    L.VoltsOffset = 0;
    return L;
}

} // namespace capture::test
