// A device that hangs up in the middle of an acquisition, in front of the real device library:
// the library reports the end at once and the run ends with its error line, keeping the blocks
// that came before it, instead of polling out its whole time.
#include <capture/testing/Fakes.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HostilePeer.h>
#include <varnkolm/VarnKolm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace capture::test {
namespace {

// Counts the polls of the real library that report a failure, and the polls after the first.
struct TPollCount {
    int Failed = 0;
    int AfterFailure = 0;
};
TPollCount* gPolls = nullptr;

void* CountingGetDataPtr(TVarnKolmHandle Handle) {
    if (gPolls->Failed > 0) {
        ++gPolls->AfterFailure;
    }
    void* Block = ::ADC_AcquireGetDataPtr(Handle);
    const int Error = errno;
    if (!Block && Error != 0) {
        ++gPolls->Failed;
    }
    errno = Error;
    return Block;
}

class DeadDeviceTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        gPolls = &fPolls;
    }
    void TearDown() override {
        gPolls = nullptr;
        TTempDirTest::TearDown();
    }

    THostilePeer fDevice;
    TPollCount fPolls;
    TPosixOsApi fOs;
    TRecordingView fView;
};

TEST_F(DeadDeviceTest, TheRunEndsAtOnceWithAnErrorLineAndKeepsWhatCame) {
    const std::string Samples(64, '\x5A'); // two scans of 16 channels
    // The start is answered, three blocks follow, then the device is gone.
    fDevice.SetScript([&](const std::string& Command, const std::string& Answer) {
        const bool bStart = Command.size() > 6 && Command[5] == 0x01 && Command[6] == 0x11;
        return bStart ? Answer + SampleFrame({Samples, Samples, Samples}) : Answer;
    });
    fDevice.HangUpAfter(0x1101);
    TVarnKolmApi Lib = LinkedVarnKolmApi();
    Lib.ADC_AcquireGetDataPtr = &CountingGetDataPtr;
    TCaptureRun Run(Lib, fOs, fView);
    TCaptureRequest Input;
    Input.Port = fDevice.Port();
    Input.Seconds = 20; // the run must not wait for this
    Run.Execute(Input);

    const std::string Lost = "Error " + std::to_string(ENOTCONN) + " from ADC_AcquireGetDataPtr.";
    EXPECT_NE(std::find(fView.Log.begin(), fView.Log.end(), Lost), fView.Log.end())
        << ::testing::PrintToString(fView.Log);
    EXPECT_EQ(fPolls.Failed, 1);
    EXPECT_EQ(fPolls.AfterFailure, 0) << "the run went on polling a dead device";
    EXPECT_TRUE(ReadFile(Run.FileName()) == Samples + Samples + Samples);
}

} // namespace
} // namespace capture::test
