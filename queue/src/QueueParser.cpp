/*
 * Converts register commands to and from queue text and builds the message that carries them. Text
 * is split into lines, each line with a separator becomes a command through the hex field reader,
 * and the commands become the items of one message. RegWidth decides the data width for queue
 * lines and message items alike.
 */
#include <queue/QueueParser.h>

#include <queue/Lines.h>

#include <charconv>

#include <convert/KolmConvert.h>
#include <protocol/CoreDataMessages.h>

std::vector<std::string> RegisterOffsetTexts() {
    std::vector<std::string> Texts;
    // The counter is wider than a byte: an 8-bit one would wrap from 0xFF to 0 and never end the
    // loop.
    for (unsigned Off = 0; Off <= 0xFF; ++Off) {
        if (RegWidth(static_cast<std::uint8_t>(Off)) != rdsNone) {
            Texts.push_back(UIntToHex(Off, 2));
        }
    }
    return Texts;
}

std::uint32_t HexFieldToUInt(std::string_view Text) {
    std::uint32_t Value = 0;
    bool bValid = !Text.empty();
    for (const char& C : Text) {
        std::uint32_t Digit = 0;
        // A value above 0x0FFFFFFF would lose its top digit when shifted.
        if (std::from_chars(&C, &C + 1, Digit, 16).ptr != &C + 1 || Value > 0x0FFFFFFFu) {
            bValid = false;
            break;
        }
        // Eight significant digits fit. "100000000" stands at 0x10000000 after eight digits, so
        // its ninth is refused.
        Value = (Value << 4) | Digit;
    }
    if (!bValid) {
        throw EConvertError("'$" + std::string(Text) + "' is not a valid integer value");
    }
    return Value;
}

std::string UIntToHex(std::uint32_t Value) {
    std::string Text;
    do {
        Text.insert(Text.begin(), "0123456789ABCDEF"[Value & 0xF]);
        Value >>= 4;
    } while (Value != 0);
    return Text;
}

std::string UIntToHex(std::uint32_t Value, int Digits) {
    std::string Text = UIntToHex(Value);
    // Longer text is never cut: 0x123 at two digits stays "123".
    if (static_cast<int>(Text.size()) < Digits) {
        Text.insert(0, static_cast<std::size_t>(Digits) - Text.size(), '0');
    }
    return Text;
}

std::string RegDataText(TRegDataSizeOrNone Width, std::uint32_t RegData) {
    switch (Width) {
    case rds8:
        return UIntToHex(RegData & 0xFF, 2);
    case rds32:
        return UIntToHex(RegData, 8);
    default:
        break;
    }
    return {};
}

std::string ReadQueueLine(std::uint8_t RegOff) {
    return UIntToHex(RegOff) + ">";
}

std::string WriteQueueLine(std::uint8_t RegOff, std::uint32_t RegData) {
    std::string Data = RegDataText(RegWidth(RegOff), RegData);
    if (Data.empty()) {
        return {};
    }
    return UIntToHex(RegOff) + "<" + Data;
}

bool ParseQueueLine(std::string_view Line, TQueueCommand& Command) {
    std::size_t Separator = Line.find_first_of("<>");
    if (Separator == std::string_view::npos) {
        return false;
    }
    // Clears what an earlier line left, so a read has RegData 0. A line without a separator leaves
    // Command untouched.
    Command = {};
    Command.bWrite = Line[Separator] == '<';
    // Only the low byte counts: "1C0>" reads register 0xC0.
    Command.RegOff = static_cast<std::uint8_t>(HexFieldToUInt(Line.substr(0, Separator)) & 0xFF);
    // Text after ">" is not looked at, so it cannot cause an error.
    if (Command.bWrite) {
        Command.RegData = HexFieldToUInt(Line.substr(Separator + 1));
    }
    return true;
}

std::vector<TQueueCommand> ParseQueueText(std::string_view Text) {
    std::vector<TQueueCommand> Commands;
    for (const std::string_view Line : SplitLines(Text)) {
        TQueueCommand Command;
        if (ParseQueueLine(Line, Command)) {
            Commands.push_back(Command);
        }
    }
    return Commands;
}

std::string QueueMessageBytes(std::string_view QueueText) {
    return QueueMessageBytes(ParseQueueText(QueueText));
}

std::string QueueMessageBytes(const std::vector<TQueueCommand>& Commands) {
    TMessageItem Msg;
    Msg.MID = MIDQuery;
    for (const TQueueCommand& Command : Commands) {
        if (Command.bWrite) {
            auto& Item = Msg.AddNewDataItem<TWriteRegDataItem>();
            Item.RegOff = Command.RegOff;
            Item.RegData = Command.RegData;
            Item.RegDataSize = RegWidth(Command.RegOff);
            // Each command overwrites the MID, so the last one decides: a write followed by a read
            // leaves MIDQuery.
            Msg.MID = MIDConfig;
        } else {
            Msg.AddNewDataItem<TReadRegDataItem>().RegOff = Command.RegOff;
            Msg.MID = MIDQuery;
        }
    }
    return Msg.SaveToString();
}
