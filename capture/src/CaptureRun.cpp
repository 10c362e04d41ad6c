#include <capture/CaptureRun.h>

#include <capture/DUtils.h>
#include <capture/DescriptionWriter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <numeric>
#include <utility>

namespace {

// How many numbered names a run tries before it gives up on a taken name.
constexpr int KMaxFileNumber = 9999;

// A run that received less than this share of what its rate promises for its time, less the
// leeway and a chunk's worth, did not get what it asked for: the leeway covers the stream's start
// and the blocks still on their way when the time is up.
constexpr double KPromiseShare = 0.9;
constexpr double KStreamLeewayS = 0.5;

// Owns a block handed over by the library until it goes out of scope, however that happens.
class TBlock {
public:
    TBlock(void* Block, TOsApi& Os) : fBlock(Block), fOs(Os) {}
    ~TBlock() { fOs.LocalFree(fBlock); }
    TBlock(const TBlock&) = delete;
    TBlock& operator=(const TBlock&) = delete;
    const std::uint8_t* Bytes() const { return static_cast<const std::uint8_t*>(fBlock); }

private:
    void* fBlock;
    TOsApi& fOs;
};

// Local time minus UTC in minutes, from two readings of the same clock.
int UtcOffsetMinutes(const TLocalTime& Local, const TLocalTime& Utc) {
    const auto Seconds = [](const TLocalTime& T) {
        const std::chrono::sys_days Day{std::chrono::year{T.Year} / static_cast<unsigned>(T.Month) /
                                        static_cast<unsigned>(T.Day)};
        return static_cast<double>(Day.time_since_epoch().count()) * 86400.0 + T.Hour * 3600.0 +
               T.Minute * 60.0 + T.Second;
    };
    // The two readings may fall on either side of a second.
    return static_cast<int>(std::lround((Seconds(Local) - Seconds(Utc)) / 60.0));
}

std::string CurrentErrorText() {
    try {
        throw;
    } catch (const std::exception& Error) {
        return Error.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace

// The capture file of a run; closed at the latest when the run is left.
class TCaptureRun::TFileGuard {
public:
    explicit TFileGuard(TOsApi& Os) : fOs(Os) {}
    ~TFileGuard() {
        if (Valid()) {
            fOs.CloseHandle(hFile);
        }
    }
    TFileGuard(const TFileGuard&) = delete;
    TFileGuard& operator=(const TFileGuard&) = delete;
    bool Valid() const { return hFile != KInvalidHandleValue; }
    // Closes the file now; false when the close failed.
    bool Close() {
        const THandle hOld = std::exchange(hFile, KInvalidHandleValue);
        return hOld == KInvalidHandleValue || fOs.CloseHandle(hOld);
    }

    THandle hFile = KInvalidHandleValue;

private:
    TOsApi& fOs;
};

std::string CaptureFileName(const TLocalTime& Time) {
    char Name[64];
    std::snprintf(Name, sizeof Name, "%.4d%.2d%.2d %.2d%.2d%.2d.bin", Time.Year, Time.Month,
                  Time.Day, Time.Hour, Time.Minute, Time.Second);
    return Name;
}

std::string NumberedFileName(const std::string& Name, int Number) {
    if (Number <= 1) {
        return Name;
    }
    const std::string Suffix = " (" + std::to_string(Number) + ")";
    const std::string Ext = ".bin";
    if (Name.size() >= Ext.size() && Name.compare(Name.size() - Ext.size(), Ext.size(), Ext) == 0) {
        return Name.substr(0, Name.size() - Ext.size()) + Suffix + Ext;
    }
    return Name + Suffix;
}

const char* StepName(TCaptureStep Step) {
    switch (Step) {
    case TCaptureStep::None:
        return "";
    case TCaptureStep::Request:
        return "Request";
    case TCaptureStep::ConnectA:
        return "ConnectA";
    case TCaptureStep::ConnectPortA:
        return "ConnectPortA";
    case TCaptureStep::Reset:
        return "ADC_Reset";
    case TCaptureStep::SetRange:
        return "ADC_SetRange";
    case TCaptureStep::SetChScan:
        return "ADC_SetChScan";
    case TCaptureStep::SetRate:
        return "ADC_SetRate";
    case TCaptureStep::GetRate:
        return "ADC_GetRate";
    case TCaptureStep::AcquireBegin:
        return "ADC_AcquireBegin";
    case TCaptureStep::Poll:
        return "ADC_AcquireGetDataPtr";
    case TCaptureStep::CreateFile:
        return "CreateFile";
    case TCaptureStep::WriteFile:
        return "DoWriteFile";
    case TCaptureStep::Description:
        return "Description";
    case TCaptureStep::AcquireEnd:
        return "ADC_AcquireEnd";
    case TCaptureStep::CloseFile:
        return "CloseHandle";
    case TCaptureStep::Disconnect:
        return "Disconnect";
    }
    return "";
}

std::string WroteText(std::uint64_t Bytes) {
    return "Wrote " + Int64AsHex(static_cast<std::int64_t>(Bytes)) + " B";
}

TStepFailure ConfigureAdc(const TVarnKolmApi& Lib, TVarnKolmHandle Handle, std::uint32_t RangeCode,
                          double& RateHz) {
    // Each step only once the one before it succeeded, as the device library expects them.
    if (const std::uint32_t Code = Lib.ADC_Reset(Handle); Code != 0) {
        return {TCaptureStep::Reset, Code};
    }
    if (const std::uint32_t Code = Lib.ADC_SetRange(Handle, -1, RangeCode, 0); Code != 0) {
        return {TCaptureStep::SetRange, Code};
    }
    if (const std::uint32_t Code = Lib.ADC_SetChScan(Handle, 0, 15); Code != 0) {
        return {TCaptureStep::SetChScan, Code};
    }
    if (const std::uint32_t Code = Lib.ADC_SetRate(Handle, RateHz); Code != 0) {
        return {TCaptureStep::SetRate, Code};
    }
    if (const std::uint32_t Code = Lib.ADC_GetRate(Handle, &RateHz); Code != 0) {
        return {TCaptureStep::GetRate, Code};
    }
    return {};
}

std::uint8_t AcquireFlags(bool bScan) {
    return static_cast<std::uint8_t>(ADCStartStream | ADCStart16Bit | (bScan ? ADCStartScan : 0));
}

TCaptureRun::TCaptureRun(const TVarnKolmApi& Lib, TOsApi& Os, TRunView& View)
    : fLib(Lib), fOs(Os), fView(View) {}

TCaptureRun::~TCaptureRun() = default;

void TCaptureRun::Note(const std::string& Line) {
    fView.AppendRunLine({TRunLine::TKind::Note, Line, 0});
}

void TCaptureRun::Fail(TCaptureStep Step, std::uint32_t ErrorCode, const std::string& Line) {
    if (fOutcome.FailedStep == TCaptureStep::None) {
        fOutcome.FailedStep = Step;
        fOutcome.FailedCode = ErrorCode;
    }
    fErrors.push_back(Line);
    fView.AppendRunLine({TRunLine::TKind::Error, Line, 0});
}

bool TCaptureRun::ReportError(TCaptureStep Step, std::uint32_t ErrorCode) {
    if (ErrorCode == 0) {
        return false;
    }
    Fail(Step, ErrorCode, "Error " + std::to_string(ErrorCode) + " from " + StepName(Step) + ".");
    return true;
}

TCaptureOutcome TCaptureRun::Execute(const TCaptureRequest& Request) {
    struct TRunningFlag {
        bool& bFlag;
        explicit TRunningFlag(bool& Flag) : bFlag(Flag) { bFlag = true; }
        ~TRunningFlag() { bFlag = false; }
    } RunningGuard(bRunning);
    bStopRequested = false;
    bBlockSeen = false;
    fCreateCode = 0;
    fCreationLines.clear();
    fFileName.clear();
    fErrors.clear();
    fDescription = {};
    fHash.reset();
    fDescriptionWriter.reset();
    fOutcome = {};

    fView.ClearLog();
    const std::int64_t TickRate = fOs.QueryPerformanceFrequency();
    if (Request.RangeIndex < 0 || Request.RangeIndex >= static_cast<int>(KADCRangeCodes.size())) {
        // A line of the log, as the window has always said it, not one of the run's errors.
        Note("Invalid range index " + std::to_string(Request.RangeIndex) + ".");
        fOutcome.FailedStep = TCaptureStep::Request;
        fOutcome.FailedCode = EINVAL;
        return fOutcome;
    }
    const std::uint32_t RangeCode = KADCRangeCodes[static_cast<std::size_t>(Request.RangeIndex)];
    const double Seconds = Request.Seconds;
    // Said now, not once the device streams into a file.
    fHash = std::make_unique<TSha256>();
    const TLocalTime Local = fOs.GetLocalTime();
    const TLocalTime Utc = fOs.GetSystemTime();
    const std::string FirstName =
        Request.BaseName.empty() ? CaptureFileName(Local) : Request.BaseName + ".bin";

    fDescription.Host = Request.HostLabel.empty() ? Request.HostText : Request.HostLabel;
    fDescription.StartedUtc =
        IsoUtcText(Utc.Year, Utc.Month, Utc.Day, Utc.Hour, Utc.Minute, Utc.Second);
    fDescription.StartedLocal =
        IsoLocalText(Local.Year, Local.Month, Local.Day, Local.Hour, Local.Minute, Local.Second,
                     UtcOffsetMinutes(Local, Utc));
    fDescription.DurationRequestedS = Seconds;
    fDescription.RateRequestedHz = Request.RateHz;
    fDescription.Range = RangeCodingOf(RangeCode);
    // ConfigureAdc scans channels 0-15; without the scan flag the device sends the first only.
    fDescription.Channels.resize(Request.bScan ? KADCChannelCount : 1);
    std::iota(fDescription.Channels.begin(), fDescription.Channels.end(), 0);
    fDescription.Sha256 = fHash->HexDigest();

    const char* Host = Request.HostText.empty() ? nullptr : Request.HostText.c_str();
    const TVarnKolmHandle Handle =
        Request.Port ? fLib.ConnectPortA(Host, *Request.Port) : fLib.ConnectA(Host, 0);
    if (ReportError(Request.Port ? TCaptureStep::ConnectPortA : TCaptureStep::ConnectA,
                    BoolToError(Handle != 0))) {
        return FinishOutcome();
    }
    fOutcome.bConnected = true;
    try {
        RunConnected(Handle, Request, RangeCode, TickRate, FirstName);
    } catch (...) {
        ReportError(TCaptureStep::Disconnect, fLib.Disconnect(Handle));
        FinishOutcome();
        throw;
    }
    ReportError(TCaptureStep::Disconnect, fLib.Disconnect(Handle));
    return FinishOutcome();
}

const TCaptureOutcome& TCaptureRun::FinishOutcome() {
    fOutcome.FileName = fFileName;
    if (!fFileName.empty()) {
        fOutcome.Bytes = fDescription.Bytes;
        fOutcome.Scans = fDescription.Scans;
        fOutcome.bComplete = fDescription.bComplete;
    }
    fOutcome.Errors = fErrors;
    return fOutcome;
}

void TCaptureRun::RunConnected(TVarnKolmHandle Handle, const TCaptureRequest& Request,
                               std::uint32_t RangeCode, std::int64_t TickRate,
                               const std::string& FirstName) {
    const double Seconds = Request.Seconds;
    double Rate = Request.RateHz;
    if (const TStepFailure Failure = ConfigureAdc(fLib, Handle, RangeCode, Rate);
        ReportError(Failure.Step, Failure.Code)) {
        return;
    }
    Note("Rate: " + fView.FloatToStr(Rate) + " Hz");
    fDescription.RateHz = Rate;
    // The file and its first description are made before the device starts streaming, so that
    // the loop never waits for the disk.
    TOverlapped Overlapped{};
    TFileGuard File(fOs);
    CreateCaptureFile(FirstName, File);
    if (ReportError(TCaptureStep::AcquireBegin,
                    fLib.ADC_AcquireBegin(Handle, AcquireFlags(Request.bScan)))) {
        DropCaptureFile(File);
        return;
    }

    try {
        AcquireLoop(Handle, TickRate, Seconds, Request.SilenceS, File, Overlapped);
    } catch (...) {
        // Stop the device and keep what was written before the error goes on to the window.
        const std::string Error = CurrentErrorText();
        ReportError(TCaptureStep::AcquireEnd, fLib.ADC_AcquireEnd(Handle));
        EndCaptureFile(File, Overlapped.Position(), Seconds, Error);
        fView.ClearProgress();
        throw;
    }
    ReportError(TCaptureStep::AcquireEnd, fLib.ADC_AcquireEnd(Handle));
    EndCaptureFile(File, Overlapped.Position(), Seconds);
    fView.AppendRunLine(
        {TRunLine::TKind::Wrote, WroteText(Overlapped.Position()), Overlapped.Position()});
    fView.ClearProgress();
}

void TCaptureRun::AcquireLoop(TVarnKolmHandle Handle, std::int64_t TickRate, double Seconds,
                              std::optional<double> SilenceS, TFileGuard& File,
                              TOverlapped& Overlapped) {
    const std::int64_t StartTick = fOs.QueryPerformanceCounter();
    const double Limit = static_cast<double>(TickRate) * Seconds;
    const double SilenceLimit = static_cast<double>(TickRate) * SilenceS.value_or(0);
    std::int64_t LastBlockTick = StartTick;
    for (;;) {
        fView.ProcessMessages();
        // NULL alone means no block yet; NULL with errno set means the device is gone or its
        // stream broke, and polling on would only run out the clock.
        errno = 0;
        void* Data = fLib.ADC_AcquireGetDataPtr(Handle);
        const int PollError = errno;
        if (Data) {
            const TBlock Block(Data, fOs);
            WriteBlock(Block.Bytes(), File, Overlapped);
        } else if (PollError != 0) {
            ReportError(TCaptureStep::Poll, static_cast<std::uint32_t>(PollError));
            return;
        }
        const std::int64_t Now = fOs.QueryPerformanceCounter();
        if (static_cast<double>(Now - StartTick) >= Limit || bStopRequested) {
            return;
        }
        if (Data) {
            LastBlockTick = Now;
        } else if (SilenceS && static_cast<double>(Now - LastBlockTick) >= SilenceLimit) {
            // The connection is open and nothing comes: said now, not when the time is up.
            ReportError(TCaptureStep::Poll, ETIMEDOUT);
            return;
        }
    }
}

void TCaptureRun::WriteBlock(const std::uint8_t* Block, TFileGuard& File, TOverlapped& Overlapped) {
    const std::uint32_t Count =
        ReadU32(std::string_view(reinterpret_cast<const char*>(Block), 4), 0);
    if (!std::exchange(bBlockSeen, true)) {
        ShowCreation();
    }
    if (File.Valid()) {
        const std::uint64_t Before = Overlapped.Position();
        ReportError(TCaptureStep::WriteFile,
                    DoWriteFile(fOs, File.hFile, Block + 4, Count, Overlapped));
        // What reached the file is the block up to the last completed chunk; it is hashed from
        // the block while it is at hand, so the file is never read back.
        fHash->Add(Block + 4, static_cast<std::size_t>(Overlapped.Position() - Before));
    }
    fView.ShowProgress(Overlapped.Position());
}

void TCaptureRun::CreateCaptureFile(const std::string& FirstName, TFileGuard& File) {
    // One attempt per run: a file created later would silently lack the blocks before it.
    fCreateCode = EEXIST;
    for (int Number = 1; Number <= KMaxFileNumber; ++Number) {
        const std::string Name = NumberedFileName(FirstName, Number);
        fDescription.DataFile = Name;
        // The description is in place before its capture file exists, so a reader never finds
        // the file without it; a name whose description is taken is not used.
        auto Writer = std::make_unique<TDescriptionWriter>(fOs);
        std::vector<std::string> Failures;
        if (!Writer->Begin(DescriptionPathFor(Name), fDescription, Failures)) {
            continue;
        }
        errno = 0;
        File.hFile = fOs.CreateFile(Name);
        if (File.Valid()) {
            fFileName = Name;
            fDescriptionWriter = std::move(Writer);
            fCreationLines = std::move(Failures);
            fCreateCode = 0;
            return;
        }
        const bool bTaken = errno == EEXIST;
        fCreateCode = BoolToError(false);
        Writer->Abandon();
        if (!bTaken) {
            return;
        }
    }
}

void TCaptureRun::ShowCreation() {
    // What making the file met is said when the first block arrives, as if it were made then: a
    // run that gets no block leaves no file and says nothing of one.
    if (ReportError(TCaptureStep::CreateFile, fCreateCode)) {
        return;
    }
    Note("File: " + fFileName);
    for (const std::string& Line : fCreationLines) {
        Fail(TCaptureStep::Description, fDescriptionWriter->FirstFailureCode(), Line);
    }
}

void TCaptureRun::EndCaptureFile(TFileGuard& File, std::uint64_t Bytes, double Seconds,
                                 const std::string& Extra) {
    if (!bBlockSeen) {
        DropCaptureFile(File);
        return;
    }
    errno = 0;
    if (!File.Close()) {
        // A failed close can mean data that never reached the disk; say so.
        ReportError(TCaptureStep::CloseFile, BoolToError(false));
    }
    if (fDescriptionWriter) {
        FinishDescription(Bytes, Seconds, Extra);
    }
}

void TCaptureRun::DropCaptureFile(TFileGuard& File) {
    if (!File.Valid()) {
        return;
    }
    File.Close();
    fOs.DeleteFile(fFileName);
    fFileName.clear();
    fDescriptionWriter->Abandon();
    fDescriptionWriter.reset();
}

std::optional<std::string> TCaptureRun::Shortfall(std::uint64_t Bytes, double Seconds) const {
    const double ScanBytes = 2.0 * static_cast<double>(fDescription.Channels.size());
    const double Floor =
        KPromiseShare * fDescription.RateHz * (Seconds - KStreamLeewayS) * ScanBytes - KMaxChunk;
    if (!(static_cast<double>(Bytes) < Floor)) {
        return std::nullopt;
    }
    char Promised[64];
    std::snprintf(Promised, sizeof Promised, "%.0f", fDescription.RateHz * Seconds * ScanBytes);
    return "Received " + std::to_string(Bytes) + " of the " + Promised +
           " bytes that the rate and time promise.";
}

void TCaptureRun::FinishDescription(std::uint64_t Bytes, double Seconds, const std::string& Extra) {
    fDescription.Bytes = Bytes;
    fDescription.Scans = Bytes / (2 * fDescription.Channels.size());
    fDescription.Sha256 = fHash->HexDigest();
    std::vector<std::string> Lines = fErrors;
    if (bStopRequested) {
        Lines.push_back("Stopped before the requested time.");
    }
    if (!Extra.empty()) {
        Lines.push_back(Extra);
    }
    // A device that stops sending but keeps its connection open ends a run that looks whole.
    if (const auto Short = Shortfall(Bytes, Seconds); Short && Lines.empty()) {
        Lines.push_back(*Short);
    }
    fDescription.bComplete = Lines.empty();
    fDescription.Errors.clear();
    for (std::size_t i = 0; i < Lines.size() && i < KMaxDescriptionErrors; ++i) {
        fDescription.Errors.push_back(Lines[i].substr(0, KMaxErrorLine));
    }
    if (Lines.size() > KMaxDescriptionErrors) {
        fDescription.Errors.push_back("... and " +
                                      std::to_string(Lines.size() - KMaxDescriptionErrors) +
                                      " more error lines.");
    }
    if (const std::string Failure = fDescriptionWriter->Finish(fDescription); !Failure.empty()) {
        Fail(TCaptureStep::Description, fDescriptionWriter->FirstFailureCode(), Failure);
    }
    fDescriptionWriter.reset();
}
