// Watches a wait's interrupt descriptor on the loop: when it becomes readable, empties it and asks
// whether to stop; the wait's OnStop runs once if so. The watch lives as long as its loop's owner
// and keeps the descriptor registered from one wait to the next, so that a wait on the same
// descriptor as the last costs no registration; the descriptor stays its owner's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio.hpp>

#include <client/StopSignal.h>

class TInterruptWatch {
public:
    explicit TInterruptWatch(asio::io_context& Io);
    ~TInterruptWatch();
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;

    // Asks once now (a request made before the wait began may have left nothing to read), then
    // watches Interrupt.Fd until End. False when it is time to stop already. Interrupt must
    // outlive the wait.
    bool Begin(const TInterrupt& Interrupt, std::function<void()> OnStop);
    void End();

private:
    struct TState;
    std::shared_ptr<TState> fState;
};
