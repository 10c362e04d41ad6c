#pragma once
// Hex text <-> byte strings for readable test tables.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CoreDataMessages.h"

// "51 05 00" -> the bytes 0x51 0x05 0x00; blanks are ignored.
inline std::string Bytes(std::string_view Hex) {
    std::string Result;
    int High = -1;
    for (char Ch : Hex) {
        if (Ch == ' ') {
            continue;
        }
        int Digit = 0;
        if (Ch >= '0' && Ch <= '9') {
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
inline std::string Hex(std::string_view S) {
    std::string Result;
    char Buf[4];
    for (char Ch : S) {
        std::snprintf(Buf, sizeof Buf, "%02X", static_cast<unsigned char>(Ch));
        if (!Result.empty()) {
            Result.push_back(' ');
        }
        Result += Buf;
    }
    return Result;
}

// A valid message frame around an arbitrary body.
inline std::string FrameAround(std::uint8_t MID, std::string_view Body) {
    std::string Frame = IntAsStr(MID) + StrToLStr(Body);
    AddChecksum(Frame, true);
    return Frame;
}

// Runs Action and gives the sentence of the exception of type E it raises ("" when none).
template <class E, class F> std::string MessageOf(F&& Action) {
    try {
        Action();
    } catch (const E& Error) {
        return Error.what();
    }
    return "";
}
