// One device connection for kolmctl on the link: send one message, wait for the one message that
// answers it, each wait bounded. The link's receive thread only appends and wakes; the frame is
// cut on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>

namespace kolmctl {

using TClock = std::chrono::steady_clock;

enum class TWaitResult {
    Frame,   // a whole message frame came
    Closed,  // the device closed the connection first
    Timeout, // nothing whole came in time
    TooLong, // the device announced a message longer than any it sends
};

class TDeviceSession {
public:
    TDeviceSession();
    ~TDeviceSession();
    TDeviceSession(const TDeviceSession&) = delete;
    TDeviceSession& operator=(const TDeviceSession&) = delete;

    // The link's ConnectTo: 0, or its error code.
    std::uint32_t Connect(const std::string& Host, std::uint16_t Port);
    // Queues the bytes for sending; returns at once.
    void Send(std::string Bytes);
    // The next message frame other than a sample block, by Deadline at the latest.
    TWaitResult NextFrame(TClock::time_point Deadline, std::string& Frame);

private:
    // Cuts the next frame other than a sample block out of fIn; hInMutex is held.
    TWaitResult TakeFrame(std::string& Frame);

    std::mutex hInMutex; // guards fIn, bClosed and bNews
    TByteQueue fIn;
    bool bClosed = false;
    // Bytes or the close came since NextFrame last looked.
    bool bNews = false;
    std::condition_variable fNews;
    // Last, so that it is freed first: its threads end before the fields they reach.
    TDClientSock fSock;
};

} // namespace kolmctl
