#include <link/ReceiveHold.h>

void TReceiveHold::Match(TDClientSock& Sock, std::size_t Waiting) {
    // Half the bound before reading again: a link that went on at the bound itself would pause
    // and resume once for every message worked off.
    const bool bHold = Waiting > fBound || (bHeld && Waiting > fBound / 2);
    if (bHold == bHeld) {
        return;
    }
    bHeld = bHold;
    if (bHold) {
        Sock.PauseReceive();
    } else {
        Sock.ResumeReceive();
    }
}
