// DID tables, the registration sets of both programs and decoding one item through a table.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "TestBytes.h"
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

namespace {

// The table as "DID:Class" lines, in list order.
std::vector<std::string> Entries(const TDIDTable& Table) {
    std::vector<std::string> Result;
    for (const TClassDID& E : Table.RegisteredDIDs()) {
        // The DID is written in decimal, so the expected lists below read 257 for 0x0101, 261 for
        // 0x0105, 4353 for 0x1101 and 4354 for 0x1102.
        Result.push_back(std::to_string(E.DID) + ":" + std::string(E.C.ClassName()));
    }
    return Result;
}

const TDataItemClass KRaw = TDataItemClass::Of<TRawDataItem>();
const TDataItemClass KRead = TDataItemClass::Of<TReadRegDataItem>();
const TDataItemClass KWrite = TDataItemClass::Of<TWriteRegDataItem>();
const TDataItemClass KStop = TDataItemClass::Of<TADCStreamStopDataItem>();

TEST(DIDTable, EmptyTableGivesRawForEveryDID) {
    TDIDTable Table;
    // A lookup has no failure result: a DID without an entry, the lowest and highest values
    // included, gives the raw class.
    for (std::uint16_t DID : {0x0000, 0x0101, 0x1101, 0xFFFF}) {
        EXPECT_EQ(Table.DetectDIClass(DID), KRaw) << DID;
    }
}

TEST(DIDTable, EarlierDuplicateWinsAndUnregisterRemovesAll) {
    TDIDTable Table;
    Table.RegisterDID(0x0101, KRead);
    // Registering a DID again neither throws nor replaces the first entry; both stay in the list
    // and the lookup takes the earlier one.
    Table.RegisterDID(0x0101, KWrite);
    EXPECT_EQ(Table.DetectDIClass(0x0101).ClassName(), "TReadRegDataItem");
    // One call has to remove both entries. If it stopped at the first, the hidden
    // TWriteRegDataItem entry would come to light in the next lookup.
    Table.UnregisterDID(0x0101);
    EXPECT_EQ(Table.DetectDIClass(0x0101), KRaw);
    EXPECT_TRUE(Table.RegisteredDIDs().empty());
}

TEST(DIDTable, UnregisterMovesTheLastEntryIntoTheGap) {
    struct TCase {
        std::vector<std::pair<std::uint16_t, TDataItemClass>> Before;
        std::uint16_t Removed;
        std::vector<std::string> After;
    };
    // Removing 1 from 1, 2, 3 puts the last entry into the free place and gives 3, 2, so the order
    // is not kept. The entry moved may itself carry the removed DID, as in the row with 1 three
    // times, so a pass from the front must look at the same place again. A DID not in the list
    // changes nothing.
    const TCase Cases[] = {
        {{{1, KRead}, {2, KWrite}, {3, KStop}},
         1,
         {"3:TADCStreamStopDataItem", "2:TWriteRegDataItem"}},
        {{{1, KRead}, {2, KWrite}, {3, KStop}}, 3, {"1:TReadRegDataItem", "2:TWriteRegDataItem"}},
        {{{1, KRead}, {2, KWrite}, {3, KStop}},
         2,
         {"1:TReadRegDataItem", "3:TADCStreamStopDataItem"}},
        {{{1, KRead}, {2, KWrite}, {1, KRaw}, {3, KStop}},
         1,
         {"3:TADCStreamStopDataItem", "2:TWriteRegDataItem"}},
        {{{1, KRead}, {1, KWrite}, {1, KStop}}, 1, {}},
        {{{2, KWrite}, {3, KStop}}, 7, {"2:TWriteRegDataItem", "3:TADCStreamStopDataItem"}},
        {{}, 1, {}},
    };
    for (const TCase& Case : Cases) {
        TDIDTable Table;
        for (const auto& [DID, C] : Case.Before) {
            Table.RegisterDID(DID, C);
        }
        Table.UnregisterDID(Case.Removed);
        EXPECT_EQ(Entries(Table), Case.After) << "removing " << Case.Removed;
    }
}

// ---------------------------------------------------------------------------------------------
// The registration sets of the two programs

struct TSetCase {
    const char* Name;
    TRegistrations Set;
    // In the register pairs, MISO maps a DID to the reply class and MOSI maps the same DID to the
    // command class; the stream items have the same class in both.
    std::vector<std::string> MISO;
    std::vector<std::string> MOSI;
};

const TSetCase KSetCases[] = {
    {"Pokebench",
     KRegAccess,
     {"257:TReadRegReplyDataItem", "261:TWriteRegReplyDataItem"},
     {"257:TReadRegDataItem", "261:TWriteRegDataItem"}},
    {"Bitpanel",
     KRegAccessThenADCStream,
     {"257:TReadRegReplyDataItem", "261:TWriteRegReplyDataItem", "4353:TADCStreamStartDataItem",
      "4354:TADCStreamStopDataItem"},
     {"257:TReadRegDataItem", "261:TWriteRegDataItem", "4353:TADCStreamStartDataItem",
      "4354:TADCStreamStopDataItem"}},
    {"Empty", TRegistrations{}, {}, {}},
};

class RegistrationSets : public testing::TestWithParam<TSetCase> {};

TEST_P(RegistrationSets, FillBothTablesInOrder) {
    // Must stay alive through the checks: the table functions below reach the tables through the
    // current start-up object and throw without one.
    TProtocolStartup Startup(GetParam().Set);
    EXPECT_EQ(Entries(MISODIDTable()), GetParam().MISO);
    EXPECT_EQ(Entries(MOSIDIDTable()), GetParam().MOSI);
    // Compares addresses, so the current tables must be the start-up object's own and not a copy
    // that could drift from them.
    EXPECT_EQ(&Startup.Tables(), &CurrentDIDTables());
}

INSTANTIATE_TEST_SUITE_P(Protocol, RegistrationSets, testing::ValuesIn(KSetCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Registration, DID1101DecodesDifferentlyInTheTwoPrograms) {
    // One item with DID 0x1101, length 4 and start value 1, inside a message that FrameAround
    // completes with its length and checksum.
    const std::string Frame = FrameAround(0x52, HexBytes("01 11 04 00 01 00 00 00"));
    {
        // The braces end this object's life before the next is made, as two start-up objects
        // cannot exist at once.
        TProtocolStartup Pokebench({RegisterRegAccessDIDs});
        auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
        EXPECT_EQ(Msg->DataItem(0).ClassName(), "TRawDataItem");
        // Whatever the payload, even one the stream start item would refuse.
        auto Empty = TMessageItem::CreateFromString(FrameAround(0x52, HexBytes("01 11 00 00")),
                                                    MISODIDTable());
        EXPECT_EQ(dynamic_cast<TRawDataItem&>(Empty->DataItem(0)).Payload(), "");
    }
    {
        TProtocolStartup Bitpanel({RegisterRegAccessDIDs, RegisterADCStreamDIDs});
        auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
        // An assertion, not an expectation, because the cast on the next line would throw for an
        // item of another class.
        ASSERT_EQ(Msg->DataItem(0).ClassName(), "TADCStreamStartDataItem");
        EXPECT_EQ(dynamic_cast<TADCStreamStartDataItem&>(Msg->DataItem(0)).StartValue, 1u);
        // The item's own sentence must come out of the message decoding unchanged.
        EXPECT_EQ(MessageOf<EGeneralError>([] {
                      TMessageItem::CreateFromString(FrameAround(0x52, HexBytes("01 11 00 00")),
                                                     MISODIDTable());
                  }),
                  "Attempted to set TADCStreamStartDataItem payload with empty string.");
    }
}

TEST(Registration, TablesExistOnlyWhileTheStartupObjectLives) {
    EXPECT_THROW(MISODIDTable(), std::logic_error);
    {
        TProtocolStartup Startup({RegisterRegAccessDIDs});
        // The second constructor must throw before it touches the current tables, even though its
        // own set is empty.
        EXPECT_THROW(TProtocolStartup Second(TRegistrations{}), std::logic_error);
        EXPECT_EQ(MISODIDTable().RegisteredDIDs().size(), 2u); // the first pair is untouched
        // The first class goes to the MOSI table as the command, the second to the MISO table as
        // the reply. Without a pair given, the current tables are the ones filled.
        RegisterCommandReplyPairDID(0x2000, KStop, KRaw);
        EXPECT_EQ(MOSIDIDTable().DetectDIClass(0x2000), KStop);
        EXPECT_EQ(MISODIDTable().DetectDIClass(0x2000), KRaw);
    }
    EXPECT_THROW(MOSIDIDTable(), std::logic_error);
    // An explicit pair needs no start-up object at all (the emulator keeps its own).
    TDIDTables Own;
    RegisterRegAccessDIDs(Own);
    RegisterADCStreamDIDs(Own);
    EXPECT_EQ(Own.MOSI.DetectDIClass(DIDADCStreamStart).ClassName(), "TADCStreamStartDataItem");
}

// ---------------------------------------------------------------------------------------------
// Cutting and decoding one item

TEST(ExtractItem, NoTableGivesARawItemAndEmptiesTheBuffer) {
    std::string Buffer = HexBytes("01 01 01 00 17");
    // Without a table no class is looked up. The item's DID and payload are kept as they came, and
    // the whole frame of 4 header bytes and 1 payload byte is taken from the buffer.
    std::unique_ptr<TDataItem> Item = ExtractRegisteredDataItem(Buffer, nullptr);
    ASSERT_NE(Item, nullptr);
    auto& Raw = dynamic_cast<TRawDataItem&>(*Item);
    EXPECT_EQ(Raw.DID(), 0x0101);
    EXPECT_EQ(HexText(Raw.Payload()), "17");
    EXPECT_TRUE(Buffer.empty());
}

TEST(ExtractItem, ALoadErrorFreesTheItemAndTheFrameStaysCut) {
    for (const TRegistrations& Set : {KRegAccess, KRegAccessThenADCStream}) {
        TProtocolStartup Startup(Set);
        // DID 0x0101 is a reply in the MISO table and needs data after the offset, but the payload
        // is only 17. The 02 11 behind it is the start of another item.
        std::string Buffer = HexBytes("01 01 01 00 17 02 11");
        EXPECT_EQ(
            MessageOf<EGeneralError>([&] { ExtractRegisteredDataItem(Buffer, &MISODIDTable()); }),
            "Attempted to set TReadRegReplyDataItem payload with too-small string.");
        // The frame is cut before it is decoded, so a bad item is not met again on the next call
        // and the bytes after it are still there.
        EXPECT_EQ(HexText(Buffer), "02 11");
    }
}

TEST(ExtractItem, AnIncompleteFrameGivesNothingAndStays) {
    // A length that promises 5 bytes where 1 has come, a header one byte short, and nothing at
    // all: each gives nullptr and no exception, and the buffer keeps its bytes so that more can be
    // appended.
    for (const char* Hex_ : {"01 01 05 00 00", "01 01 01", ""}) {
        std::string Buffer = HexBytes(Hex_);
        EXPECT_EQ(ExtractRegisteredDataItem(Buffer, nullptr), nullptr);
        EXPECT_EQ(HexText(Buffer), HexText(HexBytes(Hex_)));
    }
}

} // namespace
