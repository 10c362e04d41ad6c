#include <kolmctl/Replies.h>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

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

std::string Counted(std::size_t N, const std::string& What) {
    return std::to_string(N) + " " + What + (N == 1 ? "" : "s");
}

std::string Describe(const TQueueCommand& Command) {
    return (Command.bWrite ? "the write of " : "the read of ") + UIntToHex(Command.RegOff, 2);
}

// Whether Item answers Command: the reply class of the command, the same register at its width,
// and for a write the value written (an 8-bit register keeps the low byte).
bool Answers(const TDataItem& Item, const TQueueCommand& Command) {
    const auto* Reg = dynamic_cast<const T2Or5RegDataItem*>(&Item);
    if (Reg == nullptr || Reg->RegOff != Command.RegOff ||
        Reg->RegDataSize != RegWidth(Command.RegOff)) {
        return false;
    }
    if (!Command.bWrite) {
        return dynamic_cast<const TReadRegReplyDataItem*>(&Item) != nullptr;
    }
    const std::uint32_t Written =
        Reg->RegDataSize == rds8 ? Command.RegData & 0xFF : Command.RegData;
    return dynamic_cast<const TWriteRegReplyDataItem*>(&Item) != nullptr && Reg->RegData == Written;
}

} // namespace

std::string RequestBytes(const std::vector<TQueueCommand>& Commands) {
    return QueueMessageBytes(Commands);
}

TReplyCheck CheckReply(const std::vector<TQueueCommand>& Commands, const TMessageItem& Reply) {
    TReplyCheck Check;
    for (std::size_t i = 0; i < Reply.DataItemCount(); ++i) {
        const TDataItem& Item = Reply.DataItem(i);
        if (const auto* Reg = dynamic_cast<const T2Or5RegDataItem*>(&Item)) {
            Check.Values.push_back(
                TRegValue{Item.DID() == DIDWriteReg, Reg->RegOff, Reg->RegDataSize, Reg->RegData});
        }
    }
    if (Reply.MID == MIDError) {
        // The device refused the whole message; its error lines say why.
        for (std::size_t i = 0; i < Reply.DataItemCount(); ++i) {
            const auto* Raw = dynamic_cast<const TRawDataItem*>(&Reply.DataItem(i));
            if (Raw != nullptr && Raw->DID() == DIDDeviceError) {
                Check.Errors.push_back(Raw->Payload());
            }
        }
        if (Check.Errors.empty()) {
            Check.Errors.push_back("Reply with MID E instead of R.");
        }
        return Check;
    }
    if (Reply.MID != MIDReply) {
        Check.Errors.push_back("Reply with MID " + UIntToHex(Reply.MID, 2) + " instead of R.");
        return Check;
    }
    if (Reply.DataItemCount() != Commands.size()) {
        Check.Errors.push_back("The reply has " + Counted(Reply.DataItemCount(), "item") + " for " +
                               Counted(Commands.size(), "request") + ".");
        return Check;
    }
    for (std::size_t i = 0; i < Commands.size(); ++i) {
        if (!Answers(Reply.DataItem(i), Commands[i])) {
            Check.Errors.push_back("Reply item " + std::to_string(i + 1) + " does not answer " +
                                   Describe(Commands[i]) + ".");
        }
    }
    return Check;
}

std::string EscapedLine(std::string_view Text) {
    std::string Line;
    for (const char C : Text) {
        const auto Byte = static_cast<unsigned char>(C);
        if (C == '\n') {
            Line += "\\n";
        } else if (C == '\r') {
            Line += "\\r";
        } else if (C == '\t') {
            Line += "\\t";
        } else if (Byte < 0x20 || Byte == 0x7F) {
            static constexpr char KHex[] = "0123456789abcdef";
            Line += "\\u00";
            Line += KHex[Byte >> 4];
            Line += KHex[Byte & 0xF];
        } else {
            Line += C;
        }
    }
    return Line;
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
