// A device as the Python package's Device object sees it: register reads and writes, each list
// of them as one message answered by one message, checked before anything is sent and against
// what was asked when the answer comes. Plain C++: the module only converts arguments and errors.
#pragma once

#include <python/DeviceLink.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <queue/QueueParser.h>

namespace python {

class TDevice {
public:
    // Connects; throws as TDeviceLink does, EValueError for a timeout that is not a positive
    // number of seconds.
    TDevice(const std::string& Host, std::uint16_t Port, double TimeoutS,
            const TInterruptCheck& Interrupted);
    ~TDevice();

    // The values of the registers at Offsets, in order, from one message. EValueError for an
    // offset without a register or an empty list; EDeviceError, EProtocolError, ETimeoutError,
    // EConnectionError, EInterrupted.
    std::vector<std::uint32_t> Read(const std::vector<std::uint8_t>& Offsets,
                                    const TInterruptCheck& Interrupted);
    // Writes every (offset, value) in one message, each at its register's width. EValueError for
    // an offset without a register or a value that does not fit it, and the errors of Read.
    void Write(const std::vector<TQueueCommand>& Writes, const TInterruptCheck& Interrupted);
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
                                        const TInterruptCheck& Interrupted);

    std::string fHost;
    std::uint16_t fPort;
    double fTimeoutS;
    // One exchange at a time: replies come in the order of the messages.
    mutable std::mutex hExchangeMutex;
    std::unique_ptr<TDeviceLink> fLink;
    TDIDTables fTables;
    // Answers still owed for messages whose wait was given up (a timeout, Ctrl+C): the next
    // exchange takes them off the connection first, so that no answer is read as another's.
    std::size_t fOwed = 0;
};

// The text of an offset as the tools write it, "0x17".
std::string OffsetText(std::uint8_t RegOff);
// Throws EValueError for an offset that is not a register's.
void CheckOffset(long long Offset);
// Throws EValueError for a value that does not fit the register at RegOff.
void CheckValue(std::uint8_t RegOff, long long Value);

} // namespace python
