// A thread with a small stack, for the emulator's connections. Each one waits on one socket and
// needs little stack; the C library keeps a few dozen megabytes of freed stacks for new threads,
// so small stacks are taken again from there, where threads of the default eight megabytes would
// be mapped, faulted in and unmapped again for every connection.
// The link keeps a thread of its own kind for its connections; the emulator uses nothing of the
// link, so that a fault in one never hides one in the other.
#pragma once

#include <functional>

#include <pthread.h>

class TConnectionThread {
public:
    TConnectionThread() = default;
    // Starts Body on a new thread; raises std::system_error when no thread can be made.
    explicit TConnectionThread(std::function<void()> Body);
    TConnectionThread(const TConnectionThread&) = delete;
    TConnectionThread& operator=(const TConnectionThread&) = delete;
    TConnectionThread(TConnectionThread&& Other) noexcept;
    TConnectionThread& operator=(TConnectionThread&& Other) noexcept;
    // A thread still running must be joined first, as with std::thread.
    ~TConnectionThread();

    bool Joinable() const { return bStarted; }
    void Join();

private:
    pthread_t hThread{};
    bool bStarted = false;
};
