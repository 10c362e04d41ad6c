// Captures for the Python package: one capture run into a folder, by the same run as Streamgrab
// and kolmctl; a capture file checked against its description before its samples are mapped; the
// samples in volts; and the device's stream handed over block by block, through the device
// library as the run uses it.
#pragma once

#include <python/PyErrors.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <capture/VarnKolmApi.h>

namespace kolmpkg {

// What a capture or a stream asks of the device, checked before anything is sent.
struct TAcquireArgs {
    std::string Host = "127.0.0.1";
    std::uint16_t Port = 0;
    std::int64_t RateHz = 10000;
    bool bScan = true;
    int RangeIndex = 0; // in the range table's order
    double Seconds = 3; // infinite for a stream that runs until it is closed
    double TimeoutS = 5;
    // Throws EValueError for anything out of bounds; infinite seconds only when bOpenEnded.
    void Check(bool bOpenEnded) const;
};

// "±10V" or "+-10V", ..., "0-1V": the index in the range table; EValueError naming the choices.
int RangeIndexOf(const std::string& Text);

// A capture as Python gets it (the capture room's ::TCaptureOutcome is how the run ended).
struct TCaptureOutcome {
    std::string Path;            // the capture file; empty when the run created none
    std::string DescriptionPath; // NAME.json beside it
    std::uint64_t Bytes = 0;
    std::uint64_t Scans = 0;
    bool bComplete = false;
    std::vector<std::string> Log;    // the run's lines, as Streamgrab's window shows them
    std::vector<std::string> Errors; // the run's error lines
};

// One capture run into the folder Out; the run's own lines and description. Throws EValueError
// for bad arguments or a folder that is not one, EConnectionError when the device cannot be
// reached, EDeviceError for the run's error lines, ETimeoutError when no sample block came
// within the timeout, EInterrupted; in each of the last three the run has ended through its end
// steps and the description is truthful.
TCaptureOutcome RunCapture(const TAcquireArgs& Args, const std::string& Out,
                           const TInterruptCheck& Interrupted);

// A capture file checked against its description: a regular file, of exactly the bytes and
// whole scans the description says (and with Verify its SHA-256). Throws EFileError when the
// file or its description cannot be read, EValueError when they do not agree.
struct TOpenedCapture {
    std::string DescriptionJson; // the description as checked, in its canonical form
    std::uint64_t Scans = 0;
    std::size_t Channels = 0;
    double RateHz = 0;
    double VoltsPerCount = 1;
    double VoltsOffset = 0;
};
TOpenedCapture OpenCapture(const std::string& Path, bool bVerify,
                           const TInterruptCheck& Interrupted);

// Out[i] = Raw[i] * VoltsPerCount + VoltsOffset for Count samples.
void ToVolts(const std::int16_t* Raw, std::size_t Count, double VoltsPerCount, double VoltsOffset,
             double* Out);

// The device's ADC stream, configured and started as the capture run does it, block by block.
class TSampleStream {
public:
    // Connects, configures and starts; EConnectionError or EDeviceError ("Error N from X.").
    explicit TSampleStream(const TAcquireArgs& Args);
    ~TSampleStream();
    TSampleStream(const TSampleStream&) = delete;
    TSampleStream& operator=(const TSampleStream&) = delete;

    // The next block (the library's: a 4-byte count, then that many bytes of whole scans; the
    // caller frees it with free()), or nullptr once the seconds are over. ETimeoutError when no
    // block came within the timeout, EDeviceError when the stream broke, EInterrupted.
    void* Next(const TInterruptCheck& Interrupted);
    // Stops the stream and disconnects; nothing when already done. Throws EDeviceError for the
    // library's error lines of the end steps.
    void Close();

    std::size_t Channels() const { return fChannels; }
    double RateHz() const { return fRateHz; }

private:
    TVarnKolmApi fLib;
    TAcquireArgs fArgs;
    TVarnKolmHandle hDevice = 0;
    bool bAcquiring = false;
    std::size_t fChannels;
    double fRateHz = 0;
    std::chrono::steady_clock::time_point fStarted;
    std::chrono::steady_clock::time_point fLastBlock;
};

} // namespace kolmpkg
