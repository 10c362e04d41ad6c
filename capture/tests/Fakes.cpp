/*
 * Stands in for the device library: every fake logs its call in the active TLibraryScript and
 * takes its answer from there, and ScriptedLibrary hands the fakes out as a function table.
 * ActiveScript() must point to a live script before a fake is called, as they dereference it
 * directly.
 */
#include <capture/testing/Fakes.h>

#include <cerrno>
#include <sstream>

namespace capture::test {

namespace {

template <typename... TArgs> std::uint32_t Record(const char* Name, TArgs... Args) {
    TLibraryScript& Script = *ActiveScript();
    std::ostringstream Text;
    // The flags stay set for the whole stream, so integers print in hex and strings unchanged:
    // port 502 on host "dev" gives "ConnectPortA(dev,1F6)".
    Text << std::hex << std::uppercase << Name << "(";
    const char* Sep = "";
    ((Text << Sep << Args, Sep = ","), ...);
    Text << ")";
    Script.Calls.push_back(Name);
    Script.Args.push_back(Text.str());
    // A name without an entry yields 0, which the callers here take as success.
    const auto Found = Script.Result.find(Name);
    return Found == Script.Result.end() ? 0 : Found->second;
}

TVarnKolmHandle FakeConnectA(const char* Host, std::uint32_t Reserved) {
    // A non-zero result only selects failure; the caller sees handle 0 and ConnectErrno, not the
    // number.
    if (Record("ConnectA", Host != nullptr ? Host : "null", Reserved) != 0) {
        errno = ActiveScript()->ConnectErrno;
        return 0;
    }
    return ActiveScript()->Handle;
}
TVarnKolmHandle FakeConnectPortA(const char* Host, std::uint16_t Port) {
    if (Record("ConnectPortA", Host != nullptr ? Host : "null", Port) != 0) {
        errno = ActiveScript()->ConnectErrno;
        return 0;
    }
    return ActiveScript()->Handle;
}
std::uint32_t FakeDisconnect(TVarnKolmHandle H) {
    return Record("Disconnect", H);
}
std::uint32_t FakeReset(TVarnKolmHandle H) {
    return Record("ADC_Reset", H);
}
std::uint32_t FakeSetRange(TVarnKolmHandle H, std::int32_t Channel, std::uint32_t Code,
                           std::uint32_t Reserved) {
    // Through to_string the channel stays decimal and keeps its sign; streamed directly, -1 would
    // read FFFFFFFF.
    return Record("ADC_SetRange", H, std::to_string(Channel), Code, Reserved);
}
std::uint32_t FakeSetChScan(TVarnKolmHandle H, std::uint32_t First, std::uint32_t Last) {
    return Record("ADC_SetChScan", H, std::to_string(First), std::to_string(Last));
}
std::uint32_t FakeSetRate(TVarnKolmHandle H, double Rate) {
    return Record("ADC_SetRate", H, Rate);
}
std::uint32_t FakeGetRate(TVarnKolmHandle H, double* Rate) {
    const std::uint32_t Result = Record("ADC_GetRate", H);
    // On a scripted failure *Rate is left untouched.
    if (Result == 0) {
        *Rate = ActiveScript()->RateBack;
    }
    return Result;
}
std::uint32_t FakeAcquireBegin(TVarnKolmHandle H, std::uint8_t Flags) {
    // Without the cast a uint8_t would be logged as a character.
    return Record("ADC_AcquireBegin", H, static_cast<unsigned>(Flags));
}
void* FakeGetDataPtr(TVarnKolmHandle H) {
    Record("ADC_AcquireGetDataPtr", H);
    TLibraryScript& Script = *ActiveScript();
    void* Block = nullptr;
    if (Script.NextBlock) {
        Block = Script.NextBlock();
    } else if (!Script.Polls.empty()) {
        Block = Script.Polls.front();
        // Popping gives the block away: the script's destructor frees only what is still queued.
        Script.Polls.pop_front();
    }
    Script.Handed += Block != nullptr ? 1 : 0;
    if (!Block) {
        // Set for a queued null and for an exhausted queue alike.
        errno = Script.PollErrno;
    }
    return Block;
}
std::uint32_t FakeAcquireEnd(TVarnKolmHandle H) {
    return Record("ADC_AcquireEnd", H);
}

} // namespace

TVarnKolmApi ScriptedLibrary() {
    // Designated initialisers must follow the member order of TVarnKolmApi.
    return {.ConnectA = &FakeConnectA,
            .ConnectPortA = &FakeConnectPortA,
            .Disconnect = &FakeDisconnect,
            .ADC_Reset = &FakeReset,
            .ADC_SetRange = &FakeSetRange,
            .ADC_SetChScan = &FakeSetChScan,
            .ADC_SetRate = &FakeSetRate,
            .ADC_GetRate = &FakeGetRate,
            .ADC_AcquireBegin = &FakeAcquireBegin,
            .ADC_AcquireGetDataPtr = &FakeGetDataPtr,
            .ADC_AcquireEnd = &FakeAcquireEnd};
}

} // namespace capture::test
