#include <kolmctl/Replies.h>

#include <convert/KolmConvert.h>

namespace kolmctl {

namespace {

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
