// The register map: the device's own map against the device's numbers, every kind of bad map
// refused with its file, line and column, each type's values at their edges both ways, both word
// orders of a 64-bit pair, scale and bias with their rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <sys/stat.h>

#include <capture/CaptureDescription.h>
#include <client/RegisterMap.h>

namespace {

// The map of the issue's example, over the device's own.
constexpr const char* KUserMap = R"(registers:
  - name: gain            # a float
    offset: 0x18
    type: f32
    unit: V/V
    description: Input stage gain
  - {name: temp, offset: 0x1C, type: i32, scale: 0.01, bias: 0, unit: degC}
  - {name: count, offset: 0x20, type: u64, words: low-first}
  - {name: stamp, offset: 0x28, type: i64, words: high-first}
  - {name: mode, offset: 0x05, type: u8, enum: {0: idle, 1: run, 2: cal}}
  - {name: flags, offset: 0x06, type: u8, fields: {ready: 0, fault: 3, level: 4-6}}
  - {name: serial, offset: 0x30, type: u32, access: r}
  - {name: level, offset: 0x07, type: i8}
  - {name: big, offset: 0x34, type: f64}
  - {name: adc.rate, offset: 0x3C, type: u32}
)";

// Parsed on first use and then shared. The tests below compare entry addresses, which works only
// because each call returns the same map.
const TRegisterMap& UserMap() {
    static const TRegisterMap Map = TRegisterMap::FromText(KUserMap, "bench.yaml");
    return Map;
}

// Throws instead of returning null, so a misspelt name in a test table fails that test with the
// name in the message, and callers can use the reference unchecked.
const TRegEntry& Named(std::string_view Name) {
    const TRegEntry* E = UserMap().ByName(Name);
    if (E == nullptr) {
        throw std::logic_error("no register " + std::string(Name));
    }
    return *E;
}

TEST(DeviceMapTest, AgreesWithTheDevicesNumbers) {
    const TRegisterMap& Map = TRegisterMap::Device();
    std::size_t Registers = 0;
    // The counter is wider than the offset: a std::uint8_t would wrap from 255 to 0 and the loop
    // would never end.
    for (unsigned Off = 0; Off < 256; ++Off) {
        const auto RegOff = static_cast<std::uint8_t>(Off);
        const TRegEntry* E = Map.ByOffset(RegOff);
        SCOPED_TRACE(Off);
        // An offset where the device has no register must have no entry either, so the map cannot
        // invent one.
        if (RegWidth(RegOff) == rdsNone) {
            EXPECT_EQ(E, nullptr);
            continue;
        }
        ++Registers;
        ASSERT_NE(E, nullptr);
        // The device's own map holds single registers only, 8 or 32 bits wide; 64-bit pairs come
        // from a user's map.
        EXPECT_EQ(E->Bits(), RegWidth(RegOff) == rds8 ? 8u : 32u);
    }
    // The loop found one entry for each register offset. Equal totals mean the list holds no
    // further entry that a lookup by offset would miss.
    EXPECT_EQ(Registers, Map.Entries().size());

    const std::pair<const char*, std::uint8_t> KNamed[] = {
        {"porta.direction", RegOffPortADir}, {"porta.levels", RegOffPortALevel},
        {"adc.rate", RegOffADCRate},         {"adc.range", RegOffADCRange},
        {"adc.scan", RegOffADCScan},         {"adc.control", RegOffADCControl},
    };
    for (const auto& [Name, Offset] : KNamed) {
        const TRegEntry* E = Map.ByName(Name);
        // An assertion, not an expectation: the next line dereferences E.
        ASSERT_NE(E, nullptr) << Name;
        EXPECT_EQ(E->Offset, Offset) << Name;
    }
    // The range labels are the codes' as kolmctl's --range spells them.
    const TRegEntry& Range = *Map.ByName("adc.range");
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(Range.Enum.size(), KADCRangeCodes.size());
    for (std::size_t i = 0; i < KADCRangeCodes.size(); ++i) {
        EXPECT_EQ(Range.Enum[i].Raw, KADCRangeCodes[i]);
        // Position matters as well as content: label i must be spelt, letter case included, so
        // that it looks up to index i again.
        EXPECT_EQ(RangeIndexOf(Range.Enum[i].Label, TLetterCase::Exact), static_cast<int>(i));
    }
    EXPECT_EQ(Map.ByName("adc.rate")->Unit, "Hz");
    const TRegEntry& Scan = *Map.ByName("adc.scan");
    // Both ends of a field's bit range are inclusive: first takes bits 0 to 7 and last takes bits
    // 8 to 15.
    EXPECT_EQ(Scan.Fields, (std::vector<TRegField>{{"first", 0, 7}, {"last", 8, 15}}));
}

TEST(RegisterMapTest, AUsersMapAddsNamesAndTakesTheirPlace) {
    const TRegisterMap& Map = UserMap();
    EXPECT_EQ(Map.ByName("gain")->Offset, 0x18);
    EXPECT_EQ(Map.NamedAt(0x18)->Name, "gain");
    // The pair's second register is part of it, not an entry of its own.
    EXPECT_EQ(Map.ByOffset(0x24), nullptr);
    // The user's adc.rate took the name; the device's offset is a bare register again.
    EXPECT_EQ(Map.ByName("adc.rate")->Offset, 0x3C);
    // The two lookups differ here: NamedAt finds nothing once the name has moved to 0x3C, while
    // ByOffset still returns the entry of the unnamed register.
    EXPECT_EQ(Map.NamedAt(RegOffADCRate), nullptr);
    EXPECT_NE(Map.ByOffset(RegOffADCRate), nullptr);
    // Only the name that clashed moves; the device's other names stay where they were.
    EXPECT_EQ(Map.ByName("adc.range")->Offset, RegOffADCRange);
    EXPECT_EQ(Map.ByName("nothing"), nullptr);
}

// Each bad map, with where it is wrong and what is said.
struct TBadMap {
    const char* Why;
    const char* Text;
    const char* Line; // the start of the error line
};

// Columns count from 1 and point at the offending part. In an entry that starts "  - {name: g1,
// offset: 0x18, type: u32, ", column 5 is the opening brace, 24 the offset's value, 36 the type's
// value and 41 the next key. Faults of the entry as a whole, such as a repeated name or a missing
// type, use the brace. Offsets are compared as numbers, so 24 repeats 0x18, and a 64-bit entry at
// 0x18 also occupies 0x1C.
const TBadMap KBadMaps[] = {
    {"not YAML", "registers: [ {name: a", "m.yaml:1:"},
    {"not a mapping", "- 1\n- 2\n", "m.yaml:1:1: a map is a mapping"},
    {"unknown top key", "regs: []\n", "m.yaml:1:1: unknown key 'regs'"},
    {"unknown key", "registers:\n  - {name: g1, offset: 0x18, type: u32, colour: red}\n",
     "m.yaml:2:41: unknown key 'colour'"},
    {"unknown type", "registers:\n  - {name: g1, offset: 0x18, type: u16}\n",
     "m.yaml:2:36: unknown type 'u16'"},
    {"name twice",
     "registers:\n  - {name: g1, offset: 0x18, type: u32}\n  - {name: g1, offset: 0x1C, type: "
     "u32}\n",
     "m.yaml:3:5: the name 'g1' is used twice (line 2)"},
    {"offset twice",
     "registers:\n  - {name: g1, offset: 0x18, type: u32}\n  - {name: g2, offset: 24, type: "
     "u32}\n",
     "m.yaml:3:5: offset 0x18 is given twice (line 2)"},
    {"pair onto the next entry",
     "registers:\n  - {name: g1, offset: 0x18, type: u64}\n  - {name: g2, offset: 0x1C, type: "
     "u32}\n",
     "m.yaml:3:5: offset 0x1C is given twice (line 2)"},
    {"pair past the end", "registers:\n  - {name: g1, offset: 0xDC, type: f64}\n",
     "m.yaml:2:24: a 64-bit register takes offset 0xDC"},
    {"pair onto 8-bit registers", "registers:\n  - {name: g1, offset: 0x14, type: u64}\n",
     "m.yaml:2:36: the register at offset 0x14 is 8-bit; u64 is 64-bit."},
    {"8-bit type on 32-bit", "registers:\n  - {name: g1, offset: 0x18, type: u8}\n",
     "m.yaml:2:36: the register at offset 0x18 is 32-bit; u8 is 8-bit."},
    {"32-bit type on 8-bit", "registers:\n  - {name: g1, offset: 0x05, type: f32}\n",
     "m.yaml:2:36: the register at offset 0x05 is 8-bit; f32 is 32-bit."},
    {"no register", "registers:\n  - {name: g1, offset: 0x19, type: u32}\n",
     "m.yaml:2:24: the device has no register at offset 0x19."},
    {"past a byte", "registers:\n  - {name: g1, offset: 0x118, type: u32}\n",
     "m.yaml:2:24: the device has no register at offset 0x118."},
    {"enum outside u8", "registers:\n  - {name: m1, offset: 0x05, type: u8, enum: {256: x}}\n",
     "m.yaml:2:47: enum value 256 is outside u8."},
    {"enum outside i8", "registers:\n  - {name: m1, offset: 0x05, type: i8, enum: {-129: x}}\n",
     "m.yaml:2:47: enum value -129 is outside i8."},
    {"field outside u8", "registers:\n  - {name: fl1, offset: 0x05, type: u8, fields: {a: 5-8}}\n",
     "m.yaml:2:53: field a is bits '5-8'"},
    {"fields overlap",
     "registers:\n  - {name: fl1, offset: 0x05, type: u8, fields: {a: 0-3, b: 3}}\n",
     "m.yaml:2:58: field b overlaps"},
    {"scale 0", "registers:\n  - {name: t1, offset: 0x18, type: i32, scale: 0}\n",
     "m.yaml:2:48: scale 0"},
    {"a name that reads as an offset", "registers:\n  - {name: c0, offset: 0x18, type: u32}\n",
     "m.yaml:2:12: 'c0' is not a name"},
    {"no type", "registers:\n  - {name: g1, offset: 0x18}\n",
     "m.yaml:2:5: a register needs its type."},
    {"a label that is a number",
     "registers:\n  - {name: m1, offset: 0x05, type: u8, enum: {1: '2'}}\n",
     "m.yaml:2:50: '2' is not a label"},
    {"words on a 32-bit type",
     "registers:\n  - {name: g1, offset: 0x18, type: u32, words: low-first}\n",
     "m.yaml:2:48: words is for 64-bit types."},
};

TEST(RegisterMapTest, ABadMapIsOneLineWithItsPlace) {
    for (const TBadMap& Case : KBadMaps) {
        SCOPED_TRACE(Case.Why);
        try {
            (void)TRegisterMap::FromText(Case.Text, "m.yaml");
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ERegisterMapError& E) {
            const std::string Line = E.what();
            // rfind with position 0 is a starts-with test: the table gives only the beginning of
            // each message, and the rest may be reworded freely.
            EXPECT_EQ(Line.rfind(Case.Line, 0), 0u) << Line;
            EXPECT_EQ(Line.find('\n'), std::string::npos) << Line;
        }
    }
}

// Loading must refuse a path by what it is, before its content matters. Each refusal is reported
// in the same form as a parse error, with 1:1 as the place.
TEST(RegisterMapTest, OnlyASmallRegularFileIsRead) {
    const std::filesystem::path Dir =
        std::filesystem::temp_directory_path() / ("regmap_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(Dir);
    const std::string Good = (Dir / "good.yaml").string();
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Load opens the file.
    std::ofstream(Good) << KUserMap;
    EXPECT_EQ(TRegisterMap::Load(Good).ByName("gain")->Offset, 0x18);

    const std::string Big = (Dir / "big.yaml").string();
    // One byte more than 1 MiB. The content is a single YAML comment, so it holds no syntax error
    // that could be the reason for the refusal.
    std::ofstream(Big) << std::string((std::size_t{1} << 20) + 1, '#');
    const std::string Fifo = (Dir / "fifo.yaml").string();
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    // A directory, an oversized file, a pipe, a device that never runs out of bytes, and a path
    // that does not exist.
    for (const std::string& Path :
         {Dir.string(), Big, Fifo, std::string("/dev/zero"), (Dir / "missing.yaml").string()}) {
        SCOPED_TRACE(Path);
        try {
            (void)TRegisterMap::Load(Path);
            ADD_FAILURE() << "read";
        } catch (const ERegisterMapError& E) {
            EXPECT_EQ(std::string(E.what()).rfind(Path + ":1:1: cannot read the map: ", 0), 0u)
                << E.what();
        }
    }
    std::filesystem::remove_all(Dir);
}

// A value typed for a register, the raw value it writes and the text read back from it.
struct TValueCase {
    const char* Name;
    const char* Typed;
    // Held in 64 bits whatever the register's width, without sign extension: -1 in an i8 is 0xFF
    // here.
    std::uint64_t Raw;
    // Can differ from Typed: a label replaces its number, hexadecimal becomes decimal, and a
    // scaled value appears as rounded.
    const char* Shown;
};

// For flags, ready is bit 0, fault bit 3 and level bits 4 to 6, so ready, fault and level=5 make
// 0x01 + 0x08 + 0x50 = 0x59. In 0x86 the set bits 1, 2 and 7 belong to no field and are shown as a
// hexadecimal remainder; single-bit fields appear only when set, level even at 0. For temp the raw
// value is the typed one divided by 0.01: -12.34 gives -1234, and 0.005 gives 0.5, which rounds to
// 1.
const TValueCase KValues[] = {
    {"mode", "cal", 2, "cal"},
    {"mode", "1", 1, "run"},
    {"mode", "7", 7, "7"}, // a value the map does not list is its number
    {"mode", "255", 255, "255"},
    {"mode", "0xFF", 255, "255"},
    {"level", "-128", 0x80, "-128"},
    {"level", "127", 0x7F, "127"},
    {"level", "-1", 0xFF, "-1"},
    {"flags", "ready,fault,level=5", 0x59, "ready fault level=5"},
    {"flags", "ready fault level=5", 0x59, "ready fault level=5"},
    {"flags", "0x59", 0x59, "ready fault level=5"},
    {"flags", "0", 0, "level=0"},
    {"flags", "0x86", 0x86, "level=0 0x86"},
    {"serial", "4294967295", 0xFFFFFFFF, "4294967295"},
    {"temp", "-12.34", static_cast<std::uint32_t>(-1234), "-12.34"},
    {"temp", "0.005", 1, "0.01"}, // halves away from zero
    {"temp", "-0.005", 0xFFFFFFFF, "-0.01"},
    {"temp", "0.004", 0, "0"},
    {"temp", "21474836.47", 0x7FFFFFFF, "21474836.47"},
    {"temp", "-21474836.48", 0x80000000, "-21474836.48"},
    {"gain", "2.25", 0x40100000, "2.25"},
    {"gain", "0.1", 0x3DCCCCCD, "0.1"},
    {"gain", "-3", 0xC0400000, "-3"},
    {"count", "18446744073709551615", ~std::uint64_t{0}, "18446744073709551615"},
    {"count", "0x100000002", 0x100000002, "4294967298"},
    {"stamp", "-9223372036854775808", std::uint64_t{1} << 63, "-9223372036854775808"},
    {"stamp", "9223372036854775807", ~std::uint64_t{0} >> 1, "9223372036854775807"},
    {"big", "1e300", 0x7E37E43C8800759C, "1e+300"},
};

// Goes through three steps: typed text to raw, raw to shown text, and shown text to raw again.
TEST(RegisterMapTest, EachTypeToRawAndBack) {
    for (const TValueCase& Case : KValues) {
        SCOPED_TRACE(std::string(Case.Name) + "=" + Case.Typed);
        const TRegEntry& E = Named(Case.Name);
        const std::uint64_t Raw = EncodeValue(E, ValueFromText(E, Case.Typed));
        EXPECT_EQ(Raw, Case.Raw);
        const TRegTyped Back = DecodeValue(E, Raw);
        EXPECT_EQ(ValueText(E, Back), Case.Shown);
        // Whatever is shown must be accepted as input and give the same raw value. That includes
        // mixed text such as "level=0 0x86", which has to come back as 0x86.
        EXPECT_EQ(EncodeValue(E, ValueFromText(E, ValueText(E, Back))), Raw);
    }
}

// What a register cannot take, and the start of the sentence that says so.
const std::pair<const char*, const char*> KRefused[] = {
    {"mode=256", "256 is out of the range of mode (u8: raw 0 to 255)."},
    {"mode=fast", "'fast' is not a label of mode: idle, run, cal."},
    {"mode=-1", "-1 is out of the range of mode"},
    {"level=128", "128 is out of the range of level (i8: raw -128 to 127)."},
    {"level=-129", "-129 is out of the range of level"},
    {"level=1.5", "1.5 is not a whole number, as level (i8) takes."},
    {"flags=level=8", "level=8 does not fit flags's field level (0 to 7)."},
    {"flags=ready,stale", "'stale' is not a field of flags: ready, fault, level."},
    {"flags=256", "256 is out of the range of flags"},
    {"temp=21474836.48", "21474836.48 is out of the range of temp (i32: raw -2147483648 to "
                         "2147483647, value = raw * 0.01 + 0)."},
    {"gain=1e39", "1e+39 is out of the range of gain (f32: raw a finite f32)."},
    {"gain=warm", "'warm' is not a value of gain (f32): a decimal number such as 2.25."},
    {"serial=0x100000000", "4294967296 is out of the range of serial"},
    {"count=18446744073709551616", "18446744073709551616 is out of the range of count"},
    {"count=-1", "-1 is out of the range of count"},
};

// Most numeric cases sit just past an edge: level=8 needs a fourth bit in a three-bit field, and
// temp=21474836.48 would be raw 2147483648, one more than an i32 holds. The refusal may come from
// reading the text or from encoding the value; the test accepts either, as long as the sentence
// begins as listed.
TEST(RegisterMapTest, AValueOutsideItsTypeIsRefusedWithOneSentence) {
    for (const auto& Case : KRefused) {
        const std::string Typed = Case.first;
        SCOPED_TRACE(Typed);
        // Splits at the first equals sign only, so "flags=level=8" is register flags with the
        // value "level=8".
        const std::size_t Equals = Typed.find('=');
        const TRegEntry& E = Named(Typed.substr(0, Equals));
        try {
            (void)EncodeValue(E, ValueFromText(E, Typed.substr(Equals + 1)));
            ADD_FAILURE() << "taken";
        } catch (const ERegisterValueError& Error) {
            EXPECT_EQ(std::string(Error.what()).rfind(Case.second, 0), 0u) << Error.what();
        }
    }
}

// Follows the value 0x1122334455667788 both ways. Its low half is 0x55667788 and its high half
// 0x11223344; the word order decides which half goes to the lower offset.
TEST(RegisterMapTest, APairIsTwoItemsInItsWordOrder) {
    const TRegEntry& Count = Named("count"); // low-first at 0x20
    const TRegEntry& Stamp = Named("stamp"); // high-first at 0x28
    // Items go out in rising offset order for either word order; only the data changes places.
    // Low-first puts 0x55667788 at 0x20, high-first puts 0x11223344 at 0x28.
    EXPECT_EQ(WriteCommands(Count, 0x1122334455667788),
              (std::vector<TQueueCommand>{{true, 0x20, 0x55667788}, {true, 0x24, 0x11223344}}));
    EXPECT_EQ(WriteCommands(Stamp, 0x1122334455667788),
              (std::vector<TQueueCommand>{{true, 0x28, 0x11223344}, {true, 0x2C, 0x55667788}}));
    // A read carries no data, so its RegData is 0 in both items.
    EXPECT_EQ(ReadCommands(Stamp),
              (std::vector<TQueueCommand>{{false, 0x28, 0}, {false, 0x2C, 0}}));

    // Seven values make five readings: two complete pairs, a lone second half, and two 8-bit
    // registers.
    const std::vector<TRegValue> Values = {
        {false, 0x20, rds32, 0x55667788}, {false, 0x24, rds32, 0x11223344},
        {false, 0x28, rds32, 0x11223344}, {false, 0x2C, rds32, 0x55667788},
        {false, 0x24, rds32, 7}, // half a pair alone: shown as it is
        {false, 0x05, rds8, 2},           {false, 0x0A, rds8, 3},
    };
    const std::vector<TRegReading> R = UserMap().Readings(Values);
    // Must hold before R is indexed up to 4.
    ASSERT_EQ(R.size(), 5u);
    // Compares addresses: a reading points at the map's own entry, not at a copy.
    EXPECT_EQ(R[0].Entry, &Count);
    EXPECT_EQ(R[0].Raw, 0x1122334455667788u);
    EXPECT_EQ(R[1].Entry, &Stamp);
    EXPECT_EQ(R[1].Raw, 0x1122334455667788u);
    // No entry starts at 0x24, so the lone half is not joined to a pair seen earlier; it keeps its
    // own offset and value.
    EXPECT_EQ(R[2].Entry, nullptr);
    EXPECT_EQ(R[2].Value.RegOff, 0x24);
    EXPECT_EQ(R[3].Entry, &Named("mode"));
    // The map gives no name to 0x0A, so the reading has no entry but still carries the raw value.
    EXPECT_EQ(R[4].Entry, nullptr);
    EXPECT_EQ(R[4].Raw, 3u);
}

// The refusal comes while the commands are being built, so the caller never receives one it could
// send.
TEST(RegisterMapTest, AReadOnlyRegisterIsNotWritten) {
    try {
        (void)WriteCommands(Named("serial"), 1);
        ADD_FAILURE() << "written";
    } catch (const ERegisterValueError& E) {
        // The whole sentence is compared here, unlike the tables above, which check only how a
        // message begins.
        EXPECT_STREQ(E.what(), "serial is read-only (access r); nothing is written.");
    }
}

} // namespace
