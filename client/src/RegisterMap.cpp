/*
 * Reads a YAML register map into a checked table and uses that table to turn raw register bits
 * into typed values and text, and back. Map text goes through TMapReader, which throws at the
 * first fault with file, line and column; FromText then lays the entries over the device's own if
 * asked, sorts them and rebuilds the lookup tables. Towards the device, ValueFromText yields a
 * typed value, EncodeValue its raw bits and WriteCommands the queue commands. On the way back,
 * Readings joins reply words into raw values, DecodeValue types them and ValueText prints them.
 * The value functions use an entry's widths and bit ranges without checking them again, so those
 * checks belong in the reader.
 */
#include <client/RegisterMap.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <yaml-cpp/yaml.h>

#include <capture/CaptureDescription.h>
#include <convert/KolmConvert.h>

// The text of the device's map, built into the library from the file that ships beside it.
extern const char* const KDeviceMapText;

namespace {

// A map is a list of some hundred lines; a file larger than this is none.
constexpr std::size_t KMaxMapBytes = std::size_t{1} << 20;
// Takes the place of a path in errors about the built-in text.
constexpr std::string_view KDeviceMapName = "kolm-device.yaml";

// What the conversions need to know of a type: its spelling in a map, its raw width and how its
// bits are read.
struct TTypeInfo {
    std::string_view Name;
    TRegType Type;
    unsigned Bits;
    bool bSigned;
    // The float rows are marked signed as well, so code that treats signed types as integers has
    // to ask for float first.
    bool bFloat;
};
// The rows must stand in the order of TRegType's enumerators, because InfoOf indexes by the
// enumerator's value; a row out of place would give a type another one's width and sign.
constexpr std::array<TTypeInfo, 8> KTypes = {{
    {"u8", TRegType::U8, 8, false, false},
    {"i8", TRegType::I8, 8, true, false},
    {"u32", TRegType::U32, 32, false, false},
    {"i32", TRegType::I32, 32, true, false},
    {"f32", TRegType::F32, 32, true, true},
    {"u64", TRegType::U64, 64, false, false},
    {"i64", TRegType::I64, 64, true, false},
    {"f64", TRegType::F64, 64, true, true},
}};

const TTypeInfo& InfoOf(TRegType Type) {
    return KTypes[static_cast<std::size_t>(Type)];
}

// The low Bits bits set: 8 gives 0xFF, 0 gives 0. Shifting a 64-bit number by 64 is undefined,
// hence the separate case for full width.
std::uint64_t MaskOf(unsigned Bits) {
    return Bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Bits) - 1;
}

// Raw in the type's bits as a signed number.
std::int64_t SignedOf(std::uint64_t Raw, unsigned Bits) {
    // Sets the bits above the type when its top bit is set: 0xFB in 8 bits becomes
    // 0xFFFFFFFFFFFFFFFB, which is -5. Raw must have nothing above Bits, or a stray high bit would
    // pass for the sign: 0x105 would be taken as negative.
    if (Bits < 64 && (Raw >> (Bits - 1)) != 0) {
        return static_cast<std::int64_t>(Raw | ~MaskOf(Bits));
    }
    return static_cast<std::int64_t>(Raw);
}

// A whole number as YAML or a user writes it: decimal with an optional sign, 0x hex, 0n decimal.
std::optional<std::int64_t> WholeNumber(std::string_view Text, bool& bOutOfRange) {
    // Cleared on entry, so the flag speaks of this call alone. An empty result with the flag set
    // is a number too large to hold; with the flag clear the text is no whole number.
    bOutOfRange = false;
    bool bNegative = false;
    if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) {
        bNegative = Text.front() == '-';
        Text.remove_prefix(1);
    }
    int Base = 10;
    // A prefix counts only with something after it; "0x" alone stays decimal and fails at the 'x'.
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        Base = 16;
        Text.remove_prefix(2);
    } else if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'n' || Text[1] == 'N')) {
        Text.remove_prefix(2);
    }
    std::uint64_t Magnitude = 0;
    const auto [End, Error] =
        std::from_chars(Text.data(), Text.data() + Text.size(), Magnitude, Base);
    // from_chars stops at the first character it cannot take, so "12ab" ends short and is refused
    // here. On overflow it still runs over the digits, so a number that is too large gets past
    // this test and reaches the next.
    if (Text.empty() || End != Text.data() + Text.size()) {
        return std::nullopt;
    }
    // A negative number may reach 2^63, the magnitude of the lowest int64; others may use the full
    // 64 bits.
    if (Error == std::errc::result_out_of_range ||
        Magnitude > (bNegative ? std::uint64_t{1} << 63 : ~std::uint64_t{0})) {
        bOutOfRange = true;
        return std::nullopt;
    }
    if (bNegative) {
        // Negates in unsigned arithmetic, which also works for 2^63, where negating a signed value
        // would overflow. 5 becomes 0xFFFFFFFFFFFFFFFB, the bits of -5.
        return static_cast<std::int64_t>(~Magnitude + 1);
    }
    // Above the signed range the bits are kept; the caller reads them back as unsigned.
    return static_cast<std::int64_t>(Magnitude);
}

// WholeNumber returns the same bits for "-1" and "0xFFFFFFFFFFFFFFFF"; only the sign in the text
// tells the two apart.
bool IsNegativeText(std::string_view Text) {
    return !Text.empty() && Text.front() == '-';
}

// Takes the whole text or nothing: trailing characters, "inf", "nan" and numbers beyond double
// such as 1e999 give no value. from_chars does not accept a leading '+', so that is dropped first.
std::optional<double> RealNumber(std::string_view Text) {
    if (!Text.empty() && Text.front() == '+') {
        Text.remove_prefix(1);
    }
    double Value = 0;
    const auto [End, Error] =
        std::from_chars(Text.data(), Text.data() + Text.size(), Value, std::chars_format::general);
    if (Text.empty() || End != Text.data() + Text.size() || Error != std::errc() ||
        !std::isfinite(Value)) {
        return std::nullopt;
    }
    return Value;
}

// A name is letters, digits, '_' and '.', and never reads as an offset: "c0", "0x18" and "add"
// would have two meanings where a register may be named or given by its offset.
bool SaneName(std::string_view Name) {
    if (Name.empty() || Name.size() > 64 || Name.find("..") != Name.npos) {
        return false;
    }
    // Stays true while only hex digits are seen: "add" is refused, "adds" passes by its 's' and
    // "a_1" by its '_'.
    bool bHexOnly = true;
    for (const char C : Name) {
        const bool bHex =
            (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
        if (!bHex && !(C >= 'a' && C <= 'z') && !(C >= 'A' && C <= 'Z') && C != '_' && C != '.') {
            return false;
        }
        bHexOnly = bHexOnly && bHex;
    }
    // 'x' and 'n' are not hex digits, so "0x18" and "0n24" get past the hex test and have to be
    // caught by their prefix.
    const bool bPrefixed = Name.size() > 2 && Name[0] == '0' &&
                           (Name[1] == 'x' || Name[1] == 'X' || Name[1] == 'n' || Name[1] == 'N');
    return !bHexOnly && !bPrefixed;
}

// A label is one word a user can type: printable, without blanks, ',' or '=', and not a number.
bool SaneLabel(std::string_view Label) {
    if (Label.empty() || Label.size() > 64) {
        return false;
    }
    for (const char C : Label) {
        const auto Byte = static_cast<unsigned char>(C);
        // ValueFromText splits a list of fields at blanks and commas and each item at '=', so a
        // field name holding one of them could not be typed back.
        if (Byte <= 0x20 || Byte >= 0x7F || C == ',' || C == '=') {
            return false;
        }
    }
    bool bRange = false;
    // ValueFromText tries numbers before labels, so a label such as "12" or "1e3" could not be
    // reached by its text. bRange covers digits too long for 64 bits, which are still a number.
    return !WholeNumber(Label, bRange) && !bRange && !RealNumber(Label);
}

// Reads one map file's entries and checks each against the device; the first fault throws.
class TMapReader {
public:
    explicit TMapReader(std::string_view FileName) : fFileName(FileName) {}

    // Works in two passes: each node is first checked by itself in Entry, then the finished
    // entries are checked against one another for shared names and offsets. An empty list is valid
    // and gives no entries.
    std::vector<TRegEntry> Read(std::string_view Text) {
        YAML::Node Root;
        try {
            Root = YAML::Load(std::string(Text));
        } catch (const YAML::Exception& E) {
            throw ERegisterMapError(Where(E.mark) + "not YAML: " + E.msg + ".");
        }
        if (!Root.IsMap()) {
            throw ERegisterMapError(Where(Root.Mark()) + "a map is a mapping with 'registers:'.");
        }
        YAML::Node List;
        bool bList = false;
        for (const auto& Pair : Root) {
            const std::string Key = Pair.first.Scalar();
            if (Key != "registers") {
                throw ERegisterMapError(Where(Pair.first.Mark()) + "unknown key '" + Key +
                                        "': a map has 'registers:'.");
            }
            // reset only points the handle at another node; assigning to a YAML::Node would write
            // through to the node it already stands for.
            List.reset(Pair.second);
            bList = true;
        }
        if (!bList || !List.IsSequence()) {
            throw ERegisterMapError(Where(bList ? List.Mark() : Root.Mark()) +
                                    "'registers:' is a list of registers.");
        }
        std::vector<TRegEntry> Entries;
        std::map<std::string, const TRegEntry*> Names;
        // One slot for each value an 8-bit offset can have, holding the entry that claimed it.
        std::array<const TRegEntry*, 256> Taken{};
        Entries.reserve(List.size());
        // The vector is filled before the next loop takes pointers into it; a push_back that
        // reallocated would leave those pointers dangling.
        for (const YAML::Node& Node : List) {
            Entries.push_back(Entry(Node));
        }
        for (const TRegEntry& E : Entries) {
            const auto At = [&] { return Where(E.Line, E.Column); };
            // emplace leaves the existing element alone, so the line cited is that of the first
            // use. Entries without a name may be many and are not compared.
            if (!E.Name.empty() && !Names.emplace(E.Name, &E).second) {
                throw ERegisterMapError(At() + "the name '" + E.Name + "' is used twice (line " +
                                        std::to_string(Names[E.Name]->Line) + ").");
            }
            // A 64-bit entry claims two offsets: a u64 at 0x10 also takes 0x14, and a separate
            // entry at 0x14 is then refused.
            for (const std::uint8_t Off : E.Offsets()) {
                if (Taken[Off] != nullptr) {
                    throw ERegisterMapError(At() + "offset 0x" + UIntToHex(Off, 2) +
                                            " is given twice (line " +
                                            std::to_string(Taken[Off]->Line) + ").");
                }
                Taken[Off] = &E;
            }
        }
        return Entries;
    }

private:
    std::string Where(std::size_t Line, std::size_t Column) const {
        return fFileName + ":" + std::to_string(Line) + ":" + std::to_string(Column) + ": ";
    }
    std::string Where(const YAML::Mark& Mark) const {
        // YAML marks count from zero and people from one. A null mark holds -1, which would wrap
        // to a huge number in the cast; clamped, it reads as 1:1.
        return Where(static_cast<std::size_t>(std::max(Mark.line, 0)) + 1,
                     static_cast<std::size_t>(std::max(Mark.column, 0)) + 1);
    }

    [[noreturn]] void FailAt(const YAML::Mark& Mark, const std::string& What) const {
        throw ERegisterMapError(Where(Mark) + What);
    }
    [[noreturn]] void Fail(const YAML::Node& Node, const std::string& What) const {
        FailAt(Node.Mark(), What);
    }

    // A list, a mapping and a key with nothing after it are refused alike, since a null node is
    // not a scalar.
    std::string Scalar(const YAML::Node& Node, std::string_view Key) const {
        if (!Node.IsScalar()) {
            Fail(Node, "'" + std::string(Key) + "' takes a single value.");
        }
        return Node.Scalar();
    }

    // A number above the signed range comes back negative, with its bits kept. A caller must
    // therefore test for negative values, or look at the text as ReadEnum does for u64.
    std::int64_t Whole(const YAML::Node& Node, std::string_view Key) const {
        bool bRange = false;
        const auto Value = WholeNumber(Scalar(Node, Key), bRange);
        if (!Value) {
            Fail(Node,
                 "'" + std::string(Key) + "' is a whole number, not '" + Node.Scalar() + "'.");
        }
        return *Value;
    }

    // Builds one entry in two steps: the loop checks each value by itself, and what depends on
    // several keys is checked after it. The enum and fields nodes are only remembered in the loop,
    // as reading them needs the type.
    TRegEntry Entry(const YAML::Node& Node) const {
        if (!Node.IsMap()) {
            Fail(Node, "a register is a mapping of name, offset, type and the rest.");
        }
        TRegEntry E;
        E.Line = static_cast<std::size_t>(std::max(Node.Mark().line, 0)) + 1;
        E.Column = static_cast<std::size_t>(std::max(Node.Mark().column, 0)) + 1;
        // Where each key's value stands, for the errors that weigh one key against another.
        std::optional<YAML::Mark> OffsetAt;
        std::optional<YAML::Mark> TypeAt;
        std::optional<YAML::Mark> ScaleAt;
        std::optional<YAML::Mark> WordsAt;
        YAML::Node EnumNode;
        YAML::Node FieldsNode;
        bool bEnum = false;
        bool bFields = false;
        for (const auto& Pair : Node) {
            const std::string Key = Pair.first.Scalar();
            const YAML::Node& V = Pair.second;
            if (Key == "name") {
                E.Name = Scalar(V, Key);
                if (!SaneName(E.Name)) {
                    Fail(V, "'" + E.Name +
                                "' is not a name: letters, digits, '_' and '.', with a letter "
                                "past 'f' or a '_' or '.' so that it does not read as an offset.");
                }
            } else if (Key == "offset") {
                const std::int64_t Off = Whole(V, Key);
                // The range is tested before the cast to 8 bits, which would otherwise turn 0x118
                // into the valid-looking 0x18.
                if (Off < 0 || Off > 0xFF || RegWidth(static_cast<std::uint8_t>(Off)) == rdsNone) {
                    Fail(V, "the device has no register at offset " + V.Scalar() + ".");
                }
                E.Offset = static_cast<std::uint8_t>(Off);
                OffsetAt = V.Mark();
            } else if (Key == "type") {
                const std::string Type = Scalar(V, Key);
                const auto* Info = std::find_if(KTypes.begin(), KTypes.end(),
                                                [&](const TTypeInfo& T) { return T.Name == Type; });
                if (Info == KTypes.end()) {
                    Fail(V, "unknown type '" + Type + "': u8 i8 u32 i32 f32 u64 i64 f64.");
                }
                E.Type = Info->Type;
                TypeAt = V.Mark();
            } else if (Key == "unit") {
                E.Unit = Scalar(V, Key);
            } else if (Key == "description") {
                E.Description = Scalar(V, Key);
            } else if (Key == "scale" || Key == "bias") {
                const auto Value = RealNumber(Scalar(V, Key));
                if (!Value) {
                    Fail(V, "'" + Key + "' is a number, not '" + V.Scalar() + "'.");
                }
                (Key == "scale" ? E.Scale : E.Bias) = *Value;
                if (Key == "scale") {
                    ScaleAt = V.Mark();
                }
            } else if (Key == "access") {
                const std::string Access = Scalar(V, Key);
                if (Access != "r" && Access != "rw") {
                    Fail(V, "access is r or rw, not '" + Access + "'.");
                }
                E.bReadOnly = Access == "r";
            } else if (Key == "words") {
                const std::string Words = Scalar(V, Key);
                if (Words != "low-first" && Words != "high-first") {
                    Fail(V, "words is low-first or high-first, not '" + Words + "'.");
                }
                E.Words = Words == "low-first" ? TWordOrder::LowFirst : TWordOrder::HighFirst;
                WordsAt = V.Mark();
            } else if (Key == "enum") {
                EnumNode.reset(V);
                bEnum = true;
            } else if (Key == "fields") {
                FieldsNode.reset(V);
                bFields = true;
            } else {
                Fail(Pair.first, "unknown key '" + Key +
                                     "': name, offset, type, unit, description, scale, bias, "
                                     "access, words, enum, fields.");
            }
        }
        // Keys may come in any order, so checks of one key against another wait until the whole
        // mapping has been read. Offset and type come first because the checks below use both.
        if (!OffsetAt) {
            Fail(Node, "a register needs its offset.");
        }
        if (!TypeAt) {
            Fail(Node, "a register needs its type.");
        }
        const unsigned Bits = E.Bits();
        const bool b8Bit = RegWidth(E.Offset) == rds8;
        // Only 8-bit against wider is settled here: a 64-bit type on a 32-bit register passes and
        // is checked next.
        if (b8Bit != (Bits == 8)) {
            FailAt(*TypeAt, std::string(b8Bit ? "the register at offset 0x" +
                                                    UIntToHex(E.Offset, 2) + " is 8-bit; "
                                              : "the register at offset 0x" +
                                                    UIntToHex(E.Offset, 2) + " is 32-bit; ") +
                                std::string(RegTypeName(E.Type)) + " is " +
                                (Bits == 8    ? "8-bit."
                                 : Bits == 32 ? "32-bit."
                                              : "64-bit."));
        }
        // A 64-bit value lies in two 32-bit registers four bytes apart, so the second one must
        // exist and be 32-bit as well.
        if (Bits == 64 && RegWidth(static_cast<std::uint8_t>(E.Offset + 4)) != rds32) {
            FailAt(*OffsetAt, "a 64-bit register takes offset 0x" + UIntToHex(E.Offset, 2) +
                                  " and the next; the device's registers end at 0xDC.");
        }
        if (WordsAt && Bits != 64) {
            FailAt(*WordsAt, "words is for 64-bit types.");
        }
        // RawOfReal and RawOfFloat divide by the scale, so a zero must not get into an entry.
        if (E.Scale == 0) {
            FailAt(*ScaleAt, "scale 0 would make every value the same.");
        }
        if (E.Name.empty() && (!E.Unit.empty() || E.Scaled() || bEnum || bFields)) {
            Fail(Node, "a register without a name has only an offset and a type.");
        }
        // DecodeValue returns a label or the fields before it comes to scaling, so a scale would
        // be ignored for them, and the bit layout of a float is not a whole number to label.
        if ((bEnum || bFields) && (E.Float() || E.Scaled())) {
            Fail(bEnum ? EnumNode : FieldsNode,
                 "enum and fields are for whole numbers without scale.");
        }
        // ValueFromText takes non-numeric text for a label as soon as an entry has an enum, so
        // fields beside it could not be written by name.
        if (bEnum && bFields) {
            Fail(FieldsNode, "a register has an enum or fields, not both.");
        }
        if (bEnum) {
            ReadEnum(EnumNode, E);
        }
        if (bFields) {
            ReadFields(FieldsNode, E);
        }
        return E;
    }

    // Adds the labels to E, whose type must already be set and be an integer type, since width and
    // sign decide which values fit.
    void ReadEnum(const YAML::Node& Node, TRegEntry& E) const {
        if (!Node.IsMap()) {
            Fail(Node, "enum is a mapping of values to labels.");
        }
        const unsigned Bits = E.Bits();
        for (const auto& Pair : Node) {
            const std::int64_t Value = Whole(Pair.first, "enum");
            // For i8 the limits come out as SignedOf(0x80, 8) = -128 and MaskOf(7) = 127; for u8
            // as 0 and 255. In u64 a value of 2^63 or more arrives negative and is accepted if its
            // text has no minus sign. For i64 whatever WholeNumber could hold is taken.
            const bool bFits =
                E.Signed()
                    ? Bits == 64 || (Value >= SignedOf(std::uint64_t{1} << (Bits - 1), Bits) &&
                                     Value <= static_cast<std::int64_t>(MaskOf(Bits - 1)))
                    : (Value >= 0 || (Bits == 64 && !IsNegativeText(Pair.first.Scalar()))) &&
                          (Bits == 64 || static_cast<std::uint64_t>(Value) <= MaskOf(Bits));
            if (!bFits) {
                Fail(Pair.first, "enum value " + Pair.first.Scalar() + " is outside " +
                                     std::string(RegTypeName(E.Type)) + ".");
            }
            const std::string Label = Scalar(Pair.second, "enum");
            if (!SaneLabel(Label)) {
                Fail(Pair.second, "'" + Label +
                                      "' is not a label: one word without ',' or '=' that is "
                                      "not a number.");
            }
            // Kept in the masked form that DecodeValue looks up: -1 in an i8 is stored as 0xFF.
            const std::uint64_t Raw = static_cast<std::uint64_t>(Value) & MaskOf(Bits);
            // Comparing raw bits also finds one value spelled two ways, such as 1 and 0x1. Labels
            // must differ too, as EncodeValue takes the first match.
            for (const TRegLabel& L : E.Enum) {
                if (L.Raw == Raw || L.Label == Label) {
                    Fail(Pair.first, "enum value or label given twice.");
                }
            }
            E.Enum.push_back(TRegLabel{Raw, Label});
        }
    }

    // Adds the bit fields to E in the order of the map, which is also the order DecodeValue and
    // ValueText follow. Bits that no field names are allowed; they show up as the rest.
    void ReadFields(const YAML::Node& Node, TRegEntry& E) const {
        if (!Node.IsMap()) {
            Fail(Node, "fields is a mapping of names to bits (3) or bit ranges (4-6).");
        }
        std::uint64_t Used = 0;
        for (const auto& Pair : Node) {
            TRegField Field;
            Field.Name = Pair.first.Scalar();
            if (!SaneLabel(Field.Name)) {
                Fail(Pair.first, "'" + Field.Name + "' is not a field name.");
            }
            const std::string Bits = Scalar(Pair.second, "fields");
            // The search starts at the second character, so that a leading '-' stays a sign: "-3"
            // is read as bit -3 and refused below rather than split.
            const std::size_t Dash = Bits.find('-', 1);
            bool bRange = false;
            const auto First = WholeNumber(std::string_view(Bits).substr(0, Dash), bRange);
            const auto Last = Dash == std::string::npos
                                  ? First
                                  : WholeNumber(std::string_view(Bits).substr(Dash + 1), bRange);
            // Last below the type's width keeps the shifts by First, here and in the conversions,
            // under 64.
            if (!First || !Last || *First < 0 || *Last < *First ||
                *Last >= static_cast<std::int64_t>(E.Bits())) {
                Fail(Pair.second, "field " + Field.Name + " is bits '" + Bits +
                                      "': a bit or FIRST-LAST within the " +
                                      std::to_string(E.Bits()) + " bits of " +
                                      std::string(RegTypeName(E.Type)) + ".");
            }
            Field.First = static_cast<unsigned>(*First);
            Field.Last = static_cast<unsigned>(*Last);
            // For "4-6" this is MaskOf(3) << 4 = 0x70. Used gathers these masks, so a later field
            // on bit 5 is found to overlap.
            const std::uint64_t Mask = MaskOf(Field.Last - Field.First + 1) << Field.First;
            if ((Used & Mask) != 0 ||
                std::any_of(E.Fields.begin(), E.Fields.end(),
                            [&](const TRegField& F) { return F.Name == Field.Name; })) {
                Fail(Pair.first, "field " + Field.Name + " overlaps another or repeats its name.");
            }
            Used |= Mask;
            E.Fields.push_back(std::move(Field));
        }
    }

    std::string fFileName;
};

// Upper-case hex, two digits at least, as the tools write register values.
std::string Hex64(std::uint64_t Value) {
    // The low half is padded to eight digits once there is a high half; otherwise 0x100000002
    // would lose the zeros between and read as a smaller number.
    const auto High = static_cast<std::uint32_t>(Value >> 32);
    const auto Low = static_cast<std::uint32_t>(Value);
    return High != 0 ? UIntToHex(High, 2) + UIntToHex(Low, 8) : UIntToHex(Low, 2);
}

// Digits counts significant digits. At 15 of them 0.30000000000000004 prints as 0.3, which hides
// the noise of scaling. The text fits the buffer with room to spare, so the error is dropped.
std::string NumberText(double Value, int Digits) {
    char Text[64];
    const auto [End, Error] =
        std::to_chars(Text, Text + sizeof Text, Value, std::chars_format::general, Digits);
    (void)Error;
    return std::string(Text, End);
}

// An f32 travels as a double, so it is narrowed again before printing: 0.1 stored as f32 would
// otherwise show as 0.10000000149011612.
std::string ShortestText(double Value, bool bSingle) {
    char Text[64];
    const auto [End, Error] =
        bSingle ? std::to_chars(Text, Text + sizeof Text, static_cast<float>(Value))
                : std::to_chars(Text, Text + sizeof Text, Value);
    (void)Error;
    return std::string(Text, End);
}

std::string RangeText(const TRegEntry& E) {
    const unsigned Bits = E.Bits();
    if (E.Float()) {
        return Bits == 32 ? "a finite f32" : "a finite f64";
    }
    if (E.Signed()) {
        const std::int64_t Min = SignedOf(std::uint64_t{1} << (Bits - 1), Bits);
        const auto Max = static_cast<std::int64_t>(MaskOf(Bits - 1));
        return std::to_string(Min) + " to " + std::to_string(Max);
    }
    return "0 to " + std::to_string(MaskOf(Bits));
}

// The range given is that of the raw number, so for a scaled register the formula goes with it to
// let the user work out which values fit.
[[noreturn]] void OutOfRange(const TRegEntry& E, const std::string& Value) {
    std::string Why = Value + " is out of the range of " + E.Name + " (" +
                      std::string(RegTypeName(E.Type)) + ": raw " + RangeText(E);
    if (E.Scaled()) {
        Why += ", value = raw * " + NumberText(E.Scale, 15) + " + " + NumberText(E.Bias, 15);
    }
    throw ERegisterValueError(Why + ").");
}

// A real number as the raw value of an integer register: scaled back and rounded to the nearest
// (halves away from zero), within the type's range.
std::uint64_t RawOfReal(const TRegEntry& E, double Value) {
    // Undoes value = raw * scale + bias. With scale 0.5 and bias 10, the value 12.3 gives 4.6 and
    // is stored as 5.
    const long double Raw = std::round((static_cast<long double>(Value) - E.Bias) / E.Scale);
    const unsigned Bits = E.Bits();
    const long double Min = E.Signed() ? -std::ldexp(1.0L, static_cast<int>(Bits) - 1) : 0.0L;
    const long double Max = std::ldexp(1.0L, static_cast<int>(E.Signed() ? Bits - 1 : Bits)) - 1;
    // Put as a negation so that a NaN, which fails each comparison, is refused too. The casts
    // below are defined only for numbers within range.
    if (!(Raw >= Min && Raw <= Max)) {
        OutOfRange(E, ShortestText(Value, false));
    }
    if (Raw < 0) {
        // Casting a negative floating value straight to an unsigned type is undefined, so it goes
        // through int64 first; -5 in an i8 ends as 0xFB.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(Raw)) & MaskOf(Bits);
    }
    return static_cast<std::uint64_t>(Raw);
}

// Undoes the scale, then returns the IEEE bits of the result. A value between two floats is
// rounded to a neighbour without an error; only one beyond the type's range is refused.
std::uint64_t RawOfFloat(const TRegEntry& E, double Value) {
    const double Stored = E.Scaled() ? (Value - E.Bias) / E.Scale : Value;
    if (E.Bits() == 32) {
        // Tested while still a double: a value past the largest float, such as 1e39, has no
        // defined conversion to float.
        if (!std::isfinite(Stored) || std::fabs(Stored) > std::numeric_limits<float>::max()) {
            OutOfRange(E, ShortestText(Value, false));
        }
        return std::bit_cast<std::uint32_t>(static_cast<float>(Stored));
    }
    if (!std::isfinite(Stored)) {
        OutOfRange(E, ShortestText(Value, false));
    }
    return std::bit_cast<std::uint64_t>(Stored);
}

// When bNegative is set, Magnitude is not a magnitude but the two's complement bits of the number:
// -5 arrives as 0xFFFFFFFFFFFFFFFB. Shown is the number as an error message should print it.
std::uint64_t RawOfWhole(const TRegEntry& E, std::uint64_t Magnitude, bool bNegative,
                         const std::string& Shown) {
    if (E.Float()) {
        // Negating the bits gives the magnitude back, 5 for -5, which then becomes -5.0.
        const double Value =
            bNegative ? -static_cast<double>(~Magnitude + 1) : static_cast<double>(Magnitude);
        return RawOfFloat(E, Value);
    }
    if (E.Scaled()) {
        const double Value = bNegative ? static_cast<double>(static_cast<std::int64_t>(Magnitude))
                                       : static_cast<double>(Magnitude);
        return RawOfReal(E, Value);
    }
    const unsigned Bits = E.Bits();
    if (bNegative) {
        const auto Signed = static_cast<std::int64_t>(Magnitude);
        // An unsigned register takes no negative number. For i8 the lower limit is -128, so -129
        // is refused while -128 is stored as 0x80.
        if (!E.Signed() || Signed < SignedOf(std::uint64_t{1} << (Bits - 1), Bits)) {
            OutOfRange(E, Shown);
        }
        return Magnitude & MaskOf(Bits);
    }
    // The limit is the largest positive value of the type, so 0xFFFFFFFF for an i32 is refused
    // rather than read as -1.
    if (Magnitude > (E.Signed() ? MaskOf(Bits - 1) : MaskOf(Bits))) {
        OutOfRange(E, Shown);
    }
    return Magnitude;
}

std::string Names(const std::vector<std::string>& List) {
    std::string Text;
    for (const std::string& Item : List) {
        Text += (Text.empty() ? "" : ", ") + Item;
    }
    return Text;
}

std::string LabelsOf(const TRegEntry& E) {
    std::vector<std::string> List;
    for (const TRegLabel& L : E.Enum) {
        List.push_back(L.Label);
    }
    return Names(List);
}

std::string FieldNamesOf(const TRegEntry& E) {
    std::vector<std::string> List;
    for (const TRegField& F : E.Fields) {
        List.push_back(F.Name);
    }
    return Names(List);
}

} // namespace

std::string_view RegTypeName(TRegType Type) {
    return InfoOf(Type).Name;
}

unsigned TRegEntry::Bits() const {
    return InfoOf(Type).Bits;
}

bool TRegEntry::Signed() const {
    return InfoOf(Type).bSigned;
}

bool TRegEntry::Float() const {
    return InfoOf(Type).bFloat;
}

// The offsets come in ascending order, the entry's own first; for a narrow type the second slot is
// only filler and the count of 1 leaves it out.
TRegOffsets TRegEntry::Offsets() const {
    if (Wide()) {
        return TRegOffsets{{Offset, static_cast<std::uint8_t>(Offset + 4)}, 2};
    }
    return TRegOffsets{{Offset, 0}, 1};
}

// Raw must be masked to the type's width, as the labels' values were when read. The pointer leads
// into this entry and is null when no label matches.
const TRegLabel* TRegEntry::LabelOf(std::uint64_t Raw) const {
    const auto It =
        std::find_if(Enum.begin(), Enum.end(), [Raw](const TRegLabel& L) { return L.Raw == Raw; });
    return It == Enum.end() ? nullptr : &*It;
}

const TRegisterMap& TRegisterMap::Device() {
    // bOverDevice has to be false: laying the device's map over itself would call Device again
    // while this static is still being initialised. If the built-in text has a fault the exception
    // goes to the caller, and the next call tries again.
    static const TRegisterMap Map = FromText(KDeviceMapText, KDeviceMapName, false);
    return Map;
}

// A file that cannot be read, or is larger than the limit, is reported in the same
// file:line:column form as a fault inside the map.
TRegisterMap TRegisterMap::Load(const std::string& Path) {
    TSmallFile File = ReadSmallRegularFile(Path, KMaxMapBytes);
    if (!File.Refused.empty()) {
        throw ERegisterMapError(Path + ":1:1: cannot read the map: " + File.Refused + ".");
    }
    return FromText(File.Text, Path);
}

// Parses before it touches the device's entries, so a faulty text throws without a map being made.
// Without bOverDevice the map holds just the entries of Text.
TRegisterMap TRegisterMap::FromText(std::string_view Text, std::string_view FileName,
                                    bool bOverDevice) {
    std::vector<TRegEntry> Read = TMapReader(FileName).Read(Text);
    TRegisterMap Map;
    if (bOverDevice) {
        Map.fEntries = Device().fEntries;
        for (const TRegEntry& E : Read) {
            // An entry of the user's takes the device's entries on its offsets and its name.
            std::erase_if(Map.fEntries, [&](const TRegEntry& D) {
                for (const std::uint8_t Off : D.Offsets()) {
                    for (const std::uint8_t Mine : E.Offsets()) {
                        if (Off == Mine) {
                            return true;
                        }
                    }
                }
                return false;
            });
            // Reached when the user gives a device name to another offset. The device's entry
            // there loses its name and meaning but stays as a plain u8 or u32, so names remain
            // unique and the register can still be found by offset.
            for (TRegEntry& D : Map.fEntries) {
                if (!E.Name.empty() && D.Name == E.Name) {
                    TRegEntry Bare;
                    Bare.Offset = D.Offset;
                    Bare.Type = RegWidth(D.Offset) == rds8 ? TRegType::U8 : TRegType::U32;
                    D = std::move(Bare);
                }
            }
        }
    }
    for (TRegEntry& E : Read) {
        Map.fEntries.push_back(std::move(E));
    }
    // No two entries share a first offset by now, in the text itself or with what is left of the
    // device's, so the order has no ties.
    std::sort(Map.fEntries.begin(), Map.fEntries.end(),
              [](const TRegEntry& A, const TRegEntry& B) { return A.Offset < B.Offset; });
    Map.Index();
    return Map;
}

// Both tables hold positions in fEntries, so this must run again after the entries are sorted,
// added or removed.
void TRegisterMap::Index() {
    fByOffset.fill(-1);
    fByName.clear();
    for (std::size_t i = 0; i < fEntries.size(); ++i) {
        // Distinct 8-bit offsets allow at most 256 entries, which leaves -1 free to mean none.
        // Only the first offset of a 64-bit entry is recorded.
        fByOffset[fEntries[i].Offset] = static_cast<std::int16_t>(i);
        if (!fEntries[i].Name.empty()) {
            fByName.emplace(fEntries[i].Name, i);
        }
    }
}

// The pointer leads into this map's entries and is good only as long as they are; null when the
// name is unknown.
const TRegEntry* TRegisterMap::ByName(std::string_view Name) const {
    const auto It = fByName.find(Name);
    return It == fByName.end() ? nullptr : &fEntries[It->second];
}

// Null for the second half of a 64-bit register too, since Index records only where an entry
// starts.
const TRegEntry* TRegisterMap::ByOffset(std::uint8_t Offset) const {
    const std::int16_t i = fByOffset[Offset];
    return i < 0 ? nullptr : &fEntries[static_cast<std::size_t>(i)];
}

const TRegEntry* TRegisterMap::NamedAt(std::uint8_t Offset) const {
    const TRegEntry* E = ByOffset(Offset);
    return E != nullptr && !E->Name.empty() ? E : nullptr;
}

// Gives one reading for each value, except that the two words of a 64-bit register become one. A
// value that cannot be matched to a named entry keeps its raw number and has no entry.
std::vector<TRegReading> TRegisterMap::Readings(const std::vector<TRegValue>& Values) const {
    std::vector<TRegReading> Readings;
    Readings.reserve(Values.size());
    for (std::size_t i = 0; i < Values.size(); ++i) {
        const TRegValue& V = Values[i];
        TRegReading R{NamedAt(V.RegOff), V, V.Value};
        if (R.Entry != nullptr && (V.Width != rds32) != (R.Entry->Bits() == 8)) {
            R.Entry = nullptr; // the reply's width is not the map's: shown as it came
        }
        if (R.Entry != nullptr && R.Entry->Wide()) {
            // The halves must follow each other directly and be both reads or both writes, in the
            // order AddReadCommands and WriteCommands queue them.
            const bool bPair = i + 1 < Values.size() && Values[i + 1].RegOff == V.RegOff + 4 &&
                               Values[i + 1].bWrite == V.bWrite && Values[i + 1].Width == rds32;
            if (!bPair) {
                R.Entry = nullptr; // half of a pair says nothing of the value
            } else {
                // Stepping i here uses up the second word, so it does not appear again as a
                // reading of its own.
                const std::uint64_t Second = Values[++i].Value;
                // With the words 0x2 then 0x1, low-first gives 0x100000002 and high-first
                // 0x200000001.
                R.Raw = R.Entry->Words == TWordOrder::LowFirst
                            ? (Second << 32) | V.Value
                            : (static_cast<std::uint64_t>(V.Value) << 32) | Second;
            }
        }
        Readings.push_back(R);
    }
    return Readings;
}

// A 64-bit entry adds two reads side by side. They have to stay adjacent, or Readings will not
// join their replies.
void AddReadCommands(const TRegEntry& Entry, std::vector<TQueueCommand>& Commands) {
    for (const std::uint8_t Off : Entry.Offsets()) {
        Commands.push_back(TQueueCommand{false, Off, 0});
    }
}

std::vector<TQueueCommand> ReadCommands(const TRegEntry& Entry) {
    std::vector<TQueueCommand> Commands;
    AddReadCommands(Entry, Commands);
    return Commands;
}

// Raw is expected as EncodeValue returns it, within the type's width; for a narrow type the upper
// half is simply cut off. A read-only entry throws before a command is made.
std::vector<TQueueCommand> WriteCommands(const TRegEntry& Entry, std::uint64_t Raw) {
    if (Entry.bReadOnly) {
        throw ERegisterValueError(Entry.Name + " is read-only (access r); nothing is written.");
    }
    if (!Entry.Wide()) {
        return {TQueueCommand{true, Entry.Offset, static_cast<std::uint32_t>(Raw)}};
    }
    const auto Low = static_cast<std::uint32_t>(Raw);
    const auto High = static_cast<std::uint32_t>(Raw >> 32);
    const bool bLowFirst = Entry.Words == TWordOrder::LowFirst;
    // For 0x1122334455667788, low-first puts 0x55667788 at the entry's offset and 0x11223344 four
    // bytes up; high-first swaps the two. The lower offset is written first in both cases.
    return {
        TQueueCommand{true, Entry.Offset, bLowFirst ? Low : High},
        TQueueCommand{true, static_cast<std::uint8_t>(Entry.Offset + 4), bLowFirst ? High : Low}};
}

// Tries the most specific reading first: label, then fields, then number. Integers without a scale
// are returned as they are, because a double would lose the low bits of large 64-bit values.
TRegTyped DecodeValue(const TRegEntry& Entry, std::uint64_t Raw) {
    const unsigned Bits = Entry.Bits();
    Raw &= MaskOf(Bits);
    // A value without a label is no error; it goes on and comes out as a plain number.
    if (!Entry.Enum.empty()) {
        if (const TRegLabel* L = Entry.LabelOf(Raw)) {
            return TRegLabelText{L->Label};
        }
    }
    if (!Entry.Fields.empty()) {
        TRegFields Fields;
        std::uint64_t Covered = 0;
        for (const TRegField& F : Entry.Fields) {
            // For bits 4-6 of 0xB5 the mask is 7 and the value (0xB5 >> 4) & 7 = 3. With no other
            // field, the rest is 0xB5 & ~0x70 = 0x85, so no set bit is lost from view.
            const std::uint64_t Mask = MaskOf(F.Last - F.First + 1);
            Fields.Values.push_back(TRegFieldValue{F.Name, (Raw >> F.First) & Mask});
            Covered |= Mask << F.First;
        }
        Fields.Rest = Raw & ~Covered;
        return Fields;
    }
    double Real = 0;
    if (Entry.Float()) {
        Real = Bits == 32
                   ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(Raw)))
                   : std::bit_cast<double>(Raw);
    } else if (Entry.Scaled()) {
        Real = Entry.Signed() ? static_cast<double>(SignedOf(Raw, Bits)) : static_cast<double>(Raw);
    } else if (Entry.Signed()) {
        return SignedOf(Raw, Bits);
    } else {
        return Raw;
    }
    return Entry.Scaled() ? Real * Entry.Scale + Entry.Bias : Real;
}

// The reverse of DecodeValue: returns the raw bits within the type's width, or throws
// ERegisterValueError when the value does not fit the entry. It does not look at read-only access,
// which WriteCommands refuses.
std::uint64_t EncodeValue(const TRegEntry& Entry, const TRegTyped& Value) {
    if (const auto* U = std::get_if<std::uint64_t>(&Value)) {
        return RawOfWhole(Entry, *U, false, std::to_string(*U));
    }
    if (const auto* I = std::get_if<std::int64_t>(&Value)) {
        return RawOfWhole(Entry, static_cast<std::uint64_t>(*I), *I < 0, std::to_string(*I));
    }
    if (const auto* R = std::get_if<double>(&Value)) {
        if (!std::isfinite(*R)) {
            throw ERegisterValueError(ShortestText(*R, false) + " is not a finite number for " +
                                      Entry.Name + ".");
        }
        if (Entry.Float()) {
            return RawOfFloat(Entry, *R);
        }
        // Without a scale 2.0 is taken and 2.5 refused; with a scale RawOfReal rounds to the
        // nearest step instead.
        if (!Entry.Scaled() && std::trunc(*R) != *R) {
            throw ERegisterValueError(ShortestText(*R, false) + " is not a whole number, as " +
                                      Entry.Name + " (" + std::string(RegTypeName(Entry.Type)) +
                                      ") takes.");
        }
        return RawOfReal(Entry, *R);
    }
    if (const auto* L = std::get_if<TRegLabelText>(&Value)) {
        for (const TRegLabel& Item : Entry.Enum) {
            if (Item.Label == L->Label) {
                return Item.Raw;
            }
        }
        if (Entry.Enum.empty()) {
            throw ERegisterValueError("'" + L->Label + "' is not a value of " + Entry.Name + " (" +
                                      std::string(RegTypeName(Entry.Type)) + ").");
        }
        throw ERegisterValueError("'" + L->Label + "' is not a label of " + Entry.Name + ": " +
                                  LabelsOf(Entry) + ".");
    }
    const TRegFields& Fields = std::get<TRegFields>(Value);
    if (Entry.Fields.empty()) {
        throw ERegisterValueError(Entry.Name + " has no fields.");
    }
    // Starts from the bits outside the fields and lays each given field over them. A field that is
    // not given keeps what Rest has there; the register's present value is not consulted.
    std::uint64_t Raw = Fields.Rest;
    for (const TRegFieldValue& V : Fields.Values) {
        const auto F = std::find_if(Entry.Fields.begin(), Entry.Fields.end(),
                                    [&](const TRegField& Field) { return Field.Name == V.Name; });
        if (F == Entry.Fields.end()) {
            throw ERegisterValueError("'" + V.Name + "' is not a field of " + Entry.Name + ": " +
                                      FieldNamesOf(Entry) + ".");
        }
        const std::uint64_t Mask = MaskOf(F->Last - F->First + 1);
        if (V.Value > Mask) {
            throw ERegisterValueError(V.Name + "=" + std::to_string(V.Value) + " does not fit " +
                                      Entry.Name + "'s field " + V.Name + " (0 to " +
                                      std::to_string(Mask) + ").");
        }
        // Clears the field's bits before setting them, so a field given twice ends with its last
        // value and a field wins over Rest: 3 in bits 4-6 over a rest of 0xD0 gives 0xB0.
        Raw = (Raw & ~(Mask << F->First)) | (V.Value << F->First);
    }
    // The fields lie within the type, but Rest can hold any bits the user typed, such as 0x100 for
    // a u8.
    if ((Raw & ~MaskOf(Entry.Bits())) != 0) {
        OutOfRange(Entry, "0x" + Hex64(Raw));
    }
    return Raw;
}

// Reads text by what the entry can hold: a whole number first, then a real one, then a label or a
// list of fields. Whether the value fits, or the label or field exists, is left to EncodeValue.
TRegTyped ValueFromText(const TRegEntry& Entry, std::string_view Text) {
    bool bRange = false;
    if (const auto Whole = WholeNumber(Text, bRange)) {
        // The sign picks the alternative: "-1" goes on as signed, 0xFFFFFFFFFFFFFFFF as unsigned,
        // though WholeNumber returned the same bits for both.
        if (IsNegativeText(Text)) {
            return *Whole;
        }
        return static_cast<std::uint64_t>(*Whole);
    }
    // Digits too long for 64 bits are an error for a plain integer; a float or scaled register may
    // still hold such a number, so there the text goes on to be read as real.
    if (bRange && !Entry.Float() && !Entry.Scaled()) {
        OutOfRange(Entry, std::string(Text));
    }
    const bool bHexLike = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
    if (!bHexLike) {
        if (const auto Real = RealNumber(Text)) {
            return *Real;
        }
    }
    if (!Entry.Enum.empty()) {
        return TRegLabelText{std::string(Text)};
    }
    if (!Entry.Fields.empty()) {
        TRegFields Fields;
        std::size_t Start = 0;
        while (Start <= Text.size()) {
            std::size_t End = Text.find_first_of(", \t", Start);
            End = End == std::string_view::npos ? Text.size() : End;
            const std::string_view Item = Text.substr(Start, End - Start);
            // At the last item this moves past the end of the text, which ends the loop.
            Start = End + 1;
            // ", " holds two separators in a row and so leaves an empty item between them.
            if (Item.empty()) {
                continue;
            }
            // Bits that no field covers, as the value shows them.
            if (const auto Bits = WholeNumber(Item, bRange); Bits && *Bits >= 0) {
                Fields.Rest |= static_cast<std::uint64_t>(*Bits);
                continue;
            }
            const std::size_t Equals = Item.find('=');
            // A bare name means 1, the form ValueText uses for a single bit that is set.
            TRegFieldValue V{std::string(Item.substr(0, Equals)), 1};
            if (Equals != std::string_view::npos) {
                const auto N = WholeNumber(Item.substr(Equals + 1), bRange);
                if (!N || *N < 0) {
                    throw ERegisterValueError("'" + std::string(Item) +
                                              "' is not a field value NAME=NUMBER.");
                }
                V.Value = static_cast<std::uint64_t>(*N);
            }
            Fields.Values.push_back(std::move(V));
        }
        // Empty text, or a list made only of numbers, names no field and is refused. A single
        // number does not get here, having been taken as the whole raw value above.
        if (Fields.Values.empty()) {
            throw ERegisterValueError("No field of " + Entry.Name +
                                      " is given: " + FieldNamesOf(Entry) + ".");
        }
        return Fields;
    }
    throw ERegisterValueError("'" + std::string(Text) + "' is not a value of " + Entry.Name + " (" +
                              std::string(RegTypeName(Entry.Type)) +
                              (Entry.Float() || Entry.Scaled()
                                   ? "): a decimal number such as 2.25."
                                   : "): a whole number in decimal, 0x for hex."));
}

// Writes a value in the form ValueFromText reads. Value should come from DecodeValue for this same
// entry, since the fields are matched by position.
std::string ValueText(const TRegEntry& Entry, const TRegTyped& Value) {
    if (const auto* U = std::get_if<std::uint64_t>(&Value)) {
        return std::to_string(*U);
    }
    if (const auto* I = std::get_if<std::int64_t>(&Value)) {
        return std::to_string(*I);
    }
    if (const auto* R = std::get_if<double>(&Value)) {
        // A scaled value shows no more digits than its raw number holds; an unscaled float the
        // shortest text that reads back as the same value.
        if (Entry.Float() && !Entry.Scaled()) {
            return ShortestText(*R, Entry.Bits() == 32);
        }
        // 7 and 15 are about the decimal digits that an f32 and a double can carry.
        return NumberText(*R, Entry.Float() && Entry.Bits() == 32 ? 7 : 15);
    }
    if (const auto* L = std::get_if<TRegLabelText>(&Value)) {
        return L->Label;
    }
    const TRegFields& Fields = std::get<TRegFields>(Value);
    std::string Text;
    const auto Add = [&Text](const std::string& Item) { Text += (Text.empty() ? "" : " ") + Item; };
    for (std::size_t i = 0; i < Fields.Values.size() && i < Entry.Fields.size(); ++i) {
        const TRegField& F = Entry.Fields[i];
        const TRegFieldValue& V = Fields.Values[i];
        // A single bit is shown by its name when set and left out when clear; a wider field is
        // shown with its number even at 0. The result looks like "EN MODE=3 0x80", with uncovered
        // bits last.
        if (F.First == F.Last) {
            if (V.Value != 0) {
                Add(V.Name);
            }
        } else {
            Add(V.Name + "=" + std::to_string(V.Value));
        }
    }
    if (Fields.Rest != 0) {
        Add("0x" + Hex64(Fields.Rest));
    }
    // With no bit set and no wider field the text would be empty, so it becomes "0", which reads
    // back as raw 0.
    return Text.empty() ? "0" : Text;
}
