// Watches a wait's interrupt descriptor on the loop: when it becomes readable, empties it and asks
// whether to stop; OnStop runs once if so. The descriptor stays its owner's.
#pragma once

#include <functional>
#include <memory>

#include <asio.hpp>

#include <client/StopSignal.h>

class TInterruptWatch {
public:
    TInterruptWatch(asio::io_context& Io, const TInterrupt& Interrupt,
                    std::function<void()> OnStop);
    ~TInterruptWatch();
    TInterruptWatch(const TInterruptWatch&) = delete;
    TInterruptWatch& operator=(const TInterruptWatch&) = delete;

    // Asks once now (a request made before the wait began left nothing to read), then watches.
    // False when it is time to stop already.
    bool Start();
    void Cancel();

private:
    struct TState;
    std::shared_ptr<TState> fState;
};
