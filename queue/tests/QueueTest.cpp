// The queue's text rules: register widths, the hex field, queue lines and the messages built from
// them, and the reply log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>

#include <convert/KolmConvert.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/QueueParser.h>
#include <queue/ReplyLog.h>
#include <testsupport/HexBytes.h>

namespace {

// The message of what Fn raises, or "(nothing raised)".
template <class Fn> std::string ErrorOf(Fn&& F) {
    // Catches only what derives from std::exception; what() is copied into the returned string
    // before the exception object goes away.
    try {
        F();
    } catch (const std::exception& E) {
        return E.what();
    }
    // This text matches no expected message, so a case that fails to raise shows up as a failed
    // comparison.
    return "(nothing raised)";
}

} // namespace

TEST(RegWidth, EightBitThenEveryFourthUpToDC) {
    for (int Off : {0x00, 0x17}) {
        EXPECT_EQ(RegWidth(Off), rds8) << Off;
    }
    for (int Off : {0x18, 0x1C, 0xD8, 0xDC}) {
        EXPECT_EQ(RegWidth(Off), rds32) << Off;
    }
    // 19 to 1B fall between two 32-bit registers, DD is just past the last one, and E0 is a
    // multiple of four but still out of range.
    for (int Off : {0x19, 0x1A, 0x1B, 0xDD, 0xE0, 0xFF}) {
        EXPECT_EQ(RegWidth(Off), rdsNone) << Off;
    }
}

TEST(RegWidth, OffsetTextsAre74InIncreasingOrder) {
    auto Texts = RegisterOffsetTexts();
    // 24 eight-bit offsets, 00 to 17, plus (DC - 18) / 4 + 1 = 50 wide ones make 74.
    ASSERT_EQ(Texts.size(), 74u);
    EXPECT_EQ(Texts[0], "00");
    EXPECT_EQ(Texts[23], "17");
    EXPECT_EQ(Texts[24], "18");
    EXPECT_EQ(Texts[25], "1C");
    EXPECT_EQ(Texts.back(), "DC");
    // Comparing as text gives numeric order because the offsets shown have two digits and '0' to
    // '9' sort before 'A' to 'F'.
    EXPECT_TRUE(std::is_sorted(Texts.begin(), Texts.end()));
}

TEST(HexField, AcceptsDigitsOnlyUpTo32Bits) {
    // Leading zeros do not count towards the 32 bits: the twelve-digit text still gives 12 hex.
    struct {
        const char* Text;
        std::uint32_t Value;
    } Good[] = {{"0", 0},
                {"FFFFFFFF", 0xFFFFFFFF},
                {"000000000012", 0x12},
                {"ab", 0xAB},
                {"0000000FFFFFFFF", 0xFFFFFFFF}};
    for (auto& C : Good) {
        EXPECT_EQ(HexFieldToUInt(C.Text), C.Value) << C.Text;
    }
    // Nothing is trimmed and no sign or prefix is accepted; 100000000 needs 33 bits.
    for (const char* Bad :
         {"", "12 34", "-5", "+5", "0x12", "$12", "G1", "100000000", " 17", "FF "}) {
        EXPECT_THROW(HexFieldToUInt(Bad), EConvertError) << Bad;
        // The message puts its own '$' before the unchanged text, so "$12" is reported as '$$12'.
        EXPECT_EQ(ErrorOf([&] { HexFieldToUInt(Bad); }),
                  "'$" + std::string(Bad) + "' is not a valid integer value");
    }
}

TEST(QueueLines, ButtonLinesHaveTheFixedForm) {
    EXPECT_EQ(ReadQueueLine(0x17), "17>");
    EXPECT_EQ(ReadQueueLine(0x05), "5>");
    EXPECT_EQ(ReadQueueLine(0xDC), "DC>");
    EXPECT_EQ(WriteQueueLine(0x05, 0xA5), "5<A5");
    // An 8-bit register keeps the low byte, so 1A5 becomes A5. The offset has no leading zero,
    // while the data is padded to the register's width.
    EXPECT_EQ(WriteQueueLine(0x05, 0x1A5), "5<A5");
    EXPECT_EQ(WriteQueueLine(0x18, 0x12345678), "18<12345678");
    EXPECT_EQ(WriteQueueLine(0xDC, 0), "DC<00000000");
    // Offset 19 has no width, so there is no line to write.
    EXPECT_EQ(WriteQueueLine(0x19, 0x12), "");
}

// Queue texts and the bytes "Execute" sends for them.
TEST(QueueMessage, BytesForQueueTexts) {
    // The first marker in a line decides between read and write, and the last command decides the
    // first byte: 51 for a read or an empty queue, 43 for a write. A little-endian length of the
    // items follows, then the items, then a checksum that brings the byte sum to zero modulo 256.
    // For "17>": 51 + 05 + 01 + 01 + 01 + 17 = 70, and 70 + 90 = 100 hex.
    struct {
        const char* Queue;
        const char* Bytes;
    } Cases[] = {
        {"", "51 00 00 00 00 AF"},
        {"\nno marker\n", "51 00 00 00 00 AF"},
        {"17>", "51 05 00 00 00 01 01 01 00 17 90"},
        {"18<12345678", "43 09 00 00 00 05 01 05 00 18 78 56 34 12 7D"},
        {"5<A5\n18>", "51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7"},
        {"5<A5\r\n18>\r\n", "51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7"},
        {"17> whatever", "51 05 00 00 00 01 01 01 00 17 90"},
        {"17>5<", "51 05 00 00 00 01 01 01 00 17 90"},
        {"117>", "51 05 00 00 00 01 01 01 00 17 90"},
        {"5<1A5", "43 06 00 00 00 05 01 02 00 05 A5 05"},
        {"05<a5", "43 06 00 00 00 05 01 02 00 05 A5 05"},
        {"19>", "51 05 00 00 00 01 01 01 00 19 8E"},
        {"18>\n5<A5", "43 0B 00 00 00 01 01 01 00 18 05 01 02 00 05 A5 E5"},
    };
    for (auto& C : Cases) {
        EXPECT_EQ(StrToHex(QueueMessageBytes(C.Queue)), StrToHex(HexBytes(C.Bytes))) << C.Queue;
        // The text's commands, already read, give the same message.
        EXPECT_EQ(StrToHex(QueueMessageBytes(ParseQueueText(C.Queue))), StrToHex(HexBytes(C.Bytes)))
            << C.Queue;
    }
}

TEST(QueueMessage, BadLinesRaiseTheFieldOrSizeError) {
    // The whole text is read before the message is built, so the bad second line of "E0<0\nzz>" is
    // reported rather than the missing width of E0. A read of such an offset raises nothing; a
    // write does.
    struct {
        const char* Queue;
        const char* Message;
    } Cases[] = {
        {"5<17>", "'$17>' is not a valid integer value"},
        {" 17>", "'$ 17' is not a valid integer value"},
        {"17 >", "'$17 ' is not a valid integer value"},
        {"17<FF ", "'$FF ' is not a valid integer value"},
        {"<5", "'$' is not a valid integer value"},
        {"17>\nzz>", "'$zz' is not a valid integer value"},
        {"19<0", "Attempted to calc TWriteRegDataItem payload with invalid size."},
        {"E0<0\nzz>", "'$zz' is not a valid integer value"},
    };
    for (auto& C : Cases) {
        EXPECT_EQ(ErrorOf([&] { QueueMessageBytes(C.Queue); }), C.Message) << C.Queue;
    }
    // Ready-made commands bypass the text parser, which shows that the size error comes from
    // building the message.
    EXPECT_EQ(ErrorOf([] {
                  QueueMessageBytes(std::vector<TQueueCommand>{{true, 0x19, 0}});
              }),
              "Attempted to calc TWriteRegDataItem payload with invalid size.");
}

class ReplyLogTest : public ::testing::Test {
protected:
    // Stream items are not registered here, so DID 1101 below is decoded as a raw item.
    TProtocolStartup Startup{{RegisterRegAccessDIDs}};

    std::string LogOf(std::string_view Frame) {
        std::string Lines;
        // The decoded message is a temporary that lives until the end of this statement, long
        // enough for its lines to be appended.
        AppendReplyLogLines(*TMessageItem::CreateFromString(Frame, MISODIDTable()), Lines);
        return Lines;
    }
};

TEST_F(ReplyLogTest, ReadReplyAndRawItem) {
    TMessageItem Msg;
    Msg.MID = 'R';
    auto& Reply = Msg.AddNewDataItem<TReadRegReplyDataItem>();
    Reply.RegOff = 0x17;
    Reply.SetRegData8(0x5A);
    auto& Raw = static_cast<TRawDataItem&>(Msg.AddNewDataItem(TDataItemClass::Of<TRawDataItem>()));
    Raw.SetDID(DIDADCStreamStart);
    Raw.SetPayload(HexBytes("01 02 0A"));
    // A blank line closes each item and one more closes the message.
    EXPECT_EQ(LogOf(Msg.SaveToString()), "MID: R\n"
                                         "TReadRegReplyDataItem\n"
                                         "Register Offset: 17\n"
                                         "Register Data: 5A\n"
                                         "\n"
                                         "TRawDataItem\n"
                                         "DID: 1101\n"
                                         "Payload: 01020A\n"
                                         "\n"
                                         "\n");
}

TEST_F(ReplyLogTest, WriteReplyWidthsAndEmptyRawPayload) {
    TMessageItem Msg;
    Msg.MID = 0x80; // the euro sign in the Western code page
    // Built as a request item but logged as TWriteRegReplyDataItem, because LogOf decodes with the
    // MISO table.
    auto& W32 = Msg.AddNewDataItem<TWriteRegDataItem>();
    W32.RegOff = 0xDC;
    W32.SetRegData32(0x78);
    auto& W8 = Msg.AddNewDataItem<TWriteRegDataItem>();
    W8.RegOff = 0x05;
    W8.SetRegData8(0x0A);
    auto& Raw = static_cast<TRawDataItem&>(Msg.AddNewDataItem(TDataItemClass::Of<TRawDataItem>()));
    // No payload is set: the "Payload: " line still appears, with its trailing space, and the DID
    // is padded to four digits.
    Raw.SetDID(0x00AB);
    EXPECT_EQ(LogOf(Msg.SaveToString()), "MID: \u20AC\n"
                                         "TWriteRegReplyDataItem\n"
                                         "Register Offset: DC\n"
                                         "Register Data: 00000078\n"
                                         "\n"
                                         "TWriteRegReplyDataItem\n"
                                         "Register Offset: 5\n"
                                         "Register Data: 0A\n"
                                         "\n"
                                         "TRawDataItem\n"
                                         "DID: 00AB\n"
                                         "Payload: \n"
                                         "\n"
                                         "\n");
}

TEST(ReplyLog, HexHelpers) {
    EXPECT_EQ(StrToHex(""), "");
    // The length is given because the leading zero byte would otherwise end the string at once.
    EXPECT_EQ(StrToHex(std::string("\x00\x9F\xFF", 3)), "009FFF");
    // Only the low four bits count, so 3A gives 'A'.
    EXPECT_EQ(NybbleToHex(0x3A), 'A');
    EXPECT_EQ(NybbleToHex(9), '9');
    // 43, length 4, DID 1101 low byte first, item length 0, then the checksum: 43 + 04 + 01 + 11 =
    // 59, and 59 + A7 = 100 hex.
    EXPECT_EQ(StrToHex(ADCStartMessageBytes()), "43040000000111000"
                                                "0A7");
}
