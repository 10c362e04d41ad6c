/*
 * Turns register commands into request bytes, cuts reply frames out of the received bytes, and
 * judges a decoded reply against the commands it should answer. In an exchange the session takes a
 * frame from CutReplyFrame, decodes it and hands it to CheckReply, which pairs item i with command
 * i by way of Answers. Nothing is kept between calls: bytes not yet taken stay in the caller's
 * queue. Mismatches are gathered as sentences in the result instead of being thrown.
 */
#include <client/Replies.h>

#include <convert/KolmConvert.h>
#include <protocol/KolmDataItems.h>

namespace {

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
    // Writing 0x1FF to an 8-bit register must be answered with 0xFF; a 32-bit register must echo
    // the whole value.
    const std::uint32_t Written =
        Reg->RegDataSize == rds8 ? Command.RegData & 0xFF : Command.RegData;
    return dynamic_cast<const TWriteRegReplyDataItem*>(&Item) != nullptr && Reg->RegData == Written;
}

} // namespace

std::string RequestBytes(const std::vector<TQueueCommand>& Commands) {
    return QueueMessageBytes(Commands);
}

std::string EscapedText(std::string_view Text) {
    std::string Line;
    for (const char C : Text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character; as unsigned it is copied unchanged.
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

TReplyCheck CheckReply(const std::vector<TQueueCommand>& Commands, const TMessageItem& Reply) {
    TReplyCheck Check;
    // Values are collected before any verdict, so the caller gets them even when a check below
    // returns early with errors.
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
        } else {
            Check.bDeviceError = true;
        }
        return Check;
    }
    if (Reply.MID != MIDReply) {
        Check.Errors.push_back("Reply with MID " + UIntToHex(Reply.MID, 2) + " instead of R.");
        return Check;
    }
    // Items are matched by position, so the counts must agree before the loop below indexes both
    // lists.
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

TReplyFrame CutReplyFrame(TByteQueue& In) {
    TReplyFrame Cut;
    for (;;) {
        const auto Announced = AnnouncedMessagePayload(In.View());
        // Tested before extraction, so an over-long message is reported from its announced length
        // alone, without waiting for its bytes to arrive.
        if (Announced && *Announced > KMaxMessagePayload) {
            Cut.Frame.clear();
            Cut.Announced = Announced;
            return Cut;
        }
        Cut.Frame = ExtractRegisteredMessageItemStr(In);
        // An empty frame ends the loop, and the session then waits for more bytes; the test also
        // guards the read of Frame[0]. Stream messages are counted and skipped, since they answer
        // no request.
        if (Cut.Frame.empty() || static_cast<std::uint8_t>(Cut.Frame[0]) != MIDStream) {
            return Cut;
        }
        ++Cut.Dropped;
    }
}
