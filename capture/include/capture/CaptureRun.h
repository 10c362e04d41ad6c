// One capture run of Streamgrab, free of any window: connect, configure, stream blocks for the
// given time into a new file (named as asked, or after the local start time), stop, disconnect.
// Beside the file its description (NAME.json) is written before the acquisition starts and
// replaced once it has ended, so the loop never waits for the disk. The caller hands in a request
// in numbers and a view that takes log lines and the running byte count, and gets back how the
// run ended.
#pragma once

#include <capture/CaptureDescription.h>
#include <capture/OsApi.h>
#include <capture/VarnKolmApi.h>
#include <protocol/KolmDevice.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TDescriptionWriter;

// The description keeps at most this many of a run's error lines, each cut to KMaxErrorLine
// bytes, and says how many more there were; so it fits the space set aside for it.
inline constexpr std::size_t KMaxDescriptionErrors = 100;
inline constexpr std::size_t KMaxErrorLine = 300;

// "YYYYMMDD hhmmss.bin" from the local time.
std::string CaptureFileName(const TLocalTime& Time);
// Number 1 is the name itself; later numbers go before ".bin": "… (2).bin", "… (3).bin".
std::string NumberedFileName(const std::string& Name, int Number);

// The steps of a run that can fail, in the order the run takes them.
enum class TCaptureStep {
    None,
    Request, // a range index outside the range table
    ConnectA,
    ConnectPortA,
    Reset,
    SetRange,
    SetChScan,
    SetRate,
    GetRate,
    AcquireBegin,
    Poll,        // ADC_AcquireGetDataPtr: the device is gone, its stream broke or it fell silent
    CreateFile,  // of the capture file
    WriteFile,   // of a block into the capture file
    Description, // a step of writing the description beside it
    AcquireEnd,
    CloseFile,
    Disconnect,
};

// The name a run's error line gives the step: "Error 5 from ADC_SetRate.". A range outside the
// table is a line of its own, and the description's lines name their own step ("Error 28 from
// WriteFile for NAME.json."), so Request and Description are only names.
const char* StepName(TCaptureStep Step);

// What a run is asked to do, in numbers: the window, kolmctl and Python read their own input
// and hand in the values.
struct TCaptureRequest {
    std::string HostText = "127.0.0.1";
    // The device's port. None: the library's own choice (ConnectA: the device's port, or
    // VARNKOLM_PORT when set), as Streamgrab's window runs; a port: ConnectPortA on it, so that
    // runs on several ports at once never touch the process's environment.
    std::optional<std::uint16_t> Port;
    std::int32_t RateHz = 10000;
    bool bScan = true;
    int RangeIndex = 0; // in the order of the range table
    double Seconds = 3;
    // How long the device may send nothing before the run ends with an error line (kolmctl's
    // bound on every wait). None: the run polls until its time is up, as Streamgrab's window does.
    std::optional<double> SilenceS;
    // The files' name without ".bin": NAME.bin, or "NAME (2).bin" when taken. Empty: the local
    // time at the start, "YYYYMMDD hhmmss.bin".
    std::string BaseName;
    // The host as the description records it ("host:port" for a host on a port of its own).
    // Empty: HostText.
    std::string HostLabel;
};

// How a run ended.
struct TCaptureOutcome {
    // The first step that failed and its error code; None when every step succeeded.
    TCaptureStep FailedStep = TCaptureStep::None;
    std::uint32_t FailedCode = 0;
    bool bConnected = false;
    // The capture file as the run named it to the system; empty when it kept none.
    std::string FileName;
    std::uint64_t Bytes = 0; // what reached the file
    std::uint64_t Scans = 0;
    bool bComplete = false;          // as the description says
    std::vector<std::string> Errors; // the run's error lines, in order

    bool NoConnection() const {
        return FailedStep == TCaptureStep::ConnectA || FailedStep == TCaptureStep::ConnectPortA;
    }
};

// One line of a run's log, with what it is, for a view that words some lines its own way.
struct TRunLine {
    enum class TKind {
        Note,  // "Rate: 10000 Hz", "File: NAME.bin"
        Error, // one of the run's error lines, e.g. "Error 5 from ADC_SetRate."
        Wrote, // the end of a run that reached its end steps: "Wrote 1D4C0 B"
    };
    TKind Kind = TKind::Note;
    std::string Text;        // as Streamgrab's window shows it
    std::uint64_t Bytes = 0; // Wrote: what reached the file
};

// "Wrote 1D4C0 B": the bytes that reached the file, in hex, as the window shows its running count
// and the run's last line.
std::string WroteText(std::uint64_t Bytes);

// What a run needs of its window.
class TRunView {
public:
    virtual ~TRunView() = default;
    virtual void ClearLog() = 0;
    virtual void AppendLog(const std::string& Line) = 0;
    // Every line of the run comes here; a view that tells lines apart overrides it.
    virtual void AppendRunLine(const TRunLine& Line) { AppendLog(Line.Text); }
    // The bytes that have reached the file, after every block; shown at once.
    virtual void ShowProgress(std::uint64_t Bytes) = 0;
    // The run is over: the running count goes away.
    virtual void ClearProgress() = 0;
    // Handles all pending window messages; called once per poll of the library.
    virtual void ProcessMessages() = 0;
    // The rate read back, for the line "Rate: 10000 Hz", as the window writes numbers.
    virtual std::string FloatToStr(double Value) = 0;
};

// The device's ADC set up for a capture, in the steps every capture takes: reset, the range, the
// channel scan 0-15, the rate, then the rate read back into RateHz. The first step that failed
// with its code, or None.
struct TStepFailure {
    TCaptureStep Step = TCaptureStep::None;
    std::uint32_t Code = 0;
};
TStepFailure ConfigureAdc(const TVarnKolmApi& Lib, TVarnKolmHandle Handle, std::uint32_t RangeCode,
                          double& RateHz);
// The flags of ADC_AcquireBegin: a stream of 16-bit samples, of channels 0-15 with bScan (else
// of the first channel only).
std::uint8_t AcquireFlags(bool bScan);

class TCaptureRun {
public:
    TCaptureRun(const TVarnKolmApi& Lib, TOsApi& Os, TRunView& View);
    ~TCaptureRun();

    // One whole run. A system that offers no SHA-256 escapes before anything is connected; any
    // other error escapes only after the run's end steps and Disconnect have run, and Outcome()
    // then says how far the run got.
    TCaptureOutcome Execute(const TCaptureRequest& Request);
    const TCaptureOutcome& Outcome() const { return fOutcome; }
    // Ends the acquisition after the current poll, through the usual end steps.
    void RequestStop() { bStopRequested = true; }
    bool Running() const { return bRunning; }

    // The file the last run wrote to; empty when it created none.
    const std::string& FileName() const { return fFileName; }
    // The description of the last run's file as the run last wrote it (or meant to).
    const TCaptureDescription& Description() const { return fDescription; }

private:
    class TFileGuard;
    // Appends "Error <code> from <step>." for a non-zero code and returns whether it did.
    bool ReportError(TCaptureStep Step, std::uint32_t ErrorCode);
    // An error line of Step: logged, kept for the description, and the outcome's first failure.
    void Fail(TCaptureStep Step, std::uint32_t ErrorCode, const std::string& Line);
    void Note(const std::string& Line);
    const TCaptureOutcome& FinishOutcome();
    void RunConnected(TVarnKolmHandle Handle, const TCaptureRequest& Request,
                      std::uint32_t RangeCode, std::int64_t TickRate, const std::string& FirstName);
    void AcquireLoop(TVarnKolmHandle Handle, std::int64_t TickRate, double Seconds,
                     std::optional<double> SilenceS, TFileGuard& File, TOverlapped& Overlapped);
    void WriteBlock(const std::uint8_t* Block, TFileGuard& File, TOverlapped& Overlapped);
    // The capture file and its first description, under the first free number.
    void CreateCaptureFile(const std::string& FirstName, TFileGuard& File);
    void ShowCreation();
    // Closes the file and writes the description's last version; a file that got no block is
    // removed with its description. Extra is an error line that did not go through the log.
    void EndCaptureFile(TFileGuard& File, std::uint64_t Bytes, double Seconds,
                        const std::string& Extra = {});
    void DropCaptureFile(TFileGuard& File);
    void FinishDescription(std::uint64_t Bytes, double Seconds, const std::string& Extra);
    // The line of a run that received clearly less than its rate and time promise.
    std::optional<std::string> Shortfall(std::uint64_t Bytes, double Seconds) const;

    TVarnKolmApi fLib;
    TOsApi& fOs;
    TRunView& fView;
    std::string fFileName;
    std::vector<std::string> fErrors; // the run's error lines
    TCaptureDescription fDescription;
    std::unique_ptr<TSha256> fHash;
    std::unique_ptr<TDescriptionWriter> fDescriptionWriter;
    std::uint32_t fCreateCode = 0;           // of the capture file, shown at the first block
    std::vector<std::string> fCreationLines; // the first description's failures, likewise
    bool bStopRequested = false;
    bool bBlockSeen = false;
    bool bRunning = false;
    TCaptureOutcome fOutcome;
};
