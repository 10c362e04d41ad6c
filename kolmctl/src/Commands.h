// The commands that do not exchange one register message: a capture through the device library,
// and the checks and conversions of capture files.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <client/RegisterMap.h>
#include <kolmctl/CommandLine.h>
#include <kolmctl/Kolmctl.h>

namespace kolmctl {

// How a host that is not done ended, as the summary line counts it: connection refused,
// unreachable (not found, timed out or no route while connecting), device error (the device
// answered with "E"), failed (everything else), or interrupted (the run was stopped before it
// answered).
enum class TEnd { Refused, Unreachable, DeviceError, Failed, Interrupted };

// What one host (or one file) gave: its lines for people, its error lines, its JSON document and
// its exit status.
struct TOutcome {
    int ExitCode = KExitDone;
    TEnd End = TEnd::Failed; // when ExitCode is not KExitDone
    std::string Out;
    std::vector<std::string> Errors;
    nlohmann::ordered_json Json = nlohmann::ordered_json::object();

    void Fail(int Code, const std::string& Line) {
        ExitCode = std::max(ExitCode, Code);
        Errors.push_back(Line);
    }
};

// What every host is sent, and how its reply is shown.
struct TRequest {
    TCommandKind Kind = TCommandKind::Read;
    std::vector<TQueueCommand> Commands;
    std::string Bytes;
    const TRegisterMap* Map = nullptr; // the names a read or write's registers are shown by
    bool bRaw = false;                 // every register by its offset and hex value
};

// The JSON fields every host's document begins and ends with.
void StartJson(TOutcome& O, const std::string& Host, const TRequest& Request);
void FinishJson(TOutcome& O);

// Read, write, run, port, a polled read or watch on every host at once from one thread, the
// outcomes in the order of the hosts. Polls and watches print their lines as they come, with the
// host in front when bPrefix (several hosts named, a bad hosts-file line among them too). Throws
// EUsageError, before anything is sent, when the hosts need more descriptors than the process may
// open.
std::vector<TOutcome> ExchangeOnHosts(const std::vector<THost>& Hosts, const TRequest& Request,
                                      const TCommandLine& Line, TConsole& Console, bool bPrefix);

// One capture run on Host into Args.OutDir, by Streamgrab's own capture run; with several hosts
// the progress lines name the host.
TOutcome CaptureOnHost(const THost& Host, const TCaptureArgs& Args, TConsole& Console,
                       bool bSeveralHosts);
// The map in effect, as lines or as one JSON document.
TOutcome MapOutcome(const TRegisterMap& Map);

// A capture checked against its description: size, whole scans, SHA-256.
TOutcome VerifyCapture(const std::string& BinPath);
// A capture as CSV or WAV.
TOutcome ConvertCapture(const TConvertArgs& Args);

} // namespace kolmctl
