#include "InterruptWatch.h"

#include <unistd.h>

struct TInterruptWatch::TState {
    TInterrupt Interrupt;
    std::function<void()> OnStop;
    std::unique_ptr<asio::posix::stream_descriptor> Fd;
    bool bCancelled = false;

    static void Wait(const std::shared_ptr<TState>& S) {
        S->Fd->async_wait(asio::posix::stream_descriptor::wait_read,
                          [S](const std::error_code& Error) {
                              if (Error || S->bCancelled) {
                                  return;
                              }
                              char Bytes[64];
                              while (::read(S->Interrupt.Fd, Bytes, sizeof Bytes) > 0) {
                              }
                              if (S->Interrupt.Stopped && S->Interrupt.Stopped()) {
                                  S->bCancelled = true;
                                  S->OnStop();
                                  return;
                              }
                              Wait(S);
                          });
    }
};

TInterruptWatch::TInterruptWatch(asio::io_context& Io, const TInterrupt& Interrupt,
                                 std::function<void()> OnStop)
    : fState(std::make_shared<TState>()) {
    fState->Interrupt = Interrupt;
    fState->OnStop = std::move(OnStop);
    if (Interrupt.Fd >= 0) {
        fState->Fd = std::make_unique<asio::posix::stream_descriptor>(Io, Interrupt.Fd);
    }
}

TInterruptWatch::~TInterruptWatch() {
    Cancel();
}

bool TInterruptWatch::Start() {
    if (fState->Interrupt.Stopped && fState->Interrupt.Stopped()) {
        return false;
    }
    if (fState->Fd) {
        TState::Wait(fState);
    }
    return true;
}

void TInterruptWatch::Cancel() {
    fState->bCancelled = true;
    if (fState->Fd) {
        std::error_code Ignored;
        fState->Fd->cancel(Ignored);
        // The descriptor is its owner's: the watch lets go of it without closing it.
        fState->Fd->release();
        fState->Fd.reset();
    }
}
