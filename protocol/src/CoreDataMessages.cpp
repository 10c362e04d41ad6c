/*
 * Turns received bytes into message and data item objects and back. Loading a message checks its
 * length and checksum, then cuts the payload into item frames; the DID of each frame picks a class
 * from a TDIDTable, and the new object takes the bytes through SetPayload. Saving runs the other
 * way: each item's CalcPayload is wrapped in DID and length, then the whole in MID, length and
 * checksum. The current tables belong to the one live TProtocolStartup, so functions that reach
 * them without a table argument work only during its lifetime.
 */
#include <protocol/CoreDataMessages.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include <protocol/KolmDevice.h>

#include "BlockCache.h"

namespace {

// The sentences of bad input.
[[noreturn]] void RaiseTooShort(std::size_t Size, const char* What) {
    throw EGeneralError(std::to_string(Size) + "B string too short for " + What + ".");
}

// Holding is the announced payload length without the frame's own bytes: 7 bytes with N = 4 give
// "7B string too short for a data item holding 4B.", as 8 were needed.
[[noreturn]] void RaiseTooShortFor(std::size_t Size, const char* What, std::uint32_t Holding) {
    throw EGeneralError(std::to_string(Size) + "B string too short for " + What + " holding " +
                        std::to_string(Holding) + "B.");
}

[[noreturn]] void RaiseIndexOutOfBounds(std::size_t Index) {
    throw ERangeError("DataItem index " + std::to_string(Index) + " out of bounds.");
}

[[noreturn]] void RaisePayloadTooLong(std::size_t Size) {
    throw EGeneralError(std::to_string(Size) +
                        "B payload too long for a data item of at most 65535B.");
}

// The length of the complete message frame at the front of S, or 0 when it is not all there.
// The length is computed in 64 bits, so that a length field near 2^32 cannot wrap around.
std::size_t CompleteMessageFrameSize(std::string_view S) {
    // Six bytes are the smallest frame (L = 0), and having them also makes the length field
    // readable. With L = 3 the frame takes 9 bytes, so 8 in the buffer still give 0.
    if (S.size() < KMessageOverhead) {
        return 0;
    }
    const std::uint64_t FrameSize = std::uint64_t{ReadU32(S, 1)} + KMessageOverhead;
    return S.size() < FrameSize ? 0 : static_cast<std::size_t>(FrameSize);
}

// As for messages, 0 means incomplete: even an item with N = 0 has a frame of 4 bytes. N has 16
// bits, so the sum stays at 65539 or less.
std::size_t CompleteDataItemFrameSize(std::string_view S) {
    if (S.size() < KDataItemHeaderSize) {
        return 0;
    }
    const std::size_t FrameSize = std::size_t{ReadU16(S, 2)} + KDataItemHeaderSize;
    return S.size() < FrameSize ? 0 : FrameSize;
}

std::string CutFront(std::string& FromStr, std::size_t Count) {
    std::string Frame = FromStr.substr(0, Count);
    FromStr.erase(0, Count);
    return Frame;
}

// Only the view moves on; the caller's bytes stay as they are, and the returned frame is a copy of
// its own.
std::string CutFront(std::string_view& FromStr, std::size_t Count) {
    std::string Frame(FromStr.substr(0, Count));
    FromStr.remove_prefix(Count);
    return Frame;
}

// The copy has to come before Consume, which may clear the storage the view points into.
std::string CutFront(TByteQueue& FromStr, std::size_t Count) {
    std::string Frame(FromStr.View().substr(0, Count));
    FromStr.Consume(Count);
    return Frame;
}

std::string_view ViewOf(std::string_view S) {
    return S;
}

std::string_view ViewOf(const TByteQueue& Q) {
    return Q.View();
}

// The complete frame that FrameSize finds at the front of FromStr, cut off; or nothing.
template <class TBuffer>
std::string CutFrame(TBuffer& FromStr, std::size_t (*FrameSize)(std::string_view)) {
    // An incomplete frame leaves FromStr untouched, so a caller can append more bytes and try
    // again.
    const std::size_t Size = FrameSize(ViewOf(FromStr));
    return Size == 0 ? std::string() : CutFront(FromStr, Size);
}

std::uint8_t ChecksumOf(std::string_view S) {
    std::uint8_t Sum = 0;
    for (const char C : S) {
        Sum = static_cast<std::uint8_t>(Sum + static_cast<std::uint8_t>(C));
    }
    return Sum;
}

// Inverting negates modulo 256, so that sum and checksum add up to 0: a sum of 0x52 gives 0xAE,
// and 0x52 + 0xAE = 0x100.
std::uint8_t FinishChecksum(std::uint8_t Sum, bool bInvert) {
    return bInvert ? static_cast<std::uint8_t>(-Sum) : Sum;
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::string IntAsStr(std::uint8_t I) {
    return std::string(1, static_cast<char>(I));
}

std::string IntAsStr(std::uint16_t I) {
    // Low byte first: 0x0105 becomes 05 01. The braces matter, since parentheses would choose the
    // constructor taking a count and a character.
    return std::string{static_cast<char>(I & 0xFF), static_cast<char>(I >> 8)};
}

std::string StrToLStr(std::string_view S) {
    std::string Result;
    Result.reserve(4 + S.size());
    AppendU32(Result, static_cast<std::uint32_t>(S.size()));
    Result.append(S);
    return Result;
}

std::string StrToLStr16(std::string_view S) {
    // Checked before the cast to 16 bits, which would turn a size of 65536 into a length of 0.
    if (S.size() > KMaxDataItemPayload) {
        RaisePayloadTooLong(S.size());
    }
    std::string Result = IntAsStr(static_cast<std::uint16_t>(S.size()));
    Result.append(S);
    return Result;
}

std::vector<std::uint8_t> BytesFromStr(std::string_view S) {
    return std::vector<std::uint8_t>(S.begin(), S.end());
}

std::uint8_t CalcChecksumRaw(const void* pS, std::uint32_t L) {
    // With L = 0 the pointer is not used, so it may be null then.
    if (L == 0) {
        return 0;
    }
    return ChecksumOf(std::string_view(static_cast<const char*>(pS), L));
}

void AddChecksum(std::string& S, bool bInvert) {
    S.push_back(static_cast<char>(FinishChecksum(ChecksumOf(S), bInvert)));
}

// The last byte is removed even when the checksum does not match; only an empty S stays as it was.
bool bExtractChecksum(std::string& S, bool bInvert) {
    if (S.empty()) {
        return false;
    }
    const auto Expected = static_cast<std::uint8_t>(S.back());
    S.pop_back();
    return FinishChecksum(ChecksumOf(S), bInvert) == Expected;
}

// ---------------------------------------------------------------------------------------------

std::string ExtractRegisteredMessageItemStr(std::string& FromStr) {
    return CutFrame(FromStr, CompleteMessageFrameSize);
}

std::string ExtractRegisteredMessageItemStr(std::string_view& FromStr) {
    return CutFrame(FromStr, CompleteMessageFrameSize);
}

std::string ExtractRegisteredMessageItemStr(TByteQueue& FromStr) {
    return CutFrame(FromStr, CompleteMessageFrameSize);
}

std::string ExtractRegisteredDataItemStr(std::string& FromStr) {
    return CutFrame(FromStr, CompleteDataItemFrameSize);
}

std::string ExtractRegisteredDataItemStr(std::string_view& FromStr) {
    return CutFrame(FromStr, CompleteDataItemFrameSize);
}

std::string ExtractRegisteredDataItemStr(TByteQueue& FromStr) {
    return CutFrame(FromStr, CompleteDataItemFrameSize);
}

// Like the string version but without a copy: the result points into the caller's bytes and lives
// only as long as they do. An incomplete frame gives an empty view and moves nothing.
std::string_view ExtractRegisteredDataItemView(std::string_view& FromStr) {
    const std::string_view Frame = FromStr.substr(0, CompleteDataItemFrameSize(FromStr));
    FromStr.remove_prefix(Frame.size());
    return Frame;
}

// ---------------------------------------------------------------------------------------------

void TByteQueue::Append(std::string_view Bytes) {
    // The consumed prefix goes only here, once it is at least as long as what is left: moving the
    // rest then costs no more than what has been consumed since the last move, which keeps the
    // total cost linear in the bytes that pass through. Between two receives the programs cut
    // nearly everything, so what moves is a partial frame, not half a block per cut.
    if (fReadPos > 0 && fReadPos >= fStorage.size() - fReadPos) {
        // With 100 bytes stored and 60 consumed, the remaining 40 move to the front; with 30
        // consumed, the 70 stay where they are.
        fStorage.erase(0, fReadPos);
        fReadPos = 0;
    }
    fStorage.append(Bytes);
}

void TByteQueue::Consume(std::size_t Count) {
    // Count is limited to what is left, so fReadPos cannot pass the end of fStorage.
    fReadPos += std::min(Count, Size());
    if (fReadPos == fStorage.size()) {
        fStorage.clear();
        fReadPos = 0;
    }
}

void TByteQueue::Clear() {
    fStorage.clear();
    fReadPos = 0;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TDataItem> TDataItemClass::Create() const {
    if (fCreate == nullptr) {
        throw EGeneralError("Attempted to create a data item through an empty class reference.");
    }
    return fCreate();
}

// ---------------------------------------------------------------------------------------------

void TDataItem::LoadFromString(std::string_view S) {
    if (S.size() < KDataItemHeaderSize) {
        RaiseTooShort(S.size(), "a data item");
    }
    // The first check makes the length field readable, the second covers the payload it announces.
    // Bytes after the payload are ignored.
    const std::uint16_t N = ReadU16(S, 2);
    if (S.size() < std::size_t{N} + KDataItemHeaderSize) {
        RaiseTooShortFor(S.size(), "a data item", N);
    }
    // Set only after both length checks. If SetPayload raises, the item already has the new DID.
    fDID = ReadU16(S, 0);
    SetPayload(S.substr(KDataItemHeaderSize, N));
}

std::string TDataItem::SaveToString() const {
    // A read command for register 0x48 becomes 01 01 01 00 48: DID, N = 1, RegOff. StrToLStr16
    // raises when the payload does not fit the 16-bit length.
    std::string Frame = IntAsStr(fDID);
    Frame += StrToLStr16(CalcPayload());
    return Frame;
}

TDataItemClass TDataItem::ReplyClass() const {
    // An empty class reference stands for no reply; commands that have one override this, as
    // TReadRegDataItem does.
    return TDataItemClass();
}

std::string TDataItem::CalcPayload() const {
    // The defaults here and in SetPayload suit items without a payload: TADCStreamStopDataItem
    // inherits both and is saved as 02 11 00 00.
    return std::string();
}

void TDataItem::SetPayload(std::string_view /*NewPayload*/) {}

// ---------------------------------------------------------------------------------------------

namespace {
// A new item of the class that DIDTable names for the DID of Frame (TRawDataItem with no table),
// loaded from Frame. A failed load frees the item on the way out.
std::unique_ptr<TDataItem> DecodeDataItemFrame(std::string_view Frame, const TDIDTable* DIDTable) {
    // Frame must hold a whole header; the callers pass only non-empty results of the frame
    // cutters, which are at least 4 bytes long.
    const std::uint16_t DID = ReadU16(Frame, 0);
    const TDataItemClass C =
        DIDTable != nullptr ? DIDTable->DetectDIClass(DID) : TDataItemClass::Of<TRawDataItem>();
    std::unique_ptr<TDataItem> Item = C.Create();
    // Loading also sets fDID from the frame, which is how a TRawDataItem gets the DID it stands
    // for.
    Item->LoadFromString(Frame);
    return Item;
}
} // namespace

void* TDataItem::operator new(std::size_t Size) {
    return TakeItemBlock(Size);
}

// Size picks the cache class, so it must equal the size given to operator new. The block joins the
// cache of the thread that frees it, whichever thread made it.
void TDataItem::operator delete(void* Block, std::size_t Size) noexcept {
    GiveItemBlock(Block, Size);
}

void* TMessageItem::operator new(std::size_t Size) {
    return TakeItemBlock(Size);
}

void TMessageItem::operator delete(void* Block, std::size_t Size) noexcept {
    GiveItemBlock(Block, Size);
}

TMessageItem::~TMessageItem() {
    // This class's own: a destructor reaches no override.
    TMessageItem::ClearDataItems();
}

std::unique_ptr<TMessageItem> TMessageItem::CreateFromString(std::string_view S,
                                                             const TDIDTable* DIDTable) {
    // If loading raises, the message and the items it holds go with the unique_ptr.
    auto Msg = std::make_unique<TMessageItem>();
    Msg->LoadFromString(S, DIDTable);
    return Msg;
}

void TMessageItem::LoadFromString(std::string_view S, const TDIDTable* DIDTable) {
    if (S.size() < KMessageOverhead) {
        RaiseTooShort(S.size(), "a message");
    }
    const std::uint32_t L = ReadU32(S, 1);
    if (std::uint64_t{S.size()} < std::uint64_t{L} + KMessageOverhead) {
        RaiseTooShortFor(S.size(), "a message", L);
    }
    // Bytes past the frame belong to no message and are not summed.
    const std::size_t ChecksumPos = KMessageHeaderSize + std::size_t{L};
    // The sum covers MID, L and payload. An empty "Q" message is 51 00 00 00 00, so its checksum
    // byte must be AF.
    if (FinishChecksum(ChecksumOf(S.substr(0, ChecksumPos)), true) !=
        static_cast<std::uint8_t>(S[ChecksumPos])) {
        throw EGeneralError("Bad checksum.");
    }
    // Up to here the message is as it was.
    ClearDataItems();
    // If an item raises from here on, the message keeps the new MID and the items added before it.
    MID = static_cast<std::uint8_t>(S[0]);
    // Stray bytes at the end, or an item running past the payload's end, end the list.
    std::string_view Payload = S.substr(KMessageHeaderSize, L);
    // Each pass cuts one whole frame off Payload, so the loop ends. With 11 bytes, a 5-byte item
    // leaves 6; if those announce N = 4 they would need 8, and the message ends up with one item.
    while (!Payload.empty()) {
        std::unique_ptr<TDataItem> Item = ExtractRegisteredDataItem(Payload, DIDTable);
        if (!Item) {
            break;
        }
        AddDataItem(std::move(Item));
    }
}

std::string TMessageItem::SaveToString() const {
    std::string Body;
    // The body is built first because its length goes in front of it. One 5-byte item makes a
    // frame of 11 bytes.
    for (const auto& Item : fDataItem) {
        Body += Item->SaveToString();
    }
    std::string Frame = IntAsStr(MID);
    Frame += StrToLStr(Body);
    AddChecksum(Frame, true);
    return Frame;
}

TDataItem& TMessageItem::GetDataItem(std::size_t Index) const {
    if (Index >= fDataItem.size()) {
        RaiseIndexOutOfBounds(Index);
    }
    return *fDataItem[Index];
}

void TMessageItem::AddDataItem(std::unique_ptr<TDataItem> NewDataItem) {
    // Refusing null here lets SaveToString and GetDataItem dereference the entries without a
    // check.
    if (!NewDataItem) {
        throw EGeneralError("Attempted to add no data item to a message.");
    }
    fDataItem.push_back(std::move(NewDataItem));
}

TDataItem& TMessageItem::AddNewDataItem(const TDataItemClass& NewDataItemClass) {
    std::unique_ptr<TDataItem> Item = NewDataItemClass.Create();
    // Taken before the pointer is moved away. The reference stays valid while the message owns the
    // item, since growth of the list moves pointers, not items.
    TDataItem& Ref = *Item;
    AddDataItem(std::move(Item));
    return Ref;
}

std::unique_ptr<TDataItem> TMessageItem::DeleteDataItem(std::size_t Index) {
    if (Index >= fDataItem.size()) {
        RaiseIndexOutOfBounds(Index);
    }
    // Ownership passes to the caller, and the items behind Index move down by one.
    std::unique_ptr<TDataItem> Removed = std::move(fDataItem[Index]);
    fDataItem.erase(fDataItem.begin() + static_cast<std::ptrdiff_t>(Index));
    return Removed;
}

void TMessageItem::ClearDataItems() {
    for (std::unique_ptr<TDataItem>& Item : fDataItem) {
        Item.reset();
    }
    fDataItem.clear();
}

// ---------------------------------------------------------------------------------------------

void TDIDTable::RegisterDID(std::uint16_t NewDID, TDataItemClass NewDIClass) {
    // Duplicates are not refused; DetectDIClass takes the first match, so the earlier entry wins.
    RegisteredDID.push_back(TClassDID{NewDIClass, NewDID});
}

void TDIDTable::UnregisterDID(std::uint16_t OldDID) {
    // Walk from the end; a removed entry is overwritten by the one at the end.
    for (std::size_t i = RegisteredDID.size(); i-- > 0;) {
        // The entry moved in from the end has already been compared, so none is skipped. Removing
        // DID 1 from entries with DIDs 1, 2, 1 first drops the last, then puts 2 in place of the
        // first. The order of the remaining entries may change.
        if (RegisteredDID[i].DID == OldDID) {
            if (i + 1 < RegisteredDID.size()) {
                RegisteredDID[i] = RegisteredDID.back();
            }
            RegisteredDID.pop_back();
        }
    }
}

TDataItemClass TDIDTable::DetectDIClass(std::uint16_t FromDID) const {
    for (const TClassDID& Entry : RegisteredDID) {
        if (Entry.DID == FromDID) {
            return Entry.C;
        }
    }
    // An unknown DID is no error: its item is still loaded, as a TRawDataItem.
    return TDataItemClass::Of<TRawDataItem>();
}

// ---------------------------------------------------------------------------------------------

namespace {
// The pair of the live start-up object, or none.
std::atomic<TDIDTables*> gCurrentTables{nullptr};
} // namespace

TProtocolStartup::TProtocolStartup(const std::vector<TRegisterDIDs>& Registrations)
    : fTables(std::make_unique<TDIDTables>()) {
    TDIDTables* Expected = nullptr;
    // Test and set are one atomic step, so of two start-ups racing on different threads only one
    // succeeds. The loser leaves the winner's pointer in place.
    if (!gCurrentTables.compare_exchange_strong(Expected, fTables.get())) {
        throw std::logic_error("The DID tables have been set up already.");
    }
    try {
        // The tables are already published, so a registration that goes through CurrentDIDTables
        // reaches this same pair.
        for (const TRegisterDIDs Register : Registrations) {
            Register(*fTables);
        }
    } catch (...) {
        // A constructor that raises gets no destructor call, so the pointer is cleared here;
        // otherwise it would outlive fTables.
        gCurrentTables.store(nullptr);
        throw;
    }
}

TProtocolStartup::~TProtocolStartup() {
    // Runs before the member fTables is freed, so later calls of CurrentDIDTables raise instead of
    // reaching freed tables. References handed out earlier end with this object.
    gCurrentTables.store(nullptr);
}

TDIDTables& CurrentDIDTables() {
    TDIDTables* const Tables = gCurrentTables.load();
    if (Tables == nullptr) {
        throw std::logic_error("The DID tables are used before start-up or after shut-down.");
    }
    return *Tables;
}

TDIDTable& MISODIDTable() {
    return CurrentDIDTables().MISO;
}

TDIDTable& MOSIDIDTable() {
    return CurrentDIDTables().MOSI;
}

void RegisterCommandReplyPairDID(TDIDTables& Tables, std::uint16_t NewDID,
                                 TDataItemClass NewCommandDIClass, TDataItemClass NewReplyDIClass) {
    // One DID serves both directions, and the table tells them apart: DIDReadReg is the DID of
    // both TReadRegDataItem and TReadRegReplyDataItem.
    Tables.MOSI.RegisterDID(NewDID, NewCommandDIClass);
    Tables.MISO.RegisterDID(NewDID, NewReplyDIClass);
}

void RegisterCommandReplyPairDID(std::uint16_t NewDID, TDataItemClass NewCommandDIClass,
                                 TDataItemClass NewReplyDIClass) {
    RegisterCommandReplyPairDID(CurrentDIDTables(), NewDID, NewCommandDIClass, NewReplyDIClass);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TDataItem> ExtractRegisteredDataItem(std::string& FromStr,
                                                     const TDIDTable* DIDTable) {
    // Null means that no complete frame is there yet and FromStr is unchanged. If decoding raises,
    // the frame has already been cut off.
    const std::string Frame = ExtractRegisteredDataItemStr(FromStr);
    return Frame.empty() ? nullptr : DecodeDataItemFrame(Frame, DIDTable);
}

std::unique_ptr<TDataItem> ExtractRegisteredDataItem(std::string_view& FromStr,
                                                     const TDIDTable* DIDTable) {
    // Decodes straight from the caller's bytes, without the copy the string version makes;
    // TMessageItem::LoadFromString takes its items this way.
    const std::string_view Frame = ExtractRegisteredDataItemView(FromStr);
    return Frame.empty() ? nullptr : DecodeDataItemFrame(Frame, DIDTable);
}
