// capture: the capture run Streamgrab's window runs, on the linked device library, into a folder
// of the user's choice; verify and convert: a capture file read back through its description.
#include "Commands.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <capture/CaptureDescription.h>
#include <capture/CaptureFile.h>
#include <capture/CaptureRun.h>
#include <capture/Export.h>
#include <capture/OsApi.h>
#include <capture/VarnKolmApi.h>
#include <convert/KolmConvert.h>
#include <protocol/KolmDevice.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;

// The run's window: its log lines are kept, Ctrl+C ends the acquisition through the run's end
// steps, and the typed values are read by the tools' conversions.
// The window's progress text ("Wrote 1D4C0 B", hex) becomes a line on standard error in decimal,
// at the console's pace, unless --quiet.
class TLineView : public TRunView {
public:
    TLineView(TConsole& Console, std::string Prefix, bool bQuiet)
        : fConsole(Console), fPrefix(std::move(Prefix)), bQuiet(bQuiet) {}
    void SetRun(TCaptureRun& Run) { fRun = &Run; }
    void ClearLog() override { fLog.clear(); }
    void AppendLog(const std::string& Line) override { fLog.push_back(Line); }
    void ShowProgress(const std::string& Text) override {
        if (bQuiet) {
            return;
        }
        const auto Now = TClock::now();
        if (!bStarted) {
            bStarted = true;
            fStart = Now;
            fLast = Now;
        }
        std::uint64_t Bytes = 0;
        const char* Digits = Text.c_str() + std::min<std::size_t>(Text.size(), 6);
        if (Text.rfind("Wrote ", 0) != 0 ||
            std::from_chars(Digits, Text.c_str() + Text.size(), Bytes, 16).ec != std::errc()) {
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
                      static_cast<unsigned long long>(Bytes));
        fConsole.Progress(fPrefix + "capturing: " + Line, false);
    }
    void ProcessMessages() override {
        if (fConsole.Stop.Requested() && fRun != nullptr) {
            fRun->RequestStop();
        }
    }
    std::int32_t StrToInt(const std::string& Text) override { return ::StrToInt(Text); }
    double StrToFloat(const std::string& Text) override { return ::StrToFloat(Text); }
    std::string FloatToStr(double Value) override { return ::FloatToStr(Value); }
    const std::vector<std::string>& Log() const { return fLog; }

private:
    using TClock = std::chrono::steady_clock;
    TConsole& fConsole;
    const std::string fPrefix;
    const bool bQuiet;
    TCaptureRun* fRun = nullptr;
    std::vector<std::string> fLog;
    bool bStarted = false;
    TClock::time_point fStart;
    TClock::time_point fLast;
};

// Writes a new file Path holding Text; never replaces one (false with errno EEXIST then).
bool WriteNewFile(const std::string& Path, const std::string& Text) {
    const int hFile = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (hFile < 0) {
        return false;
    }
    bool bDone = ::write(hFile, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size()) &&
                 ::fsync(hFile) == 0;
    const int Error = errno;
    bDone = ::close(hFile) == 0 && bDone;
    if (!bDone) {
        ::unlink(Path.c_str());
        errno = Error;
    }
    return bDone;
}

// After the run: the files get the name asked for (NAME.bin, or "NAME (2).bin" when taken; never
// replacing a file), and the description names the host with its port. Only the two files this
// run created are renamed or removed. Returns the capture's name, or an error line in Error.
std::string NameAndHostFiles(TFolderOsApi& Os, const std::string& RunName,
                             const std::string& Wanted, const std::string& HostText,
                             std::string& Error) {
    const std::string OldBin = Os.PathOf(RunName);
    const std::string OldJson = Os.PathOf(DescriptionPathFor(RunName));
    std::optional<TCaptureDescription> D;
    try {
        D = ReadDescriptionBeside(OldBin);
    } catch (const EDescriptionError& E) {
        Error = E.what();
        return RunName;
    }
    if (!D) {
        return RunName;
    }
    D->Host = HostText;
    if (Wanted.empty()) {
        // The same name: the description is rewritten beside itself and renamed over its
        // earlier form, which this run wrote.
        const std::string Temporary = OldJson + ".host";
        if (!WriteNewFile(Temporary, DescriptionToJson(*D)) ||
            ::rename(Temporary.c_str(), OldJson.c_str()) != 0) {
            Error = "Cannot name the host in " + OldJson + ": " + std::strerror(errno) + ".";
            ::unlink(Temporary.c_str());
        }
        return RunName;
    }
    for (int Number = 1; Number <= 100; ++Number) {
        const std::string Name = NumberedFileName(Wanted + ".bin", Number);
        const std::string NewBin = Os.PathOf(Name);
        // A hard link is made only where no file is: the capture gets its second name safely.
        if (::link(OldBin.c_str(), NewBin.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            Error = "Cannot name the capture " + NewBin + ": " + std::strerror(errno) + ".";
            return RunName;
        }
        D->DataFile = Name;
        if (!WriteNewFile(Os.PathOf(DescriptionPathFor(Name)), DescriptionToJson(*D))) {
            const int Why = errno;
            ::unlink(NewBin.c_str());
            if (Why == EEXIST) {
                continue;
            }
            Error = "Cannot write the description of " + NewBin + ": " + std::strerror(Why) + ".";
            return RunName;
        }
        ::unlink(OldBin.c_str());
        ::unlink(OldJson.c_str());
        return Name;
    }
    Error = "Every name from " + Wanted + ".bin to " + NumberedFileName(Wanted + ".bin", 100) +
            " is taken; the capture keeps its name " + RunName + ".";
    return RunName;
}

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
    TLineView View(Console, bSeveralHosts ? Host.Text() + ": " : "", Args.bQuiet);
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
    Input.SilenceS = Args.SilenceS;
    try {
        Run.Execute(Input);
    } catch (const std::exception& E) {
        O.Fail(KExitDevice, ErrorBoxText(E.what()));
    }

    View.ShowProgress("");
    const TCaptureDescription& D = Run.Description();
    std::string FileName = Run.FileName();
    std::string NameError;
    if (!FileName.empty() && (!Args.Name.empty() || bSeveralHosts || Host.Port != KDevicePort)) {
        FileName = NameAndHostFiles(Os, FileName, Args.Name, Host.Text(), NameError);
    }
    for (const std::string& Line : View.Log()) {
        // The run's error lines name the call that failed; a failed connect is no connection.
        if (Line.rfind("Error ", 0) == 0) {
            O.Fail(Line.find(" from ConnectPortA.") != std::string::npos ? KExitNoConnection
                                                                         : KExitDevice,
                   Line);
        } else if (Line.rfind("Wrote ", 0) == 0) {
            // The window counts in hex; a command line speaks decimal.
            O.Out += "wrote " + std::to_string(D.Bytes) + " bytes\n";
        } else if (Line.rfind("File: ", 0) == 0) {
            O.Out += "File: " + FileName + "\n";
        } else {
            O.Out += Line + "\n";
        }
    }
    if (!NameError.empty()) {
        O.Fail(KExitDevice, NameError);
    }
    if (!FileName.empty()) {
        O.Json["file"] = Os.PathOf(FileName);
        O.Json["description"] = Os.PathOf(DescriptionPathFor(FileName));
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
    // Opened without waiting and read only when a regular file: a FIFO or device under the
    // name would hold the program or never end.
    const int hFile = ::open(BinPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (hFile < 0) {
        throw EUsageError("Cannot read the capture " + BinPath + ": " + std::strerror(errno) + ".");
    }
    struct TCloser {
        int hFile;
        ~TCloser() { ::close(hFile); }
    } Closer{hFile};
    struct stat St {};
    if (::fstat(hFile, &St) != 0 || !S_ISREG(St.st_mode)) {
        throw EUsageError("Cannot read the capture " + BinPath + ": it is not a regular file.");
    }
    TSha256 Hash;
    std::uint64_t Bytes = 0;
    std::vector<char> Buffer(1 << 16);
    for (;;) {
        const ssize_t N = ::read(hFile, Buffer.data(), Buffer.size());
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0) {
            throw EUsageError("Cannot read the capture " + BinPath + ": " + std::strerror(errno) +
                              ".");
        }
        if (N == 0) {
            break;
        }
        Hash.Add(Buffer.data(), static_cast<std::size_t>(N));
        Bytes += static_cast<std::uint64_t>(N);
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
