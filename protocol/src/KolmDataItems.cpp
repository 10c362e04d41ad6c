/*
 * Packs register-access and ADC-stream data items into payload bytes and back, and enters their
 * classes in the DID tables used for decoding. CalcPayload and SetPayload mirror each other:
 * offset byte first, then the data, with 32-bit values little-endian. SetPayload checks the length
 * before it writes a field, so a refused payload leaves the item as it was. The registration
 * functions without arguments hand the current tables to the overloads that take tables.
 */
#include <protocol/KolmDataItems.h>

namespace {

// "Attempted to set <class> payload with empty string." / "... too-small string."
[[noreturn]] void RaiseShortPayload(const TDataItem& Item, std::size_t Size) {
    throw EGeneralError("Attempted to set " + Item.ClassName() + " payload with " +
                        (Size == 0 ? "empty" : "too-small") + " string.");
}

} // namespace

std::string T2Or5RegDataItem::CalcPayload() const {
    std::string Payload(1, static_cast<char>(RegOff));
    // RegDataSize picks the width, not the value: offset 0x05 with data 0xA5 gives 05 A5 as rds8
    // but 05 A5 00 00 00 as rds32.
    switch (RegDataSize) {
    case rds8:
        Payload.push_back(static_cast<char>(RegData & 0xFF));
        break;
    case rds32:
        AppendU32(Payload, RegData);
        break;
    default:
        throw EGeneralError("Attempted to calc " + ClassName() + " payload with invalid size.");
    }
    return Payload;
}

void T2Or5RegDataItem::SetPayload(std::string_view NewPayload) {
    if (NewPayload.size() < 2) {
        RaiseShortPayload(*this, NewPayload.size());
    }
    // The length alone tells the width. Two to four bytes give an 8-bit value and bytes past the
    // second are ignored; from five on, 18 78 56 34 12 gives offset 0x18 and RegData 0x12345678.
    if (NewPayload.size() < 5) {
        RegData = static_cast<std::uint8_t>(NewPayload[1]);
        RegDataSize = rds8;
    } else {
        RegData = ReadU32(NewPayload, 1);
        RegDataSize = rds32;
    }
    RegOff = static_cast<std::uint8_t>(NewPayload[0]);
}

void T2Or5RegDataItem::SetRegData8(std::uint8_t Value) {
    RegData = Value;
    RegDataSize = rds8;
}

void T2Or5RegDataItem::SetRegData32(std::uint32_t Value) {
    RegData = Value;
    RegDataSize = rds32;
}

TDataItemClass TReadRegDataItem::ReplyClass() const {
    return TDataItemClass::Of<TReadRegReplyDataItem>();
}

std::string TReadRegDataItem::CalcPayload() const {
    return std::string(1, static_cast<char>(RegOff));
}

void TReadRegDataItem::SetPayload(std::string_view NewPayload) {
    if (NewPayload.empty()) {
        RaiseShortPayload(*this, 0);
    }
    RegOff = static_cast<std::uint8_t>(NewPayload[0]);
}

TDataItemClass TWriteRegDataItem::ReplyClass() const {
    return TDataItemClass::Of<TWriteRegReplyDataItem>();
}

std::string TADCStreamStartDataItem::CalcPayload() const {
    std::string Payload;
    AppendU32(Payload, StartValue);
    return Payload;
}

void TADCStreamStartDataItem::SetPayload(std::string_view NewPayload) {
    if (NewPayload.size() < 4) {
        RaiseShortPayload(*this, NewPayload.size());
    }
    StartValue = ReadU32(NewPayload, 0);
}

void RegisterRegAccessDIDs(TDIDTables& Tables) {
    RegisterCommandReplyPairDID(Tables, DIDReadReg, TDataItemClass::Of<TReadRegDataItem>(),
                                TDataItemClass::Of<TReadRegReplyDataItem>());
    RegisterCommandReplyPairDID(Tables, DIDWriteReg, TDataItemClass::Of<TWriteRegDataItem>(),
                                TDataItemClass::Of<TWriteRegReplyDataItem>());
}

void RegisterRegAccessDIDs() {
    RegisterRegAccessDIDs(CurrentDIDTables());
}

void RegisterADCStreamDIDs(TDIDTables& Tables) {
    const TDataItemClass Start = TDataItemClass::Of<TADCStreamStartDataItem>();
    const TDataItemClass Stop = TDataItemClass::Of<TADCStreamStopDataItem>();
    // One class stands for both command and reply here, unlike the register pairs above, whose
    // replies have their own classes.
    RegisterCommandReplyPairDID(Tables, DIDADCStreamStart, Start, Start);
    RegisterCommandReplyPairDID(Tables, DIDADCStreamStop, Stop, Stop);
}

void RegisterADCStreamDIDs() {
    RegisterADCStreamDIDs(CurrentDIDTables());
}
