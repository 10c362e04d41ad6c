// One device connection for the Python package on the link: connect within a time limit, send a
// message, wait for the next message other than a sample block. Every wait is cut into short
// slices so that the caller can be asked in between whether the user has pressed Ctrl+C; the
// link's receive thread only appends and wakes, the frame is cut on the caller's thread.
#pragma once

#include <python/PyErrors.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>

namespace python {

using TClock = std::chrono::steady_clock;

class TDeviceLink {
public:
    // Connects to Host:Port within TimeoutS seconds, which bound every later wait too; throws
    // EConnectionError, ETimeoutError or EInterrupted.
    TDeviceLink(const std::string& Host, std::uint16_t Port, double TimeoutS,
                const TInterruptCheck& Interrupted);
    ~TDeviceLink();
    TDeviceLink(const TDeviceLink&) = delete;
    TDeviceLink& operator=(const TDeviceLink&) = delete;

    // Queues the bytes for sending; returns at once.
    void Send(std::string Bytes);
    // The time a wait may take from now.
    TClock::time_point Deadline() const;
    // The next message frame other than a sample block, by Deadline. Throws ETimeoutError,
    // EConnectionReset when the device closed the connection first, EProtocolError when it
    // announces a message longer than any it sends, EInterrupted.
    std::string NextFrame(TClock::time_point Deadline, const TInterruptCheck& Interrupted);

    // What the link's threads and a connect still running share; the connect's thread co-owns
    // it, so a connect given up at its deadline finishes on its own.
    struct TShared;

private:
    double fTimeoutS;
    std::shared_ptr<TShared> fShared;
};

} // namespace python
