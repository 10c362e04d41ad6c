// What a client sends for a list of register commands, and how it reads the one message that
// answers them: the device answers every item of a message in order, in one "R" message, or
// refuses the whole message with an "E" message of error lines. Anything else is a reply that does
// not match. Free of sockets, so the checks are tested from frames alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDevice.h>
#include <queue/QueueParser.h>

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
    std::vector<TRegValue> Values; // the register items of the reply, in order
    // One line each: the device's error lines, or what is wrong with the reply.
    std::vector<std::string> Errors;
    bool bDeviceError = false; // Errors are the device's own lines (an "E" message)
    bool Matches() const { return Errors.empty(); }
};

// A device's text (its error lines) made safe for a terminal or a log: control characters escaped
// as JSON writes them ("\n", "\u001b", "\u0000"), so that a device can neither forge lines, move
// the cursor nor cut the text short.
std::string EscapedText(std::string_view Text);

// Reads a decoded reply against the commands it answers.
TReplyCheck CheckReply(const std::vector<TQueueCommand>& Commands, const TMessageItem& Reply);

// The next frame in a device's input that answers a request: sample blocks answer none and are
// dropped (Dropped counts them). Frame is empty while no whole frame is in; Announced is set when
// the next frame announces a payload longer than the device ever sends, after which the stream
// cannot be trusted to hold frames. What stays in In is at most one frame's beginning.
struct TReplyFrame {
    std::string Frame;
    std::optional<std::uint32_t> Announced;
    std::size_t Dropped = 0;
};
TReplyFrame CutReplyFrame(TByteQueue& In);
