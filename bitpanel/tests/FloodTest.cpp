// The port panel against a device that never stops sending: the undecoded input stays within
// its bound while the link holds the device back, the log stays within its bound and says how
// many lines went, the window keeps answering, and nothing the device sent is lost.
#include <bitpanel/MainUnit.h>
#include <link/DClientSocks.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/Wait.h>
#include <toolkit/testing/FloodFixture.h>

#include <gtest/gtest.h>

#include <limits>

using namespace bitpanel;
using namespace std::chrono_literals;

namespace {

class BitpanelFloodTest : public TFloodFixture<TMainForm> {
protected:
    TProtocolStartup Startup{{RegisterRegAccessDIDs, RegisterADCStreamDIDs}};
};

TEST_F(BitpanelFloodTest, SampleFramesPastTheBoundHoldTheDeviceBackAndAllGetLogged) {
    constexpr std::size_t KLogBound = 4 << 10;
    Form->LogMemo->SetMemoryBound(KLogBound);
    const std::string Sample = SampleFrame({Garbage(60 << 10)});
    const auto Count = static_cast<std::int64_t>(2 * KInStrBound / Sample.size());
    Peer.Flood(Sample, static_cast<std::size_t>(Count));
    // The loop does not run, so nothing is decoded: the link stops reading at the bound.
    ASSERT_TRUE(WaitUntil([&] { return Form->ReadingHeld(); }));
    EXPECT_FALSE(WaitUntil([&] { return Form->InStrSize() > KInStrBound + BufBlockSize; }, 300ms));

    // Every frame is one line; the lines that went are counted in the first.
    ASSERT_TRUE(Until([&] { return LoggedLines() == Count; })) << LoggedLines() << " of " << Count;
    EXPECT_TRUE(Peer.FloodDone());
    EXPECT_LE(fMostInStr, KInStrBound + BufBlockSize);
    EXPECT_FALSE(Form->ReadingHeld());
    const QStringList Lines = Form->LogMemo->Lines();
    EXPECT_EQ(Lines.front(),
              QString("Earlier lines dropped: %1.").arg(Form->LogMemo->DroppedLines()));
    EXPECT_EQ(Lines.back(), "Type S message item received.");
    EXPECT_LE(Form->LogMemo->MemoryUsed(), KLogBound);
    EXPECT_TRUE(Errors.Texts().isEmpty());
    // The panel still follows the device.
    const std::uint64_t Parsed = Form->MessagesParsed();
    ASSERT_TRUE(Until([&] { return Form->MessagesParsed() > Parsed; }));
}

// Noise without end: after a bad frame, or a first frame that would be 2 GiB long, decoding stops,
// and the noise is read up to the bound and waits there.
TEST_F(BitpanelFloodTest, NoiseWithoutEndStaysWithinTheBoundAndTheWindowAnswers) {
    const struct {
        const char* Name;
        std::string Head;
        QStringList Errors;
    } Cases[] = {
        {"bad frame", BadChecksumFrame(), {"Bad checksum."}},
        {"endless frame",
         std::string("R") + Le32(0x7FFFFFF0),
         {"The device announced a message of 2147483632 bytes, longer than the 16777216 bytes "
          "the window can hold."}},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        if (!Peer.Connected()) {
            // Bytes left from the last case are decoded first; they are noise, so start afresh.
            Form.reset();
            Open();
            ASSERT_TRUE(Until([&] { return Peer.Connected(); }));
        }
        Errors.Clear();
        fMostInStr = 0;
        ASSERT_TRUE(Peer.Send(C.Head));
        Peer.Flood(Garbage(64 << 10), std::numeric_limits<std::size_t>::max());
        ASSERT_TRUE(Until([&] { return Form->ReadingHeld(); }));
        // The noise keeps coming at the socket while the window runs; once a block being
        // received when the link was held is in, nothing more is read.
        RunFor(300);
        const std::size_t Held = Form->InStrSize();
        RunFor(300);
        EXPECT_EQ(Form->InStrSize(), Held);
        EXPECT_LE(fMostInStr, KInStrBound + BufBlockSize);
        EXPECT_TRUE(Answers());
        EXPECT_EQ(Errors.Texts(), C.Errors);
        // A held link still ends when the user disconnects.
        Form->DisconnectButton->click();
        ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().endsWith("Connection reset."); }));
        ASSERT_TRUE(Until([&] { return !Peer.Connected(); }));
    }
}

// A frame longer than the bound could never come out whole: it is said, its bytes go when its
// connection ends, and the panel follows the device again on the next connection.
TEST_F(BitpanelFloodTest, AFrameLongerThanTheBoundIsSaidAndDroppedAndTheNextConnectionReads) {
    ASSERT_TRUE(Peer.Send(std::string("R") + Le32(100'000'000)));
    Peer.Flood(Garbage(64 << 10), std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(Until([&] { return !Errors.Texts().isEmpty() && Form->ReadingHeld(); }));
    EXPECT_EQ(Errors.Texts(), QStringList{"The device announced a message of 100000000 bytes, "
                                          "longer than the 16777216 bytes the window can hold."});
    const std::size_t Held = Form->InStrSize();
    EXPECT_GT(Held, KInStrBound);

    Form->DisconnectButton->click();
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().endsWith("Connection reset."); }));
    // All the input held, and the block that was on its way when the link was held.
    const QStringList Lines = Form->LogMemo->Lines();
    ASSERT_EQ(Lines.size(), 2);
    const QStringList Words = Lines.front().split(' ');
    EXPECT_EQ(Words.front(), "Dropped");
    EXPECT_GE(Words.value(1).toULongLong(), Held);
    EXPECT_LE(Words.value(1).toULongLong(), Held + BufBlockSize);
    EXPECT_EQ(Words.mid(2).join(' '), "bytes of a message longer than the window can hold.");
    EXPECT_EQ(Form->InStrSize(), 0u);

    Form->ConnectButton->click();
    ASSERT_TRUE(Peer.WaitForConnections(2, std::chrono::seconds(5)));
    const std::uint64_t Parsed = Form->MessagesParsed();
    ASSERT_TRUE(Until([&] { return Form->MessagesParsed() >= Parsed + 2; }));
    EXPECT_EQ(Errors.Texts().size(), 1);
}

} // namespace
