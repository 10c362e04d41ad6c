#pragma once
// Hex text and byte strings, for test tables that read like a wire trace.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

// "51 05 00" -> the bytes 0x51 0x05 0x00. Blanks and line breaks separate nothing and are skipped;
// anything else that is not a hex digit, or an odd digit count, is a fault in the test data.
inline std::string HexBytes(std::string_view Text) {
    std::string Result;
    int High = -1;
    for (const char Ch : Text) {
        int Digit = 0;
        if (Ch == ' ' || Ch == '\n' || Ch == '\t') {
            continue;
        } else if (Ch >= '0' && Ch <= '9') {
            Digit = Ch - '0';
        } else if (Ch >= 'A' && Ch <= 'F') {
            Digit = Ch - 'A' + 10;
        } else if (Ch >= 'a' && Ch <= 'f') {
            Digit = Ch - 'a' + 10;
        } else {
            throw std::invalid_argument("bad hex digit in test data");
        }
        if (High < 0) {
            High = Digit;
        } else {
            Result.push_back(static_cast<char>(High * 16 + Digit));
            High = -1;
        }
    }
    if (High >= 0) {
        throw std::invalid_argument("odd number of hex digits in test data");
    }
    return Result;
}

// The bytes as "51 05 00", for failure output.
inline std::string HexText(std::string_view Bytes) {
    std::string Result;
    char Buf[4];
    for (const char Ch : Bytes) {
        std::snprintf(Buf, sizeof Buf, "%02X", static_cast<unsigned char>(Ch));
        if (!Result.empty()) {
            Result.push_back(' ');
        }
        Result += Buf;
    }
    return Result;
}
