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

std::uint32_t DoWriteFile(TOsApi& Os, THandle File, const void* Buffer, std::uint32_t Count,
                          TOverlapped& Overlapped) {
    const auto* Bytes = static_cast<const std::uint8_t*>(Buffer);
    while (Count != 0) {
        const std::uint32_t Chunk = std::min(Count, KMaxChunk);
        std::uint32_t Written = 0;
        errno = 0;
        if (!Os.WriteFile(File, Bytes, Chunk, &Written, Overlapped)) {
            if (errno != KErrorIoPending) {
                return BoolToError(false);
            }
            errno = 0;
            if (!Os.GetOverlappedResult(File, Overlapped, &Written)) {
                return BoolToError(false);
            }
        }
        if (Written == 0 || Written > Chunk) {
            // A write that moves nothing would repeat for ever; one that claims more than it was
            // given cannot be trusted. Either is a failure of the write.
            errno = 0;
            return BoolToError(false);
        }
        Overlapped.Advance(Written);
        Bytes += Written;
        Count -= Written;
    }
    return 0;
}

TCaptureRun::TCaptureRun(const TVarnKolmApi& Lib, TOsApi& Os, TRunView& View)
    : fLib(Lib), fOs(Os), fView(View) {}

TCaptureRun::~TCaptureRun() = default;

bool TCaptureRun::ReportError(const std::string& Name, std::uint32_t ErrorCode) {
    if (ErrorCode == 0) {
        return false;
    }
    const std::string Line = "Error " + std::to_string(ErrorCode) + " from " + Name + ".";
    fErrors.push_back(Line);
    fView.AppendLog(Line);
    return true;
}

void TCaptureRun::Execute(const TRunInput& Input) {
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

    fView.ClearLog();
    const std::int64_t TickRate = fOs.QueryPerformanceFrequency();
    const double Rate = fView.StrToInt(Input.RateText);
    if (Input.RangeIndex < 0 || Input.RangeIndex >= static_cast<int>(KADCRangeCodes.size())) {
        fView.AppendLog("Invalid range index " + std::to_string(Input.RangeIndex) + ".");
        return;
    }
    const std::uint32_t RangeCode = KADCRangeCodes[static_cast<std::size_t>(Input.RangeIndex)];
    const double Seconds = fView.StrToFloat(Input.TimeText);
    // Said now, not once the device streams into a file.
    fHash = std::make_unique<TSha256>();
    const TLocalTime Local = fOs.GetLocalTime();
    const TLocalTime Utc = fOs.GetSystemTime();
    const std::string BaseName = CaptureFileName(Local);

    fDescription.Host = Input.HostText;
    fDescription.StartedUtc =
        IsoUtcText(Utc.Year, Utc.Month, Utc.Day, Utc.Hour, Utc.Minute, Utc.Second);
    fDescription.StartedLocal =
        IsoLocalText(Local.Year, Local.Month, Local.Day, Local.Hour, Local.Minute, Local.Second,
                     UtcOffsetMinutes(Local, Utc));
    fDescription.DurationRequestedS = Seconds;
    fDescription.RateRequestedHz = Rate;
    fDescription.Range = RangeCodingOf(RangeCode);
    // ADC_SetChScan(0, 15) below; without the scan flag the device sends the first channel only.
    fDescription.Channels.resize(Input.bScan ? KADCChannelCount : 1);
    std::iota(fDescription.Channels.begin(), fDescription.Channels.end(), 0);
    fDescription.Sha256 = fHash->HexDigest();

    const char* Host = Input.HostText.empty() ? nullptr : Input.HostText.c_str();
    const TVarnKolmHandle Handle =
        Input.Port ? fLib.ConnectPortA(Host, *Input.Port) : fLib.ConnectA(Host, 0);
    if (ReportError(Input.Port ? "ConnectPortA" : "ConnectA", BoolToError(Handle != 0))) {
        return;
    }
    try {
        RunConnected(Handle, Input, Rate, RangeCode, Seconds, TickRate, BaseName);
    } catch (...) {
        ReportError("Disconnect", fLib.Disconnect(Handle));
        throw;
    }
    ReportError("Disconnect", fLib.Disconnect(Handle));
}

void TCaptureRun::RunConnected(TVarnKolmHandle Handle, const TRunInput& Input, double Rate,
                               std::uint32_t RangeCode, double Seconds, std::int64_t TickRate,
                               const std::string& BaseName) {
    if (ReportError("ADC_Reset", fLib.ADC_Reset(Handle)) ||
        ReportError("ADC_SetRange", fLib.ADC_SetRange(Handle, -1, RangeCode, 0)) ||
        ReportError("ADC_SetChScan", fLib.ADC_SetChScan(Handle, 0, 15)) ||
        ReportError("ADC_SetRate", fLib.ADC_SetRate(Handle, Rate)) ||
        ReportError("ADC_GetRate", fLib.ADC_GetRate(Handle, &Rate))) {
        return;
    }
    fView.AppendLog("Rate: " + fView.FloatToStr(Rate) + " Hz");
    fDescription.RateHz = Rate;
    // The file and its first description are made before the device starts streaming, so that
    // the loop never waits for the disk.
    TOverlapped Overlapped{};
    TFileGuard File(fOs);
    CreateCaptureFile(BaseName, File);
    const auto Flags = static_cast<std::uint8_t>(ADCStartStream | ADCStart16Bit |
                                                 (Input.bScan ? ADCStartScan : 0));
    if (ReportError("ADC_AcquireBegin", fLib.ADC_AcquireBegin(Handle, Flags))) {
        DropCaptureFile(File);
        return;
    }

    try {
        AcquireLoop(Handle, TickRate, Seconds, Input.SilenceS, File, Overlapped);
    } catch (...) {
        // Stop the device and keep what was written before the error goes on to the window.
        const std::string Error = CurrentErrorText();
        ReportError("ADC_AcquireEnd", fLib.ADC_AcquireEnd(Handle));
        EndCaptureFile(File, Overlapped.Position(), Seconds, Error);
        fView.ShowProgress("");
        throw;
    }
    ReportError("ADC_AcquireEnd", fLib.ADC_AcquireEnd(Handle));
    EndCaptureFile(File, Overlapped.Position(), Seconds);
    fView.AppendLog("Wrote " + Int64AsHex(static_cast<std::int64_t>(Overlapped.Position())) + " B");
    fView.ShowProgress("");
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
            ReportError("ADC_AcquireGetDataPtr", static_cast<std::uint32_t>(PollError));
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
            ReportError("ADC_AcquireGetDataPtr", ETIMEDOUT);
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
        ReportError("DoWriteFile", DoWriteFile(fOs, File.hFile, Block + 4, Count, Overlapped));
        // What reached the file is the block up to the last completed chunk; it is hashed from
        // the block while it is at hand, so the file is never read back.
        fHash->Add(Block + 4, static_cast<std::size_t>(Overlapped.Position() - Before));
    }
    fView.ShowProgress("Wrote " + Int64AsHex(static_cast<std::int64_t>(Overlapped.Position())) +
                       " B");
}

void TCaptureRun::CreateCaptureFile(const std::string& BaseName, TFileGuard& File) {
    // One attempt per run: a file created later would silently lack the blocks before it.
    fCreateCode = EEXIST;
    for (int Number = 1; Number <= KMaxFileNumber; ++Number) {
        const std::string Name = NumberedFileName(BaseName, Number);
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
    if (ReportError("CreateFile", fCreateCode)) {
        return;
    }
    fView.AppendLog("File: " + fFileName);
    for (const std::string& Line : fCreationLines) {
        fErrors.push_back(Line);
        fView.AppendLog(Line);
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
        ReportError("CloseHandle", BoolToError(false));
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
        fErrors.push_back(Failure);
        fView.AppendLog(Failure);
    }
    fDescriptionWriter.reset();
}
