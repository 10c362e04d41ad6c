#include "InterruptWatch.h"

#include <unistd.h>

struct TInterruptWatch::TState {
    explicit TState(asio::io_context& Io) : Io(Io) {}

    asio::io_context& Io;
    std::unique_ptr<asio::posix::stream_descriptor> Fd; // registered with the loop
    int Watched = -1;                                   // its number
    const TInterrupt* Interrupt = nullptr;              // of the wait under way
    std::function<void()> OnStop;
    bool bKeep = false;     // the descriptor may stay registered after the wait
    std::uint64_t Wait = 0; // counts waits, so that a late read belongs to none
    char Bytes[64];

    static void Read(const std::shared_ptr<TState>& S) {
        // A read, not a wait for readability: it costs no fresh registration with the loop.
        S->Fd->async_read_some(asio::buffer(S->Bytes),
                               [S, Wait = S->Wait](const std::error_code& Error, std::size_t) {
                                   if (Error || Wait != S->Wait || S->Interrupt == nullptr) {
                                       return;
                                   }
                                   while (::read(S->Watched, S->Bytes, sizeof S->Bytes) > 0) {
                                   }
                                   if (S->Interrupt->Stopped && S->Interrupt->Stopped()) {
                                       S->Interrupt = nullptr;
                                       S->OnStop();
                                       return;
                                   }
                                   Read(S);
                               });
    }

    void Release() {
        if (Fd) {
            std::error_code Ignored;
            Fd->cancel(Ignored);
            // The descriptor is its owner's: the watch lets go of it without closing it.
            Fd->release();
            Fd.reset();
        }
        Watched = -1;
    }
};

TInterruptWatch::TInterruptWatch(asio::io_context& Io) : fState(std::make_shared<TState>(Io)) {}

TInterruptWatch::~TInterruptWatch() {
    End();
    fState->Release();
}

bool TInterruptWatch::Begin(const TInterrupt& Interrupt, std::function<void()> OnStop) {
    TState& S = *fState;
    ++S.Wait;
    if (Interrupt.Stopped && Interrupt.Stopped()) {
        return false;
    }
    if (Interrupt.Fd < 0) {
        return true;
    }
    if (S.Watched != Interrupt.Fd) {
        S.Release();
        S.Fd = std::make_unique<asio::posix::stream_descriptor>(S.Io, Interrupt.Fd);
        S.Watched = Interrupt.Fd;
    }
    S.Interrupt = &Interrupt;
    S.OnStop = std::move(OnStop);
    S.bKeep = Interrupt.bLasting;
    TState::Read(fState);
    return true;
}

void TInterruptWatch::End() {
    TState& S = *fState;
    ++S.Wait;
    S.Interrupt = nullptr;
    S.OnStop = nullptr;
    if (!S.bKeep) {
        // A descriptor that may be closed and its number used again is not kept registered.
        S.Release();
    } else if (S.Fd) {
        // The read under way ends with an error and belongs to no wait.
        std::error_code Ignored;
        S.Fd->cancel(Ignored);
    }
}
