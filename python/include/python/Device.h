// A device as the Python package's Device object sees it: register reads and writes, each list
// of them as one message answered by one message, on the client room's session; arguments checked
// before anything is sent, and every way a call can end turned into the package's errors. Plain
// C++: the module only converts arguments and errors.
#pragma once

#include <python/PyErrors.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <client/Session.h>
#include <client/StopSignal.h>
#include <queue/QueueParser.h>

namespace kolmpkg {

class TDevice {
public:
    // Connects within TimeoutS, which bounds every later wait too. Throws EValueError for a
    // timeout that is not a positive number of seconds or port 0, EConnectionError when the
    // connect fails, ETimeoutError, EInterrupted when Interrupt says stop.
    TDevice(const std::string& Host, std::uint16_t Port, double TimeoutS,
            const TInterrupt& Interrupt);
    ~TDevice();

    // The values of the registers at Offsets, in order, from one message. EValueError for an
    // offset without a register or an empty list; EDeviceError, EProtocolError, ETimeoutError,
    // EConnectionError, EInterrupted.
    std::vector<std::uint32_t> Read(const std::vector<std::uint8_t>& Offsets,
                                    const TInterrupt& Interrupt);
    // Writes every (offset, value) in one message, each at its register's width. EValueError for
    // an offset without a register or a value that does not fit it, and the errors of Read.
    void Write(const std::vector<TQueueCommand>& Writes, const TInterrupt& Interrupt);
    // Reads and writes in one message, in the order given (the registers of a map by name);
    // the values of the reply's items in order. The errors of Read and Write.
    std::vector<std::uint32_t> Send(const std::vector<TQueueCommand>& Commands,
                                    const TInterrupt& Interrupt);
    // Ends the connection; later calls raise EConnectionError.
    void Close();
    bool Closed() const;

    const std::string& Host() const { return fHost; }
    std::uint16_t Port() const { return fPort; }
    double TimeoutS() const { return fTimeoutS; }

private:
    // One message out, its answer back, checked against Commands; the register values of the
    // reply in order.
    std::vector<std::uint32_t> Exchange(const std::vector<TQueueCommand>& Commands,
                                        const TInterrupt& Interrupt);
    // "127.0.0.1:18767", "[::1]:18767".
    std::string Address() const;

    std::string fHost;
    std::uint16_t fPort;
    double fTimeoutS;
    // One exchange at a time: replies come in the order of the messages.
    mutable std::mutex hExchangeMutex;
    TSession fSession;
    bool bClosed = false;
};

// The text of an offset as the tools write it, "0x17".
std::string OffsetText(std::uint8_t RegOff);
// Throws EValueError for an offset that is not a register's.
void CheckOffset(long long Offset);
// Throws EValueError for a value that does not fit the register at RegOff.
void CheckValue(std::uint8_t RegOff, long long Value);
// Throws EValueError for a host that no name or address can be: empty, or holding a NUL (the
// system's lookup would read only what comes before it).
void CheckHost(const std::string& Host);

} // namespace kolmpkg
