/*
 * Turns a decoded message into UTF-8 log lines and supplies the fixed ADC start message.
 * AppendReplyLogLines adds to the caller's text and ends each item, and then the message, with an
 * empty line, so a reply with one register item takes six lines.
 */
#include <pokebench/ReplyLog.h>

#include <pokebench/QueueParser.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

namespace pokebench {

std::string StrToHex(std::string_view Text) {
    std::string Hex;
    Hex.reserve(Text.size() * 2);
    for (unsigned char C : Text) {
        Hex += NybbleToHex(static_cast<std::uint8_t>(C >> 4));
        // The high bits need no masking because NybbleToHex keeps only the low four: 5A gives '5',
        // then 'A'.
        Hex += NybbleToHex(static_cast<std::uint8_t>(C));
    }
    return Hex;
}

char NybbleToHex(std::uint8_t N) {
    return "0123456789ABCDEF"[N & 0xF];
}

std::string AnsiCharToUtf8(std::uint8_t C) {
    // 0x80..0x9F are the code page's own; the five bytes it leaves free map to the same code
    // point, as the platform's conversion does. Everything else is Latin-1.
    static constexpr char16_t K80To9F[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    // For example, 0x80 maps to U+20AC and leaves as the three bytes E2 82 AC.
    char32_t U = (C >= 0x80 && C <= 0x9F) ? K80To9F[C - 0x80] : C;
    std::string Out;
    if (U < 0x80) {
        Out += static_cast<char>(U);
    } else if (U < 0x800) {
        Out += static_cast<char>(0xC0 | (U >> 6));
        Out += static_cast<char>(0x80 | (U & 0x3F));
    } else {
        Out += static_cast<char>(0xE0 | (U >> 12));
        Out += static_cast<char>(0x80 | ((U >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (U & 0x3F));
    }
    return Out;
}

void AppendReplyLogLines(const TMessageItem& Msg, std::string& Lines) {
    Lines += "MID: ";
    Lines += AnsiCharToUtf8(Msg.MID);
    Lines += '\n';
    for (std::size_t i = 0; i < Msg.DataItemCount(); ++i) {
        const TDataItem& Item = Msg.GetDataItem(i);
        Lines += Item.ClassType().ClassName();
        Lines += '\n';
        // Matches this exact class only, while the casts below also accept derived classes; that
        // is how one item can get both an offset and a data line.
        if (Item.ClassType() == TDataItemClass::Of<TRawDataItem>()) {
            const auto& Raw = static_cast<const TRawDataItem&>(Item);
            Lines += "DID: " + UIntToHex(Raw.DID(), 4) + "\n";
            Lines += "Payload: " + StrToHex(Raw.Payload()) + "\n";
        }
        if (const auto* Reg = dynamic_cast<const TRegDataItem*>(&Item)) {
            Lines += "Register Offset: " + UIntToHex(Reg->RegOff) + "\n";
        }
        if (const auto* Reg = dynamic_cast<const T2Or5RegDataItem*>(&Item)) {
            // Pads to the register's width: 1 prints as 01 for 8 bits and as 00000001 for 32.
            int Digits = Reg->RegDataSize == rds8 ? 2 : Reg->RegDataSize == rds32 ? 8 : 0;
            Lines += "Register Data: " + UIntToHex(Reg->RegData, Digits) + "\n";
        }
        Lines += '\n';
    }
    Lines += '\n';
}

std::string ADCStartMessageBytes() {
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end.
    return std::string("\x43\x04\x00\x00\x00\x01\x11\x00\x00\xA7", 10);
}

} // namespace pokebench
