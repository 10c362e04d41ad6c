// The emulator against a raw socket client on 127.0.0.1: answers, port A, the ADC stream,
// every fault, several clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <kolmsim/KolmSim.h>
#include <kolmsim/testing/FrameClient.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/HexBytes.h>
#include <testsupport/Wait.h>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// A message frame built from raw items (DID, payload).
std::string Frame(std::uint8_t MID,
                  const std::vector<std::pair<std::uint16_t, std::string>>& Items) {
    // Builds the message through the protocol library, so SaveToString supplies the lengths and
    // the checksum. Payloads are not checked against their DID here, which lets the refusal tests
    // build well-framed messages with wrong contents.
    TMessageItem Msg;
    Msg.MID = MID;
    for (const auto& [DID, Payload] : Items) {
        auto Item = std::make_unique<TRawDataItem>();
        Item->SetDID(DID);
        Item->SetPayload(Payload);
        Msg.AddDataItem(std::move(Item));
    }
    return Msg.SaveToString();
}

// The count-and-character constructor makes exactly one byte even for offset 0. Read(0x17) is the
// frame 51 05 00 00 00 01 01 01 00 17 90.
std::string Read(std::uint8_t Off) {
    return Frame('Q', {{DIDReadReg, std::string(1, char(Off))}});
}

// Least significant byte first: 0x12345678 becomes 78 56 34 12. The braces pick the character list
// constructor, so the result is four bytes long and zero bytes inside it are kept.
std::string Le32(std::uint32_t V) {
    return {char(V & 0xFF), char(V >> 8 & 0xFF), char(V >> 16 & 0xFF), char(V >> 24)};
}

// Fits only 32-bit registers, because the payload is the offset and four value bytes. An 8-bit
// register refuses that length, so tests that write one build the two-byte payload themselves.
std::string Write32(std::uint8_t Off, std::uint32_t V) {
    return Frame('C', {{DIDWriteReg, char(Off) + Le32(V)}});
}

// The items of a received frame, decoded as raw items.
struct TDecoded {
    std::uint8_t MID = 0;
    // DID and payload of each item in the order they came; tests match answers to requests by this
    // order.
    std::vector<std::pair<std::uint16_t, std::string>> Items;
};

// Copies everything out of the frame, so a caller may pass the temporary string that Ask or
// ReadFrame returns.
TDecoded Decode(std::string_view F) {
    auto Msg = TMessageItem::CreateFromString(F, nullptr);
    TDecoded D{Msg->MID, {}};
    for (std::size_t i = 0; i < Msg->DataItemCount(); ++i) {
        // The cast is unchecked: it relies on CreateFromString giving raw items when its second
        // argument is null. Passing something else there means revisiting this line.
        const auto& Item = static_cast<const TRawDataItem&>(Msg->DataItem(i));
        D.Items.emplace_back(Item.DID(), Item.Payload());
    }
    return D;
}

// N items with the same DID and payload.
std::vector<std::pair<std::uint16_t, std::string>> Items(std::size_t N, std::uint16_t DID,
                                                         const std::string& Payload) {
    // Parentheses select the constructor that repeats one element N times; the inner braces are
    // that one element.
    return std::vector<std::pair<std::uint16_t, std::string>>(N, {DID, Payload});
}

// Gives each test its own started emulator with default register values, so nothing written in one
// test is seen by another. Tests that need other options, or no running server, use plain TEST and
// build their own.
class KolmSimTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests can run side by side. The number is known
    // only after Start, which is why clients ask Sim->Port() for it.
    void SetUp() override {
        Sim = std::make_unique<TKolmSim>(
            TKolmSimOptions{.Port = 0, .OnLog = [this](const std::string&) { ++LogLines; }});
        Sim->Start();
        ASSERT_NE(Sim->Port(), 0);
    }
    // Stops the emulator while LogLines still exists. Members are destroyed in reverse order, so
    // LogLines goes before Sim, and the log callback writes to it.
    void TearDown() override { Sim->Stop(); }

    std::unique_ptr<TKolmSim> Sim;
    // Atomic because the test reads it while the running emulator may be logging. It counts calls
    // of the log callback, not characters or line breaks.
    std::atomic<std::size_t> LogLines{0};
};

} // namespace

// ---------------------------------------------------------------------------------------------

TEST_F(KolmSimTest, AnswersExampleFrames) {
    // Register 4C must then read 35: bits 4 to 7 are inputs and come from the pattern (0x35 & 0xF0
    // = 0x30), bits 0 to 3 are outputs and come from the written level (0x05).
    Sim->SetInputPattern(0x35);
    Sim->SetRegValue(RegOffPortADir, 0xF0);
    Sim->SetRegValue(RegOffPortALevel, 0x05);
    struct TCase {
        const char* Name;
        const char* Request;
        const char* Reply;
    };
    // A frame is the MID, a four-byte little-endian payload length, the items and a checksum that
    // brings the sum of all bytes to 0 modulo 256. An item is a two-byte DID, a two-byte length
    // and its payload. In the first request 51+05+01+01+01+17 is 70 hex, so the checksum is 90.
    // The cases share one emulator and run in order: the port read must come before the port
    // writes that change its values.
    const TCase Cases[] = {
        {"read 17", "51 05 00 00 00 01 01 01 00 17 90", "52 06 00 00 00 01 01 02 00 17 00 8D"},
        {"empty message", "51 00 00 00 00 AF", "52 00 00 00 00 AE"},
        {"read port registers", "4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F",
         "52 12 00 00 00 01 01 05 00 48 F0 00 00 00 01 01 05 00 4C 35 00 00 00 D5"},
        {"write port registers",
         "4D 12 00 00 00 05 01 05 00 48 FE 00 00 00 05 01 05 00 4C 01 00 00 00 F8",
         "52 12 00 00 00 05 01 05 00 48 FE 00 00 00 05 01 05 00 4C 01 00 00 00 F3"},
        {"write level register", "4D 09 00 00 00 05 01 05 00 4C 01 00 00 00 52",
         "52 09 00 00 00 05 01 05 00 4C 01 00 00 00 4D"},
        {"ADC start without value", "43 04 00 00 00 01 11 00 00 A7",
         "52 08 00 00 00 01 11 04 00 00 00 00 00 90"},
        {"ADC stop", "43 04 00 00 00 02 11 00 00 A6", "52 04 00 00 00 02 11 00 00 97"},
    };
    TFrameClient C(Sim->Port());
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Name);
        // Compared as hex text so that a failure prints readable bytes.
        EXPECT_EQ(HexText(C.Ask(HexBytes(T.Request))), T.Reply);
    }
    // The stream start without a value only arms the ADC: no sample block follows.
    EXPECT_TRUE(C.QuietFor(100ms));
}

// A write is answered with its own payload, and a read with the offset followed by the current
// value, as wide as the register.
TEST_F(KolmSimTest, WriteThenReadBack) {
    TFrameClient C(Sim->Port());
    // 8-bit register: the payload holds one data byte.
    auto W8 = Decode(C.Ask(Frame('C', {{DIDWriteReg, HexBytes("05 A5")}})));
    ASSERT_EQ(W8.MID, 'R');
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(W8.Items, (decltype(W8.Items){{DIDWriteReg, HexBytes("05 A5")}}));
    EXPECT_EQ(Decode(C.Ask(Read(0x05))).Items[0].second, HexBytes("05 A5"));

    // Items are carried out in order, so the read of DC already returns what the item before it
    // wrote. Register 18 was never written and reads as four zero bytes.
    auto Mixed = Decode(C.Ask(Frame('C', {{DIDWriteReg, HexBytes("DC 78 56 34 12")},
                                          {DIDReadReg, HexBytes("DC")},
                                          {DIDReadReg, HexBytes("18")}})));
    ASSERT_EQ(Mixed.Items.size(), 3u);
    EXPECT_EQ(Mixed.Items[0], std::make_pair(DIDWriteReg, HexBytes("DC 78 56 34 12")));
    EXPECT_EQ(Mixed.Items[1], std::make_pair(DIDReadReg, HexBytes("DC 78 56 34 12")));
    EXPECT_EQ(Mixed.Items[2], std::make_pair(DIDReadReg, HexBytes("18 00 00 00 00")));
    EXPECT_EQ(Sim->RegValue(0xDC), 0x12345678u);
    EXPECT_EQ(Sim->RegValue(0x05), 0xA5u);
    // The direct accessor throws for an offset without a register, where a client would get an
    // error message.
    EXPECT_THROW(Sim->RegValue(0x19), std::out_of_range);
}

// Each refusal arrives as MID 'E' with one DIDDeviceError item per line of text. Item numbers in
// the texts count from 1.
TEST_F(KolmSimTest, RefusesBadItemsWithErrorMessage) {
    struct TCase {
        const char* Name;
        std::string Request;
        std::vector<std::string> Lines;
    };
    // Sizes behind the longer cases: in the cut-off one, 9 payload bytes hold a whole 5-byte item
    // and a 4-byte item header announcing 7 more. In the reply-too-long one, 209715 reads take 5
    // bytes each, just inside a megabyte, but each answer item takes 4 + 5 bytes, and 209715 * 9 =
    // 1887435.
    const TCase Cases[] = {
        {"no register", Read(0x19), {"Item 1: no register at offset 19."}},
        {"past the last register", Read(0xE0), {"Item 1: no register at offset E0."}},
        {"8-bit register written with 4 bytes",
         Frame('C', {{DIDWriteReg, HexBytes("05 01 02 03 04")}}),
         {"Item 1: register 05 is 8-bit: a write needs a 2-byte payload, not 5."}},
        {"32-bit register written with 1 byte",
         Frame('C', {{DIDWriteReg, HexBytes("18 01")}}),
         {"Item 1: register 18 is 32-bit: a write needs a 5-byte payload, not 2."}},
        {"read with two bytes",
         Frame('Q', {{DIDReadReg, HexBytes("17 00")}}),
         {"Item 1: a read needs a 1-byte payload, not 2."}},
        {"unknown DID", Frame('Q', {{0x0777, "x"}}), {"Item 1: unknown DID 0777."}},
        {"unknown start flags",
         Frame('C', {{DIDADCStreamStart, Le32(0x100)}}),
         {"Item 1: unknown ADC start flags 00000100."}},
        {"bad checksum", HexBytes("51 05 00 00 00 01 01 01 00 17 91"), {"Bad checksum."}},
        {"one bad item refuses the whole message",
         Frame('C', {{DIDWriteReg, HexBytes("05 11")}, {DIDReadReg, HexBytes("1A")}, {0x1234, ""}}),
         {"Item 2: no register at offset 1A.", "Item 3: unknown DID 1234."}},
        {"last item cut off",
         HexBytes("43 09 00 00 00 01 01 01 00 C0 05 01 07 00 E4"),
         {"Item 2: cut off: 7 payload bytes announced, 0 there."}},
        {"stray bytes after the last item",
         HexBytes("43 07 00 00 00 01 01 01 00 C0 05 01 ED"),
         {"Item 2: 2 stray bytes after the last item."}},
        {"a reply longer than the device sends",
         Frame('C', Items(209715, DIDReadReg, "\xC0")),
         {"The reply of 1887435B would be longer than the device sends."}},
        {"a megabyte of bad items", Frame('C', Items(262143, 0x0777, "")),
         [] {
             // Only the first 16 errors are spelled out; one closing line counts the rest, 262143
             // - 16 = 262127. So the answer has 17 lines however many items are bad.
             std::vector<std::string> Lines(16, "");
             for (std::size_t i = 0; i < Lines.size(); ++i) {
                 Lines[i] = "Item " + std::to_string(i + 1) + ": unknown DID 0777.";
             }
             Lines.push_back("... and 262127 more.");
             return Lines;
         }()},
    };
    TFrameClient C(Sim->Port());
    // The connect line has to be counted before the loop starts, or it could land in the first
    // case's difference and make it one too many.
    ASSERT_TRUE(WaitUntil([&] { return LogLines == 1; })); // "client 1 connected ..."
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Name);
        // The difference taken after Ask is exact only if the emulator logs a refusal before it
        // sends the answer.
        const std::size_t LogBefore = LogLines;
        auto Answer = Decode(C.Ask(T.Request));
        // One log line per line of the answer: a frame cannot flood the log either.
        EXPECT_EQ(LogLines - LogBefore, T.Lines.size());
        EXPECT_EQ(Answer.MID, 'E');
        std::vector<std::string> Lines;
        for (const auto& [DID, Payload] : Answer.Items) {
            EXPECT_EQ(DID, DIDDeviceError);
            Lines.push_back(Payload);
        }
        EXPECT_EQ(Lines, T.Lines);
    }
    // One case puts a valid write of 11 to register 05 ahead of two bad items. The zero here shows
    // that items are checked as a whole before the first one takes effect.
    EXPECT_EQ(Sim->RegValue(0x05), 0u) << "a refused message must change nothing";
    // The connection is still usable.
    EXPECT_EQ(Decode(C.Ask(Read(0x17))).MID, 'R');
}

TEST_F(KolmSimTest, OverlongFrameIsRefusedAndConnectionClosed) {
    TFrameClient C(Sim->Port());
    // Only the header and two payload bytes are sent, so the answer must come from the announced
    // length alone. An emulator that waited for the payload would hang here.
    C.Send(HexBytes("51 FF FF FF FF 01 01"));
    auto Answer = Decode(C.ReadFrame());
    EXPECT_EQ(Answer.MID, 'E');
    ASSERT_EQ(Answer.Items.size(), 1u);
    EXPECT_EQ(Answer.Items[0].second, "Message of 4294967295B is longer than the device accepts.");
    // Unlike the other refusals, which leave the connection usable, this one ends it after the
    // answer.
    EXPECT_TRUE(C.ClosedWithin(5s));
}

TEST_F(KolmSimTest, PortAOutputsReadBackAndInputsFollowPattern) {
    TFrameClient C(Sim->Port());
    Sim->SetInputPattern(0x3C);
    // Bits 4-7 inputs, 0-3 outputs; bits above 7 of the level register are kept as written.
    C.Ask(Write32(RegOffPortADir, 0xF0));
    C.Ask(Write32(RegOffPortALevel, 0x100000A5));
    auto Level = Decode(C.Ask(Read(RegOffPortALevel)));
    EXPECT_EQ(Level.Items[0].second, char(RegOffPortALevel) + Le32(0x10000035));
    // All outputs: the levels read back as written.
    C.Ask(Write32(RegOffPortADir, 0x00));
    EXPECT_EQ(Sim->RegValue(RegOffPortALevel), 0x100000A5u);
    // All inputs: the levels are the pattern's.
    C.Ask(Write32(RegOffPortADir, 0xFF));
    EXPECT_EQ(Sim->RegValue(RegOffPortALevel), 0x1000003Cu);
}

// Start is never called: the input pattern has to move for direct register reads too, without a
// server or a client.
TEST(KolmSimInputs, PatternMovesOverTime) {
    TKolmSimOptions O;
    O.Port = 0;
    O.InputPeriod = 5ms;
    TKolmSim Sim(O);
    std::uint32_t First = Sim.RegValue(RegOffPortALevel);
    auto Deadline = TClock::now() + 5s;
    // Polls instead of sleeping for one period, so a slow machine only lengthens the test; the
    // deadline keeps a pattern that stands still from hanging it.
    while (Sim.RegValue(RegOffPortALevel) == First && TClock::now() < Deadline) {
    }
    EXPECT_NE(Sim.RegValue(RegOffPortALevel), First);
}

// Checks the stream's content, not just its arrival: the bytes must equal the generator's output
// from scan 0 on, so a lost, repeated or reordered block fails.
TEST_F(KolmSimTest, StreamsSampleBlocksUntilStopped) {
    TFrameClient C(Sim->Port());
    C.Ask(Write32(RegOffADCRate, 2000));
    // The low byte is the first channel and the high byte the last. Three channels of two bytes
    // make a scan of 6 bytes.
    C.Ask(Write32(RegOffADCScan, 0x0301)); // channels 1 to 3
    // Ask can be used here because the start's reply comes before the first sample block.
    auto Start = Decode(C.Ask(Frame('C', {{DIDADCStreamStart, Le32(0x15)}})));
    ASSERT_EQ(Start.MID, 'R');
    EXPECT_EQ(Start.Items[0], std::make_pair(DIDADCStreamStart, Le32(0x15)));

    std::string Data;
    // 1000 scans of 6 bytes at 2000 scans a second. The last block may overshoot 6000 bytes, so
    // the comparison below takes its length from the data received.
    while (Data.size() < 3 * 2 * 1000) { // half a second of samples
        auto Block = Decode(C.ReadFrame());
        ASSERT_EQ(Block.MID, 'S');
        ASSERT_EQ(Block.Items.size(), 1u);
        ASSERT_EQ(Block.Items[0].first, DIDADCStreamData);
        ASSERT_EQ(Block.Items[0].second.size() % 6, 0u) << "blocks hold whole scans";
        Data += Block.Items[0].second;
    }
    std::string Expected;
    KolmSimAppendSamples(Expected, 0, Data.size() / 6, 1, 3);
    EXPECT_EQ(Data, Expected);
    // Ties the single-sample function to the byte layout: scan 7 starts at byte 42, and channel 2
    // is the second of channels 1 to 3, hence 2 bytes further. The unsigned casts keep a byte
    // above 7F from being sign-extended into the other half.
    EXPECT_EQ(KolmSimSample(7, 2),
              static_cast<std::int16_t>(std::uint8_t(Expected[7 * 6 + 2]) |
                                        std::uint8_t(Expected[7 * 6 + 3]) << 8));

    // Blocks still in flight may come before the stop's reply, none after it.
    C.Send(Frame('C', {{DIDADCStreamStop, ""}}));
    TDecoded D;
    do {
        D = Decode(C.ReadFrame());
    } while (D.MID == 'S');
    EXPECT_EQ(D.MID, 'R');
    EXPECT_TRUE(C.QuietFor(200ms));
}

// Writing 1 to the control register stops the stream and puts rate, scan and range back to their
// defaults. The reply echoes the 1, but the register itself reads 0 afterwards.
TEST_F(KolmSimTest, ADCResetRestoresDefaultsAndStopsStream) {
    TFrameClient C(Sim->Port());
    C.Ask(Write32(RegOffADCRate, 50000));
    C.Ask(Write32(RegOffADCScan, 0x0000));
    EXPECT_EQ(Decode(C.Ask(Frame('C', {{DIDADCStreamStart, Le32(0x11)}}))).MID, 'R');
    // Send rather than Ask, because the next frame may be a sample block that was already on its
    // way; the loop skips those until the reply.
    C.Send(Write32(RegOffADCControl, 1));
    TDecoded D;
    do {
        D = Decode(C.ReadFrame());
    } while (D.MID == 'S');
    EXPECT_EQ(D.Items[0], std::make_pair(DIDWriteReg, char(RegOffADCControl) + Le32(1)));
    EXPECT_TRUE(C.QuietFor(200ms));
    EXPECT_EQ(Sim->RegValue(RegOffADCRate), KADCDefaultRate);
    EXPECT_EQ(Sim->RegValue(RegOffADCScan), KADCDefaultScan);
    EXPECT_EQ(Sim->RegValue(RegOffADCRange), KADCDefaultRange);
    EXPECT_EQ(Sim->RegValue(RegOffADCControl), 0u);
}

// Bad rate and scan values are accepted when written and refused only when a stream is started.
TEST_F(KolmSimTest, RefusesStreamWithBadConfiguration) {
    TFrameClient C(Sim->Port());
    C.Ask(Write32(RegOffADCScan, 0x1000)); // last channel 16
    auto A = Decode(C.Ask(Frame('C', {{DIDADCStreamStart, Le32(0x15)}})));
    ASSERT_EQ(A.MID, 'E');
    EXPECT_EQ(A.Items[0].second, "Item 1: the ADC cannot scan channels 0 to 16.");
    // The bad scan value is still in place, yet the first line of the answer is expected to name
    // the rate.
    C.Ask(Write32(RegOffADCRate, 0));
    A = Decode(C.Ask(Frame('C', {{DIDADCStreamStart, Le32(0x11)}})));
    EXPECT_EQ(A.Items[0].second, "Item 1: the ADC cannot run at 0 Hz.");
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST(KolmSimFaults, ParsesNames) {
    struct TCase {
        const char* Text;
        TKolmFaultKind Kind;
        std::uint32_t N;
    };
    const TCase Good[] = {
        {"close", TKolmFaultKind::Close, 1},     {"close=0", TKolmFaultKind::Close, 0},
        {"badsum", TKolmFaultKind::BadSum, 1},   {"badsum=3", TKolmFaultKind::BadSum, 3},
        {"split", TKolmFaultKind::Split, 0},     {"delay", TKolmFaultKind::Delay, 100},
        {"delay=25", TKolmFaultKind::Delay, 25}, {"othermid", TKolmFaultKind::OtherMid, 1},
        {"silent", TKolmFaultKind::Silent, 0},
    };
    for (const auto& T : Good) {
        SCOPED_TRACE(T.Text);
        TKolmFault F = ParseKolmFault(T.Text);
        EXPECT_EQ(F.Kind, T.Kind);
        EXPECT_EQ(F.N, T.N);
        // The text form must parse back to the same number, whether it was given or came from the
        // default.
        EXPECT_EQ(ParseKolmFault(KolmFaultText(F)).N, F.N);
    }
    // Refused are an empty value, trailing characters, a number for a kind that takes none, a
    // negative number and one too large for 32 bits.
    for (const char* Bad : {"", "nonsense", "close=", "close=x", "close=1x", "split=2", "delay=-1",
                            "delay=99999999999"}) {
        SCOPED_TRACE(Bad);
        EXPECT_THROW(ParseKolmFault(Bad), std::invalid_argument);
    }
}

// The connection ends after the Nth answer has been delivered, not instead of it. With N = 0 it
// ends before the client has sent or received anything.
TEST_F(KolmSimTest, FaultCloseAfterNMessages) {
    Sim->SetFault("close=2");
    TFrameClient C(Sim->Port());
    EXPECT_EQ(Decode(C.Ask(Read(0x17))).MID, 'R');
    // One answer of two has been given, so the connection must still be open.
    EXPECT_FALSE(C.ClosedWithin(50ms));
    EXPECT_EQ(Decode(C.Ask(Read(0x17))).MID, 'R');
    EXPECT_TRUE(C.ClosedWithin(5s));

    Sim->SetFault("close=0");
    TFrameClient D(Sim->Port());
    EXPECT_TRUE(D.ClosedWithin(5s));
    EXPECT_EQ(D.Buffered(), 0u);
}

// Answers 2 and 4 carry a wrong checksum, 1 and 3 a right one. Only the last byte is touched, so
// everything before it is compared on each round.
TEST_F(KolmSimTest, FaultBadChecksumOnEveryNthAnswer) {
    Sim->SetFault("badsum=2");
    TFrameClient C(Sim->Port());
    for (int i = 1; i <= 4; ++i) {
        std::string F = C.Ask(Read(0x17));
        ASSERT_FALSE(F.empty());
        EXPECT_EQ(HexText(F.substr(0, F.size() - 1)), "52 06 00 00 00 01 01 02 00 17 00");
        EXPECT_EQ(bExtractChecksum(F, true), i % 2 == 1) << "answer " << i;
    }
}

TEST_F(KolmSimTest, FaultSplitWritesOneByteAtATime) {
    Sim->SetFault("split");
    TFrameClient C(Sim->Port());
    std::uint64_t Before = Sim->SendCalls();
    EXPECT_EQ(HexText(C.Ask(Read(0x17))), "52 06 00 00 00 01 01 02 00 17 00 8D");
    // The answer is 12 bytes long, so one byte at a time takes 12 send calls.
    EXPECT_EQ(Sim->SendCalls() - Before, 12u);
}

TEST_F(KolmSimTest, FaultDelayHoldsAnswers) {
    Sim->SetFault("delay=300");
    TFrameClient C(Sim->Port());
    // Taken before sending, so the measured time includes the whole delay and cannot come out
    // short of it.
    auto Sent = TClock::now();
    C.Send(Read(0x17));
    EXPECT_TRUE(C.QuietFor(100ms));
    EXPECT_EQ(HexText(C.ReadFrame()), "52 06 00 00 00 01 01 02 00 17 00 8D");
    EXPECT_GE(TClock::now() - Sent, 300ms);
}

// Only the MID changes: the items are still those of the normal read answer, not DIDDeviceError
// texts. A client that looks at the MID alone and one that looks at the items come to different
// conclusions.
TEST_F(KolmSimTest, FaultOtherMid) {
    Sim->SetFault("othermid");
    TFrameClient C(Sim->Port());
    auto A = Decode(C.Ask(Read(0x17)));
    EXPECT_EQ(A.MID, 'E');
    EXPECT_EQ(A.Items, (decltype(A.Items){{DIDReadReg, HexBytes("17 00")}}));
}

// Silence affects answers only. The request is still received, recorded and passed to the hook.
TEST_F(KolmSimTest, FaultSilentUntilCleared) {
    std::atomic<int> Hooked{0};
    // The comparison adds 1 for each matching frame. It matches only because the hook gets the
    // complete frame as sent, header and checksum included.
    Sim->SetOnFrame([&](const std::string& F) { Hooked += F == Read(0x17); });
    Sim->SetFault("silent");
    TFrameClient C(Sim->Port());
    C.Send(Read(0x17));
    EXPECT_TRUE(C.QuietFor(200ms));
    auto Frames = Sim->ReceivedFrames();
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_EQ(Frames[0], Read(0x17));
    Sim->ClearFaults();
    EXPECT_EQ(Decode(C.Ask(Read(0x17))).MID, 'R');
    // One call for the request left unanswered and one for the request after ClearFaults.
    EXPECT_EQ(Hooked, 2);
    // The hook refers to the local Hooked, which is gone before TearDown stops the emulator, so it
    // has to be removed here.
    Sim->SetOnFrame(nullptr);
}

// Faults of different kinds add up, whether set as a value or as text. The one answer shows both
// MID 45 in place of 52 and a wrong checksum.
TEST_F(KolmSimTest, FaultsCombine) {
    Sim->SetFault(TKolmFault{TKolmFaultKind::Split, 0});
    Sim->SetFault("badsum");
    Sim->SetFault("othermid=1");
    ASSERT_EQ(Sim->Faults().size(), 3u);
    TFrameClient C(Sim->Port());
    std::string F = C.Ask(Read(0x17));
    EXPECT_EQ(HexText(F.substr(0, 11)), "45 06 00 00 00 01 01 02 00 17 00");
    EXPECT_FALSE(bExtractChecksum(F, true));
}

// ---------------------------------------------------------------------------------------------

TEST_F(KolmSimTest, ServesSeveralClientsAtOnce) {
    constexpr int KClients = 4;
    std::vector<std::unique_ptr<TFrameClient>> Clients;
    for (int i = 0; i < KClients; ++i) {
        Clients.push_back(std::make_unique<TFrameClient>(Sim->Port()));
    }
    // Every client sends before any reads, so the answers overlap.
    for (int i = 0; i < KClients; ++i) {
        // Each client writes its own register, 20, 24, 28 and 2C, with values 1000 to 1003 hex, so
        // a mixed-up answer is noticed and no write hides another.
        Clients[i]->Send(Write32(std::uint8_t(0x20 + 4 * i), 0x1000u + i));
    }
    for (int i = 0; i < KClients; ++i) {
        EXPECT_EQ(Decode(Clients[i]->ReadFrame()).Items[0].second,
                  char(0x20 + 4 * i) + Le32(0x1000u + i));
    }
    EXPECT_EQ(Sim->ClientCount(), std::size_t(KClients));
    // What one client wrote, another reads.
    EXPECT_EQ(Decode(Clients[0]->Ask(Read(0x2C))).Items[0].second, char(0x2C) + Le32(0x1003));
    // Destroying the client closes its socket, but the emulator notices only some time later,
    // hence the polling below.
    Clients.pop_back();
    auto Deadline = TClock::now() + 5s;
    while (Sim->ClientCount() != KClients - 1 && TClock::now() < Deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(Sim->ClientCount(), std::size_t(KClients - 1));
}

// Stop must not wait for a client that will never read: a send blocked on full socket buffers has
// to be broken off.
TEST_F(KolmSimTest, StopsWhileClientStreamsAndNeverReads) {
    TFrameClient C(Sim->Port());
    C.Ask(Write32(RegOffADCRate, KADCMaxRate));
    C.Send(Frame('C', {{DIDADCStreamStart, Le32(0x15)}}));
    // Let the device send some megabytes, about what the socket buffers hold, until its sends
    // block on the client that reads nothing.
    ASSERT_TRUE(WaitUntil([&] { return Sim->SendCalls() >= 40; }));
    // Copied before Stop, so the connection attempt at the end does not depend on what Port()
    // returns afterwards.
    const std::uint16_t Port = Sim->Port();
    Sim->Stop();
    // The blocked connection was ended and the port let go.
    EXPECT_EQ(Sim->ClientCount(), 0u);
    EXPECT_TRUE(C.ClosedWithin(TFrameClient::KWait));
    // Braces are needed: TFrameClient(Port) as a statement would declare a variable named Port
    // instead of connecting.
    EXPECT_THROW(TFrameClient{Port}, std::runtime_error);
}

TEST(KolmSimStart, RefusesBadAddressAndBusyPort) {
    TKolmSimOptions O;
    O.Port = 0;
    // Not an address, or one beyond loopback without bListenAny: refused before anything binds.
    for (const char* Address : {"localhost.invalid", "0.0.0.0"}) {
        O.Address = Address;
        EXPECT_THROW(TKolmSim(O).Start(), std::invalid_argument) << Address;
    }
    TKolmSimOptions First;
    First.Port = 0;
    TKolmSim A(First);
    A.Start();
    TKolmSimOptions Second;
    Second.Port = A.Port();
    // The port is held by A, so binding fails with the system's error. Starting A a second time is
    // a misuse of the object and throws a different type.
    EXPECT_THROW(TKolmSim(Second).Start(), std::system_error);
    EXPECT_THROW(A.Start(), std::logic_error);
}

TEST(KolmSimLog, HexLogShowsTheWire) {
    // The mutex and the lines are declared before Sim so that they outlive it; the log callback
    // uses both.
    std::mutex hLines;
    std::vector<std::string> Lines;
    TKolmSimOptions O;
    O.Port = 0;
    O.bHexLog = true;
    O.OnLog = [&](const std::string& Line) {
        std::lock_guard Lock(hLines);
        Lines.push_back(Line);
    };
    TKolmSim Sim(O);
    Sim.Start();
    {
        TFrameClient C(Sim.Port());
        C.Ask(HexBytes("51 05 00 00 00 01 01 01 00 17 90"));
        C.Ask(Frame('Q', {{DIDReadReg, std::string(200, 'x')}}));
    }
    // Stopping first means that the lines are complete before they are searched.
    Sim.Stop();
    std::lock_guard Lock(hLines);
    auto Has = [&](const std::string& Want) {
        return std::find(Lines.begin(), Lines.end(), Want) != Lines.end();
    };
    EXPECT_TRUE(Has("client 1 rx 51 05 00 00 00 01 01 01 00 17 90"));
    EXPECT_TRUE(Has("client 1 tx 52 06 00 00 00 01 01 02 00 17 00 8D"));
    EXPECT_TRUE(Has("client 1: Item 1: a read needs a 1-byte payload, not 200."));
    // Long frames show their first 48 bytes and their length.
    std::string Long = "client 1 rx 51 CC 00 00 00 01 01 C8 00";
    // The 9 header bytes above and 39 payload bytes make the 48 shown. The whole frame is 210
    // bytes: 200 of payload, 4 of item header and 6 of frame header and checksum.
    for (int i = 0; i < 39; ++i) {
        Long += " 78";
    }
    EXPECT_TRUE(Has(Long + " ... (210 B)")) << testing::PrintToString(Lines);
}

TEST(KolmSimBounds, AFloodOfLongFramesIsKeptWithinTheArchiveBound) {
    // Frames of a megabyte with a bad checksum: each is answered and dropped, and what is kept of
    // them stays within the archive's bytes; once the client is gone only the archive is left.
    std::string Long = Frame('C', Items(209715, DIDReadReg, "\xC0"));
    // Flipping one bit of the last byte makes the checksum wrong whatever its value was.
    Long.back() = static_cast<char>(Long.back() ^ 1);
    // An archive of 0 bytes is tried as well: then no frame at all may be kept.
    for (std::size_t Archive : {KDefaultArchiveBytes, std::size_t{0}}) {
        SCOPED_TRACE(Archive);
        TKolmSim Sim(TKolmSimOptions{.Port = 0, .ArchiveBytes = Archive});
        Sim.Start();
        const std::size_t Idle = Sim.HeldBytes();
        // The archive and one connection's input: a frame and a receive buffer, twice over.
        const std::size_t Bound = Archive + 2 * (KMaxMessagePayload + 6 + 65536);
        {
            TFrameClient C(Sim.Port());
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(Decode(C.Ask(Long)).Items.at(0).second, "Bad checksum.");
                EXPECT_LE(Sim.HeldBytes(), Bound);
            }
        }
        // The connection's buffers count as held until the emulator has noticed that the client
        // left.
        ASSERT_TRUE(WaitUntil([&] { return Sim.ClientCount() == 0; }));
        EXPECT_LE(Sim.HeldBytes(), Idle + Archive);
        // Whole frames only, so the division rounds down; for an archive of 0 it demands none.
        EXPECT_LE(Sim.ReceivedFrames().size(), Archive / Long.size());
    }
}

// Idle means no whole frame, not no byte: 64 clients that each trickle a byte of a frame that
// never ends are closed within the idle limit, and a later client gets in.
TEST(KolmSimBounds, ClientsTricklingBytesOfNoFrameAreIdle) {
    TKolmSim Sim(TKolmSimOptions{.Port = 0, .IdleTimeout = 1s});
    Sim.Start();
    // 4010 bytes in all. At one byte every 50 ms, 15 s use up about 300 of them, so the frame
    // stays unfinished throughout.
    const std::string Long = Frame('Q', {{DIDReadReg, std::string(4000, 'x')}});
    std::vector<std::unique_ptr<TFrameClient>> Tricklers;
    for (int i = 0; i < 64; ++i) {
        Tricklers.push_back(std::make_unique<TFrameClient>(Sim.Port()));
        Tricklers.back()->Send(Long.substr(0, 1));
    }
    // A byte from each every 50 ms, well inside the idle limit, for at most 15 s.
    const auto Deadline = TClock::now() + 15s;
    for (std::size_t Sent = 1; Sim.ClientCount() != 0 && TClock::now() < Deadline; ++Sent) {
        ASSERT_LT(Sent, Long.size());
        for (auto& C : Tricklers) {
            // TrySend because the emulator may already have closed some of these connections while
            // others are still open.
            C->TrySend(Long.substr(Sent, 1));
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Sim.ClientCount(), 0u);
    TFrameClient Later(Sim.Port());
    EXPECT_EQ(Decode(Later.Ask(Read(0x17))).MID, 'R');
}

TEST(KolmSimBounds, IdleClientsAreClosedAndLockNobodyOut) {
    std::mutex hLines;
    std::vector<std::string> Lines;
    TKolmSim Sim(TKolmSimOptions{.Port = 0,
                                 .OnLog =
                                     [&](const std::string& Line) {
                                         std::lock_guard Lock(hLines);
                                         Lines.push_back(Line);
                                     },
                                 .IdleTimeout = 300ms});
    Sim.Start();
    std::vector<std::unique_ptr<TFrameClient>> Idle;
    for (int i = 0; i < 64; ++i) {
        Idle.push_back(std::make_unique<TFrameClient>(Sim.Port()));
    }
    // A client that streams and reads nothing is idle as well: its sends stop moving. Both
    // requests go in one write: a busy machine may hold the test back longer than the idle limit
    // between two.
    TFrameClient Streaming(Sim.Port());
    Streaming.Send(Write32(RegOffADCRate, KADCMaxRate) +
                   Frame('C', {{DIDADCStreamStart, Le32(0x15)}}));
    // ClientCount alone would also be 0 before anyone was accepted. The 65 are the 64 silent
    // clients and the streaming one.
    ASSERT_TRUE(WaitUntil([&] { return Sim.AcceptedCount() == 65 && Sim.ClientCount() == 0; }));
    TFrameClient Later(Sim.Port());
    EXPECT_EQ(Decode(Later.Ask(Read(0x17))).MID, 'R');
    // Declared after Sim, so the lock is released before Sim is destroyed and a late log line
    // cannot block on it.
    std::lock_guard Lock(hLines);
    // At least 64, since the later client may also run into the limit before the lines are
    // counted. The streaming client is logged with its own text, which must appear exactly once.
    EXPECT_GE(std::count_if(Lines.begin(), Lines.end(),
                            [](const std::string& L) {
                                return L.find("idle for 300 ms: closing it") != std::string::npos;
                            }),
              64);
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                            [](const std::string& L) {
                                return L.find("read nothing for 300 ms") != std::string::npos;
                            }),
              1);
}
