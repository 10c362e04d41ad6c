// One capture run of Streamgrab, free of any window: connect, configure, stream blocks for the
// given time into a new file named after the local start time, stop, disconnect. Beside the file
// its description (NAME.json) is written before the acquisition starts and replaced once it has
// ended, so the loop never waits for the disk. The window hands in the typed values and a view
// that takes log lines and the running byte count.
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

inline constexpr std::uint32_t KMaxChunk = 65536;
// The description keeps at most this many of a run's error lines, each cut to KMaxErrorLine
// bytes, and says how many more there were; so it fits the space set aside for it.
inline constexpr std::size_t KMaxDescriptionErrors = 100;
inline constexpr std::size_t KMaxErrorLine = 300;

// "YYYYMMDD hhmmss.bin" from the local time.
std::string CaptureFileName(const TLocalTime& Time);
// Number 1 is the name itself; later numbers go before ".bin": "… (2).bin", "… (3).bin".
std::string NumberedFileName(const std::string& Name, int Number);

// Writes Count bytes at the record's position in chunks of at most KMaxChunk, one at a time,
// advancing the position by each completed chunk. Returns 0, or the error code of the first
// failed write; the position then stays after the last completed chunk.
std::uint32_t DoWriteFile(TOsApi& Os, THandle File, const void* Buffer, std::uint32_t Count,
                          TOverlapped& Overlapped);

struct TRunInput {
    std::string HostText = "127.0.0.1";
    std::string RateText = "10000";
    bool bScan = true;
    int RangeIndex = 0;
    std::string TimeText = "3";
    // The device's port. None: the library's own choice (ConnectA: the device's port, or
    // VARNKOLM_PORT when set), as Streamgrab's window runs; a port: ConnectPortA on it, so that
    // runs on several ports at once never touch the process's environment.
    std::optional<std::uint16_t> Port;
    // How long the device may send nothing before the run ends with an error line (kolmctl's
    // bound on every wait). None: the run polls until its time is up, as Streamgrab's window does.
    std::optional<double> SilenceS;
};

// What a run needs of its window.
class TRunView {
public:
    virtual ~TRunView() = default;
    virtual void ClearLog() = 0;
    virtual void AppendLog(const std::string& Line) = 0;
    // Sets the running byte count (empty: none) and shows it at once.
    virtual void ShowProgress(const std::string& Text) = 0;
    // Handles all pending window messages; called once per poll of the library.
    virtual void ProcessMessages() = 0;
    // The windowing layer's conversions; they raise its conversion error on bad text.
    virtual std::int32_t StrToInt(const std::string& Text) = 0;
    virtual double StrToFloat(const std::string& Text) = 0;
    virtual std::string FloatToStr(double Value) = 0;
};

class TCaptureRun {
public:
    TCaptureRun(const TVarnKolmApi& Lib, TOsApi& Os, TRunView& View);
    ~TCaptureRun();

    // One whole run. Conversion errors of the typed values, and a system that offers no SHA-256,
    // escape before anything is connected; any other error escapes only after the run's end
    // steps and Disconnect have run.
    void Execute(const TRunInput& Input);
    // Ends the acquisition after the current poll, through the usual end steps.
    void RequestStop() { bStopRequested = true; }
    bool Running() const { return bRunning; }

    // Appends "Error <code> from <Name>." for a non-zero code and returns whether it did.
    bool ReportError(const std::string& Name, std::uint32_t ErrorCode);
    // The file the last run wrote to; empty when it created none.
    const std::string& FileName() const { return fFileName; }
    // The description of the last run's file as the run last wrote it (or meant to).
    const TCaptureDescription& Description() const { return fDescription; }

private:
    class TFileGuard;
    void RunConnected(TVarnKolmHandle Handle, const TRunInput& Input, double Rate,
                      std::uint32_t RangeCode, double Seconds, std::int64_t TickRate,
                      const std::string& BaseName);
    void AcquireLoop(TVarnKolmHandle Handle, std::int64_t TickRate, double Seconds,
                     std::optional<double> SilenceS, TFileGuard& File, TOverlapped& Overlapped);
    void WriteBlock(const std::uint8_t* Block, TFileGuard& File, TOverlapped& Overlapped);
    // The capture file and its first description, under the first free number.
    void CreateCaptureFile(const std::string& BaseName, TFileGuard& File);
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
};
