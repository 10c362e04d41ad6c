/*
 * Runs one timed capture: connects through the device library, configures sampling, polls for data
 * blocks and writes them to a file until the time is up or a stop is requested. Execute brackets
 * the connection, RunConnected brackets the acquisition and the file inside it, and AcquireLoop
 * hands each block to WriteBlock. Each bracket runs its end steps on the normal and the
 * exceptional path, so acquisition ends first, then the file closes, then the connection goes.
 * Failed library and file calls are logged rather than thrown. One TOverlapped carries the write
 * position through the whole run.
 */
#include <streamgrab/CaptureRun.h>

#include <streamgrab/DUtils.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace streamgrab {

namespace {

// How many numbered names a run tries before it gives up on a taken name.
constexpr int kMaxFileNumber = 9999;

// Owns a block handed over by the library until it goes out of scope, however that happens.
class TBlock {
public:
    TBlock(void* Block, TOsApi& Os) : fBlock(Block), fOs(Os) {}
    ~TBlock() { fOs.LocalFree(fBlock); }
    // A copy would free the same block a second time.
    TBlock(const TBlock&) = delete;
    TBlock& operator=(const TBlock&) = delete;
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(fBlock); }

private:
    void* fBlock;
    TOsApi& fOs;
};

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
    bool Valid() const { return hFile != INVALID_HANDLE_VALUE; }
    // Closes the file now; false when the close failed.
    bool Close() {
        // The handle is forgotten before the close, so neither a second Close nor the destructor
        // closes it again, even when this close fails. With no file open the result is true.
        const THandle h = std::exchange(hFile, INVALID_HANDLE_VALUE);
        return h == INVALID_HANDLE_VALUE || fOs.CloseHandle(h);
    }

    THandle hFile = INVALID_HANDLE_VALUE;

private:
    TOsApi& fOs;
};

std::string CaptureFileName(const TLocalTime& Time) {
    char name[64];
    // The precision pads with zeros, so month 3 becomes "03" and names sort in time order.
    std::snprintf(name, sizeof name, "%.4d%.2d%.2d %.2d%.2d%.2d.bin", Time.Year, Time.Month,
                  Time.Day, Time.Hour, Time.Minute, Time.Second);
    return name;
}

// Numbers up to 1 leave the name as it is; from 2 on the number goes before the extension, so
// "a.bin" with 2 gives "a (2).bin".
std::string NumberedFileName(const std::string& Name, int Number) {
    if (Number <= 1) {
        return Name;
    }
    const std::string suffix = " (" + std::to_string(Number) + ")";
    const std::string ext = ".bin";
    if (Name.size() >= ext.size() && Name.compare(Name.size() - ext.size(), ext.size(), ext) == 0) {
        return Name.substr(0, Name.size() - ext.size()) + suffix + ext;
    }
    return Name + suffix;
}

// Writes Count bytes at the position held in Overlapped and returns 0 or an error code. A short
// write is continued: with 10 bytes asked and 4 written, the position and the buffer move by 4 and
// the next round asks for 6. A Count of 0 succeeds without a system call.
uint32_t DoWriteFile(TOsApi& Os, THandle File, const void* Buffer, uint32_t Count,
                     TOverlapped& Overlapped) {
    const auto* bytes = static_cast<const uint8_t*>(Buffer);
    while (Count != 0) {
        const uint32_t chunk = std::min(Count, kMaxChunk);
        uint32_t written = 0;
        // Cleared so that a code left by an earlier call is not taken for this one's.
        errno = 0;
        if (!Os.WriteFile(File, bytes, chunk, &written, Overlapped)) {
            if (errno != ERROR_IO_PENDING) {
                return BoolToError(false);
            }
            errno = 0;
            if (!Os.GetOverlappedResult(File, Overlapped, &written)) {
                return BoolToError(false);
            }
        }
        if (written == 0 || written > chunk) {
            // A write that moves nothing would repeat for ever; one that claims more than it was
            // given cannot be trusted. Either is a failure of the write.
            errno = 0;
            // With errno at 0, BoolToError falls back to its general code, 31.
            return BoolToError(false);
        }
        Overlapped.Advance(written);
        bytes += written;
        Count -= written;
    }
    return 0;
}

TCaptureRun::TCaptureRun(const TVarnKolmApi& Lib, TOsApi& Os, TRunView& View)
    : fLib(Lib), fOs(Os), fView(View) {}

// True means an error was logged, which lets callers chain steps with || and return at the first
// failure.
bool TCaptureRun::ReportError(const std::string& Name, uint32_t ErrorCode) {
    if (ErrorCode == 0) {
        return false;
    }
    fView.AppendLog("Error " + std::to_string(ErrorCode) + " from " + Name + ".");
    return true;
}

void TCaptureRun::Execute(const TRunInput& Input) {
    struct TRunningFlag {
        bool& b;
        explicit TRunningFlag(bool& Flag) : b(Flag) { b = true; }
        ~TRunningFlag() { b = false; }
    } running(bRunning);
    // Requests and results of the previous run must not reach into this one.
    bStopRequested = false;
    bCreateFailed = false;
    fFileName.clear();

    fView.ClearLog();
    const int64_t tickRate = fOs.QueryPerformanceFrequency();
    const double rate = fView.StrToInt(Input.RateText);
    if (Input.RangeIndex < 0 || Input.RangeIndex >= static_cast<int>(KADCRangeCodes.size())) {
        fView.AppendLog("Invalid range index " + std::to_string(Input.RangeIndex) + ".");
        return;
    }
    const uint32_t rangeCode = KADCRangeCodes[static_cast<size_t>(Input.RangeIndex)];
    const double seconds = fView.StrToFloat(Input.TimeText);
    // The texts are converted and the name is fixed before connecting, so an exception here leaves
    // no connection to undo, and the name carries the start of the run, not the first block's
    // arrival.
    const std::string baseName = CaptureFileName(fOs.GetLocalTime());

    const TVarnKolmHandle handle =
        fLib.ConnectA(Input.HostText.empty() ? nullptr : Input.HostText.c_str(), 0);
    if (ReportError("ConnectA", BoolToError(handle != 0))) {
        return;
    }
    try {
        RunConnected(handle, Input, rate, rangeCode, seconds, tickRate, baseName);
    } catch (...) {
        ReportError("Disconnect", fLib.Disconnect(handle));
        throw;
    }
    ReportError("Disconnect", fLib.Disconnect(handle));
}

void TCaptureRun::RunConnected(TVarnKolmHandle Handle, const TRunInput& Input, double Rate,
                               uint32_t RangeCode, double Seconds, int64_t TickRate,
                               const std::string& BaseName) {
    // The chain stops at the first step that fails. ADC_GetRate gets the address of Rate, so the
    // log line below shows the rate read back, not simply the one asked for.
    if (ReportError("ADC_Reset", fLib.ADC_Reset(Handle)) ||
        ReportError("ADC_SetRange", fLib.ADC_SetRange(Handle, -1, RangeCode, 0)) ||
        ReportError("ADC_SetChScan", fLib.ADC_SetChScan(Handle, 0, 15)) ||
        ReportError("ADC_SetRate", fLib.ADC_SetRate(Handle, Rate)) ||
        ReportError("ADC_GetRate", fLib.ADC_GetRate(Handle, &Rate))) {
        return;
    }
    fView.AppendLog("Rate: " + fView.FloatToStr(Rate) + " Hz");
    const auto flags =
        static_cast<uint8_t>(ADCStartStream | ADCStart16Bit | (Input.bScan ? ADCStartScan : 0));
    if (ReportError("ADC_AcquireBegin", fLib.ADC_AcquireBegin(Handle, flags))) {
        return;
    }

    // Declared outside the try block because the end steps and the final byte count still need
    // both after the loop.
    TOverlapped overlapped{};
    TFileGuard file(fOs);
    try {
        AcquireLoop(Handle, TickRate, Seconds, BaseName, file, overlapped);
    } catch (...) {
        // Stop the device and keep what was written before the error goes on to the window.
        ReportError("ADC_AcquireEnd", fLib.ADC_AcquireEnd(Handle));
        CloseCaptureFile(file);
        fView.ShowProgress("");
        throw;
    }
    ReportError("ADC_AcquireEnd", fLib.ADC_AcquireEnd(Handle));
    CloseCaptureFile(file);
    fView.AppendLog("Wrote " + Int64AsHex(static_cast<int64_t>(overlapped.Position())) + " B");
    fView.ShowProgress("");
}

void TCaptureRun::AcquireLoop(TVarnKolmHandle Handle, int64_t TickRate, double Seconds,
                              const std::string& BaseName, TFileGuard& File,
                              TOverlapped& Overlapped) {
    const int64_t startTick = fOs.QueryPerformanceCounter();
    // The duration in ticks: 3 seconds at 1,000,000,000 ticks per second give 3,000,000,000.
    const double limit = static_cast<double>(TickRate) * Seconds;
    for (;;) {
        fView.ProcessMessages();
        if (void* data = fLib.ADC_AcquireGetDataPtr(Handle)) {
            const TBlock block(data, fOs);
            WriteBlock(block.Bytes(), BaseName, File, Overlapped);
        }
        const int64_t now = fOs.QueryPerformanceCounter();
        // Checked after the poll, so even a duration of 0 polls once, and a block already fetched
        // is written before a stop takes effect.
        if (static_cast<double>(now - startTick) >= limit || bStopRequested) {
            return;
        }
    }
}

void TCaptureRun::WriteBlock(const uint8_t* Block, const std::string& BaseName, TFileGuard& File,
                             TOverlapped& Overlapped) {
    // A block starts with a four-byte count of the data bytes that follow, so a count of 512 means
    // data at offsets 4 to 515.
    const uint32_t count = ReadU32(std::string_view(reinterpret_cast<const char*>(Block), 4), 0);
    // One attempt per run: a file created later would silently lack the blocks before it.
    if (!File.Valid() && !bCreateFailed) {
        // The file is created when the first block arrives; a run without data leaves none. After
        // a failed creation the run goes on polling, but its blocks are dropped.
        const uint32_t code = CreateCaptureFile(BaseName, File);
        ReportError("CreateFile", code);
        if (code == 0) {
            fView.AppendLog("File: " + fFileName);
        } else {
            bCreateFailed = true;
        }
    }
    if (File.Valid()) {
        ReportError("DoWriteFile", DoWriteFile(fOs, File.hFile, Block + 4, count, Overlapped));
    }
    // The count is hexadecimal: 4096 bytes show as "Wrote 1000 B".
    fView.ShowProgress("Wrote " + Int64AsHex(static_cast<int64_t>(Overlapped.Position())) + " B");
}

uint32_t TCaptureRun::CreateCaptureFile(const std::string& BaseName, TFileGuard& File) {
    for (int number = 1; number <= kMaxFileNumber; ++number) {
        const std::string name = NumberedFileName(BaseName, number);
        errno = 0;
        File.hFile = fOs.CreateFile(name);
        if (File.Valid()) {
            fFileName = name;
            return 0;
        }
        // Only a taken name is worth another number; a different error would be likely to repeat
        // for each of them.
        if (errno != EEXIST) {
            break;
        }
    }
    return BoolToError(false);
}

void TCaptureRun::CloseCaptureFile(TFileGuard& File) {
    errno = 0;
    if (!File.Close()) {
        // A failed close can mean data that never reached the disk; say so.
        ReportError("CloseHandle", BoolToError(false));
    }
}

} // namespace streamgrab
