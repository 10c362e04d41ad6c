// How the owner of a link holds its device back by the size of what it has not worked off yet:
// past a bound the link stops reading, so the socket's buffers fill and the device waits, and it
// reads again once the input is down to half the bound. Not thread safe: the owner keeps it
// under the lock that guards its input, and calls Match with that lock held, so that a pause
// decided on the receive thread and a resume decided on another reach the link in the order they
// were decided.
#pragma once

#include <link/DClientSocks.h>

#include <cstddef>

class TReceiveHold {
public:
    explicit TReceiveHold(std::size_t Bound) : fBound(Bound) {}

    // Pauses or resumes Sock's reading as Waiting, the bytes not yet worked off, now calls for.
    void Match(TDClientSock& Sock, std::size_t Waiting);
    // Whether the last Match paused the link.
    bool Held() const { return bHeld; }
    std::size_t Bound() const { return fBound; }
    void SetBound(std::size_t Bound) { fBound = Bound; }

private:
    std::size_t fBound;
    bool bHeld = false;
};
