// What a window has received from its device and not decoded yet: the receive thread appends
// each block to it, the idle hook cuts one frame at a time off its front, and the window's link is
// held back by its size (TReceiveHold) or while decoding has stopped after a bad frame. Every step
// takes hInStrMutex for itself alone and returns before the window decodes, logs or draws, so no
// lock is held across a step; the link's receive mutex is never taken under hInStrMutex.
// Plain C++ without Qt, for every window that reads frames from a TDClientSock.
#pragma once

#include <link/DClientSocks.h>
#include <link/ReceiveHold.h>
#include <protocol/CoreDataMessages.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

class TFrameInput {
public:
    // Bound: the undecoded bytes past which the link stops reading.
    explicit TFrameInput(std::size_t Bound) : fReadingHold(Bound) {}
    TFrameInput(const TFrameInput&) = delete;
    TFrameInput& operator=(const TFrameInput&) = delete;

    // On the receive thread: Bytes, just taken from Sock, go in at the end, and Sock stops
    // reading once they make the input too large.
    void Append(TDClientSock& Sock, std::string_view Bytes);
    // The first whole frame, cut off the input, or an empty string while none is whole. Sock
    // reads again once the input is down to half the bound.
    std::string NextFrame(TDClientSock& Sock);
    // After a frame that could not be decoded: nothing more is read, whatever the input's size,
    // until ResumeDecoding.
    void StopDecoding(TDClientSock& Sock);
    // On a new connection: decoding goes on, and Sock reads once what is left from the last
    // connection is small enough.
    void ResumeDecoding(TDClientSock& Sock);

    // The undecoded bytes; whether the link is held back; the bound. Any thread.
    std::size_t Size();
    bool Held();
    void SetBound(std::size_t Bound);

private:
    TByteQueue InStr;
    std::mutex hInStrMutex;
    // Guarded by hInStrMutex, as InStr: decoding stopped after a bad frame, until the next
    // connect; and the link held back by the input's size or by the stop.
    bool bDecodeStopped = false;
    TReceiveHold fReadingHold;
};
