// kolmctl's command line and hosts file as a script may write them: every input either gives a
// checked command (registers that exist, values that fit, hosts that read back the same) or help,
// or exactly one line of error with exit status 2. Nothing may escape as an exception.
//
// The input is read twice: as a hosts file, and as arguments, one per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzz/FuzzChecks.h>
#include <kolmctl/CommandLine.h>

using namespace kolmctl;

namespace {

void CheckHost(const THost& Host) {
    KOLM_FUZZ_CHECK(Host.Port != 0 && !Host.Name.empty());
    KOLM_FUZZ_CHECK(ParseHost(Host.Text()) == Host);
}

void CheckHostsFile(std::string_view Text) {
    try {
        for (const THost& Host : ParseHostsText(Text)) {
            CheckHost(Host);
        }
    } catch (const EUsageError& E) {
        KOLM_FUZZ_CHECK(std::string_view(E.what()).rfind("hosts line ", 0) == 0);
    }
}

void CheckCommandLine(std::string_view Text) {
    std::vector<std::string> Args;
    std::size_t Start = 0;
    while (Start <= Text.size()) {
        const std::size_t End = std::min(Text.find('\n', Start), Text.size());
        Args.emplace_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    // The option table is built once: building it costs more than reading a line.
    static TCommandLineParser Parser;
    const TParsed P = Parser.Parse(Args);
    if (!P.Line) {
        KOLM_FUZZ_CHECK(P.ExitCode == KExitUsage ? !P.Error.empty() && P.HelpText.empty()
                                                 : P.ExitCode == KExitDone && P.Error.empty());
        return;
    }
    const TCommandLine& L = *P.Line;
    KOLM_FUZZ_CHECK(P.Error.empty() && P.ExitCode == KExitDone);
    KOLM_FUZZ_CHECK(L.TimeoutS > 0 && L.TimeoutS <= 3600);
    for (const THost& Host : L.Hosts) {
        CheckHost(Host);
    }
    for (const TQueueCommand& C : L.Commands) {
        KOLM_FUZZ_CHECK(RegWidth(C.RegOff) != rdsNone);
        KOLM_FUZZ_CHECK(!C.bWrite || RegWidth(C.RegOff) == rds32 || C.RegData <= 0xFF);
    }
    const bool bRegisters = L.Kind == TCommandKind::Read || L.Kind == TCommandKind::Write ||
                            L.Kind == TCommandKind::Port || L.Kind == TCommandKind::Watch;
    KOLM_FUZZ_CHECK(bRegisters == !L.Commands.empty());
    KOLM_FUZZ_CHECK(L.Kind != TCommandKind::Watch || L.IntervalMs >= 1);
    KOLM_FUZZ_CHECK(L.Kind != TCommandKind::Capture ||
                    (L.Capture.RangeIndex >= 0 && L.Capture.RangeIndex < 8 &&
                     L.Capture.RateHz >= 1 && L.Capture.RateHz <= 200000 && L.Capture.Seconds > 0 &&
                     L.Capture.Seconds <= 7 * 24 * 3600));
    KOLM_FUZZ_CHECK(L.Kind != TCommandKind::Convert || !L.Convert.OutFile.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    CheckHostsFile(Text);
    CheckCommandLine(Text);
    return 0;
}
