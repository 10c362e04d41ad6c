/*
 * Stands in for the device library with functions that record each call and answer from the active
 * script. Every fake passes through Record(), which logs the call and looks up its result, so a
 * call that is made to fail still appears in the log. ActiveScript() must be set before any of
 * them runs.
 */
#include <streamgrab/testing/Fakes.h>

#include <sstream>

namespace streamgrab::test {

namespace {

// Integers print in uppercase hexadecimal; doubles are unaffected, so a rate of 10000 stays 10000.
// A name without an entry in Result succeeds with 0.
template <typename... TArgs> uint32_t Record(const char* Name, TArgs... Args) {
    TLibraryScript& s = *ActiveScript();
    std::ostringstream text;
    text << std::hex << std::uppercase << Name << "(";
    const char* sep = "";
    ((text << sep << Args, sep = ","), ...);
    text << ")";
    s.Calls.push_back(Name);
    s.Args.push_back(text.str());
    const auto it = s.Result.find(Name);
    return it == s.Result.end() ? 0 : it->second;
}

TVarnKolmHandle FakeConnectA(const char* Host, uint32_t Reserved) {
    if (Record("ConnectA", Host != nullptr ? Host : "null", Reserved) != 0) {
        errno = ActiveScript()->ConnectErrno;
        return 0;
    }
    return ActiveScript()->Handle;
}
uint32_t FakeDisconnect(TVarnKolmHandle H) {
    return Record("Disconnect", H);
}
uint32_t FakeReset(TVarnKolmHandle H) {
    return Record("ADC_Reset", H);
}
uint32_t FakeSetRange(TVarnKolmHandle H, int32_t Channel, uint32_t Code, uint32_t Reserved) {
    // Converted to text first, or channel -1 would print as FFFFFFFF.
    return Record("ADC_SetRange", H, std::to_string(Channel), Code, Reserved);
}
uint32_t FakeSetChScan(TVarnKolmHandle H, uint32_t First, uint32_t Last) {
    return Record("ADC_SetChScan", H, std::to_string(First), std::to_string(Last));
}
uint32_t FakeSetRate(TVarnKolmHandle H, double Rate) {
    return Record("ADC_SetRate", H, Rate);
}
uint32_t FakeGetRate(TVarnKolmHandle H, double* Rate) {
    const uint32_t result = Record("ADC_GetRate", H);
    if (result == 0) {
        *Rate = ActiveScript()->RateBack;
    }
    return result;
}
uint32_t FakeAcquireBegin(TVarnKolmHandle H, uint8_t Flags) {
    // A uint8_t would be streamed as a character, not a number.
    return Record("ADC_AcquireBegin", H, static_cast<unsigned>(Flags));
}
void* FakeGetDataPtr(TVarnKolmHandle H) {
    Record("ADC_AcquireGetDataPtr", H);
    TLibraryScript& s = *ActiveScript();
    void* block = nullptr;
    if (s.NextBlock) {
        block = s.NextBlock();
    } else if (!s.Polls.empty()) {
        block = s.Polls.front();
        s.Polls.pop_front();
    }
    // Counted after NextBlock returns, so the callback sees the number of blocks handed out before
    // this poll.
    s.Handed += block != nullptr ? 1 : 0;
    return block;
}
uint32_t FakeAcquireEnd(TVarnKolmHandle H) {
    return Record("ADC_AcquireEnd", H);
}

} // namespace

TVarnKolmApi ScriptedLibrary() {
    // The order must match the fields of TVarnKolmApi. Disconnect, Reset and AcquireEnd share one
    // signature, so the compiler would not notice a swap.
    return {&FakeConnectA, &FakeDisconnect, &FakeReset,        &FakeSetRange,   &FakeSetChScan,
            &FakeSetRate,  &FakeGetRate,    &FakeAcquireBegin, &FakeGetDataPtr, &FakeAcquireEnd};
}

} // namespace streamgrab::test
