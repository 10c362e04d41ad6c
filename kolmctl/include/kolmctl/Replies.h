// What kolmctl sends for a list of register commands, and how it reads the one message that
// answers them: the device answers every item of a message in order, in one "R" message, or
// refuses the whole message with an "E" message of error lines. Anything else is a reply that does
// not match. Free of sockets, so the checks are tested from frames alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/KolmDevice.h>
#include <queue/QueueParser.h>

class TMessageItem;

namespace kolmctl {

// The one message for the commands, from the queue's message builder: the bytes Pokebench sends
// for the commands' queue lines.
std::string RequestBytes(const std::vector<TQueueCommand>& Commands);

// A register as a reply item states it.
struct TRegValue {
    bool bWrite = false;
    std::uint8_t RegOff = 0;
    TRegDataSizeOrNone Width = rdsNone;
    std::uint32_t Value = 0;
    bool operator==(const TRegValue&) const = default;
};

struct TReplyCheck {
    std::vector<TRegValue> Values;   // the register items of the reply, in order
    std::vector<std::string> Errors; // one line each: the device's error lines, or what is wrong
    bool Matches() const { return Errors.empty(); }
};

// Reads a decoded reply against the commands it answers.
TReplyCheck CheckReply(const std::vector<TQueueCommand>& Commands, const TMessageItem& Reply);

// A line from outside (a device's error text) safe for a terminal: control characters written as
// JSON writes them ("\n", "\u001b"), so that no text can forge a line or move the cursor.
std::string EscapedLine(std::string_view Text);

// "17=5A", "C0=00002710": the offset and the value at the register's width, as write takes it.
std::string RegValueText(const TRegValue& Value);

// Port A for people, bit 7 first ("I" input, "O" output; levels 0 or 1):
//   bit    7 6 5 4 3 2 1 0
//   dir    I I I I O O O O  F0
//   level  0 0 0 0 1 0 1 1  0B
std::string PortTable(std::uint32_t Dir, std::uint32_t Level);
// The same in one line, for watch: "dir IIIIOOOO F0  level 00001011 0B".
std::string PortLine(std::uint32_t Dir, std::uint32_t Level);

} // namespace kolmctl
