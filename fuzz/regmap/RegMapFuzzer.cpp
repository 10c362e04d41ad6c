// A register map as a user writes it: any text is read as a map over the device's own, and is
// either a map or one line that names the file, line and column. Every named register of a map
// that reads then takes every value it shows back as the same raw value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <client/RegisterMap.h>
#include <fuzz/FuzzChecks.h>

namespace {

void RoundTrips(const TRegEntry& Entry, std::uint64_t Raw) {
    Raw &= Entry.Bits() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Entry.Bits()) - 1;
    const TRegTyped Value = DecodeValue(Entry, Raw);
    const std::string Text = ValueText(Entry, Value);
    if (const auto* Real = std::get_if<double>(&Value)) {
        // A scaled value shows no more digits than it means; a NaN, an infinity or a negative
        // zero is shown but never written.
        if (Entry.Scaled() || !std::isfinite(*Real) || *Real == 0) {
            return;
        }
    }
    KOLM_FUZZ_CHECK(EncodeValue(Entry, ValueFromText(Entry, Text)) == Raw);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    try {
        const TRegisterMap Map = TRegisterMap::FromText(Text, "fuzz.yaml");
        std::uint64_t Raw = 0x0123456789ABCDEF ^ Size;
        for (const TRegEntry& Entry : Map.Entries()) {
            if (!Entry.Name.empty()) {
                RoundTrips(Entry, Raw);
                RoundTrips(Entry, 0);
                Raw = Raw * 6364136223846793005u + 1442695040888963407u;
            }
        }
    } catch (const ERegisterMapError& E) {
        const std::string_view Line = E.what();
        KOLM_FUZZ_CHECK(Line.rfind("fuzz.yaml:", 0) == 0);
        KOLM_FUZZ_CHECK(Line.find('\n') == std::string_view::npos);
    }
    return 0;
}
