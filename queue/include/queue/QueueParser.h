// The register command queue's text rules, free of any window: register offsets and widths, the
// hex field and the lines of the command queue, as Pokebench's queue box and kolmctl's "run" read
// them. Kept apart so that both programs share one reading and it can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/KolmDataItems.h>

// The offsets that have a register, in increasing order, as two upper-case hex digits each.
std::vector<std::string> RegisterOffsetTexts();

// Reads a hex field: at least one hex digit, nothing else, value below 2^32 (leading zeros free).
// Throws the conversion error "'$<text>' is not a valid integer value" otherwise.
std::uint32_t HexFieldToUInt(std::string_view Text);

// Upper-case hex without leading zeros ("0" for zero).
std::string UIntToHex(std::uint32_t Value);
// Upper-case hex padded with leading zeros to Digits digits.
std::string UIntToHex(std::uint32_t Value, int Digits);

// The data text for a register of the given width: two digits of the low byte for an 8-bit
// register, eight digits for a 32-bit one, empty for an offset without a register.
std::string RegDataText(TRegDataSizeOrNone Width, std::uint32_t RegData);

// The queue lines the "Read" and "Write" buttons append. The write line is empty for an offset
// without a register: nothing is appended then.
std::string ReadQueueLine(std::uint8_t RegOff);
std::string WriteQueueLine(std::uint8_t RegOff, std::uint32_t RegData);

// One command of the queue.
struct TQueueCommand {
    bool bWrite = false;
    std::uint8_t RegOff = 0;
    std::uint32_t RegData = 0; // writes only: the data field's full value
    bool operator==(const TQueueCommand&) const = default;
};

// The first "<" or ">" of a line decides its kind; a line with neither is no command (false).
// A field that is not a hex field throws the conversion error.
bool ParseQueueLine(std::string_view Line, TQueueCommand& Command);

// Splits a queue text at its line breaks (LF, CR LF or CR) and parses every line in order. The
// first bad field throws; nothing is returned then.
std::vector<TQueueCommand> ParseQueueText(std::string_view Text);

// The one message "Execute" sends for a whole queue text: a read item per read line, a write
// item of the register's width per write line, MID of the last command ("Q" when there is none).
// Throws the conversion error for a bad field and the protocol's error for a write to an offset
// without a register; nothing is built then.
std::string QueueMessageBytes(std::string_view QueueText);
// The same message for commands already read (a queue text's commands, or kolmctl's): a read item
// per read, a write item of the register's width per write, MID of the last command. Throws the
// protocol's error for a write to an offset without a register.
std::string QueueMessageBytes(const std::vector<TQueueCommand>& Commands);
