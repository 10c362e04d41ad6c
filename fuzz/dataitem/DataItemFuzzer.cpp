// One data item buffer through ExtractRegisteredDataItem, with each DID table the programs use
// and with both buffer kinds: the buffer loses exactly the frame (also when decoding it fails)
// or nothing, and a decoded item agrees with its frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzz/FuzzChecks.h>

namespace {

std::size_t FrameSize(std::string_view S) {
    if (S.size() < 4) {
        return 0;
    }
    const std::size_t N =
        static_cast<std::uint8_t>(S[2]) | std::size_t{static_cast<std::uint8_t>(S[3])} << 8;
    return S.size() < N + 4 ? 0 : N + 4;
}

void CheckItem(const TDataItem& Item, std::string_view Frame, const TDIDTable* Table) {
    const auto DID = static_cast<std::uint16_t>(static_cast<std::uint8_t>(Frame[0]) |
                                                static_cast<std::uint8_t>(Frame[1]) << 8);
    KOLM_FUZZ_CHECK(Item.DID() == DID);
    if (Table != nullptr) {
        KOLM_FUZZ_CHECK(Item.ClassType() == Table->DetectDIClass(DID));
    }
    if (Item.ClassType() == TDataItemClass::Of<TRawDataItem>()) {
        KOLM_FUZZ_CHECK(static_cast<const TRawDataItem&>(Item).Payload() == Frame.substr(4));
        KOLM_FUZZ_CHECK(Item.SaveToString() == Frame);
    }
    CheckItemRoundTrip(Item, Table);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
    std::size_t TableCount = 0;
    const TDIDTable* const* Tables = FuzzTables(TableCount);
    for (std::size_t t = 0; t < TableCount; ++t) {
        const TDIDTable* Table = Tables[t];
        const std::size_t Expected = FrameSize(Input);
        const std::string_view Frame = Input.substr(0, Expected);

        std::string Str(Input);
        std::string_view View = Input;
        std::unique_ptr<TDataItem> FromStr;
        std::unique_ptr<TDataItem> FromView;
        bool bStrFailed = false;
        bool bViewFailed = false;
        try {
            FromStr = ExtractRegisteredDataItem(Str, Table);
        } catch (const EGeneralError&) {
            bStrFailed = true;
        }
        try {
            FromView = ExtractRegisteredDataItem(View, Table);
        } catch (const EGeneralError&) {
            bViewFailed = true;
        }
        // Both kinds agree; an incomplete frame cuts nothing, a complete one is cut whether or
        // not its item decodes.
        KOLM_FUZZ_CHECK(bStrFailed == bViewFailed);
        KOLM_FUZZ_CHECK(Str == View);
        KOLM_FUZZ_CHECK(Str == Input.substr(Expected));
        if (Expected == 0) {
            KOLM_FUZZ_CHECK(!bStrFailed && FromStr == nullptr && FromView == nullptr);
            continue;
        }
        if (bStrFailed) {
            // Only a class of its own refuses a payload; raw items take any.
            KOLM_FUZZ_CHECK(Table != nullptr);
            continue;
        }
        KOLM_FUZZ_CHECK(FromStr != nullptr && FromView != nullptr);
        KOLM_FUZZ_CHECK(FromStr->SaveToString() == FromView->SaveToString());
        CheckItem(*FromStr, Frame, Table);
    }
    return 0;
}
