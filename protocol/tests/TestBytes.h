#pragma once
// Hex text <-> byte strings for readable test tables.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <protocol/CoreDataMessages.h>
#include <testsupport/HexBytes.h>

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
