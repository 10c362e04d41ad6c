// A thread with a stack of a chosen size (target kolm::thread), for threads that wait on one
// socket and need little: the link's receive and send threads, kolmctl's capture threads and the
// emulator's connection threads. The C library keeps a few dozen megabytes of freed stacks for
// new threads: small stacks are taken again from there, where threads of the default eight
// megabytes are mapped, faulted in and unmapped again whenever many connections come and go in
// one process.
#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

class TSmallStackThread {
public:
    TSmallStackThread() = default;
    // Starts Body on a new thread with StackBytes of stack; raises std::system_error when no
    // thread can be made.
    TSmallStackThread(std::size_t StackBytes, std::function<void()> Body);
    TSmallStackThread(const TSmallStackThread&) = delete;
    TSmallStackThread& operator=(const TSmallStackThread&) = delete;
    TSmallStackThread(TSmallStackThread&& Other) noexcept;
    TSmallStackThread& operator=(TSmallStackThread&& Other) noexcept;
    // A thread still owned must be joined or detached first, as with std::thread.
    ~TSmallStackThread();

    bool Joinable() const { return bOwned; }
    void Join();
    // Lets the thread run to its end on its own.
    void Detach();

private:
    pthread_t hThread{};
    bool bOwned = false;
};
