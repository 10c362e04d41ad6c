/*
 * Builds the text of replies: register values as hex, decoded readings as name, value and unit,
 * and the port's state as a table or a single line. Nothing here keeps state; each function
 * returns a new string made from its arguments. A reading falls back to plain hex when it has no
 * register entry or raw output is asked for, and both port functions draw their bits through the
 * same helper.
 */
#include <kolmctl/Replies.h>

#include <convert/KolmConvert.h>

namespace kolmctl {

namespace {

// Bit 7 comes first and bits above it are ignored, so 0x0B with '1', '0' and no separator gives
// 00001011. Between follows each digit but the last.
std::string Bits(std::uint32_t Value, char One, char Zero, const char* Between) {
    std::string Text;
    for (int Bit = 7; Bit >= 0; --Bit) {
        Text += ((Value >> Bit) & 1) != 0 ? One : Zero;
        if (Bit != 0) {
            Text += Between;
        }
    }
    return Text;
}

} // namespace

std::string EscapedLine(std::string_view Text) {
    return EscapedText(Text);
}

std::string RegValueText(const TRegValue& Value) {
    return UIntToHex(Value.RegOff, 2) + "=" + UIntToHex(Value.Value, Value.Width == rds8 ? 2 : 8);
}

std::string ReadingText(const TRegReading& Reading, bool bRaw) {
    if (Reading.Entry == nullptr || bRaw) {
        // A write echoes its value in decimal too: "C0=00010000 (65536)" says what hex meant.
        return Reading.Value.bWrite
                   ? RegValueText(Reading.Value) + " (" + std::to_string(Reading.Value.Value) + ")"
                   : RegValueText(Reading.Value);
    }
    const TRegEntry& E = *Reading.Entry;
    const std::string Value = ValueText(E, DecodeValue(E, Reading.Raw));
    std::string Text;
    Text.reserve(E.Name.size() + Value.size() + E.Unit.size() + 2);
    Text.append(E.Name).append(1, '=').append(Value);
    if (!E.Unit.empty()) {
        Text.append(1, ' ').append(E.Unit);
    }
    return Text;
}

std::string PortTable(std::uint32_t Dir, std::uint32_t Level) {
    return std::string("bit    7 6 5 4 3 2 1 0\n") + "dir    " + Bits(Dir, 'I', 'O', " ") + "  " +
           UIntToHex(Dir & 0xFF, 2) + "\n" + "level  " + Bits(Level, '1', '0', " ") + "  " +
           UIntToHex(Level & 0xFF, 2) + "\n";
}

std::string PortLine(std::uint32_t Dir, std::uint32_t Level) {
    return "dir " + Bits(Dir, 'I', 'O', "") + " " + UIntToHex(Dir & 0xFF, 2) + "  level " +
           Bits(Level, '1', '0', "") + " " + UIntToHex(Level & 0xFF, 2);
}

} // namespace kolmctl
