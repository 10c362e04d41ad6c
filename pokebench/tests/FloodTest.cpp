// The bench window against a device that never stops sending: the undecoded input stays within
// its bound while the link holds the device back, the log stays within its bound and says how
// many lines went, the window keeps answering, and nothing the device sent is lost.
#include <gtest/gtest.h>
#include <toolkit/testing/FloodFixture.h>

#include <link/DClientSocks.h>
#include <pokebench/MainUnit.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/Wait.h>

#include <limits>

using namespace pokebench;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t KEndless = std::numeric_limits<std::size_t>::max();
// The log lines of one sample frame: MID, class, DID, payload, the item's and the message's
// empty lines.
constexpr std::int64_t KLinesPerSampleFrame = 6;

class FloodTest : public TFloodFixture<TMainForm> {
protected:
    TProtocolStartup Startup{{RegisterRegAccessDIDs}};
};

TEST_F(FloodTest, SampleFramesPastTheBoundHoldTheDeviceBackAndAllGetLogged) {
    constexpr std::size_t KBound = 256 << 10;
    constexpr std::size_t KLogBound = 64 << 10;
    Form->SetInStrBound(KBound);
    Form->LogMemo->SetMemoryBound(KLogBound);
    const std::string Sample = SampleFrame({Garbage(1024)});
    const auto Count = static_cast<std::int64_t>(4 * KBound / Sample.size());
    Peer.Flood(Sample, static_cast<std::size_t>(Count));
    // The loop does not run, so nothing is decoded: the link stops reading at the bound.
    ASSERT_TRUE(WaitUntil([&] { return Form->ReadingHeld(); }));
    EXPECT_FALSE(WaitUntil([&] { return Form->InStrSize() > KBound + BufBlockSize; }, 300ms));

    ASSERT_TRUE(Until([&] { return LoggedLines() == KLinesPerSampleFrame * Count; }))
        << LoggedLines() << " of " << KLinesPerSampleFrame * Count;
    EXPECT_TRUE(Peer.FloodDone());
    EXPECT_EQ(Form->BytesGot(), Count * static_cast<std::int64_t>(Sample.size()));
    EXPECT_LE(fMostInStr, KBound + BufBlockSize);
    EXPECT_FALSE(Form->ReadingHeld());
    const QStringList Lines = Form->LogMemo->Lines();
    // The notice may also say how many lines of the frame below it went.
    EXPECT_TRUE(Lines.front().startsWith(
        QString("Earlier lines dropped: %1").arg(Form->LogMemo->DroppedLines())))
        << Lines.front().toStdString();
    const QString LastPayload = "Payload: " + QString::fromStdString(StrToHex(Garbage(1024)));
    EXPECT_EQ(Lines.mid(Lines.size() - 3), (QStringList{LastPayload, QString(), QString()}));
    EXPECT_LE(Form->LogMemo->MemoryUsed(), KLogBound);
    EXPECT_TRUE(Errors.Texts().isEmpty());
    EXPECT_TRUE(Answers());
}

// A reply longer than the log's bound loses its first lines, and the notice says how many of it
// went beside those of the replies before it.
TEST_F(FloodTest, AReplyLongerThanTheLogsBoundSaysHowManyOfItsLinesWent) {
    Form->LogMemo->SetMemoryBound(8 << 10);
    std::string Items;
    for (std::uint32_t i = 0; i < 60; ++i) {
        Items += ReadReply32(0xC0, i);
    }
    // Six lines for the short reply: its MID, four for its item, and an empty one.
    const std::string Short = Frame('R', ReadReply32(0xC8, 7));
    ASSERT_TRUE(Peer.Send(Short + Frame('R', Items)));
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().contains("Register Data: 0000003B"); }));
    const QStringList Lines = Form->LogMemo->Lines();
    const std::int64_t Dropped = Form->LogMemo->DroppedLines();
    ASSERT_GT(Dropped, 6);
    EXPECT_EQ(Lines.front(), QString("Earlier lines dropped: %1, %2 of them from the reply below.")
                                 .arg(Dropped)
                                 .arg(Dropped - 6));
}

struct TGarbageCase {
    const char* Name;
    std::string Head;  // what the device sends before its endless noise
    const char* Error; // the error box's text, or none
};

class GarbageFloodTest : public FloodTest, public ::testing::WithParamInterface<TGarbageCase> {};

// Noise without end: after a bad frame, or a first frame that would be 2 GiB long, decoding stops,
// and the noise is read up to the bound and waits there.
TEST_P(GarbageFloodTest, NoiseWithoutEndStaysWithinTheBoundAndTheWindowAnswers) {
    const TGarbageCase& C = GetParam();
    ASSERT_TRUE(Peer.Send(C.Head));
    Peer.Flood(Garbage(64 << 10), KEndless);
    ASSERT_TRUE(Until([&] { return Form->ReadingHeld(); }));
    // The noise keeps coming at the socket while the window runs; once a block being received
    // when the link was held is in, nothing more is read.
    RunFor(300);
    const std::int64_t Got = Form->BytesGot();
    RunFor(300);
    EXPECT_EQ(Form->BytesGot(), Got);
    EXPECT_LE(fMostInStr, KInStrBound + BufBlockSize);
    EXPECT_TRUE(Answers());
    if (C.Error != nullptr) {
        EXPECT_EQ(Errors.Texts(), QStringList{C.Error});
    } else {
        EXPECT_TRUE(Errors.Texts().isEmpty());
    }
    // A held link still ends when the user disconnects.
    Form->DisconnectButton->click();
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().endsWith("Connection reset."); }));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GarbageFloodTest,
    ::testing::Values(TGarbageCase{"BadFrame", BadChecksumFrame(), "Bad checksum."},
                      TGarbageCase{"EndlessFrame", std::string("R") + Le32(0x7FFFFFF0),
                                   "The device announced a message of 2147483632 bytes, longer "
                                   "than the 16777216 bytes the window can hold."}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A frame longer than the bound could never come out whole: it is said, the rest of it is read up
// to the bound and counted, its bytes go when its connection ends, and the next connection reads
// normally.
TEST_F(FloodTest, AFrameLongerThanTheBoundIsSaidAndDroppedAndTheNextConnectionReads) {
    constexpr std::size_t KBound = 256 << 10;
    Form->SetInStrBound(KBound);
    ASSERT_TRUE(Peer.Send(std::string("R") + Le32(100'000'000)));
    Peer.Flood(Garbage(64 << 10), KEndless);
    ASSERT_TRUE(Until([&] { return !Errors.Texts().isEmpty() && Form->ReadingHeld(); }));
    EXPECT_EQ(Errors.Texts(), QStringList{"The device announced a message of 100000000 bytes, "
                                          "longer than the 262144 bytes the window can hold."});
    // Read and counted on past the error, up to the bound.
    EXPECT_TRUE(Until([&] { return Form->BytesGot() > static_cast<std::int64_t>(KBound); }));

    Form->DisconnectButton->click();
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().endsWith("Connection reset."); }));
    EXPECT_EQ(Form->LogMemo->Lines(),
              (QStringList{QString("Dropped %1 bytes of a message longer than the window can hold.")
                               .arg(Form->BytesGot()),
                           "Connection reset."}));
    EXPECT_EQ(Form->InStrSize(), 0u);
    EXPECT_FALSE(Form->ReadingHeld());

    Form->ConnectButton->click();
    ASSERT_TRUE(Peer.WaitForConnections(2, std::chrono::seconds(5)));
    Form->QueueMemo->setPlainText("C0>");
    Form->ExecuteButton->click();
    ASSERT_TRUE(Until([&] { return Form->LogMemo->Lines().contains("Register Data: 00002710"); }))
        << Form->LogMemo->Text().toStdString();
    EXPECT_EQ(Errors.Texts().size(), 1);
}

} // namespace
