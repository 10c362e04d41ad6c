// How a wait on devices learns that the user wants it to end (Ctrl+C): a descriptor the client's
// loop watches beside its sockets, so that nothing polls. A signal handler or another thread
// writes to it; when it becomes readable the loop empties it and asks whether to stop, since a
// descriptor shared with the interpreter (Python's wake-up descriptor) also wakes for signals that
// do not mean "stop".
#pragma once

#include <atomic>
#include <functional>

struct TInterrupt {
    int Fd = -1;                   // readable when it is time to ask; -1: never
    std::function<bool()> Stopped; // asked on the loop's thread each time Fd was readable
    // Fd stays open as long as the process runs: a session may keep it registered with its loop
    // from one wait to the next, instead of registering it for every wait.
    bool bLasting = false;
};

// A stop request for a whole run: Request may be called from a signal handler or any thread, and
// stays requested.
class TStopSignal {
public:
    // Raises std::system_error when the pipe cannot be made.
    TStopSignal();
    ~TStopSignal();
    TStopSignal(const TStopSignal&) = delete;
    TStopSignal& operator=(const TStopSignal&) = delete;

    // Async-signal-safe.
    void Request();
    bool Requested() const { return bRequested.load(); }
    // For a wait: readable once requested.
    TInterrupt Interrupt() const;

private:
    std::atomic<bool> bRequested{false};
    int hRead = -1;
    int hWrite = -1;
};
