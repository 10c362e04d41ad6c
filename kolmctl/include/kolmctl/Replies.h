// How kolmctl shows what the device answered: register values as write takes them, port A bit
// by bit, and the device's own text made safe for a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <client/RegisterMap.h>
#include <client/Replies.h>

namespace kolmctl {

// A line from outside (a device's error text) safe for a terminal: control characters written as
// JSON writes them ("\n", "\u001b"), so that no text can forge a line or move the cursor.
std::string EscapedLine(std::string_view Text);

// "17=5A", "C0=00002710": the offset and the value at the register's width, as write takes it.
std::string RegValueText(const TRegValue& Value);

// "adc.rate=10000 Hz", "mode=run", "flags=ready fault level=5" for a named register; an unnamed
// one (or every one when bRaw) as RegValueText, a write's echo with its value in decimal beside.
std::string ReadingText(const TRegReading& Reading, bool bRaw);

// Port A for people, bit 7 first ("I" input, "O" output; levels 0 or 1):
//   bit    7 6 5 4 3 2 1 0
//   dir    I I I I O O O O  F0
//   level  0 0 0 0 1 0 1 1  0B
std::string PortTable(std::uint32_t Dir, std::uint32_t Level);
// The same in one line, for watch: "dir IIIIOOOO F0  level 00001011 0B".
std::string PortLine(std::uint32_t Dir, std::uint32_t Level);

} // namespace kolmctl
