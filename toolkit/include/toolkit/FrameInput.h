// What a window has received from its device and not decoded yet: the receive thread appends
// each block to it, the idle hook cuts one frame at a time off its front, and the window's link is
// held back by its size (TReceiveHold). A frame that announces more than the bound can never come
// out whole, as the link stops reading at the bound: it is a decoding error of its own, and its
// bytes go when the connection that sent them ends, so that the next one is not held up by it.
// Every step takes hInStrMutex for itself alone and returns before the window decodes, logs or
// draws, so no lock is held across a step; the link's receive mutex is never taken under
// hInStrMutex. Plain C++ without Qt, for every window that reads frames from a TDClientSock.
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
    // reads again once the input is down to half the bound. A frame that announces more than the
    // bound raises EGeneralError with the length announced, and stays where it is.
    std::string NextFrame(TDClientSock& Sock);
    // On the receive thread, when Sock's connection has ended: what is left of it is decoded
    // first on the next, unless it begins with a frame longer than the bound. Every byte the
    // input holds of that frame can never be decoded: they go, and their count is returned (0
    // when nothing went).
    std::size_t ConnectionEnded(TDClientSock& Sock);

    // The undecoded bytes; whether the link is held back; the bound. Any thread.
    std::size_t Size();
    bool Held();
    void SetBound(std::size_t Bound);

private:
    // The whole size of the frame at the front when it is longer than the bound. Under
    // hInStrMutex.
    std::size_t TooLongFrameSize() const;

    TByteQueue InStr;
    std::mutex hInStrMutex;
    // Guarded by hInStrMutex, as InStr.
    TReceiveHold fReadingHold;
};

// The windows' log line for the bytes ConnectionEnded dropped.
std::string DroppedBytesLine(std::size_t Bytes);
