// A thread with a small stack, for the emulator's connections. Each one waits on one socket and
// needs little stack; the C library keeps a few dozen megabytes of freed stacks for new threads,
// so small stacks are taken again from there, where threads of the default eight megabytes would
// be mapped, faulted in and unmapped again for every connection.
#pragma once

#include <functional>

#include <pthread.h>

class TSmallStackThread {
public:
    TSmallStackThread() = default;
    // Starts Body on a new thread; raises std::system_error when no thread can be made.
    explicit TSmallStackThread(std::function<void()> Body);
    TSmallStackThread(const TSmallStackThread&) = delete;
    TSmallStackThread& operator=(const TSmallStackThread&) = delete;
    TSmallStackThread(TSmallStackThread&& Other) noexcept;
    TSmallStackThread& operator=(TSmallStackThread&& Other) noexcept;
    // A thread still running must be joined first, as with std::thread.
    ~TSmallStackThread();

    bool Joinable() const { return bStarted; }
    void Join();

private:
    pthread_t hThread{};
    bool bStarted = false;
};
