// Replies read against their requests: the device answers every item in order in one "R"
// message or refuses the message with error lines; anything else does not match.
#include <gtest/gtest.h>

#include <kolmctl/Replies.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

using namespace kolmctl;

namespace {

struct TItem {
    bool bWrite;
    std::uint8_t RegOff;
    TRegDataSizeOrNone Width;
    std::uint32_t Value;
};

std::unique_ptr<TMessageItem> Reply(std::uint8_t MID, const std::vector<TItem>& Items,
                                    const std::vector<std::string>& ErrorLines = {}) {
    auto Msg = std::make_unique<TMessageItem>();
    Msg->MID = MID;
    for (const TItem& I : Items) {
        T2Or5RegDataItem& Reg =
            I.bWrite ? static_cast<T2Or5RegDataItem&>(Msg->AddNewDataItem<TWriteRegReplyDataItem>())
                     : Msg->AddNewDataItem<TReadRegReplyDataItem>();
        Reg.RegOff = I.RegOff;
        Reg.RegData = I.Value;
        Reg.RegDataSize = I.Width;
    }
    for (const std::string& Line : ErrorLines) {
        auto& Raw =
            static_cast<TRawDataItem&>(Msg->AddNewDataItem(TDataItemClass::Of<TRawDataItem>()));
        Raw.SetDID(DIDDeviceError);
        Raw.SetPayload(Line);
    }
    return Msg;
}

const std::vector<TQueueCommand> KRead17C0 = {{false, 0x17, 0}, {false, 0xC0, 0}};
const std::vector<TQueueCommand> KWrite5 = {{true, 0x05, 0xA5}};

} // namespace

TEST(Replies, MatchingRepliesGiveTheirValues) {
    const TReplyCheck Read = CheckReply(
        KRead17C0, *Reply(MIDReply, {{false, 0x17, rds8, 0x5A}, {false, 0xC0, rds32, 10000}}));
    EXPECT_TRUE(Read.Matches());
    EXPECT_EQ(Read.Values,
              (std::vector<TRegValue>{{false, 0x17, rds8, 0x5A}, {false, 0xC0, rds32, 10000}}));
    EXPECT_EQ(RegValueText(Read.Values[0]), "17=5A");
    EXPECT_EQ(RegValueText(Read.Values[1]), "C0=00002710");

    // An 8-bit register echoes the low byte of what was written.
    EXPECT_TRUE(
        CheckReply({{true, 0x05, 0x1A5}}, *Reply(MIDReply, {{true, 0x05, rds8, 0xA5}})).Matches());
}

TEST(Replies, WhatDoesNotMatchIsSaid) {
    struct {
        const char* Case;
        std::vector<TQueueCommand> Commands;
        std::unique_ptr<TMessageItem> Msg;
        std::vector<std::string> Errors;
    } Cases[] = {
        {"other value echoed",
         KWrite5,
         Reply(MIDReply, {{true, 0x05, rds8, 0xA4}}),
         {"Reply item 1 does not answer the write of 05."}},
        {"write reply to a read",
         KRead17C0,
         Reply(MIDReply, {{true, 0x17, rds8, 0}, {false, 0xC0, rds32, 0}}),
         {"Reply item 1 does not answer the read of 17."}},
        {"other register",
         KRead17C0,
         Reply(MIDReply, {{false, 0x17, rds8, 0}, {false, 0xC4, rds32, 0}}),
         {"Reply item 2 does not answer the read of C0."}},
        {"wrong width",
         KRead17C0,
         Reply(MIDReply, {{false, 0x17, rds8, 0}, {false, 0xC0, rds8, 0}}),
         {"Reply item 2 does not answer the read of C0."}},
        {"too few items",
         KRead17C0,
         Reply(MIDReply, {{false, 0x17, rds8, 0}}),
         {"The reply has 1 item for 2 requests."}},
        {"device refused",
         KRead17C0,
         Reply(MIDError, {},
               {"Item 1: no register at offset 19.", "Item 2: a write needs a payload."}),
         {"Item 1: no register at offset 19.", "Item 2: a write needs a payload."}},
        {"replies under MID E",
         KWrite5,
         Reply(MIDError, {{true, 0x05, rds8, 0xA5}}),
         {"Reply with MID E instead of R."}},
        {"another MID",
         KWrite5,
         Reply(MIDQuery, {{true, 0x05, rds8, 0xA5}}),
         {"Reply with MID 51 instead of R."}},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(CheckReply(C.Commands, *C.Msg).Errors, C.Errors) << C.Case;
    }
}

TEST(Replies, PortBitByBit) {
    EXPECT_EQ(PortTable(0xF0, 0x10B), "bit    7 6 5 4 3 2 1 0\n"
                                      "dir    I I I I O O O O  F0\n"
                                      "level  0 0 0 0 1 0 1 1  0B\n");
    EXPECT_EQ(PortLine(0xFF, 0x81), "dir IIIIIIII FF  level 10000001 81");
}
