// capture: the capture run Streamgrab's window runs, on the linked device library, into a folder
// of the user's choice; verify and convert: a capture file read back through its description.
#include "Commands.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include <capture/CaptureDescription.h>
#include <capture/CaptureFile.h>
#include <capture/CaptureRun.h>
#include <capture/Export.h>
#include <capture/KeptRunView.h>
#include <capture/OsApi.h>
#include <capture/VarnKolmApi.h>
#include <convert/KolmConvert.h>
#include <protocol/KolmDevice.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;

// The running count on standard error in decimal, at the console's pace, unless --quiet; the line
// goes away when the run is over.
class TProgressLine {
public:
    TProgressLine(TConsole& Console, std::string Prefix, bool bQuiet)
        : fConsole(Console), fPrefix(std::move(Prefix)), bQuiet(bQuiet) {}
    void Show(std::optional<std::uint64_t> Bytes) {
        if (bQuiet) {
            return;
        }
        const auto Now = TClock::now();
        if (!bStarted) {
            bStarted = true;
            fStart = Now;
            fLast = Now;
        }
        if (!Bytes) {
            fConsole.Progress("", true);
            return;
        }
        if (Now - fLast < fConsole.ProgressInterval()) {
            return;
        }
        fLast = Now;
        const double Seconds = std::chrono::duration<double>(Now - fStart).count();
        char Line[96];
        std::snprintf(Line, sizeof Line, "%.1f s, %llu bytes", Seconds,
                      static_cast<unsigned long long>(*Bytes));
        fConsole.Progress(fPrefix + "capturing: " + Line, false);
    }

private:
    using TClock = std::chrono::steady_clock;
    TConsole& fConsole;
    const std::string fPrefix;
    const bool bQuiet;
    bool bStarted = false;
    TClock::time_point fStart;
    TClock::time_point fLast;
};

// The description beside a capture; throws EUsageError when there is none to read, in
// kolmctl's words: the file's name first, as a script reads a line.
TCaptureDescription DescriptionOf(const std::string& BinPath) {
    std::optional<TCaptureDescription> Description;
    try {
        Description = ReadDescriptionBeside(BinPath);
    } catch (const EDescriptionFileError& E) {
        throw EUsageError(E.Unreadable()
                              ? "Cannot read the description " + E.Path() + ": " + E.Reason() + "."
                              : E.Path() + ": " + E.Reason());
    }
    if (!Description) {
        throw EUsageError("Cannot read the description " + DescriptionPathFor(BinPath) + ": " +
                          std::strerror(ENOENT) + ".");
    }
    return *Description;
}

} // namespace

TOutcome CaptureOnHost(const THost& Host, const TCaptureArgs& Args, TConsole& Console,
                       bool bSeveralHosts) {
    TOutcome O;
    O.Json["host"] = Host.Text();
    O.Json["command"] = "capture";
    if (!IsFolder(Args.OutDir)) {
        O.Fail(KExitUsage, "The folder " + Args.OutDir + " does not exist.");
        O.Json["errors"] = O.Errors;
        O.Json["exit"] = O.ExitCode;
        return O;
    }
    TFolderOsApi Os(Args.OutDir);
    TProgressLine Progress(Console, bSeveralHosts ? Host.Text() + ": " : "", Args.bQuiet);
    // Ctrl+C ends the acquisition through the run's end steps.
    TKeptRunView View([&Console] { return Console.Stop.Requested(); },
                      [&Progress](std::optional<std::uint64_t> Bytes) { Progress.Show(Bytes); });
    TCaptureRun Run(LinkedVarnKolmApi(), Os, View);
    View.SetRun(Run);

    TCaptureRequest Request;
    Request.HostText = Host.Name;
    // Each host's own port, the device's one too: the environment plays no part.
    Request.Port = Host.Port;
    Request.RateHz = Args.RateHz;
    Request.bScan = Args.bScan;
    Request.RangeIndex = Args.RangeIndex;
    Request.Seconds = Args.Seconds;
    Request.SilenceS = Args.SilenceS;
    Request.BaseName = Args.Name;
    // The host as kolmctl names it: with its port when that is not the device's.
    Request.HostLabel = Host.Text();
    try {
        Run.Execute(Request);
    } catch (const std::exception& E) {
        O.Fail(KExitDevice, ErrorBoxText(E.what()));
    }

    Progress.Show(std::nullopt);
    const TCaptureOutcome& R = Run.Outcome();
    for (const TRunLine& Line : View.Lines()) {
        switch (Line.Kind) {
        case TRunLine::TKind::Error:
            // A failed connect is no connection; any other step failed on the device's side.
            O.Fail(R.NoConnection() ? KExitNoConnection : KExitDevice, Line.Text);
            break;
        case TRunLine::TKind::Wrote:
            // The window counts in hex; a command line speaks decimal.
            O.Out += "wrote " + std::to_string(Line.Bytes) + " bytes\n";
            break;
        case TRunLine::TKind::Note:
            O.Out += Line.Text + "\n";
            break;
        }
    }
    if (!R.FileName.empty()) {
        O.Json["file"] = Os.PathOf(R.FileName);
        O.Json["description"] = Os.PathOf(DescriptionPathFor(R.FileName));
        O.Json["bytes"] = R.Bytes;
        O.Json["scans"] = R.Scans;
        O.Json["complete"] = R.bComplete;
    }
    O.Json["log"] = View.Texts();
    O.Json["errors"] = O.Errors;
    O.Json["exit"] = O.ExitCode;
    return O;
}

TOutcome VerifyCapture(const std::string& BinPath) {
    TOutcome O;
    O.Json["command"] = "verify";
    O.Json["file"] = BinPath;
    const TCaptureDescription D = DescriptionOf(BinPath);
    TCaptureDigest Digest;
    try {
        Digest = DigestOfCapture(BinPath);
    } catch (const ECaptureError& E) {
        throw EUsageError(E.what());
    }
    const std::uint64_t Bytes = Digest.Bytes;
    const std::uint64_t ScanBytes = 2 * D.Channels.size();
    for (const std::string& Sentence : CheckCaptureAgainst(D, Bytes, Digest.Sha256).Sentences) {
        O.Fail(KExitDevice, Sentence);
    }
    if (O.ExitCode == KExitDone) {
        O.Out = BinPath + ": " + std::to_string(Bytes) + " bytes, " + std::to_string(D.Scans) +
                " scans of " + std::to_string(D.Channels.size()) + " channels at " +
                FloatToStr(D.RateHz) + " Hz, SHA-256 as described" +
                (D.bComplete ? "" : "; the run did not end as planned") + ".\n";
    }
    O.Json["bytes"] = Bytes;
    O.Json["scans"] = ScanBytes == 0 ? 0 : Bytes / ScanBytes;
    O.Json["sha256"] = Digest.Sha256;
    O.Json["complete"] = D.bComplete;
    O.Json["errors"] = O.Errors;
    O.Json["exit"] = O.ExitCode;
    return O;
}

TOutcome ConvertCapture(const TConvertArgs& Args) {
    TOutcome O;
    O.Json["command"] = "convert";
    O.Json["file"] = Args.File;
    O.Json["out"] = Args.OutFile;
    const TCaptureDescription D = DescriptionOf(Args.File);
    try {
        const TCaptureFile File(Args.File, LayoutOf(D));
        const double FromS = Args.FromS.value_or(0);
        const double ToS = Args.ToS.value_or(std::numeric_limits<double>::infinity());
        if (Args.bWav) {
            ExportWav(File, FromS, ToS, Args.OutFile);
        } else {
            ExportCsv(File, FromS, ToS, Args.OutFile);
        }
        const TScanSpan Span = ScansBetween(File, FromS, ToS);
        // The text goes to standard output itself; the summary would mix into it.
        if (Args.OutFile != "-") {
            O.Out = Args.OutFile + ": " + std::to_string(Span.End - Span.First) + " scans of " +
                    std::to_string(File.ChannelCount()) + " channels.\n";
        }
        O.Json["scans"] = Span.End - Span.First;
        // Exported as it is, but a file of another size than described is not what the run
        // wrote: exit 1, so that a script notices.
        if (File.Bytes() != D.Bytes) {
            O.Fail(KExitDevice, "The capture has " + std::to_string(File.Bytes()) +
                                    " bytes, its description says " + std::to_string(D.Bytes) +
                                    "; exported the " +
                                    (File.Bytes() < D.Bytes ? "shorter" : "longer") +
                                    " file as it is.");
        }
    } catch (const ECaptureError& E) {
        throw EUsageError(E.what());
    } catch (const EExportError& E) {
        O.Fail(KExitDevice, E.what());
    }
    O.Json["errors"] = O.Errors;
    O.Json["exit"] = O.ExitCode;
    return O;
}

} // namespace kolmctl
