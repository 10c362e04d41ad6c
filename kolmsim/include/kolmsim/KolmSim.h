#pragma once
// kolmsim: plays one Kolm device on a TCP port, or a fleet of independent devices on a range of
// ports, for tests and for people trying their host software without hardware. The program
// `kolmsim` is a thin shell around TKolmSim.
//
// What the device answers (kolmsim/README.md has the full table):
// - a command message (any MID) whose items are all valid: one message with MID "R" holding one
//   reply item per command item, in order (read reply, write reply echoing the write, the ADC
//   stream start and stop items echoed);
// - a command message with at least one bad item (no register at the offset, a payload of the
//   wrong width, an unknown DID, unknown start flags): nothing of it is executed, and one message
//   with MID "E" holding one DIDDeviceError item per bad item, each a line of text;
// - a frame with a bad checksum: an "E" message with one DIDDeviceError item "Bad checksum.";
//   the frame is dropped and the connection stays up;
// - a frame announcing more than KMaxMessagePayload payload bytes: an "E" message, then the
//   device closes the connection (it can no longer find the next frame).
//
// Typical test use:
//
//     TKolmSim Sim(TKolmSimOptions{.Port = 0});
//     Sim.Start();
//     ... connect to 127.0.0.1:Sim.Port() ...
//     Sim.SetFault("delay=50");
//     Sim.Stop();
//
// A fleet: TKolmSimOptions{.Port = 0, .Devices = 100} plays 100 devices, each with its own
// registers, port A pattern and streams, device d on Port(d).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/KolmDevice.h>

class TPcapRecorder;

// Power-up and reset values of the ADC registers.
inline constexpr std::uint32_t KADCDefaultRate = 10000;
inline constexpr std::uint32_t KADCDefaultRange = KADCRangeCodes[0]; // ±10 V
inline constexpr std::uint32_t KADCDefaultScan = 0x0F00;             // channels 0 to 15

// At most this many sample bytes go into one "S" message (a whole number of scans).
inline constexpr std::size_t KADCMaxBlockBytes = 61440;

// Sample k (counted from the stream start) of channel c: a sine whose frequency grows with the
// channel number, as a signed 16-bit value. The same in every run, so tests can compare bytes.
std::int16_t KolmSimSample(std::uint64_t ScanIndex, unsigned Channel);
// Appends ScanCount scans starting at FirstScan, channels FirstChannel..LastChannel interleaved,
// each sample 16-bit little-endian: exactly the data bytes the device streams.
void KolmSimAppendSamples(std::string& Out, std::uint64_t FirstScan, std::uint64_t ScanCount,
                          unsigned FirstChannel, unsigned LastChannel);

// Faults the device can play on request. Each applies to every connection (of every device, or
// of one device), counted per connection; several can be active together.
enum class TKolmFaultKind {
    Close,    // "close=N": close the connection after answering its N-th message (N = 0: at once)
    BadSum,   // "badsum=N": every N-th answer goes out with a wrong checksum (default 1: all)
    Split,    // "split": every frame sent is written one byte at a time
    Delay,    // "delay=MS": every answer is sent MS milliseconds late (default 100)
    OtherMid, // "othermid=N": every N-th answer goes out with MID "E" instead of "R" (default 1)
    Silent,   // "silent": read everything, answer nothing, stream nothing
};

struct TKolmFault {
    TKolmFaultKind Kind = TKolmFaultKind::Silent;
    std::uint32_t N = 0;
};

// Parses "NAME" or "NAME=N" (N decimal). Raises std::invalid_argument for an unknown name or a
// bad number.
TKolmFault ParseKolmFault(std::string_view Text);
// "NAME" or "NAME=N", as ParseKolmFault reads it.
std::string KolmFaultText(const TKolmFault& Fault);
// One line per fault name with its meaning, for --help.
std::string KolmFaultHelp();

// The received frames kept for ReceivedFrames, at most, by default.
inline constexpr std::size_t KDefaultArchiveBytes = std::size_t{4} << 20;
// A connection that neither sends nor reads anything for this long is closed.
inline constexpr std::chrono::milliseconds KDefaultIdleTimeout = std::chrono::minutes(5);

struct TKolmSimOptions {
    // An address outside 127.0.0.0/8 needs bListenAny: the emulator has no authentication, and
    // anything that reaches the port can write its registers.
    std::string Address = "127.0.0.1";
    bool bListenAny = false;
    std::uint16_t Port = KDevicePort; // 0: any free port, see TKolmSim::Port()
    std::vector<TKolmFault> Faults{};
    bool bHexLog = false; // log every frame received and sent in hex
    // Receives one line per event (connections, errors, hex frames); none: no log.
    // Called from the connection threads, one call at a time.
    std::function<void(const std::string&)> OnLog{};
    // Port A input bits advance one step of their pattern per period.
    std::chrono::milliseconds InputPeriod{500};
    // Bytes of received frames kept for ReceivedFrames, the oldest dropped first; 0 keeps none.
    std::size_t ArchiveBytes = KDefaultArchiveBytes;
    // Connections idle longer than this are closed (0: never), so idle clients cannot take every
    // place; a send that makes no progress for this long ends the connection too.
    std::chrono::milliseconds IdleTimeout = KDefaultIdleTimeout;
    // Records every connection (kolmsim/PcapRecorder.h); none: nothing is recorded. Not owned:
    // it must outlive Stop.
    TPcapRecorder* Recorder = nullptr;
    // Devices played, device d on port Port + d (with Port 0: each on any free port). Each has
    // its own registers, port A pattern and streams, and takes up to 64 connections.
    std::size_t Devices = 1;
    // Each answer's delay is drawn uniformly from [delay - DelayJitter, delay + DelayJitter]
    // (at least 0), delay being the "delay" fault's value (0 without it); 0: no jitter.
    std::chrono::milliseconds DelayJitter{0};
    // A connection's thread waits this long for the next connection before it ends (0: it ends
    // with its connection). A fleet whose clients connect for one command each then makes and
    // unmakes no thread per connection, a third of the processor time of a fleet's run.
    std::chrono::milliseconds ThreadLinger{0};
};

class TKolmSim {
public:
    explicit TKolmSim(TKolmSimOptions Options = {});
    TKolmSim(const TKolmSim&) = delete;
    TKolmSim& operator=(const TKolmSim&) = delete;
    ~TKolmSim(); // stops

    // Binds, listens and starts serving. Raises std::system_error when a port cannot be bound
    // (every port already bound is let go again), std::invalid_argument when the address is not
    // an IPv4 or IPv6 address or not a loopback address without bListenAny (or IPv6 with a
    // Recorder), or when the devices do not
    // fit (none, or past port 65535), std::runtime_error when the process may not open the
    // descriptors the devices need, std::logic_error when running.
    void Start();
    // Closes every connection and the listening sockets and waits for all threads. Idempotent.
    void Stop();
    bool Running() const;
    // The device's bound port (the chosen one when the options asked for 0); 0 before Start.
    // Every call taking a Device raises std::out_of_range for an index past the last device.
    std::uint16_t Port(std::size_t Device = 0) const;
    std::size_t DeviceCount() const;

    // A register's value as a read would answer it (port A levels with the inputs merged in).
    // Raises std::out_of_range for an offset without a register.
    std::uint32_t RegValue(std::uint8_t RegOff, std::size_t Device = 0) const;
    // Stores a value as a write command would.
    void SetRegValue(std::uint8_t RegOff, std::uint32_t Value, std::size_t Device = 0);

    // Port A input bits: a fixed pattern (for tests), or nullopt for the moving one.
    void SetInputPattern(std::optional<std::uint8_t> Pattern, std::size_t Device = 0);

    // Faults of every device: replace any fault of the same kind, or remove all.
    void SetFault(const TKolmFault& Fault);
    void SetFault(std::string_view Text); // as ParseKolmFault
    void ClearFaults();
    std::vector<TKolmFault> Faults() const;
    // Faults of one device only, added to those of every device; a device's fault replaces one of
    // the same kind of every device on that device.
    void SetDeviceFault(std::size_t Device, const TKolmFault& Fault);
    void ClearDeviceFaults(std::size_t Device);

    // Connections open now, and connections accepted since Start, of all devices.
    std::size_t ClientCount() const;
    std::size_t AcceptedCount() const;
    // Write calls made on all sockets so far (shows the "split" fault at work).
    std::uint64_t SendCalls() const;
    // The complete frames received (the most recent, up to ArchiveBytes), in arrival order per
    // connection.
    std::vector<std::string> ReceivedFrames() const;
    // Bytes the emulator holds for received data: the frames kept and each open connection's
    // input. Shows the bounds at work in tests.
    std::size_t HeldBytes() const;
    // Called with each complete frame received, on that connection's thread, before it is
    // handled (and also when the "silent" fault swallows it).
    void SetOnFrame(std::function<void(const std::string& Frame)> OnFrame);

    struct TImpl;

private:
    std::unique_ptr<TImpl> fImpl;
};
