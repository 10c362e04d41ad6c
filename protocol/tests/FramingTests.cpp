// Message and data item framing: encoders, checksum, cutting frames off a buffer, decoding.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "TestBytes.h"
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <protocol/KolmDevice.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Worked example frames, built by hand from items and compared byte for byte both ways.

struct TFrameCase {
    // Becomes part of the test's name, so it must be unique in the table and use only characters
    // that GoogleTest accepts there.
    const char* Name;
    TRegistrations Set; // the program that sends this frame
    std::function<void(TMessageItem&)> Build;
    const char* Frame;
};

// AddNewDataItem gives a reference to an item the message already owns, so the field can be filled
// in after the item is in the list.
void AddRead(TMessageItem& Msg, std::uint8_t RegOff) {
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOff;
}

void AddWrite32(TMessageItem& Msg, std::uint8_t RegOff, std::uint32_t Data) {
    auto& Item = Msg.AddNewDataItem<TWriteRegDataItem>();
    Item.RegOff = RegOff;
    Item.SetRegData32(Data);
}

// A frame is the MID, a 32-bit length of the item bytes, the items and a checksum; an item is a
// 16-bit DID, a 16-bit payload length and the payload. In QueueWrite32 the length 09 is 4 item
// header bytes plus 5 payload bytes. The bytes before the checksum add up to 0x183, which is 0x83
// modulo 256, so the checksum is 0x100 - 0x83 = 0x7D.
const TFrameCase KFrameCases[] = {
    {"EmptyMessage", KRegAccess, [](TMessageItem& M) { M.MID = 0x51; }, "51 00 00 00 00 AF"},
    {"ReadRegister17", KRegAccess,
     [](TMessageItem& M) {
         M.MID = 0x51;
         AddRead(M, 0x17);
     },
     "51 05 00 00 00 01 01 01 00 17 90"},
    {"QueueWrite32", KRegAccess,
     [](TMessageItem& M) {
         M.MID = 'C';
         auto& W = M.AddNewDataItem<TWriteRegDataItem>();
         W.RegOff = 0x18;
         W.RegData = 0x12345678;
         W.RegDataSize = rds32;
     },
     "43 09 00 00 00 05 01 05 00 18 78 56 34 12 7D"},
    {"QueueWrite8ThenRead", KRegAccess,
     [](TMessageItem& M) {
         // The MID is set between and after the items to show that only its last value reaches the
         // frame: 'Q' is 0x51. The length 0B is 6 bytes for the 8-bit write plus 5 for the read.
         auto& W = M.AddNewDataItem<TWriteRegDataItem>();
         W.RegOff = 0x05;
         W.RegData = 0xA5;
         W.RegDataSize = rds8;
         M.MID = 'C';
         AddRead(M, 0x18);
         M.MID = 'Q';
     },
     "51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7"},
    {"ADCStartButton", KRegAccess,
     [](TMessageItem& M) {
         M.MID = 'C';
         // The item is built raw with an empty payload. The class comparison in the test holds
         // only while the table of this case has no class for this DID, so that decoding gives a
         // TRawDataItem too.
         auto Raw = std::make_unique<TRawDataItem>();
         Raw->SetDID(DIDADCStreamStart);
         M.AddDataItem(std::move(Raw));
     },
     "43 04 00 00 00 01 11 00 00 A7"},
    {"PortReadRegs", KRegAccessThenADCStream,
     [](TMessageItem& M) {
         M.MID = 0x4D;
         AddRead(M, 0x48);
         AddRead(M, 0x4C);
     },
     "4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F"},
    {"PortWriteRegs", KRegAccessThenADCStream,
     [](TMessageItem& M) {
         M.MID = 0x4D;
         AddWrite32(M, 0x48, 0xFE);
         AddWrite32(M, 0x4C, 0x00000001);
     },
     "4D 12 00 00 00 05 01 05 00 48 FE 00 00 00 05 01 05 00 4C 01 00 00 00 F8"},
    {"PortWriteLevel", KRegAccessThenADCStream,
     [](TMessageItem& M) {
         M.MID = 0x4D;
         AddWrite32(M, 0x4C, 0x00000001);
     },
     "4D 09 00 00 00 05 01 05 00 4C 01 00 00 00 52"},
};

class FrameExamples : public testing::TestWithParam<TFrameCase> {};

// Goes through each case three ways: items to bytes, bytes to typed items and back, and bytes to
// raw items and back. The hand-written frame is the reference each time, so an encoder and a
// decoder that share the same mistake can't hide it from each other.
TEST_P(FrameExamples, EncodeAndDecodeByteForByte) {
    const TFrameCase& Case = GetParam();
    // The case's registrations have to be in force before MOSIDIDTable is asked for below, and
    // must stay so until the decoded message has been compared.
    TProtocolStartup Startup(Case.Set);
    TMessageItem Built;
    Case.Build(Built);
    const std::string Expected = HexBytes(Case.Frame);
    ASSERT_EQ(HexText(Built.SaveToString()), HexText(Expected));

    // The device side decodes commands with the command table: same classes, same bytes.
    auto Decoded = TMessageItem::CreateFromString(Expected, MOSIDIDTable());
    EXPECT_EQ(Decoded->MID, Built.MID);
    // Has to stop the test on a mismatch, because the loop below indexes both messages by Built's
    // count.
    ASSERT_EQ(Decoded->DataItemCount(), Built.DataItemCount());
    for (std::size_t i = 0; i < Built.DataItemCount(); ++i) {
        EXPECT_EQ(Decoded->DataItem(i).ClassName(), Built.DataItem(i).ClassName()) << i;
        EXPECT_EQ(Decoded->DataItem(i).DID(), Built.DataItem(i).DID()) << i;
    }
    EXPECT_EQ(HexText(Decoded->SaveToString()), HexText(Expected));

    // Without a table every item is raw and the frame still survives a round trip.
    auto Raw = TMessageItem::CreateFromString(Expected, nullptr);
    for (std::size_t i = 0; i < Raw->DataItemCount(); ++i) {
        EXPECT_EQ(Raw->DataItem(i).ClassName(), "TRawDataItem");
    }
    EXPECT_EQ(HexText(Raw->SaveToString()), HexText(Expected));
}

INSTANTIATE_TEST_SUITE_P(Protocol, FrameExamples, testing::ValuesIn(KFrameCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Reads the item by hand: 01 01 is the little-endian DID 0x0101, 01 00 a payload length of 1, and
// 17 the payload. With no table given, the item must be a TRawDataItem, which the cast checks
// before Raw is used.
TEST(Framing, ReadRegisterExampleDecodesToOneRawItem) {
    auto Msg =
        TMessageItem::CreateFromString(HexBytes("51 05 00 00 00 01 01 01 00 17 90"), nullptr);
    EXPECT_EQ(Msg->MID, 0x51);
    ASSERT_EQ(Msg->DataItemCount(), 1u);
    auto* Raw = dynamic_cast<TRawDataItem*>(&Msg->DataItem(0));
    ASSERT_NE(Raw, nullptr);
    EXPECT_EQ(Raw->DID(), 0x0101);
    EXPECT_EQ(HexText(Raw->Payload()), "17");
}

// ---------------------------------------------------------------------------------------------
// Encoders and checksum

TEST(Framing, Encoders) {
    EXPECT_EQ(HexText(IntAsStr(std::uint8_t{0xAB})), "AB");
    EXPECT_EQ(HexText(IntAsStr(std::uint16_t{0x1101})), "01 11");
    // StrToLStr puts a 32-bit length in front, as messages need, and StrToLStr16 a 16-bit one, as
    // items need. An empty string still gets its length field.
    EXPECT_EQ(HexText(StrToLStr(HexBytes("17"))), "01 00 00 00 17");
    EXPECT_EQ(HexText(StrToLStr("")), "00 00 00 00");
    EXPECT_EQ(HexText(StrToLStr16(HexBytes("00 17"))), "02 00 00 17");
    EXPECT_EQ(BytesFromStr(HexBytes("00 FF 17")), (std::vector<std::uint8_t>{0x00, 0xFF, 0x17}));
    // 65535 is the largest length that 16 bits hold. One byte more would wrap the field to 0, so
    // it is refused, while 65535 bytes give 65535 + 2 = 65537 with the field.
    EXPECT_THROW(StrToLStr16(std::string(65536, 'x')), EGeneralError);
    EXPECT_EQ(StrToLStr16(std::string(65535, 'x')).size(), 65537u);
}

// With true the added byte is the negated sum, so that the whole frame sums to 0 modulo 256: 0x51
// + 0xAF = 0x100. With false it is the plain sum, 0x51.
TEST(Framing, ChecksumModes) {
    std::string S = HexBytes("51 00 00 00 00");
    AddChecksum(S, true);
    EXPECT_EQ(HexText(S), "51 00 00 00 00 AF");
    std::string Plain = HexBytes("51 00 00 00 00");
    AddChecksum(Plain, false);
    EXPECT_EQ(HexText(Plain), "51 00 00 00 00 51");

    std::string Good = S;
    EXPECT_TRUE(bExtractChecksum(Good, true));
    EXPECT_EQ(HexText(Good), "51 00 00 00 00");
    std::string Bad = S;
    // The frame was made with the negated sum, so checking it against the plain sum fails. The
    // last byte is taken off even then, which leaves 5 of the 6 bytes; a caller that needs the
    // frame after a failure must keep its own copy.
    EXPECT_FALSE(bExtractChecksum(Bad, false));
    EXPECT_EQ(Bad.size(), 5u);
    std::string Empty;
    EXPECT_FALSE(bExtractChecksum(Empty, true));

    // 0x80 + 0x80 is 0x100, so the sum is 0 modulo 256. Its negation must come out as 0 too, not
    // as 256 cut down in some other way.
    std::string Zero = HexBytes("80 80");
    AddChecksum(Zero, true);
    EXPECT_EQ(HexText(Zero), "80 80 00");
    EXPECT_EQ(CalcChecksumRaw(nullptr, 0), 0);

    // Every length and alignment sums every byte, high bytes included.
    std::string Bytes_(48, '\0');
    for (std::size_t i = 0; i < Bytes_.size(); ++i) {
        // Stepping down by 13 from 0xF7 mixes bytes above and below 0x80 and gives neighbours
        // different values, so a skipped or doubled byte shows in the sum.
        Bytes_[i] = static_cast<char>(0xF7 - 13 * i);
    }
    for (std::size_t Start = 0; Start < 8; ++Start) {
        unsigned Expected = 0;
        for (std::size_t End = Start; End <= Bytes_.size(); ++End) {
            // Expected holds the sum of the bytes from Start up to, but not including, End,
            // because the next byte is added only after the comparison. The first pass therefore
            // checks the empty range, and the last, with End at 48, must not read a further byte.
            EXPECT_EQ(
                CalcChecksumRaw(Bytes_.data() + Start, static_cast<std::uint32_t>(End - Start)),
                Expected % 256)
                << Start << ".." << End;
            if (End < Bytes_.size()) {
                Expected += static_cast<unsigned char>(Bytes_[End]);
            }
        }
    }
}

TEST(Framing, ChecksumCountsEveryByteOfLongRuns) {
    // 65536 bytes: a count kept in 16 bits would sum nothing.
    std::string Run(65536, '\x01');
    // With ones throughout, the sum would be 65536, which is 0 modulo 256 and looks the same as
    // summing nothing. The 5 makes it 65535 + 5 = 65540, which leaves 4.
    Run[0] = '\x05';
    EXPECT_EQ(CalcChecksumRaw(Run.data(), static_cast<std::uint32_t>(Run.size())), 4);

    // A message whose summed range (all but the checksum) is exactly 65536 bytes.
    TMessageItem Msg;
    Msg.MID = 0x01;
    auto Raw = std::make_unique<TRawDataItem>();
    Raw->SetDID(0x0202);
    // Takes off the 5 bytes of message header and 4 of item header, so that these and the payload
    // come to exactly 65536. The checksum then makes the frame 65537 bytes long.
    Raw->SetPayload(std::string(65536 - 5 - 4, '\x01'));
    Msg.AddDataItem(std::move(Raw));
    const std::string Frame = Msg.SaveToString();
    ASSERT_EQ(Frame.size(), 65537u);
    unsigned Sum = 0;
    for (std::size_t i = 0; i + 1 < Frame.size(); ++i) {
        Sum += static_cast<unsigned char>(Frame[i]);
    }
    // The outer modulo matters when Sum is a multiple of 256: the inner part then gives 256, and
    // the checksum byte must be 0.
    EXPECT_EQ(static_cast<unsigned char>(Frame.back()), (256 - Sum % 256) % 256);
    auto Decoded = TMessageItem::CreateFromString(Frame, nullptr);
    EXPECT_EQ(Decoded->DataItemCount(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Error sentences of decoding and of the item list

struct TErrorCase {
    const char* Name;
    std::function<void()> Action;
    const char* Message;
};

// The two huge lengths guard against adding up sizes in 32 bits. A frame needs its length plus 6
// bytes: 0xFFFFFFFF + 6 would wrap to 5, and 0xFFFFFFFA + 6 to 0, so the 7 and 6 bytes given would
// seem enough. For a single item the extra is 4 bytes, so ItemShortOfPayload has 5 bytes where 4 +
// 5 = 9 are needed.
const TErrorCase KGeneralErrorCases[] = {
    {"EmptyMessage", [] { TMessageItem::CreateFromString("", nullptr); },
     "0B string too short for a message."},
    {"FiveByteMessage", [] { TMessageItem::CreateFromString(HexBytes("51 00 00 00 00"), nullptr); },
     "5B string too short for a message."},
    {"MessageShortOfPayload",
     [] { TMessageItem::CreateFromString(HexBytes("51 05 00 00 00 01 01 01 00 17"), nullptr); },
     "10B string too short for a message holding 5B."},
    {"MessageLengthAllOnes",
     [] { TMessageItem::CreateFromString(HexBytes("51 FF FF FF FF 00 00"), nullptr); },
     "7B string too short for a message holding 4294967295B."},
    {"MessageLengthNearWrap",
     [] { TMessageItem::CreateFromString(HexBytes("51 FA FF FF FF 00"), nullptr); },
     "6B string too short for a message holding 4294967290B."},
    {"BadChecksum", [] { TMessageItem::CreateFromString(HexBytes("51 00 00 00 00 AE"), nullptr); },
     "Bad checksum."},
    {"ItemUnderFourBytes", [] { TRawDataItem().LoadFromString(HexBytes("01 01 01")); },
     "3B string too short for a data item."},
    {"ItemShortOfPayload", [] { TRawDataItem().LoadFromString(HexBytes("01 01 05 00 00")); },
     "5B string too short for a data item holding 5B."},
    {"ItemPayloadTooLongToSend",
     [] {
         // The item's length field has 16 bits, so 65536 would be written as 0 and a reader would
         // take the payload for the next items.
         TMessageItem Msg;
         Msg.AddNewDataItem<TRawDataItem>().SetPayload(std::string(65536, 'x'));
         (void)Msg.SaveToString();
     },
     "65536B payload too long for a data item of at most 65535B."},
};

class GeneralErrors : public testing::TestWithParam<TErrorCase> {};

// Compares the whole text, so a change of wording, of a number or of the exception class in the
// library has to be matched in the table above.
TEST_P(GeneralErrors, CarryTheExactSentence) {
    EXPECT_EQ(MessageOf<EGeneralError>(GetParam().Action), GetParam().Message);
}

INSTANTIATE_TEST_SUITE_P(Protocol, GeneralErrors, testing::ValuesIn(KGeneralErrorCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Index 1 is the first one past the end of a list of one item, the value an off-by-one check would
// let through. A refused call must also leave the list alone, which the count shows.
TEST(Framing, ItemIndexPastTheEndIsARangeError) {
    TMessageItem Msg;
    Msg.AddNewDataItem<TRawDataItem>();
    EXPECT_EQ(MessageOf<ERangeError>([&] { Msg.DeleteDataItem(1); }),
              "DataItem index 1 out of bounds.");
    EXPECT_EQ(MessageOf<ERangeError>([&] { Msg.GetDataItem(7); }),
              "DataItem index 7 out of bounds.");
    EXPECT_EQ(Msg.DataItemCount(), 1u);
    // Both kinds share one base, so one handler sees every protocol error.
    EXPECT_THROW(Msg.DeleteDataItem(3), EKolmError);
}

// ---------------------------------------------------------------------------------------------
// Decoding details

class LoadedMessage : public testing::Test {
protected:
    // A message already holding something, to see what a failed load leaves.
    void SetUp() override {
        Msg.MID = 0x52;
        auto Raw = std::make_unique<TRawDataItem>();
        Raw->SetDID(0x0777);
        // Has to be taken before the move, which leaves Raw null. The message owns the item from
        // then on; Held only remembers its address.
        Held = Raw.get();
        Msg.AddDataItem(std::move(Raw));
    }
    void ExpectUnchanged() const {
        EXPECT_EQ(Msg.MID, 0x52);
        ASSERT_EQ(Msg.DataItemCount(), 1u);
        // Compares addresses, not contents, so an equal item decoded in place of the old one would
        // be noticed too.
        EXPECT_EQ(&Msg.DataItem(0), Held);
    }
    TMessageItem Msg;
    const TDataItem* Held = nullptr;
};

// Flipping one bit changes the sum by a power of two between 1 and 128, which is never 0 modulo
// 256, so a single flip can't go unnoticed. Bytes 1 to 4 are left out because they hold the
// length: flipping bit 1 there turns 5 into 7, and 11 bytes are then too short for the 13 needed,
// which is a different error.
TEST_F(LoadedMessage, EveryBitFlipOfMidPayloadOrChecksumIsABadChecksum) {
    const std::string Good = HexBytes("51 05 00 00 00 01 01 01 00 17 90");
    std::vector<std::size_t> Positions{0};
    for (std::size_t i = 5; i < Good.size(); ++i) {
        Positions.push_back(i);
    }
    for (std::size_t Pos : Positions) {
        for (int Bit = 0; Bit < 8; ++Bit) {
            std::string Flipped = Good;
            Flipped[Pos] = static_cast<char>(Flipped[Pos] ^ (1 << Bit));
            EXPECT_EQ(MessageOf<EGeneralError>([&] { Msg.LoadFromString(Flipped, nullptr); }),
                      "Bad checksum.")
                << "byte " << Pos << " bit " << Bit;
            ExpectUnchanged();
        }
    }
}

// The first frame ends inside its header and the second claims far more than it holds. Both have
// to be refused before the MID or the list is touched.
TEST_F(LoadedMessage, ShortFramesLeaveTheMessageAsItWas) {
    EXPECT_THROW(Msg.LoadFromString(HexBytes("51 00 00"), nullptr), EGeneralError);
    ExpectUnchanged();
    EXPECT_THROW(Msg.LoadFromString(HexBytes("51 FF FF FF FF 00"), nullptr), EGeneralError);
    ExpectUnchanged();
}

TEST_F(LoadedMessage, ASuccessfulLoadReplacesMidAndItems) {
    Msg.LoadFromString(HexBytes("51 05 00 00 00 01 01 01 00 17 90"), nullptr);
    EXPECT_EQ(Msg.MID, 0x51);
    ASSERT_EQ(Msg.DataItemCount(), 1u);
    EXPECT_EQ(Msg.DataItem(0).DID(), 0x0101);
}

// Here the length and checksum are right, so the load gets past the checks that leave a message
// alone and fails only at the second item. A caller that catches this error finds the list already
// replaced by what was decoded so far.
TEST_F(LoadedMessage, AnItemErrorKeepsTheItemsDecodedBeforeIt) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    // A good read reply, then one whose payload is a single byte.
    const std::string Frame =
        FrameAround(0x52, HexBytes("01 01 02 00 17 5A") + HexBytes("01 01 01 00 18"));
    EXPECT_EQ(MessageOf<EGeneralError>([&] { Msg.LoadFromString(Frame, MISODIDTable()); }),
              "Attempted to set TReadRegReplyDataItem payload with too-small string.");
    EXPECT_EQ(Msg.MID, 0x52);
    ASSERT_EQ(Msg.DataItemCount(), 1u);
    // The count is 1 both before and after the load, so the class name is what tells the new item
    // from the raw one put in by SetUp.
    EXPECT_EQ(Msg.DataItem(0).ClassName(), "TReadRegReplyDataItem");
}

// A new message decodes its items straight into its own list: an item that fails to load goes
// with the half-built message, and the error passes on.
TEST(CreateFromString, AnItemErrorFreesTheMessageAndPassesOn) {
    TProtocolStartup Startup({RegisterRegAccessDIDs});
    const std::string Frame =
        FrameAround(0x52, HexBytes("01 01 02 00 17 5A") + HexBytes("01 01 01 00 18"));
    EXPECT_EQ(
        MessageOf<EGeneralError>([&] { TMessageItem::CreateFromString(Frame, MISODIDTable()); }),
        "Attempted to set TReadRegReplyDataItem payload with too-small string.");
}

// Frames of every length from the empty message up to 46 bytes, with checksums made by a sum
// written out here, decode; one byte changed anywhere outside the length field is a bad checksum.
TEST(Framing, DecodingChecksFramesOfEveryLengthAgainstAPlainSum) {
    for (std::size_t L = 0; L <= 40; ++L) {
        std::string Body;
        for (std::size_t i = 0; i < L; ++i) {
            // The body doesn't hold a whole item at any L: its first four bytes, F7 EA DD D0,
            // claim a payload of 0xD0DD = 53469 bytes. Decoding skips it as an incomplete item, so
            // the outcome rests on the length and the checksum alone.
            Body.push_back(static_cast<char>(0xF7 - 13 * i));
        }
        std::string Frame = IntAsStr(std::uint8_t{0xE5}) + StrToLStr(Body);
        unsigned Sum = 0;
        for (const char C : Frame) {
            Sum += static_cast<unsigned char>(C);
        }
        Frame.push_back(static_cast<char>((256 - Sum % 256) % 256));
        EXPECT_NO_THROW(TMessageItem::CreateFromString(Frame, nullptr)) << "L = " << L;
        for (std::size_t Pos = 0; Pos < Frame.size(); ++Pos) {
            if (Pos >= 1 && Pos < KMessageHeaderSize) {
                continue; // the length field: a changed one is a frame of another length
            }
            std::string Changed = Frame;
            // Adding 1 shifts the sum by 1 modulo 256, also where FF turns into 00, so the change
            // is always noticed. The last position is the checksum byte itself.
            Changed[Pos] = static_cast<char>(Changed[Pos] + 1);
            EXPECT_EQ(
                MessageOf<EGeneralError>([&] { TMessageItem::CreateFromString(Changed, nullptr); }),
                "Bad checksum.")
                << "L = " << L << ", byte " << Pos;
        }
    }
}

TEST(Framing, BytesPastTheFrameAreIgnoredAndNotSummed) {
    auto Msg =
        TMessageItem::CreateFromString(HexBytes("51 05 00 00 00 01 01 01 00 17 90 FF 01"), nullptr);
    EXPECT_EQ(Msg->DataItemCount(), 1u);
}

// The tails stop inside the 4-byte item header or claim more payload than follows: 05 01 FF FF
// asks for 65535 bytes and has none. Inside a message these are dropped without an error, whereas
// TRawDataItem::LoadFromString throws when it is given 01 01 05 00 00 directly.
TEST(Framing, IncompleteItemsAtThePayloadEndAreIgnored) {
    const std::string Whole = HexBytes("01 01 01 00 17");
    for (const char* Tail : {"", "01", "01 01", "01 01 01", "01 01 05 00 00", "05 01 FF FF"}) {
        auto Msg =
            TMessageItem::CreateFromString(FrameAround(0x52, Whole + HexBytes(Tail)), nullptr);
        ASSERT_EQ(Msg->DataItemCount(), 1u) << Tail;
        EXPECT_EQ(HexText(dynamic_cast<TRawDataItem&>(Msg->DataItem(0)).Payload()), "17");
    }
}

TEST(Framing, DeleteDataItemHandsTheItemOverAndKeepsOrder) {
    TMessageItem Msg;
    for (std::uint16_t DID : {1, 2, 3}) {
        // The overload that takes a class gives back the base type. The cast holds because the
        // class passed in is TRawDataItem, and SetDID is needed from it.
        static_cast<TRawDataItem&>(Msg.AddNewDataItem(TDataItemClass::Of<TRawDataItem>()))
            .SetDID(DID);
    }
    // Ownership passes to the caller with the returned pointer, and the items behind it move up by
    // one, so DID 3 is found at index 1 afterwards.
    std::unique_ptr<TDataItem> Middle = Msg.DeleteDataItem(1);
    EXPECT_EQ(Middle->DID(), 2);
    ASSERT_EQ(Msg.DataItemCount(), 2u);
    EXPECT_EQ(Msg.DataItem(0).DID(), 1);
    EXPECT_EQ(Msg.DataItem(1).DID(), 3);

    TMessageItem Single;
    Single.AddNewDataItem<TRawDataItem>().SetPayload(HexBytes("AB"));
    std::unique_ptr<TDataItem> Only = Single.DeleteDataItem(0);
    EXPECT_EQ(Single.DataItemCount(), 0u);
    // The list is empty by now, and clearing it must not reach the item that was handed over.
    Single.ClearDataItems();
    // Still ours and alive (the sanitizer build would catch a double free here).
    EXPECT_EQ(HexText(Only->CalcPayload()), "AB");
}

// Long item lists, and many items made and freed, behave like short ones.
TEST(Framing, LongMessagesKeepEveryItemInOrder) {
    std::string Body;
    for (int i = 0; i < 300; ++i) {
        // The payload is i cut to 8 bits, so the last item, 299, carries 299 - 256 = 43. The
        // checks below cut their expected value the same way.
        Body += HexBytes("34 12 01 00") + IntAsStr(static_cast<std::uint8_t>(i));
    }
    auto Msg = TMessageItem::CreateFromString(FrameAround(0x52, Body), nullptr);
    ASSERT_EQ(Msg->DataItemCount(), 300u);
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{299}}) {
        EXPECT_EQ(dynamic_cast<TRawDataItem&>(Msg->DataItem(i)).Payload(),
                  IntAsStr(static_cast<std::uint8_t>(i)));
    }
    // Take items out until only the first three are left, from the middle and the end.
    while (Msg->DataItemCount() > 3) {
        // An even count removes index 3, from the middle, and an odd one removes the last item:
        // 300 takes index 3, then 299 takes index 298. The index is never below 3, so the first
        // three items stay, and a count of 4 takes index 3 and ends the loop.
        const std::size_t Index = Msg->DataItemCount() % 2 == 0 ? 3 : Msg->DataItemCount() - 1;
        // Copied out before the deletion, since the removed item lives only until the end of the
        // next statement.
        const std::string Expected = dynamic_cast<TRawDataItem&>(Msg->DataItem(Index)).Payload();
        EXPECT_EQ(dynamic_cast<TRawDataItem&>(*Msg->DeleteDataItem(Index)).Payload(), Expected);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dynamic_cast<TRawDataItem&>(Msg->DataItem(i)).Payload(),
                  IntAsStr(static_cast<std::uint8_t>(i)));
    }
    EXPECT_EQ(HexText(Msg->SaveToString()),
              HexText(FrameAround(0x52, HexBytes("34 12 01 00 00 34 12 01 00 01 34 12 01 00 02"))));
    Msg->ClearDataItems();
    EXPECT_EQ(Msg->DataItemCount(), 0u);
    // Clearing must leave a list that can take items again.
    Msg->AddNewDataItem<TRawDataItem>();
    EXPECT_EQ(Msg->DataItemCount(), 1u);
}

// A null pointer and a class object that stands for no class are both turned down, and neither may
// leave an empty slot in the list.
TEST(Framing, AddingNoItemOrAnEmptyClassIsRefused) {
    TMessageItem Msg;
    EXPECT_THROW(Msg.AddDataItem(nullptr), EGeneralError);
    EXPECT_THROW(Msg.AddNewDataItem(TDataItemClass()), EGeneralError);
    EXPECT_EQ(Msg.DataItemCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Cutting frames off a buffer, with each kind of buffer

// Cuts with all three kinds of buffer and checks that they agree; gives (cut, rest).
template <class TCutter>
std::pair<std::string, std::string> CutEveryWay(const std::string& Buffer, TCutter Cut) {
    std::string S = Buffer;
    std::string Frame = Cut(S);
    // Views Buffer and not S, because the first cut has already shortened S.
    std::string_view V = Buffer;
    EXPECT_EQ(Cut(V), Frame);
    EXPECT_EQ(V, S);
    TByteQueue Q(Buffer);
    const std::string FromQueue = Cut(Q);
    EXPECT_EQ(FromQueue, Frame);
    EXPECT_EQ(Q.Str(), S);
    return {Frame, S};
}

struct TCutCase {
    const char* Buffer;
    const char* Cut;
    const char* Rest;
};

template <std::size_t N, class TCutter> void ExpectCuts(const TCutCase (&Cases)[N], TCutter Cut) {
    for (const TCutCase& Case : Cases) {
        auto [Frame, Rest] = CutEveryWay(HexBytes(Case.Buffer), Cut);
        // Both sides go through HexText, so the spelling of the bytes in the table doesn't matter
        // and a failure prints readable hex.
        EXPECT_EQ(HexText(Frame), HexText(HexBytes(Case.Cut))) << Case.Buffer;
        EXPECT_EQ(HexText(Rest), HexText(HexBytes(Case.Rest))) << Case.Buffer;
    }
}

TEST(Cutting, MessageFrames) {
    // An empty cut means that no whole frame is there yet, and the buffer must then come back
    // unchanged. The row with 10 bytes and length FF FF FF FF would be cut after 5 bytes if the
    // frame size were added up in 32 bits.
    const TCutCase Cases[] = {
        {"", "", ""},
        {"51 00 00 00 00", "", "51 00 00 00 00"},
        {"51 00 00 00 00 AF", "51 00 00 00 00 AF", ""},
        {"51 05 00 00 00 01 01 01 00 17", "", "51 05 00 00 00 01 01 01 00 17"},
        {"51 05 00 00 00 01 01 01 00 17 90 51 00 00", "51 05 00 00 00 01 01 01 00 17 90",
         "51 00 00"},
        // Neither MID nor checksum is looked at when cutting.
        {"51 00 00 00 00 00 77", "51 00 00 00 00 00", "77"},
        {"51 FF FF FF FF 00", "", "51 FF FF FF FF 00"},
        {"51 FF FF FF FF 00 01 02 03 04", "", "51 FF FF FF FF 00 01 02 03 04"},
        {"51 FA FF FF FF 00 01 02", "", "51 FA FF FF FF 00 01 02"},
    };
    ExpectCuts(Cases, [](auto& Buffer) { return ExtractRegisteredMessageItemStr(Buffer); });
}

// Frames of 6 to 20 bytes (a reply to one register read or write is 12 or 15), alone in the
// buffer or followed by more bytes, are cut the same from all three kinds of buffer.
TEST(Cutting, FramesOfEveryLengthAroundTheInlineBufferAgree) {
    for (std::size_t L = 0; L <= 14; ++L) {
        std::string Body;
        for (std::size_t i = 0; i < L; ++i) {
            Body.push_back(static_cast<char>(0xA0 + i));
        }
        const std::string Frame = FrameAround(0x52, Body);
        // The last of these begins with a whole frame of its own, 52 01 00 00 00 99 FF. One call
        // must cut only the first frame and leave this one in the buffer.
        for (const char* Rest : {"", "52 00", "52 01 00 00 00 99 FF 41 42 43 44 45 46 47 48"}) {
            auto [Cut, Left] = CutEveryWay(Frame + HexBytes(Rest), [](auto& Buffer) {
                return ExtractRegisteredMessageItemStr(Buffer);
            });
            EXPECT_EQ(HexText(Cut), HexText(Frame)) << "L = " << L << ", then " << Rest;
            // Rest is compared as text without conversion, so the strings above have to be written
            // just as HexText prints them: upper case, with single spaces.
            EXPECT_EQ(HexText(Left), Rest) << "L = " << L;
        }
    }
}

// A receiver can try to cut after any append: when the frame isn't complete, it gets an empty
// string and loses no bytes. Here 51 05 00 is still inside the 5-byte header.
TEST(Cutting, AKeptPartialFrameStaysUntilItIsComplete) {
    std::string Buffer = HexBytes("51 00 00 00 00 AF 51 05 00");
    EXPECT_EQ(HexText(ExtractRegisteredMessageItemStr(Buffer)), "51 00 00 00 00 AF");
    EXPECT_EQ(HexText(Buffer), "51 05 00");
    EXPECT_EQ(ExtractRegisteredMessageItemStr(Buffer), "");
    EXPECT_EQ(HexText(Buffer), "51 05 00");
}

TEST(Cutting, DataItemFrames) {
    const TCutCase Cases[] = {
        {"", "", ""},
        {"01 01 01", "", "01 01 01"},
        {"01 01 05 00 00", "", "01 01 05 00 00"},
        {"01 01 01 00 17", "01 01 01 00 17", ""},
        {"01 01 01 00 17 99", "01 01 01 00 17", "99"},
        {"02 11 00 00 02 11", "02 11 00 00", "02 11"},
    };
    ExpectCuts(Cases, [](auto& Buffer) { return ExtractRegisteredDataItemStr(Buffer); });
    // The cut without a copy gives the same frame, inside the buffer's own bytes.
    for (const TCutCase& Case : Cases) {
        // Must outlive Rest and Frame, which only point into it.
        const std::string Buffer = HexBytes(Case.Buffer);
        std::string_view Rest = Buffer;
        const std::string_view Frame = ExtractRegisteredDataItemView(Rest);
        EXPECT_EQ(HexText(std::string(Frame)), HexText(HexBytes(Case.Cut))) << Case.Buffer;
        EXPECT_EQ(HexText(std::string(Rest)), HexText(HexBytes(Case.Rest))) << Case.Buffer;
        // Equal addresses show that nothing was copied. An empty frame is let off, as its pointer
        // has no byte to refer to.
        EXPECT_TRUE(Frame.empty() || Frame.data() == Buffer.data()) << Case.Buffer;
    }
}

// Frames delivered in chunks of every size arrive whole, in order, and nothing is left over.
TEST(Cutting, ChunkedDeliveryThroughTheInputQueue) {
    const std::vector<std::string> Frames = {
        FrameAround(0x52, HexBytes("01 01 02 00 17 5A")),
        HexBytes("51 00 00 00 00 AF"),
        HexBytes("4D 12 00 00 00 05 01 05 00 48 FE 00 00 00 05 01 05 00 4C 01 00 00 00 F8"),
        HexBytes("51 05 00 00 00 01 01 01 00 17 90"),
    };
    std::string Stream;
    for (const auto& F : Frames) {
        Stream += F;
    }
    const std::size_t TwoFrames = Frames[0].size() + Frames[1].size();
    // One byte and three bytes split headers and payloads; TwoFrames, 12 + 6 = 18 bytes, makes a
    // single append complete two frames; the last delivers the stream at once.
    for (std::size_t Chunk : {std::size_t{1}, std::size_t{3}, TwoFrames, Stream.size()}) {
        TByteQueue InStr;
        std::vector<std::string> Got;
        for (std::size_t Pos = 0; Pos < Stream.size(); Pos += Chunk) {
            InStr.Append(std::string_view(Stream).substr(Pos, Chunk));
            // Has to go on until nothing more is cut, since one append may complete several
            // frames. A single cut per append would leave frames waiting in the queue at the end.
            for (std::string F = ExtractRegisteredMessageItemStr(InStr); !F.empty();
                 F = ExtractRegisteredMessageItemStr(InStr)) {
                Got.push_back(F);
                EXPECT_NO_THROW(TMessageItem::CreateFromString(F, nullptr));
            }
        }
        EXPECT_EQ(Got, Frames) << "chunk " << Chunk;
        EXPECT_TRUE(InStr.Empty()) << "chunk " << Chunk;
    }
}

// The queue must always read as the plain string of the bytes not yet consumed, whatever the
// pattern of appends and cuts that made it compact.
TEST(Cutting, ByteQueueBehavesLikeAPlainString) {
    // The fixed seed gives the same steps on each run, so the step number in a failure message can
    // be reproduced.
    std::mt19937 Rng(12345);
    TByteQueue Q;
    std::string Model;
    for (int Step = 0; Step < 5000; ++Step) {
        if (Rng() % 2 == 0) {
            std::string Piece(Rng() % 40, '\0');
            for (char& Ch : Piece) {
                Ch = static_cast<char>(Rng());
            }
            Q.Append(Piece);
            Model += Piece;
        } else {
            const std::size_t Count = Rng() % 50;
            Q.Consume(Count);
            // Count may be larger than what is held. The queue must then simply become empty, as
            // the model does with the smaller of the two numbers. Pieces average about 20 bytes
            // and cuts about 25, so this comes up often.
            Model.erase(0, std::min(Count, Model.size()));
        }
        ASSERT_EQ(Q.View(), Model) << "step " << Step;
    }
    Q.Clear();
    EXPECT_TRUE(Q.Empty());
}

} // namespace

// Messages and items come from a per-thread cache of blocks. Made on one thread and freed on
// another, more at once than a cache keeps, or freed at a thread's end after its cache has been
// released, every one stays whole.
TEST(CreateFromString, MessagesOutliveTheThreadAndTheCacheTheyCameFrom) {
    TDIDTables Tables;
    RegisterRegAccessDIDs(Tables);
    const std::string Frame = FrameAround(0x52, HexBytes("01 01 05 00 17 78 56 34 12"));
    auto Decode = [&] { return TMessageItem::CreateFromString(Frame, &Tables.MISO); };
    auto ValueOf = [](const TMessageItem& Msg) {
        // The cast relies on the MISO table giving TReadRegReplyDataItem for DID 0x0101. The
        // payload 17 78 56 34 12 has five bytes, so it is read as a 32-bit value, 0x12345678.
        return static_cast<const TReadRegReplyDataItem&>(Msg.DataItem(0)).RegData;
    };
    std::vector<std::unique_ptr<TMessageItem>> Made;
    // Each thread is joined before Made is used again, so only one thread at a time touches it and
    // no lock is needed.
    std::thread([&] {
        for (int i = 0; i < 300; ++i) {
            Made.push_back(Decode());
        }
    }).join();
    for (const auto& Msg : Made) {
        EXPECT_EQ(ValueOf(*Msg), 0x12345678u);
    }
    for (int Round = 0; Round < 3; ++Round) {
        std::uint32_t Value = 0;
        std::thread([&] {
            // Made before the thread's cache, so freed after it at the thread's end.
            thread_local std::unique_ptr<TMessageItem> KeptToTheEnd;
            KeptToTheEnd = Decode();
            // Frees what an ended thread made, while making as many of its own.
            std::vector<std::unique_ptr<TMessageItem>> Earlier = std::move(Made);
            // A moved-from vector is valid, but its contents aren't specified; clearing it makes
            // sure that Made starts empty.
            Made.clear();
            for (int i = 0; i < 300; ++i) {
                Made.push_back(Decode());
            }
            Earlier.clear();
            // Read inside the thread, because KeptToTheEnd is gone once the thread has been
            // joined.
            Value = ValueOf(*KeptToTheEnd);
        }).join();
        EXPECT_EQ(Value, 0x12345678u);
    }
    ASSERT_EQ(Made.size(), 300u);
    for (const auto& Msg : Made) {
        EXPECT_EQ(ValueOf(*Msg), 0x12345678u);
    }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __asan_address_is_poisoned(const volatile void* Addr);
#endif

// A freed item or message waits in the cache poisoned, so that AddressSanitizer still reports a
// use after free; taken again, it is usable.
TEST(CreateFromString, CachedBlocksArePoisonedForTheAddressSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
    const std::string Frame = FrameAround(0x52, HexBytes("01 01 05 00 17 78 56 34 12"));
    auto Msg = TMessageItem::CreateFromString(Frame, nullptr);
    // Kept as bare addresses: after the reset they are only passed to the sanitizer's query and
    // never read through.
    const void* const MsgBlock = Msg.get();
    const void* const ItemBlock = &Msg->DataItem(0);
    EXPECT_FALSE(__asan_address_is_poisoned(MsgBlock));
    EXPECT_FALSE(__asan_address_is_poisoned(ItemBlock));
    Msg.reset();
    EXPECT_TRUE(__asan_address_is_poisoned(MsgBlock));
    EXPECT_TRUE(__asan_address_is_poisoned(ItemBlock));
    auto Again = TMessageItem::CreateFromString(Frame, nullptr);
    // Asks about the new objects' own addresses, so the test doesn't depend on getting the same
    // blocks back.
    EXPECT_FALSE(__asan_address_is_poisoned(Again.get()));
    EXPECT_FALSE(__asan_address_is_poisoned(&Again->DataItem(0)));
#else
    GTEST_SKIP() << "needs AddressSanitizer";
#endif
}
