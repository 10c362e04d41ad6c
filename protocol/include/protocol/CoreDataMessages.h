#pragma once
// Message and data item framing, the data item base classes, the message class and the tables
// that map a data item identifier (DID) to the class that decodes it.
//
// Byte strings are std::string (binary safe, passed and returned by value). Wire integers are
// little-endian and unpadded.
//
// Message frame:   MID(1) L(4) payload(L) checksum(1); the checksum makes all L + 6 bytes sum to 0.
// Data item frame: DID(2) N(2) payload(N).
//
// Bad input raises EGeneralError (or ERangeError for an item index past the end of a message),
// both from KolmErrors.h, carrying the sentence the user sees.
//
// Typical receive path of a program (see TByteQueue and TProtocolStartup below):
//
//     TProtocolStartup Startup({RegisterRegAccessDIDs});      // in main(), before any window
//     ...
//     TByteQueue InStr;                                        // the window's input string
//     InStr.Append(ReceivedBytes);                             // under hInStrMutex
//     std::string Frame = ExtractRegisteredMessageItemStr(InStr); // under hInStrMutex
//     if (!Frame.empty()) {
//         auto Msg = TMessageItem::CreateFromString(Frame, MISODIDTable());
//         for (std::size_t i = 0; i < Msg->DataItemCount(); ++i) { Msg->DataItem(i) ... }
//     }
//
// Sending: build a TMessageItem (AddNewDataItem<TWriteRegDataItem>() ...), then SaveToString().
// Code that must not depend on the process-wide tables (a device emulator, tests running side by
// side) keeps its own TDIDTables, fills it with RegisterRegAccessDIDs(Tables) and passes
// &Tables.MOSI or &Tables.MISO to CreateFromString.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <protocol/KolmErrors.h>

class TDataItem;
class TDIDTable;

// ---------------------------------------------------------------------------------------------
// Small encoders and the checksum

// A 1-byte string holding I.
std::string IntAsStr(std::uint8_t I);
// A 2-byte string, I little-endian.
std::string IntAsStr(std::uint16_t I);
// S's length as 4 bytes little-endian, then S.
std::string StrToLStr(std::string_view S);
// S's length as 2 bytes little-endian, then S. S longer than 65535 bytes cannot be framed and
// raises EGeneralError rather than writing a wrapped length.
std::string StrToLStr16(std::string_view S);
// The bytes of S as an array of the same length and content.
std::vector<std::uint8_t> BytesFromStr(std::string_view S);

// The 8-bit sum of the L bytes at pS; 0 when L is 0.
std::uint8_t CalcChecksumRaw(const void* pS, std::uint32_t L);
// Appends the 8-bit sum of all bytes of S, negated modulo 256 when bInvert is true.
void AddChecksum(std::string& S, bool bInvert);
// Removes the last byte of S; true when it equals the 8-bit sum of the remaining bytes (negated
// when bInvert is true). An empty S stays empty and gives false.
bool bExtractChecksum(std::string& S, bool bInvert);

// ---------------------------------------------------------------------------------------------
// Cutting frames off the front of a buffer. None of these raise: an incomplete frame gives an
// empty result and leaves the buffer as it was; a complete one is returned and removed.
// Neither the MID nor the checksum is looked at here.

// Cuts the first complete message frame off FromStr. Erasing from the front of a std::string
// costs the length of what is left, so programs that cut many frames use the TByteQueue
// overload below.
std::string ExtractRegisteredMessageItemStr(std::string& FromStr);
// Same on a view: FromStr moves past the frame. Costs only the copy of the frame.
std::string ExtractRegisteredMessageItemStr(std::string_view& FromStr);
// Cuts the first complete data item frame off FromStr.
std::string ExtractRegisteredDataItemStr(std::string& FromStr);
std::string ExtractRegisteredDataItemStr(std::string_view& FromStr);
// Same without the copy: the frame is a view of FromStr's own bytes, for a reader that only looks
// at the items where they stand.
std::string_view ExtractRegisteredDataItemView(std::string_view& FromStr);

// A growing receive buffer that bytes are appended to at the end and frames are cut off at the
// front, in time linear in the bytes. It holds a string plus a read offset; the consumed prefix
// is dropped only when it is more than half of the storage, so each byte is moved at most a
// constant number of times. Observably it is the string of the bytes not yet cut.
// Not thread safe: the owner locks it (with the mutex that guards its input string) for each append
// or cut.
class TByteQueue {
public:
    TByteQueue() = default;
    explicit TByteQueue(std::string_view Initial) { Append(Initial); }

    void Append(std::string_view Bytes);
    // Drops the first Count bytes (all of them when Count is larger).
    void Consume(std::size_t Count);
    void Clear();

    // The bytes not yet cut; valid until the next non-const call.
    std::string_view View() const {
        return std::string_view(fStorage.data() + fReadPos, fStorage.size() - fReadPos);
    }
    std::string Str() const { return std::string(View()); }
    std::size_t Size() const { return fStorage.size() - fReadPos; }
    bool Empty() const { return Size() == 0; }

private:
    std::string fStorage;
    std::size_t fReadPos = 0;
};

// What the programs use: cuts the first complete message frame off the front of FromStr.
std::string ExtractRegisteredMessageItemStr(TByteQueue& FromStr);
std::string ExtractRegisteredDataItemStr(TByteQueue& FromStr);

// ---------------------------------------------------------------------------------------------
// Class references

// A reference to a data item class: makes a new, empty item of that class and tells its name.
// A default-constructed reference names no class (what ReplyClass gives for most items).
// Two references are equal when they name the same class.
class TDataItemClass {
public:
    using TCreateFn = std::unique_ptr<TDataItem> (*)();

    constexpr TDataItemClass() = default;
    constexpr TDataItemClass(std::string_view Name, TCreateFn CreateFn)
        : fName(Name), fCreate(CreateFn) {}

    // The reference of class T; T has a static constexpr std::string_view KClassName.
    template <class T> static TDataItemClass Of();

    // A new, empty item of the class. Raises EGeneralError on an empty reference.
    std::unique_ptr<TDataItem> Create() const;
    // The class name, e.g. "TRawDataItem"; empty for an empty reference.
    std::string_view ClassName() const { return fName; }
    bool IsEmpty() const { return fCreate == nullptr; }
    explicit operator bool() const { return fCreate != nullptr; }
    bool operator==(const TDataItemClass& Other) const { return fCreate == Other.fCreate; }

private:
    std::string_view fName;
    TCreateFn fCreate = nullptr;
};

template <class T> TDataItemClass TDataItemClass::Of() {
    return TDataItemClass(T::KClassName,
                          []() -> std::unique_ptr<TDataItem> { return std::make_unique<T>(); });
}

// ---------------------------------------------------------------------------------------------
// Data items

// Base of every data item. A base item has DID 0 and an empty payload.
// Items are not copyable: a message owns them through std::unique_ptr.
class TDataItem {
public:
    static constexpr std::string_view KClassName = "TDataItem";

    TDataItem() = default;
    TDataItem(const TDataItem&) = delete;
    TDataItem& operator=(const TDataItem&) = delete;
    virtual ~TDataItem() = default;

    // Items are made and freed once per item of every message: they come from a small cache of
    // blocks of each thread (BlockCache.h) rather than from the general heap every time.
    static void* operator new(std::size_t Size);
    static void operator delete(void* Block, std::size_t Size) noexcept;

    std::uint16_t DID() const { return fDID; }

    // Fills the item from one data item frame S; bytes past N + 4 are ignored. The DID is taken
    // from S as it stands. Raises EGeneralError for a frame too short.
    virtual void LoadFromString(std::string_view S);
    // The item's data item frame. A payload longer than 65535 bytes cannot be framed and raises
    // EGeneralError.
    virtual std::string SaveToString() const;
    // The class of the item that answers a command item of this class; empty for the base.
    virtual TDataItemClass ReplyClass() const;
    // The payload for the current field values; empty for the base.
    virtual std::string CalcPayload() const;
    // Sets the fields from a payload; the base ignores it.
    virtual void SetPayload(std::string_view NewPayload);

    // The reference of the object's actual class, and its name.
    virtual TDataItemClass ClassType() const { return TDataItemClass::Of<TDataItem>(); }
    std::string ClassName() const { return std::string(ClassType().ClassName()); }

protected:
    std::uint16_t fDID = 0;
};

// The item for any DID without a class of its own: keeps its payload exactly as received or set.
class TRawDataItem : public TDataItem {
public:
    static constexpr std::string_view KClassName = "TRawDataItem";

    // A raw item may be given any DID.
    void SetDID(std::uint16_t NewDID) { fDID = NewDID; }
    const std::string& Payload() const { return fPayload; }

    std::string CalcPayload() const override { return fPayload; }
    void SetPayload(std::string_view NewPayload) override { fPayload.assign(NewPayload); }
    TDataItemClass ClassType() const override { return TDataItemClass::Of<TRawDataItem>(); }

protected:
    std::string fPayload;
};

// One message: a MID and an ordered list of items that the message owns.
class TMessageItem {
public:
    std::uint8_t MID = 0;

    TMessageItem() = default;
    TMessageItem(const TMessageItem&) = delete;
    TMessageItem& operator=(const TMessageItem&) = delete;
    // Frees every item, first to last, as ClearDataItems does.
    virtual ~TMessageItem();

    // From the same cache of blocks as the items.
    static void* operator new(std::size_t Size);
    static void operator delete(void* Block, std::size_t Size) noexcept;

    // A message decoded from the frame S against DIDTable (none: every item is raw). If decoding
    // raises, the half-built message and its items are freed and the error passes on.
    static std::unique_ptr<TMessageItem> CreateFromString(std::string_view S,
                                                          const TDIDTable* DIDTable);
    static std::unique_ptr<TMessageItem> CreateFromString(std::string_view S,
                                                          const TDIDTable& DIDTable) {
        return CreateFromString(S, &DIDTable);
    }

    // Replaces MID and items with those of the frame S; bytes past L + 6 are ignored. When the
    // frame is too short or its checksum is bad, the message keeps its MID and items. Once the
    // items are being decoded, an error leaves the items decoded before it in the message.
    virtual void LoadFromString(std::string_view S, const TDIDTable* DIDTable);
    void LoadFromString(std::string_view S, const TDIDTable& DIDTable) {
        LoadFromString(S, &DIDTable);
    }
    // The message frame, checksum included.
    virtual std::string SaveToString() const;

    // Lends the item at Index (0 ... DataItemCount() - 1); ERangeError outside that range.
    virtual TDataItem& GetDataItem(std::size_t Index) const;
    TDataItem& DataItem(std::size_t Index) const { return GetDataItem(Index); }
    virtual std::size_t DataItemCount() const { return fDataItem.size(); }
    // Appends the item; the message owns it from now on.
    virtual void AddDataItem(std::unique_ptr<TDataItem> NewDataItem);
    // Creates an item of the class, appends it and lends it back.
    virtual TDataItem& AddNewDataItem(const TDataItemClass& NewDataItemClass);
    template <class T> T& AddNewDataItem() {
        return static_cast<T&>(AddNewDataItem(TDataItemClass::Of<T>()));
    }
    // Takes the item at Index out of the list, keeping the order of the others, and hands it to
    // the caller. ERangeError when Index is past the last item.
    virtual std::unique_ptr<TDataItem> DeleteDataItem(std::size_t Index);
    // Frees every item, first to last.
    virtual void ClearDataItems();

protected:
    // The items in order; the message owns them.
    std::vector<std::unique_ptr<TDataItem>> fDataItem;
};

// ---------------------------------------------------------------------------------------------
// DID tables

// One table entry: the class that decodes DID.
struct TClassDID {
    TDataItemClass C;
    std::uint16_t DID = 0;
};

// Maps a DID to the class that decodes it. Entries hold class references only.
class TDIDTable {
public:
    TDIDTable() = default;
    TDIDTable(const TDIDTable&) = delete;
    TDIDTable& operator=(const TDIDTable&) = delete;
    virtual ~TDIDTable() = default;

    // Appends the entry; duplicates are accepted (the earlier entry wins in DetectDIClass).
    virtual void RegisterDID(std::uint16_t NewDID, TDataItemClass NewDIClass);
    // Removes every entry with OldDID, walking from the end: a removed entry's place is taken by
    // the entry then at the end of the list.
    void UnregisterDID(std::uint16_t OldDID);
    // The class of the first entry for FromDID, or TRawDataItem when there is none.
    TDataItemClass DetectDIClass(std::uint16_t FromDID) const;

    const std::vector<TClassDID>& RegisteredDIDs() const { return RegisteredDID; }

protected:
    std::vector<TClassDID> RegisteredDID;
};

// The two tables of a program: MOSI holds the classes of items sent to the device (commands),
// MISO those of items received from it (replies).
struct TDIDTables {
    TDIDTable MISO;
    TDIDTable MOSI;
};

// A registration of data item classes on a table pair (KolmDataItems has those of the device).
using TRegisterDIDs = void (*)(TDIDTables& Tables);

// Creates the process-wide table pair, runs the registrations in the order given and makes the
// pair current; the destructor frees it again. Construct exactly one in main() before any window
// and before any connection thread exists; it must outlive every decode. Tests construct one per
// test (a second one while one is alive raises std::logic_error). No registration: empty tables.
class TProtocolStartup {
public:
    explicit TProtocolStartup(const std::vector<TRegisterDIDs>& Registrations = {});
    TProtocolStartup(const TProtocolStartup&) = delete;
    TProtocolStartup& operator=(const TProtocolStartup&) = delete;
    ~TProtocolStartup();

    TDIDTables& Tables() { return *fTables; }

private:
    std::unique_ptr<TDIDTables> fTables;
};

// The current tables, those of the live TProtocolStartup. Raise std::logic_error when none is
// alive.
TDIDTables& CurrentDIDTables();
TDIDTable& MISODIDTable();
TDIDTable& MOSIDIDTable();

// RegisterDID of (NewDID, NewCommandDIClass) on MOSI, then of (NewDID, NewReplyDIClass) on MISO.
// Without Tables, the current tables are used.
void RegisterCommandReplyPairDID(TDIDTables& Tables, std::uint16_t NewDID,
                                 TDataItemClass NewCommandDIClass, TDataItemClass NewReplyDIClass);
void RegisterCommandReplyPairDID(std::uint16_t NewDID, TDataItemClass NewCommandDIClass,
                                 TDataItemClass NewReplyDIClass);

// Cuts the first complete data item frame off FromStr and decodes it into a new item of the
// class DIDTable names for its DID (TRawDataItem with no table). Gives nullptr, FromStr
// unchanged, when there is no complete frame. When loading raises, the item is freed, the frame
// stays cut and the error passes on.
std::unique_ptr<TDataItem> ExtractRegisteredDataItem(std::string& FromStr,
                                                     const TDIDTable* DIDTable);
std::unique_ptr<TDataItem> ExtractRegisteredDataItem(std::string_view& FromStr,
                                                     const TDIDTable* DIDTable);
