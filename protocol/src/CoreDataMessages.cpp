#include <protocol/CoreDataMessages.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <protocol/KolmDevice.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The sentences of bad input, built away from the decoding paths so that those stay small.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseTooShort(std::size_t Size, const char* What) {
    throw EGeneralError(std::to_string(Size) + "B string too short for " + What + ".");
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseTooShortFor(std::size_t Size, const char* What,
                                                             std::uint32_t Holding) {
    throw EGeneralError(std::to_string(Size) + "B string too short for " + What + " holding " +
                        std::to_string(Holding) + "B.");
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseBadChecksum() {
    throw EGeneralError("Bad checksum.");
}

[[noreturn, gnu::noinline, gnu::cold]] void RaiseIndexOutOfBounds(std::size_t Index) {
    throw ERangeError("DataItem index " + std::to_string(Index) + " out of bounds.");
}

std::size_t CompleteMessageFrameSize(std::string_view S) {
    if (S.size() < KMessageOverhead) {
        return 0;
    }
    const std::uint64_t FrameSize = std::uint64_t{ReadU32(S, 1)} + KMessageOverhead;
    return S.size() < FrameSize ? 0 : static_cast<std::size_t>(FrameSize);
}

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

std::string CutFront(std::string_view& FromStr, std::size_t Count) {
    std::string Frame(FromStr.substr(0, Count));
    FromStr.remove_prefix(Count);
    return Frame;
}

std::string CutFront(TByteQueue& FromStr, std::size_t Count) {
    std::string Frame(FromStr.View().substr(0, Count));
    FromStr.Consume(Count);
    return Frame;
}

std::uint8_t FinishChecksum(std::uint8_t Sum, bool bInvert) {
    return bInvert ? static_cast<std::uint8_t>(-Sum) : Sum;
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::string IntAsStr(std::uint8_t I) {
    return std::string(1, static_cast<char>(I));
}

std::string IntAsStr(std::uint16_t I) {
    return std::string{static_cast<char>(I & 0xFF), static_cast<char>(I >> 8)};
}

std::string StrToLStr(std::string_view S) {
    std::string Result;
    Result.reserve(S.size() + 4);
    AppendU32(Result, static_cast<std::uint32_t>(S.size()));
    Result.append(S);
    return Result;
}

namespace {
[[noreturn]] void RaisePayloadTooLong(std::size_t Size) {
    throw EGeneralError(std::to_string(Size) +
                        "B payload too long for a data item of at most 65535B.");
}
} // namespace

std::string StrToLStr16(std::string_view S) {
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

namespace {
// The 8-bit sum of the eight bytes of Word, as four 16-bit lanes of byte pairs (each lane at most
// 510, their total at most 2040, so no lane overflows).
std::uint32_t SumOfBytes(std::uint64_t Word) {
    constexpr std::uint64_t KEvenBytes = 0x00FF00FF00FF00FFu;
    constexpr std::uint64_t KAddLanes = 0x0001000100010001u;
    const std::uint64_t Lanes = (Word & KEvenBytes) + ((Word >> 8) & KEvenBytes);
    return static_cast<std::uint32_t>((Lanes * KAddLanes) >> 48);
}

std::uint64_t LoadWord(const unsigned char* p) {
    std::uint64_t Word;
    std::memcpy(&Word, p, sizeof Word);
    return Word;
}

#if defined(__SSE2__)
// Sixteen zero bytes, then sixteen 0xFF: the 16 bytes from offset n keep the last n bytes of a
// 16-byte load.
alignas(16) constexpr unsigned char KLastBytesMask[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__m128i Load16(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The total of the two 64-bit lanes that psadbw leaves.
std::uint32_t LaneTotal(__m128i Lanes) {
    return static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_add_epi64(Lanes, _mm_unpackhi_epi64(Lanes, Lanes))));
}
#endif

// The sum of the L bytes at p (wrapping around; only its low byte is used). Every received frame
// is summed, most of them shorter than 16 bytes, so short runs never loop: the last bytes are
// taken as the tail of the last full word, with the bytes summed already shifted or masked away.
inline std::uint32_t SumBytes(const unsigned char* p, std::size_t L) {
    std::uint32_t Sum = 0;
    if (L < 8) {
        for (std::size_t i = 0; i < L; ++i) {
            Sum += p[i];
        }
        return Sum;
    }
    if (std::endian::native == std::endian::little && L < 16) {
        // A read or write reply: the first eight bytes, and the last eight without those.
        const std::uint64_t Tail = (LoadWord(p + L - 8) >> (8 * (15 - L))) >> 8;
#if defined(__SSE2__)
        const __m128i Words =
            _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(LoadWord(p))),
                               _mm_cvtsi64_si128(static_cast<long long>(Tail)));
        return LaneTotal(_mm_sad_epu8(Words, _mm_setzero_si128()));
#else
        return SumOfBytes(LoadWord(p)) + SumOfBytes(Tail);
#endif
    }
#if defined(__SSE2__)
    // psadbw against zero gives the byte sums of both 8-byte halves of a 16-byte load.
    if (L >= 16) {
        const __m128i Zero = _mm_setzero_si128();
        __m128i Lanes = Zero;
        std::size_t i = 0;
        for (; L - i >= 16; i += 16) {
            Lanes = _mm_add_epi64(Lanes, _mm_sad_epu8(Load16(p + i), Zero));
        }
        if (const std::size_t Left = L - i; Left > 0) {
            const __m128i Last = _mm_and_si128(Load16(p + L - 16), Load16(KLastBytesMask + Left));
            Lanes = _mm_add_epi64(Lanes, _mm_sad_epu8(Last, Zero));
        }
        return LaneTotal(Lanes);
    }
#endif
    std::size_t i = 0;
    for (; L - i >= 8; i += 8) {
        Sum += SumOfBytes(LoadWord(p + i));
    }
    if (const std::size_t Left = L - i; Left > 0) {
        // The last eight bytes end at L; the first 8 - Left of them were summed already. Bytes
        // are in memory order, so on a little-endian machine they are the low ones.
        std::uint64_t Tail = LoadWord(p + L - 8);
        if constexpr (std::endian::native == std::endian::little) {
            Tail >>= 8 * (8 - Left);
        } else {
            Tail <<= 8 * (8 - Left);
        }
        Sum += SumOfBytes(Tail);
    }
    return Sum;
}
} // namespace

std::uint8_t CalcChecksumRaw(const void* pS, std::uint32_t L) {
    return static_cast<std::uint8_t>(SumBytes(static_cast<const unsigned char*>(pS), L));
}

namespace {
std::uint8_t ChecksumOf(std::string_view S) {
    // The running sum may wrap around; 2^32 is a multiple of 256, so its low byte stays right.
    return static_cast<std::uint8_t>(
        SumBytes(reinterpret_cast<const unsigned char*>(S.data()), S.size()));
}
} // namespace

void AddChecksum(std::string& S, bool bInvert) {
    S.push_back(static_cast<char>(FinishChecksum(ChecksumOf(S), bInvert)));
}

bool bExtractChecksum(std::string& S, bool bInvert) {
    if (S.empty()) {
        return false;
    }
    const auto Expected = static_cast<std::uint8_t>(S.back());
    S.pop_back();
    return FinishChecksum(ChecksumOf(S), bInvert) == Expected;
}

// ---------------------------------------------------------------------------------------------

namespace {
std::string_view ViewOf(std::string_view S) {
    return S;
}
std::string_view ViewOf(const TByteQueue& Q) {
    return Q.View();
}

// The complete frame that FrameSize finds at the front of FromStr, cut off; or nothing.
template <class TBuffer>
std::string CutFrame(TBuffer& FromStr, std::size_t (*FrameSize)(std::string_view)) {
    const std::size_t Size = FrameSize(ViewOf(FromStr));
    return Size == 0 ? std::string() : CutFront(FromStr, Size);
}
} // namespace

std::string ExtractRegisteredMessageItemStr(std::string& FromStr) {
    return CutFrame(FromStr, CompleteMessageFrameSize);
}
std::string ExtractRegisteredMessageItemStr(std::string_view& FromStr) {
    return CutFrame(FromStr, CompleteMessageFrameSize);
}
namespace {
// A frame of 8 to 15 bytes (every reply to one register read or write) fits the string's own
// inline buffer of 16 bytes: it is read from the queue as two overlapping 8-byte words, without a
// call, and written there in one 16-byte store, the bytes past the frame zero (the terminator
// among them). The checksum and the item fields are then read back as parts of that one store;
// two overlapping stores would make the read of the first word wait until both had reached the
// cache, once per reply.
[[gnu::always_inline]] inline std::string CutShortFrame(TByteQueue& FromStr, const char* Front,
                                                        std::size_t Size) {
    constexpr std::size_t KWord = 8;
    constexpr std::size_t KInlineChars = 15;
    std::uint64_t Head;
    std::uint64_t Tail;
    std::memcpy(&Head, Front, KWord);
    std::memcpy(&Tail, Front + Size - KWord, KWord);
    // Consumed before the string is written, so that the queue's fields read for the cut serve
    // here too and none is read again after the stores.
    FromStr.Consume(Size);
    std::string Frame(KInlineChars, '\0');
    Frame.resize(Size);
    char* const Data = Frame.data();
#if defined(__SSE2__)
    // Bytes 8 ... Size - 1 of the frame are the last Size - 8 bytes of Tail (in two shifts: a
    // shift by 64 is not defined).
    const std::uint64_t Rest = (Tail >> (8 * (KInlineChars - Size))) >> 8;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Data),
                     _mm_set_epi64x(static_cast<long long>(Rest), static_cast<long long>(Head)));
#else
    std::memcpy(Data, &Head, KWord);
    std::memcpy(Data + Size - KWord, &Tail, KWord);
#endif
    return Frame;
}

// Any other frame, or none (Size 0). Out of line, so that the path of the short frames saves no
// registers for it.
[[gnu::noinline]] std::string CutFrameOfAnySize(TByteQueue& FromStr, std::size_t Size) {
    std::string Frame(FromStr.View().data(), Size);
    if (Size != 0) {
        FromStr.Consume(Size);
    }
    return Frame;
}
} // namespace

std::string ExtractRegisteredMessageItemStr(TByteQueue& FromStr) {
    // The programs' receive path, once per received frame. Each branch builds its string in the
    // caller's place.
    const std::string_view Front = FromStr.View();
    const std::size_t Size = CompleteMessageFrameSize(Front);
    return Size >= 8 && Size <= 15 ? CutShortFrame(FromStr, Front.data(), Size)
                                   : CutFrameOfAnySize(FromStr, Size);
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

// ---------------------------------------------------------------------------------------------

void TByteQueue::Append(std::string_view Bytes) {
    // The consumed prefix goes only here, once it is at least as long as what is left: moving the
    // rest then costs no more than what has been consumed since the last move, which keeps the
    // total cost linear in the bytes that pass through. Between two receives the programs cut
    // nearly everything, so what moves is a partial frame, not half a block per cut.
    if (fReadPos > 0 && fReadPos >= fStorage.size() - fReadPos) {
        fStorage.erase(0, fReadPos);
        fReadPos = 0;
    }
    fStorage.append(Bytes);
}

void TByteQueue::Consume(std::size_t Count) {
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

// Off the path of the first items, which fit the inline slots.
[[gnu::noinline]] void TDataItemList::Grow() {
    const std::size_t NewCapacity = 2 * fCapacity;
    auto* Grown = new TDataItem*[NewCapacity];
    std::copy(fItems, fItems + fCount, Grown);
    if (fItems != fInline) {
        delete[] fItems;
    }
    fItems = Grown;
    fCapacity = NewCapacity;
}

[[gnu::noinline]] void TDataItemList::clear() {
    TDataItem* const* Items = fItems;
    const std::size_t Count = fCount;
    fCount = 0;
    for (std::size_t i = 0; i < Count; ++i) {
        delete Items[i];
    }
    if (fItems != fInline) {
        ReleaseHeap();
    }
}

void TDataItemList::ReleaseHeap() noexcept {
    delete[] fItems;
    fItems = fInline;
    fCapacity = KInline;
}

// ---------------------------------------------------------------------------------------------
// The rare paths of the block cache.

constinit thread_local TBlockCache::TLists TBlockCache::fLists{};

// Frees the thread's cached blocks when the thread ends; made on the first block cached.
class TBlockReleaser {
public:
    TBlockReleaser() = default;
    TBlockReleaser(const TBlockReleaser&) = delete;
    TBlockReleaser& operator=(const TBlockReleaser&) = delete;
    ~TBlockReleaser() {
        // Blocks freed after this, by objects that outlive the thread's cache, go to the heap.
        TBlockCache::TLists& Lists = TBlockCache::fLists;
        Lists.bClosed = true;
        for (std::size_t c = 0; c < TBlockCache::KBlockClasses; ++c) {
            while (Lists.fHead[c] != nullptr) {
                TBlockCache::TFreeBlock* Block = Lists.fHead[c];
                Lists.fHead[c] = Block->pNext;
                ::operator delete(Block);
            }
            Lists.fRoom[c] = 0;
        }
    }
};

namespace {
thread_local TBlockReleaser gBlockReleaser;
} // namespace

void* TBlockCache::TakeFromHeap(std::size_t c) {
    return ::operator new((c + 1) * KBlockGrain);
}

void TBlockCache::GiveWithoutRoom(void* Block, std::size_t c) noexcept {
    if (fLists.bReleaserArmed || fLists.bClosed) {
        ::operator delete(Block);
        return;
    }
    fLists.bReleaserArmed = true;
    // Touching the releaser makes it, and so registers its end-of-thread destructor.
    static_cast<void>(&gBlockReleaser);
    for (std::size_t& Room : fLists.fRoom) {
        Room = KCacheDepth;
    }
    Push(Block, c);
}

// ---------------------------------------------------------------------------------------------

void TDataItemClass::RaiseEmpty() {
    throw EGeneralError("Attempted to create a data item through an empty class reference.");
}

// ---------------------------------------------------------------------------------------------

void TDataItem::LoadFromString(std::string_view S) {
    if (S.size() < KDataItemHeaderSize) {
        RaiseTooShort(S.size(), "a data item");
    }
    const std::uint16_t N = ReadU16(S, 2);
    if (S.size() < std::size_t{N} + KDataItemHeaderSize) {
        RaiseTooShortFor(S.size(), "a data item", N);
    }
    fDID = ReadU16(S, 0);
    SetPayload(S.substr(KDataItemHeaderSize, N));
}

std::string TDataItem::SaveToString() const {
    const std::string Payload = CalcPayload();
    if (Payload.size() > KMaxDataItemPayload) {
        RaisePayloadTooLong(Payload.size());
    }
    std::string Frame;
    Frame.reserve(KDataItemHeaderSize + Payload.size());
    AppendU16(Frame, fDID);
    AppendU16(Frame, static_cast<std::uint16_t>(Payload.size()));
    Frame += Payload;
    return Frame;
}

TDataItemClass TDataItem::ReplyClass() const {
    return TDataItemClass();
}

std::string TDataItem::CalcPayload() const {
    return std::string();
}

void TDataItem::SetPayload(std::string_view /*NewPayload*/) {}

// ---------------------------------------------------------------------------------------------

namespace {
// A new, empty item of the class that DIDTable names for the DID of Frame; the caller owns it.
// Once per received item: inline in the message decoder. The pointer is taken out of the
// creator's result at once, so that no check for an emptied owner follows every item.
[[gnu::always_inline]] inline TDataItem* NewDataItemFor(std::string_view Frame,
                                                        const TDIDTable* DIDTable) {
    const std::uint16_t DID = ReadU16(Frame, 0);
    const TDataItemClass C =
        DIDTable != nullptr ? DIDTable->DetectDIClass(DID) : TDataItemClass::Of<TRawDataItem>();
    return C.Create().release();
}

[[gnu::always_inline]] inline std::unique_ptr<TDataItem>
DecodeDataItemFrame(std::string_view Frame, const TDIDTable* DIDTable) {
    // A failed load frees the item on the way out.
    std::unique_ptr<TDataItem> Item(NewDataItemFor(Frame, DIDTable));
    Item->LoadFromString(Frame);
    return Item;
}

// The payload of the message frame at the front of S, once its length and checksum are right;
// otherwise raises with nothing changed.
[[gnu::always_inline]] inline std::string_view CheckedMessagePayload(std::string_view S) {
    if (S.size() < KMessageOverhead) {
        RaiseTooShort(S.size(), "a message");
    }
    const std::uint32_t L = ReadU32(S, 1);
    if (std::uint64_t{S.size()} < std::uint64_t{L} + KMessageOverhead) {
        RaiseTooShortFor(S.size(), "a message", L);
    }
    // Extra bytes past the frame belong to no message and are not summed. The checksum byte makes
    // the whole frame sum to 0, so the frame is summed whole, checksum included: a short frame is
    // then read as two words that both lie inside the one store that cut it off the queue.
    if (ChecksumOf(S.substr(0, std::size_t{L} + KMessageOverhead)) != 0) {
        RaiseBadChecksum();
    }
    return S.substr(KMessageHeaderSize, L);
}

// Walks the item frames of Payload in order and hands each to Decode. Stray bytes at the end, or
// an item running past the payload's end, end the list.
template <class TDecode>
[[gnu::always_inline]] inline void ForEachDataItemFrame(std::string_view Payload, TDecode Decode) {
    while (!Payload.empty()) {
        const std::size_t Size = CompleteDataItemFrameSize(Payload);
        if (Size == 0) {
            break;
        }
        Decode(Payload.substr(0, Size));
        Payload.remove_prefix(Size);
    }
}
} // namespace

// The item list frees every item, first to last, as ClearDataItems does; a destructor would reach
// no override of it anyway.
TMessageItem::~TMessageItem() = default;

std::unique_ptr<TMessageItem> TMessageItem::CreateFromString(std::string_view S,
                                                             const TDIDTable* DIDTable) {
    // What LoadFromString does, on a message known to be a plain one with no items yet: nothing
    // to clear, and each item goes straight into the list. A bad frame raises before the message
    // is made.
    const std::string_view Payload = CheckedMessagePayload(S);
    // Every field has its initialiser: no zeroing of the whole object first, as make_unique does.
    std::unique_ptr<TMessageItem> Msg(new TMessageItem);
    Msg->MID = static_cast<std::uint8_t>(S[0]);
    TDataItemList& Items = Msg->fDataItem;
    ForEachDataItemFrame(Payload, [&Items, DIDTable](std::string_view ItemFrame) {
        // The list owns the item before it is loaded: if loading raises, it goes with the message.
        TDataItem* const Item = NewDataItemFor(ItemFrame, DIDTable);
        Items.push_back(std::unique_ptr<TDataItem>(Item));
        Item->LoadFromString(ItemFrame);
    });
    return Msg;
}

void TMessageItem::LoadFromString(std::string_view S, const TDIDTable* DIDTable) {
    const std::string_view Payload = CheckedMessagePayload(S);
    ClearDataItems();
    MID = static_cast<std::uint8_t>(S[0]);
    ForEachDataItemFrame(Payload, [this, DIDTable](std::string_view ItemFrame) {
        AddDataItem(DecodeDataItemFrame(ItemFrame, DIDTable));
    });
}

std::string TMessageItem::SaveToString() const {
    // The items go straight into the frame, after a header whose length is set once they are in.
    std::string Frame;
    Frame.reserve(KMessageOverhead + 8 * fDataItem.size());
    Frame.push_back(static_cast<char>(MID));
    AppendU32(Frame, 0);
    for (const auto& Item : fDataItem) {
        Frame += Item->SaveToString();
    }
    std::string Length;
    AppendU32(Length, static_cast<std::uint32_t>(Frame.size() - KMessageHeaderSize));
    Frame.replace(1, Length.size(), Length);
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
    if (!NewDataItem) {
        throw EGeneralError("Attempted to add no data item to a message.");
    }
    fDataItem.push_back(std::move(NewDataItem));
}

TDataItem& TMessageItem::AddNewDataItem(const TDataItemClass& NewDataItemClass) {
    std::unique_ptr<TDataItem> Item = NewDataItemClass.Create();
    TDataItem& Ref = *Item;
    AddDataItem(std::move(Item));
    return Ref;
}

std::unique_ptr<TDataItem> TMessageItem::DeleteDataItem(std::size_t Index) {
    if (Index >= fDataItem.size()) {
        RaiseIndexOutOfBounds(Index);
    }
    return fDataItem.erase(Index);
}

void TMessageItem::ClearDataItems() {
    fDataItem.clear();
}

// ---------------------------------------------------------------------------------------------

void TDIDTable::RegisterDID(std::uint16_t NewDID, TDataItemClass NewDIClass) {
    RegisteredDID.push_back(TClassDID{NewDIClass, NewDID});
}

void TDIDTable::UnregisterDID(std::uint16_t OldDID) {
    // Walk from the end; a removed entry is overwritten by the one at the end.
    for (std::size_t i = RegisteredDID.size(); i-- > 0;) {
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
    return TDataItemClass::Of<TRawDataItem>();
}

// ---------------------------------------------------------------------------------------------

TProtocolStartup::TProtocolStartup(const std::vector<TRegisterDIDs>& Registrations)
    : fTables(std::make_unique<TDIDTables>()) {
    TDIDTables* Expected = nullptr;
    if (!fCurrent.compare_exchange_strong(Expected, fTables.get())) {
        throw std::logic_error("The DID tables have been set up already.");
    }
    try {
        for (const TRegisterDIDs Register : Registrations) {
            Register(*fTables);
        }
    } catch (...) {
        fCurrent.store(nullptr);
        throw;
    }
}

TProtocolStartup::~TProtocolStartup() {
    fCurrent.store(nullptr);
}

void TProtocolStartup::RaiseNoTables() {
    throw std::logic_error("The DID tables are used before start-up or after shut-down.");
}

void RegisterCommandReplyPairDID(TDIDTables& Tables, std::uint16_t NewDID,
                                 TDataItemClass NewCommandDIClass, TDataItemClass NewReplyDIClass) {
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
    const std::string Frame = ExtractRegisteredDataItemStr(FromStr);
    return Frame.empty() ? nullptr : DecodeDataItemFrame(Frame, DIDTable);
}

std::unique_ptr<TDataItem> ExtractRegisteredDataItem(std::string_view& FromStr,
                                                     const TDIDTable* DIDTable) {
    const std::size_t Size = CompleteDataItemFrameSize(FromStr);
    if (Size == 0) {
        return nullptr;
    }
    const std::string_view Frame = FromStr.substr(0, Size);
    FromStr.remove_prefix(Size);
    return DecodeDataItemFrame(Frame, DIDTable);
}
