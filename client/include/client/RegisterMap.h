// Registers by name: the register map that gives an offset a name, a type, a unit, a scale, enum
// labels and bit fields, read from YAML; the device's own map, which every front end uses when no
// map is given; and the typed values of named registers, encoded to the raw words the device
// holds and decoded back. Front ends parse what a user typed into these values and word them; the
// rules of types, scaling, labels and word order are here only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <client/Replies.h>
#include <protocol/KolmErrors.h>
#include <queue/QueueParser.h>

// A map that cannot be used: one line "FILE:LINE:COLUMN: what is wrong".
class ERegisterMapError : public EKolmError {
public:
    // One line whatever the file holds: the control characters of the text it quotes escaped.
    explicit ERegisterMapError(const std::string& Line) : EKolmError(EscapedText(Line)) {}
};

// A value that a named register cannot take (out of its type's range after scaling, an unknown
// label or field, a read-only register written): the one sentence every front end shows.
class ERegisterValueError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// u8 and i8 fill an 8-bit register, u32 i32 f32 a 32-bit one, u64 i64 f64 a 32-bit register and
// the next (offset + 4).
enum class TRegType : std::uint8_t { U8, I8, U32, I32, F32, U64, I64, F64 };
std::string_view RegTypeName(TRegType Type);

// Which half of a 64-bit value the lower offset of its pair holds.
enum class TWordOrder : std::uint8_t { LowFirst, HighFirst };

// Bits First..Last of a register (one bit when they are equal).
struct TRegField {
    std::string Name;
    unsigned First = 0;
    unsigned Last = 0;
    bool operator==(const TRegField&) const = default;
};

struct TRegLabel {
    std::uint64_t Raw = 0; // the register's raw value, a negative one in its type's bits
    std::string Label;
    bool operator==(const TRegLabel&) const = default;
};

// The one or two offsets of a register, without an allocation: a read by name costs no more
// than a read by offset.
struct TRegOffsets {
    std::array<std::uint8_t, 2> Items{};
    std::size_t Count = 0;
    const std::uint8_t* begin() const { return Items.data(); }
    const std::uint8_t* end() const { return Items.data() + Count; }
    std::size_t size() const { return Count; }
    std::uint8_t operator[](std::size_t i) const { return Items[i]; }
};

struct TRegEntry {
    std::string Name; // empty: the device's register without a name, shown by its offset
    std::uint8_t Offset = 0;
    TRegType Type = TRegType::U32;
    std::string Unit;
    std::string Description;
    double Scale = 1; // value = raw * Scale + Bias
    double Bias = 0;
    bool bReadOnly = false;
    TWordOrder Words = TWordOrder::LowFirst;
    std::vector<TRegLabel> Enum;
    std::vector<TRegField> Fields;
    std::size_t Line = 0; // where the map file gives it, from 1
    std::size_t Column = 0;

    unsigned Bits() const;
    bool Wide() const { return Bits() == 64; }
    bool Signed() const;
    bool Float() const;
    bool Scaled() const { return Scale != 1 || Bias != 0; }
    // The register's offset, and offset + 4 for a 64-bit type.
    TRegOffsets Offsets() const;
    // The label of Raw, or nullptr when the map lists none.
    const TRegLabel* LabelOf(std::uint64_t Raw) const;
};

// A named register's value as a user means it: a whole number (unsigned or signed), a real
// number, an enum label, or bit fields by name (what a register of fields holds; bits that no
// field covers are Rest).
struct TRegFieldValue {
    std::string Name;
    std::uint64_t Value = 0;
    bool operator==(const TRegFieldValue&) const = default;
};
struct TRegFields {
    std::vector<TRegFieldValue> Values;
    std::uint64_t Rest = 0;
    bool operator==(const TRegFields&) const = default;
};
struct TRegLabelText {
    std::string Label;
    bool operator==(const TRegLabelText&) const = default;
};
using TRegTyped = std::variant<std::uint64_t, std::int64_t, double, TRegLabelText, TRegFields>;

// A register as a reply gave it, named when the map names it: a 64-bit register's two items
// joined into one reading.
struct TRegReading {
    const TRegEntry* Entry = nullptr; // nullptr: an unnamed register, Value alone says it
    TRegValue Value;                  // the item (the first of a pair)
    std::uint64_t Raw = 0;            // the register's unsigned value, both words of a pair
};

class TRegisterMap {
public:
    // The device's own map: every register with its width, and names for those the tools give
    // meaning to.
    static const TRegisterMap& Device();
    // The device's map with the map of the file at Path over it: its entries add names or take
    // the place of the device's entries on the same offsets. Throws ERegisterMapError.
    static TRegisterMap Load(const std::string& Path);
    // The same for a map's text; FileName names it in errors. bOverDevice false reads the text
    // alone (the device's map itself).
    static TRegisterMap FromText(std::string_view Text, std::string_view FileName,
                                 bool bOverDevice = true);

    // Every entry in the order of the offsets.
    const std::vector<TRegEntry>& Entries() const { return fEntries; }
    // The entry by its name; nullptr when none has it.
    const TRegEntry* ByName(std::string_view Name) const;
    // The entry whose register (or first of a pair) is at Offset; nullptr when none starts there.
    const TRegEntry* ByOffset(std::uint8_t Offset) const;
    // The named entry that starts at Offset; nullptr for an unnamed register.
    const TRegEntry* NamedAt(std::uint8_t Offset) const;

    // The reply's register items as readings: named registers by their entries, a 64-bit pair
    // joined when both its items are there in order.
    std::vector<TRegReading> Readings(const std::vector<TRegValue>& Values) const;

private:
    std::vector<TRegEntry> fEntries;
    std::map<std::string, std::size_t, std::less<>> fByName;
    std::array<std::int16_t, 256> fByOffset{};
    void Index();
};

// The read commands of a named register (one, or the two of a pair in the order of the
// offsets), added to Commands.
void AddReadCommands(const TRegEntry& Entry, std::vector<TQueueCommand>& Commands);
std::vector<TQueueCommand> ReadCommands(const TRegEntry& Entry);
// The write commands that store Raw in the register (both words of a pair in one message).
// Throws ERegisterValueError for a read-only register.
std::vector<TQueueCommand> WriteCommands(const TRegEntry& Entry, std::uint64_t Raw);

// The typed value of a raw register value, and back. Encode throws ERegisterValueError with the
// sentence the user sees; nothing is sent then.
TRegTyped DecodeValue(const TRegEntry& Entry, std::uint64_t Raw);
std::uint64_t EncodeValue(const TRegEntry& Entry, const TRegTyped& Value);

// A value typed for a named register, in its type's notation: whole numbers in decimal (0x for
// hex, 0n decimal too), real numbers as decimals, an enum label, fields as "NAME=VALUE" or flag
// names joined by ',' or blanks. Throws ERegisterValueError.
TRegTyped ValueFromText(const TRegEntry& Entry, std::string_view Text);
// The typed value in that notation: "-12.34", "run", "ready fault level=5".
std::string ValueText(const TRegEntry& Entry, const TRegTyped& Value);
