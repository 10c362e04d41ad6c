// The thread a host's part of a command runs on. It waits on one connection and needs little
// stack; the C library keeps a few dozen megabytes of freed stacks for new threads, so small ones
// are taken again from there, where sixteen hosts on threads of the default eight megabytes
// would have theirs mapped, faulted in and unmapped again on every command run in one process.
#pragma once

#include <functional>

#include <pthread.h>

namespace kolmctl {

class THostThread {
public:
    // Starts Body on a new thread; raises std::system_error when no thread can be made.
    explicit THostThread(std::function<void()> Body);
    THostThread(const THostThread&) = delete;
    THostThread& operator=(const THostThread&) = delete;
    THostThread(THostThread&& Other) noexcept;
    THostThread& operator=(THostThread&&) = delete;
    // The thread must have been joined or detached, as with std::thread.
    ~THostThread();

    void Join();
    // Lets a host given up run to its end on its own.
    void Detach();

private:
    pthread_t hThread{};
    bool bOwned = false;
};

} // namespace kolmctl
