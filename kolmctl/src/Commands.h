// The commands that do not exchange one register message: a capture through the device library,
// and the checks and conversions of capture files.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <kolmctl/CommandLine.h>
#include <kolmctl/Kolmctl.h>

namespace kolmctl {

// What one host (or one file) gave: its lines for people, its error lines, its JSON document and
// its exit status.
struct TOutcome {
    int ExitCode = KExitDone;
    std::string Out;
    std::vector<std::string> Errors;
    nlohmann::ordered_json Json = nlohmann::ordered_json::object();

    void Fail(int Code, const std::string& Line) {
        ExitCode = std::max(ExitCode, Code);
        Errors.push_back(Line);
    }
};

// One capture run on Host into Args.OutDir, by Streamgrab's own capture run; with several hosts
// the progress lines name the host.
TOutcome CaptureOnHost(const THost& Host, const TCaptureArgs& Args, TConsole& Console,
                       bool bSeveralHosts);
// A capture checked against its description: size, whole scans, SHA-256.
TOutcome VerifyCapture(const std::string& BinPath);
// A capture as CSV or WAV.
TOutcome ConvertCapture(const TConvertArgs& Args);

} // namespace kolmctl
