// Replies read against their requests: the device answers every item in order in one "R"
// message or refuses the message with error lines; anything else does not match.
#include <gtest/gtest.h>

#include <client/Replies.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>

namespace {

// One register item of a reply as a case spells it out, in the order write flag, offset, width,
// value. Width is given apart from Value, so a case can announce a width that does not fit the
// register.
struct TItem {
    bool bWrite;
    std::uint8_t RegOff;
    TRegDataSizeOrNone Width;
    std::uint32_t Value;
};

// Builds the decoded message directly, so no frame bytes are involved and nothing here ties the
// MID to the items. That lets a case put a register item under MIDError. Register items go in
// first, in the order given, since replies are matched to requests by position; error lines
// follow.
std::unique_ptr<TMessageItem> Reply(std::uint8_t MID, const std::vector<TItem>& Items,
                                    const std::vector<std::string>& ErrorLines = {}) {
    auto Msg = std::make_unique<TMessageItem>();
    Msg->MID = MID;
    for (const TItem& I : Items) {
        // The cast gives the conditional the shared base as its type; the two item classes would
        // otherwise have no common type to bind to.
        T2Or5RegDataItem& Reg =
            I.bWrite ? static_cast<T2Or5RegDataItem&>(Msg->AddNewDataItem<TWriteRegReplyDataItem>())
                     : Msg->AddNewDataItem<TReadRegReplyDataItem>();
        Reg.RegOff = I.RegOff;
        Reg.RegData = I.Value;
        Reg.RegDataSize = I.Width;
    }
    for (const std::string& Line : ErrorLines) {
        // The item is asked for by class value, so the result has to be cast down; the cast holds
        // because the class asked for is TRawDataItem itself.
        auto& Raw =
            static_cast<TRawDataItem&>(Msg->AddNewDataItem(TDataItemClass::Of<TRawDataItem>()));
        Raw.SetDID(DIDDeviceError);
        Raw.SetPayload(Line);
    }
    return Msg;
}

// The order matters to the expected lines below, which count items from 1: item 1 answers 17 and
// item 2 answers C0.
const std::vector<TQueueCommand> KRead17C0 = {{false, 0x17, 0}, {false, 0xC0, 0}};
const std::vector<TQueueCommand> KWrite5 = {{true, 0x05, 0xA5}};

} // namespace

TEST(Replies, MatchingRepliesGiveTheirValues) {
    // The message is a temporary that is gone after this statement, while Read is looked at
    // afterwards, so the result must hold its values itself.
    const TReplyCheck Read = CheckReply(
        KRead17C0, *Reply(MIDReply, {{false, 0x17, rds8, 0x5A}, {false, 0xC0, rds32, 10000}}));
    EXPECT_TRUE(Read.Matches());
    EXPECT_EQ(Read.Values,
              (std::vector<TRegValue>{{false, 0x17, rds8, 0x5A}, {false, 0xC0, rds32, 10000}}));

    // An 8-bit register echoes the low byte of what was written.
    EXPECT_TRUE(
        CheckReply({{true, 0x05, 0x1A5}}, *Reply(MIDReply, {{true, 0x05, rds8, 0xA5}})).Matches());
}

TEST(Replies, WhatDoesNotMatchIsSaid) {
    // Errors is compared as a whole list, so a case also fails on an extra line or another order.
    // Msg makes a row move-only, which is why the loop below takes it by reference.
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

// The reply frame is cut from the input however the bytes came: sample blocks before it are
// dropped and counted, a frame still incomplete is left for later, and a length past anything the
// device sends is said at once, before its bytes are waited for.
TEST(Replies, ReplyFramesAreCutFromTheInput) {
    // From here on the name means the frame's bytes and hides the helper function Reply above.
    const std::string Reply = Frame('R', ReadReply32(0xC0, 10000));
    const std::string Samples = SampleFrame({std::string(8, '\x01')});
    // Both headers stop after the length, with no payload byte behind them, so the verdict can
    // only come from the length. They sit on either side of the bound: one more than the maximum
    // is refused, the maximum itself is still waited for.
    const std::string TooLong = std::string("R") + Le32(KMaxMessagePayload + 1);
    const std::string AtBound = std::string("R") + Le32(KMaxMessagePayload);
    struct {
        const char* Case;
        std::string Input;
        std::string Frame;
        // Bytes that stay in the queue after the cut. A header that is too long stays there whole,
        // even when the samples before it have been dropped.
        std::size_t Left;
        bool bTooLong;
        std::size_t Dropped; // sample blocks
    } Cases[] = {
        {"whole reply", Reply, Reply, 0, false, 0},
        {"reply then more", Reply + Reply.substr(0, 3), Reply, 3, false, 0},
        {"half a reply", Reply.substr(0, Reply.size() / 2), "", Reply.size() / 2, false, 0},
        {"samples first", Samples + Samples + Reply, Reply, 0, false, 2},
        {"samples only", Samples, "", 0, false, 1},
        {"a length past the bound", TooLong, "", TooLong.size(), true, 0},
        {"the bound itself is waited for", AtBound, "", AtBound.size(), false, 0},
        {"the bound after samples", Samples + TooLong, "", TooLong.size(), true, 1},
    };
    for (const auto& C : Cases) {
        // The cut takes bytes out of this queue, so each case needs its own, and its size is
        // checked only after the call.
        TByteQueue In(C.Input);
        const TReplyFrame Cut = CutReplyFrame(In);
        EXPECT_EQ(HexText(Cut.Frame), HexText(C.Frame)) << C.Case;
        EXPECT_EQ(In.Size(), C.Left) << C.Case;
        EXPECT_EQ(Cut.Announced.has_value(), C.bTooLong) << C.Case;
        EXPECT_EQ(Cut.Dropped, C.Dropped) << C.Case;
        if (C.bTooLong) {
            // The figure is the length field as sent; the letter and the field itself are not
            // counted in.
            EXPECT_EQ(*Cut.Announced, KMaxMessagePayload + 1) << C.Case;
        }
    }
}
