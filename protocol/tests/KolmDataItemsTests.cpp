// Register access and ADC stream items: payloads both ways, every error sentence, reply classes.

#include <gtest/gtest.h>

#include <functional>

#include "TestBytes.h"
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

namespace {

// Every class: its name, its DID and a new item that encodes what it should.
struct TClassCase {
    TDataItemClass C;
    const char* Name;
    // Zero for the four classes whose new items carry no DID of their own. A command and its reply
    // share one DID, so the DID alone cannot tell which of the two an item is.
    std::uint16_t DID;
    const char* Reply; // "" for none
};

const TClassCase KClassCases[] = {
    {TDataItemClass::Of<TDataItem>(), "TDataItem", 0, ""},
    {TDataItemClass::Of<TRawDataItem>(), "TRawDataItem", 0, ""},
    {TDataItemClass::Of<TRegDataItem>(), "TRegDataItem", 0, ""},
    {TDataItemClass::Of<T2Or5RegDataItem>(), "T2Or5RegDataItem", 0, ""},
    {TDataItemClass::Of<TReadRegDataItem>(), "TReadRegDataItem", DIDReadReg,
     "TReadRegReplyDataItem"},
    {TDataItemClass::Of<TReadRegReplyDataItem>(), "TReadRegReplyDataItem", DIDReadReg, ""},
    {TDataItemClass::Of<TWriteRegDataItem>(), "TWriteRegDataItem", DIDWriteReg,
     "TWriteRegReplyDataItem"},
    {TDataItemClass::Of<TWriteRegReplyDataItem>(), "TWriteRegReplyDataItem", DIDWriteReg, ""},
    {TDataItemClass::Of<TADCStreamStartDataItem>(), "TADCStreamStartDataItem", DIDADCStreamStart,
     ""},
    {TDataItemClass::Of<TADCStreamStopDataItem>(), "TADCStreamStopDataItem", DIDADCStreamStop, ""},
};

TEST(DataItemClasses, NameDIDAndReplyClassOfEveryClass) {
    for (const TClassCase& Case : KClassCases) {
        EXPECT_EQ(Case.C.ClassName(), Case.Name);
        std::unique_ptr<TDataItem> Item = Case.C.Create();
        EXPECT_EQ(Item->ClassName(), Case.Name);
        // Creating through a class reference must give exactly that class, not a base of it, since
        // the round-trip test below relies on ClassType().Create() to decode a frame.
        EXPECT_EQ(Item->ClassType(), Case.C);
        EXPECT_EQ(Item->DID(), Case.DID) << Case.Name;
        // An empty class reference must still answer ClassName(), with "", so a caller can ask for
        // the name without testing IsEmpty() first.
        EXPECT_EQ(Item->ReplyClass().ClassName(), Case.Reply) << Case.Name;
        EXPECT_EQ(Item->ReplyClass().IsEmpty(), std::string(Case.Reply).empty()) << Case.Name;
    }
}

// ---------------------------------------------------------------------------------------------
// Encoding

struct TEncodeCase {
    const char* Name;
    // A factory instead of a finished item: gtest copies the parameters, which a unique_ptr would
    // not allow, and each run gets an item nobody has touched.
    std::function<std::unique_ptr<TDataItem>()> Make;
    // The expected bytes: DID and payload length, two bytes each with the low byte first, then the
    // payload. "05 01 05 00 48 78 56 34 12" is DID 0x0105, length 5, register 0x48 and the value
    // 0x12345678.
    const char* Frame;
};

// Returns the concrete type so that a case can set its fields; the conversion to a TDataItem
// pointer happens when the case returns it.
template <class T> std::unique_ptr<T> New() {
    return std::make_unique<T>();
}

// A write command with its fields set directly, the way the test bench fills them.
std::unique_ptr<TDataItem> Write(std::uint8_t RegOff, std::uint32_t RegData,
                                 TRegDataSizeOrNone Size) {
    auto W = New<TWriteRegDataItem>();
    W->RegOff = RegOff;
    W->RegData = RegData;
    // Set apart from RegData, so the two may disagree: 0x1AB with rds8 is a legal combination and
    // goes out as the single byte AB.
    W->RegDataSize = Size;
    return W;
}

const TEncodeCase KEncodeCases[] = {
    {"Write32",
     [] {
         auto W = New<TWriteRegDataItem>();
         W->RegOff = 0x48;
         W->SetRegData32(0x12345678);
         return W;
     },
     "05 01 05 00 48 78 56 34 12"},
    {"Write8", [] { return Write(0x10, 0xAB, rds8); }, "05 01 02 00 10 AB"},
    {"Write8KeepsTheLowByteOnly", [] { return Write(0x10, 0x1AB, rds8); }, "05 01 02 00 10 AB"},
    {"Write32Direct", [] { return Write(0x18, 0x12345678, rds32); }, "05 01 05 00 18 78 56 34 12"},
    {"SetRegData8AfterSetRegData32",
     [] {
         auto W = New<TWriteRegDataItem>();
         W->RegOff = 0x10;
         W->SetRegData32(0x12345678);
         W->SetRegData8(0xAB);
         // SetRegData8 must replace the whole value; changing only the low byte would leave
         // 0x123456AB. The size has to shrink with it, which takes the payload from 5 bytes to 2.
         // These checks run when the test calls Make, so a failure counts against that case.
         EXPECT_EQ(W->RegData, 0xABu);
         EXPECT_EQ(W->RegDataSize, rds8);
         return W;
     },
     "05 01 02 00 10 AB"},
    {"ReadCommand",
     [] {
         auto R = New<TReadRegDataItem>();
         // A read command carries only the offset, so its length is 1 and it needs no data size.
         R->RegOff = 0x17;
         return R;
     },
     "01 01 01 00 17"},
    {"ReadReply32",
     [] {
         auto R = New<TReadRegReplyDataItem>();
         R->RegOff = 0x17;
         R->SetRegData32(0xCAFEF00D);
         return R;
     },
     "01 01 05 00 17 0D F0 FE CA"},
    {"ADCStart",
     [] {
         auto S = New<TADCStreamStartDataItem>();
         S->StartValue = 1;
         return S;
     },
     "01 11 04 00 01 00 00 00"},
    {"ADCStop", [] { return New<TADCStreamStopDataItem>(); }, "02 11 00 00"},
};

class ItemEncoding : public testing::TestWithParam<TEncodeCase> {};

TEST_P(ItemEncoding, GivesTheFrameAndDecodesBackToIt) {
    std::unique_ptr<TDataItem> Item = GetParam().Make();
    const std::string Frame = Item->SaveToString();
    EXPECT_EQ(HexText(Frame), HexText(HexBytes(GetParam().Frame)));
    // The class comes from the item itself and not from a DID table, so this tests the encoding
    // alone. Comparing the bytes encoded again covers the fields that are sent, without code for
    // each class.
    std::unique_ptr<TDataItem> Back = Item->ClassType().Create();
    Back->LoadFromString(Frame);
    EXPECT_EQ(HexText(Back->SaveToString()), HexText(Frame));
}

// gtest accepts only letters, digits and underscores in these names and wants them unique, which
// is why the case names are written as one word.
INSTANTIATE_TEST_SUITE_P(Protocol, ItemEncoding, testing::ValuesIn(KEncodeCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ItemEncodingErrors, RegisterItemWithoutDataSizeCannotBeEncoded) {
    for (TDataItemClass C :
         {TDataItemClass::Of<T2Or5RegDataItem>(), TDataItemClass::Of<TReadRegReplyDataItem>(),
          TDataItemClass::Of<TWriteRegDataItem>(), TDataItemClass::Of<TWriteRegReplyDataItem>()}) {
        // A new item has no data size yet, so its payload length, 2 or 5, cannot be worked out.
        // The sentence must name the concrete class even though the family shares the rule.
        std::unique_ptr<TDataItem> Item = C.Create();
        EXPECT_EQ(MessageOf<EGeneralError>([&] { Item->SaveToString(); }),
                  "Attempted to calc " + std::string(C.ClassName()) +
                      " payload with invalid size.");
    }
    // Nor can a message holding one; the message stays as it was.
    TMessageItem Msg;
    Msg.AddNewDataItem<TWriteRegDataItem>();
    EXPECT_THROW(Msg.SaveToString(), EGeneralError);
    EXPECT_EQ(Msg.DataItemCount(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Decoding payloads

struct TRegPayloadCase {
    TDataItemClass C;
    const char* Payload;
    // Expected fields, or the error sentence when Error is set.
    std::uint8_t RegOff;
    std::uint32_t RegData;
    TRegDataSizeOrNone Size;
    // When set, the expected fields above are mere fillers and are not compared; nullptr means the
    // payload must decode.
    const char* Error;
};

const TDataItemClass KReadReply = TDataItemClass::Of<TReadRegReplyDataItem>();
const TDataItemClass KWrite = TDataItemClass::Of<TWriteRegDataItem>();
const TDataItemClass KWriteReply = TDataItemClass::Of<TWriteRegReplyDataItem>();

// The first byte is the offset and the number of bytes after it decides the width: one to three
// give an 8-bit value from the first of them, four or more a 32-bit value with the low byte first.
// Surplus bytes are ignored, so "17 AB CD EF" is 0xAB with rds8.
const TRegPayloadCase KRegPayloadCases[] = {
    {KReadReply, "17 AB", 0x17, 0xAB, rds8, nullptr},
    {KReadReply, "17 AB CD", 0x17, 0xAB, rds8, nullptr},
    {KReadReply, "17 AB CD EF", 0x17, 0xAB, rds8, nullptr},
    {KReadReply, "17 78 56 34 12", 0x17, 0x12345678, rds32, nullptr},
    {KReadReply, "17 78 56 34 12 FF", 0x17, 0x12345678, rds32, nullptr},
    {KReadReply, "17", 0, 0, rdsNone,
     "Attempted to set TReadRegReplyDataItem payload with too-small string."},
    {KReadReply, "", 0, 0, rdsNone,
     "Attempted to set TReadRegReplyDataItem payload with empty string."},
    {KWrite, "48 01 00 00 00", 0x48, 1, rds32, nullptr},
    {KWrite, "48", 0, 0, rdsNone,
     "Attempted to set TWriteRegDataItem payload with too-small string."},
    {KWriteReply, "", 0, 0, rdsNone,
     "Attempted to set TWriteRegReplyDataItem payload with empty string."},
    {KWriteReply, "4C 01", 0x4C, 1, rds8, nullptr},
};

TEST(PayloadDecoding, RegisterDataFamily) {
    for (const TRegPayloadCase& Case : KRegPayloadCases) {
        std::unique_ptr<TDataItem> Item = Case.C.Create();
        // The reference cast throws std::bad_cast for a row whose class is outside the family, so
        // a wrong row fails the test instead of reading a wrong object.
        auto& Reg = dynamic_cast<T2Or5RegDataItem&>(*Item);
        const std::string Payload = HexBytes(Case.Payload);
        // Only EGeneralError becomes text; an exception of another type leaves the test body and
        // gtest reports it as a failure.
        const std::string Error = MessageOf<EGeneralError>([&] { Reg.SetPayload(Payload); });
        SCOPED_TRACE(std::string(Case.C.ClassName()) + " <- " + Case.Payload);
        if (Case.Error != nullptr) {
            EXPECT_EQ(Error, Case.Error);
            // What the fields hold after a refused payload is left open, so nothing may come to
            // rely on it from here.
            continue;
        }
        EXPECT_EQ(Error, "");
        EXPECT_EQ(Reg.RegOff, Case.RegOff);
        EXPECT_EQ(Reg.RegData, Case.RegData);
        EXPECT_EQ(Reg.RegDataSize, Case.Size);
    }
}

TEST(PayloadDecoding, ReadCommand) {
    TReadRegDataItem Read;
    // One byte is enough for a read command; the 99 after the offset is ignored.
    Read.SetPayload(HexBytes("17 99"));
    EXPECT_EQ(Read.RegOff, 0x17);
    EXPECT_EQ(MessageOf<EGeneralError>([&] { Read.SetPayload(""); }),
              "Attempted to set TReadRegDataItem payload with empty string.");
}

TEST(PayloadDecoding, ADCStreamItems) {
    // The start value takes four bytes: three are too few, and a fifth is ignored.
    const struct {
        const char* Payload;
        const char* Error;
    } Cases[] = {
        {"", "Attempted to set TADCStreamStartDataItem payload with empty string."},
        {"01", "Attempted to set TADCStreamStartDataItem payload with too-small string."},
        {"01 02 03", "Attempted to set TADCStreamStartDataItem payload with too-small string."},
        {"01 00 00 00", ""},
        {"01 00 00 00 FF", ""},
    };
    for (const auto& Case : Cases) {
        TADCStreamStartDataItem Start;
        EXPECT_EQ(MessageOf<EGeneralError>([&] { Start.SetPayload(HexBytes(Case.Payload)); }),
                  Case.Error)
            << Case.Payload;
        if (*Case.Error == '\0') {
            EXPECT_EQ(Start.StartValue, 1u);
        }
    }

    TADCStreamStopDataItem Stop;
    // A stop item accepts a payload but does not keep it: the two bytes AA BB are gone and the
    // length is 0 when it is encoded again.
    Stop.LoadFromString(HexBytes("02 11 02 00 AA BB"));
    EXPECT_EQ(HexText(Stop.SaveToString()), "02 11 00 00");
}

TEST(PayloadDecoding, ItemDIDIsTakenFromTheFrameAsItStands) {
    TReadRegReplyDataItem Reply;
    // Loading does not compare the frame's DID with the class. 34 12 replaces the DID a new reply
    // has, and 17 5A is still decoded as a register reply; choosing the class is the table's work.
    Reply.LoadFromString(HexBytes("34 12 02 00 17 5A"));
    EXPECT_EQ(Reply.DID(), 0x1234);
    EXPECT_EQ(Reply.RegData, 0x5Au);
}

} // namespace
