#pragma once
// Hex text <-> byte strings for readable test tables.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/HexBytes.h>

// The DID registrations of the two programs: register access alone, and then the ADC stream items.
using TRegistrations = std::vector<TRegisterDIDs>;
inline const TRegistrations KRegAccess{RegisterRegAccessDIDs};
inline const TRegistrations KRegAccessThenADCStream{RegisterRegAccessDIDs, RegisterADCStreamDIDs};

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
