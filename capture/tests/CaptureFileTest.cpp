// The capture file: what cannot be opened or described says why.
#include <capture/testing/CaptureFixture.h>

#include <cmath>
#include <string>

namespace capture::test {
namespace {

using CaptureFileTest = TCaptureDirTest;

TEST_F(CaptureFileTest, BadFilesAndLayoutsSayWhy) {
    const std::string Good = WriteCapture("good.bin", 1, 10);
    TCaptureLayout NoChannels = Layout(1);
    NoChannels.Channels.clear();
    TCaptureLayout NoRate = Layout(1);
    NoRate.RateHz = 0;
    TCaptureLayout NoRange = Layout(1);
    NoRange.VoltsPerCount = std::nan("");
    const struct {
        std::string Path;
        TCaptureLayout Layout;
        std::string Says;
    } Cases[] = {{PathOf("missing.bin"), Layout(1), "missing.bin': No such file"},
                 {fDir, Layout(1), "is not a capture file"},
                 {Good, NoChannels, "no channel"},
                 {Good, NoRate, "rate"},
                 {Good, NoRange, "volts per count"}};
    for (const auto& Case : Cases) {
        try {
            TCaptureFile File(Case.Path, Case.Layout);
            ADD_FAILURE() << Case.Says;
        } catch (const ECaptureError& E) {
            EXPECT_NE(std::string(E.what()).find(Case.Says), std::string::npos) << E.what();
        }
    }
}

} // namespace
} // namespace capture::test
