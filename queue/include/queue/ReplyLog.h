// How a received message is written as log lines, item by item, free of any window: the lines of
// Pokebench's log and of kolmctl's "run".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TMessageItem;

// Every byte as two upper-case hex digits, high nibble first, no separators.
std::string StrToHex(std::string_view Text);
// The low four bits of N as one upper-case hex digit.
char NybbleToHex(std::uint8_t N);

// The log lines for one received message, each ended by "\n": "MID: " and the MID as a
// character; per item its class name, "DID: "/"Payload: " for a raw item, "Register Offset: " and
// "Register Data: " for the register replies, and an empty line; then one more empty line.
void AppendReplyLogLines(const TMessageItem& Msg, std::string& Lines);

// The ten bytes of the fixed ADC stream start message: MID "C", one DID 0x1101 item, no payload.
std::string ADCStartMessageBytes();
