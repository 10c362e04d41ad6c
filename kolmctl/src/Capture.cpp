// capture: the capture run Streamgrab's window runs, on the linked device library, into a folder
// of the user's choice; verify and convert: a capture file read back through its description.
#include "Commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include <capture/CaptureDescription.h>
#include <capture/CaptureFile.h>
#include <capture/CaptureRun.h>
#include <capture/Export.h>
#include <capture/OsApi.h>
#include <capture/VarnKolmApi.h>
#include <convert/KolmConvert.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;

// The system as the capture run sees it, with every file it names inside one folder.
class TFolderOsApi : public TPosixOsApi {
public:
    explicit TFolderOsApi(std::string Folder) : fFolder(std::move(Folder) + "/") {}
    THandle CreateFile(const std::string& Name) override {
        return TPosixOsApi::CreateFile(fFolder + Name);
    }
    bool MoveFileEx(const std::string& From, const std::string& To) override {
        return TPosixOsApi::MoveFileEx(fFolder + From, fFolder + To);
    }
    bool DeleteFile(const std::string& Name) override {
        return TPosixOsApi::DeleteFile(fFolder + Name);
    }
    std::string PathOf(const std::string& Name) const { return fFolder + Name; }

private:
    std::string fFolder;
};

// The run's window: its log lines are kept, Ctrl+C ends the acquisition through the run's end
// steps, and the typed values are read by the tools' conversions.
class TLineView : public TRunView {
public:
    TLineView(TConsole& Console) : fConsole(Console) {}
    void SetRun(TCaptureRun& Run) { fRun = &Run; }
    void ClearLog() override { fLog.clear(); }
    void AppendLog(const std::string& Line) override { fLog.push_back(Line); }
    void ShowProgress(const std::string&) override {}
    void ProcessMessages() override {
        if (fConsole.bStopRequested.load() && fRun != nullptr) {
            fRun->RequestStop();
        }
    }
    std::int32_t StrToInt(const std::string& Text) override { return ::StrToInt(Text); }
    double StrToFloat(const std::string& Text) override { return ::StrToFloat(Text); }
    std::string FloatToStr(double Value) override { return ::FloatToStr(Value); }
    const std::vector<std::string>& Log() const { return fLog; }

private:
    TConsole& fConsole;
    TCaptureRun* fRun = nullptr;
    std::vector<std::string> fLog;
};

bool IsFolder(const std::string& Path) {
    struct stat S {};
    return stat(Path.c_str(), &S) == 0 && S_ISDIR(S.st_mode);
}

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

TOutcome CaptureOnHost(const THost& Host, const TCaptureArgs& Args, TConsole& Console) {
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
    TLineView View(Console);
    TCaptureRun Run(LinkedVarnKolmApi(), Os, View);
    View.SetRun(Run);

    TRunInput Input;
    Input.HostText = Host.Name;
    // Each host's own port, the device's one too: the environment plays no part.
    Input.Port = Host.Port;
    Input.RateText = Args.RateText;
    Input.bScan = Args.bScan;
    Input.RangeIndex = Args.RangeIndex;
    Input.TimeText = Args.TimeText;
    try {
        Run.Execute(Input);
    } catch (const std::exception& E) {
        O.Fail(KExitDevice, ErrorBoxText(E.what()));
    }

    for (const std::string& Line : View.Log()) {
        // The run's error lines name the call that failed; a failed connect is no connection.
        if (Line.rfind("Error ", 0) == 0) {
            O.Fail(Line.find(" from ConnectPortA.") != std::string::npos ? KExitNoConnection
                                                                         : KExitDevice,
                   Line);
        } else {
            O.Out += Line + "\n";
        }
    }
    const TCaptureDescription& D = Run.Description();
    if (!Run.FileName().empty()) {
        O.Json["file"] = Os.PathOf(Run.FileName());
        O.Json["description"] = Os.PathOf(DescriptionPathFor(Run.FileName()));
        O.Json["bytes"] = D.Bytes;
        O.Json["scans"] = D.Scans;
        O.Json["complete"] = D.bComplete;
    }
    O.Json["log"] = View.Log();
    O.Json["errors"] = O.Errors;
    O.Json["exit"] = O.ExitCode;
    return O;
}

TOutcome VerifyCapture(const std::string& BinPath) {
    TOutcome O;
    O.Json["command"] = "verify";
    O.Json["file"] = BinPath;
    const TCaptureDescription D = DescriptionOf(BinPath);
    std::ifstream In(BinPath, std::ios::binary);
    if (!In) {
        throw EUsageError("Cannot read the capture " + BinPath + ": " + std::strerror(errno) + ".");
    }
    TSha256 Hash;
    std::uint64_t Bytes = 0;
    std::vector<char> Buffer(1 << 16);
    while (In.read(Buffer.data(), static_cast<std::streamsize>(Buffer.size())) || In.gcount() > 0) {
        Hash.Add(Buffer.data(), static_cast<std::size_t>(In.gcount()));
        Bytes += static_cast<std::uint64_t>(In.gcount());
    }
    const std::uint64_t ScanBytes = 2 * D.Channels.size();
    const std::string Sha256 = Hash.HexDigest();
    if (Bytes != D.Bytes) {
        O.Fail(KExitDevice, "The capture has " + std::to_string(Bytes) +
                                " bytes, its description says " + std::to_string(D.Bytes) + ".");
    }
    if (ScanBytes == 0 || Bytes % ScanBytes != 0 || Bytes / ScanBytes != D.Scans) {
        O.Fail(KExitDevice, "The capture's " + std::to_string(Bytes) + " bytes are not the " +
                                std::to_string(D.Scans) + " whole scans of " +
                                std::to_string(D.Channels.size()) +
                                " channels its description says.");
    }
    if (Sha256 != D.Sha256) {
        O.Fail(KExitDevice,
               "The capture's SHA-256 is " + Sha256 + ", its description says " + D.Sha256 + ".");
    }
    if (O.ExitCode == KExitDone) {
        O.Out = BinPath + ": " + std::to_string(Bytes) + " bytes, " + std::to_string(D.Scans) +
                " scans of " + std::to_string(D.Channels.size()) + " channels at " +
                FloatToStr(D.RateHz) + " Hz, SHA-256 as described" +
                (D.bComplete ? "" : "; the run did not end as planned") + ".\n";
    }
    O.Json["bytes"] = Bytes;
    O.Json["scans"] = ScanBytes == 0 ? 0 : Bytes / ScanBytes;
    O.Json["sha256"] = Sha256;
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
        O.Out = Args.OutFile + ": " + std::to_string(Span.End - Span.First) + " scans of " +
                std::to_string(File.ChannelCount()) + " channels.\n";
        O.Json["scans"] = Span.End - Span.First;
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
