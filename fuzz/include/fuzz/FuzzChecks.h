#pragma once
// Shared by the fuzz targets: the DID table sets of the programs, and the checks that end a run
// with a crash report when an invariant breaks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

// Stops the run with a report when Cond is false; libFuzzer keeps the input that did it.
#define KOLM_FUZZ_CHECK(Cond)                                                                      \
    do {                                                                                           \
        if (!(Cond)) {                                                                             \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #Cond);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The L field of a message frame that has at least 5 bytes.
inline std::uint32_t LengthField(std::string_view Frame) {
    std::uint32_t L = 0;
    for (std::size_t i = 4; i >= 1; --i) {
        L = L << 8 | static_cast<std::uint8_t>(Frame[i]);
    }
    return L;
}

// The table pairs the programs register at start-up, built once and never freed while the
// fuzzer runs.
struct TFuzzTableSets {
    TDIDTables RegAccess;              // Pokebench
    TDIDTables RegAccessThenADCStream; // Bitpanel

    TFuzzTableSets() {
        RegisterRegAccessDIDs(RegAccess);
        RegisterRegAccessDIDs(RegAccessThenADCStream);
        RegisterADCStreamDIDs(RegAccessThenADCStream);
    }
};

inline const TFuzzTableSets& FuzzTableSets() {
    static const TFuzzTableSets Sets;
    return Sets;
}

// Every table a received or sent item may be decoded with; nullptr decodes every item raw.
inline const TDIDTable* const* FuzzTables(std::size_t& Count) {
    const TFuzzTableSets& S = FuzzTableSets();
    static const TDIDTable* const Tables[] = {nullptr, &S.RegAccess.MISO, &S.RegAccess.MOSI,
                                              &S.RegAccessThenADCStream.MISO,
                                              &S.RegAccessThenADCStream.MOSI};
    Count = sizeof Tables / sizeof Tables[0];
    return Tables;
}

// An item that decoded is normalised by one encode: encoding it, decoding that frame with the
// same table and encoding again gives the same frame. Returns the normalised frame.
inline std::string CheckItemRoundTrip(const TDataItem& Item, const TDIDTable* Table) {
    const std::string Once = Item.SaveToString();
    std::string_view View(Once);
    std::unique_ptr<TDataItem> Again = ExtractRegisteredDataItem(View, Table);
    KOLM_FUZZ_CHECK(Again != nullptr && View.empty());
    KOLM_FUZZ_CHECK(Again->DID() == Item.DID());
    KOLM_FUZZ_CHECK(Again->ClassType() == Item.ClassType());
    KOLM_FUZZ_CHECK(Again->SaveToString() == Once);
    return Once;
}
