// One device connection for kolmctl on the link: send one message, wait for the one message that
// answers it, each wait bounded. The link's receive thread only appends and wakes; the frame is
// cut on the caller's thread.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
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
    // Wakes NextFrame's wait, at most once per look it takes.
    void Wake();
    // Cuts the next frame other than a sample block out of fIn.
    TWaitResult TakeFrame(std::string& Frame);

    std::mutex hInMutex; // guards fIn and bClosed
    TByteQueue fIn;
    bool bClosed = false;
    // Bytes or the close came since NextFrame last looked. The waiting thread sleeps on a
    // semaphore rather than a condition: waking from one takes the mutex back marked as
    // contended, which costs a system call per reply on the unlock that follows.
    std::atomic<bool> bWakePending{false};
    struct TSemaphore {
        sem_t h;
        TSemaphore() { sem_init(&h, 0, 0); }
        ~TSemaphore() { sem_destroy(&h); }
        TSemaphore(const TSemaphore&) = delete;
        TSemaphore& operator=(const TSemaphore&) = delete;
    } hInArrived;
    // Last, so that it is freed first: its threads end before the fields they reach.
    TDClientSock fSock;
};

} // namespace kolmctl
