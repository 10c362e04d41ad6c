/*
 * Turns a received message into log text and supplies the fixed stream start bytes. Each item
 * gives its class name first, and its type then picks the lines that follow. Register values go
 * through the queue parser's hex functions, so log and queue write numbers alike.
 */
#include <queue/ReplyLog.h>

#include <convert/KolmConvert.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/QueueParser.h>

std::string StrToHex(std::string_view Text) {
    std::string Hex;
    Hex.reserve(Text.size() * 2);
    for (unsigned char C : Text) {
        Hex += NybbleToHex(static_cast<std::uint8_t>(C >> 4));
        // NybbleToHex masks off the high bits, so 0xA7 gives "A" above and "7" here.
        Hex += NybbleToHex(static_cast<std::uint8_t>(C));
    }
    return Hex;
}

char NybbleToHex(std::uint8_t N) {
    return "0123456789ABCDEF"[N & 0xF];
}

void AppendReplyLogLines(const TMessageItem& Msg, std::string& Lines) {
    Lines += "MID: ";
    Lines += AnsiCharToUtf8(Msg.MID);
    Lines += '\n';
    for (std::size_t i = 0; i < Msg.DataItemCount(); ++i) {
        const TDataItem& Item = Msg.GetDataItem(i);
        Lines += Item.ClassType().ClassName();
        Lines += '\n';
        // Matches the exact class, while the casts below also accept derived classes.
        if (Item.ClassType() == TDataItemClass::Of<TRawDataItem>()) {
            const auto& Raw = static_cast<const TRawDataItem&>(Item);
            Lines += "DID: " + UIntToHex(Raw.DID(), 4) + "\n";
            Lines += "Payload: " + StrToHex(Raw.Payload()) + "\n";
        }
        if (const auto* Reg = dynamic_cast<const TRegDataItem*>(&Item)) {
            Lines += "Register Offset: " + UIntToHex(Reg->RegOff) + "\n";
        }
        if (const auto* Reg = dynamic_cast<const T2Or5RegDataItem*>(&Item)) {
            int Digits = Reg->RegDataSize == rds8 ? 2 : Reg->RegDataSize == rds32 ? 8 : 0;
            Lines += "Register Data: " + UIntToHex(Reg->RegData, Digits) + "\n";
        }
        Lines += '\n';
    }
    Lines += '\n';
}

std::string ADCStartMessageBytes() {
    // The length is given because the bytes contain zeros; without it the string would end after
    // two bytes.
    return std::string("\x43\x04\x00\x00\x00\x01\x11\x00\x00\xA7", 10);
}
