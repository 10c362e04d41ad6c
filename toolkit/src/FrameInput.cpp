/*
 * Buffers bytes received from a socket and cuts them into frames, with one mutex covering both the
 * buffer and the reading hold. Append and NextFrame pass the buffer's new size to the hold. A
 * message announced as larger than the hold's bound makes NextFrame throw, while ConnectionEnded
 * discards it.
 */
#include <toolkit/FrameInput.h>

#include <protocol/KolmDevice.h>
#include <protocol/KolmErrors.h>

#include <algorithm>

void TFrameInput::Append(TDClientSock& Sock, std::string_view Bytes) {
    std::lock_guard Lock(hInStrMutex);
    InStr.Append(Bytes);
    fReadingHold.Match(Sock, InStr.Size());
}

std::string TFrameInput::NextFrame(TDClientSock& Sock) {
    std::lock_guard Lock(hInStrMutex);
    std::string Frame = ExtractRegisteredMessageItemStr(InStr);
    // An empty frame is an error only when the announced size exceeds the bound; otherwise it goes
    // back to the caller.
    if (Frame.empty() && TooLongFrameSize() > 0) {
        throw EGeneralError("The device announced a message of " +
                            std::to_string(*AnnouncedMessagePayload(InStr.View())) +
                            " bytes, longer than the " + std::to_string(fReadingHold.Bound()) +
                            " bytes the window can hold.");
    }
    fReadingHold.Match(Sock, InStr.Size());
    return Frame;
}

std::size_t TFrameInput::ConnectionEnded(TDClientSock& Sock) {
    std::lock_guard Lock(hInStrMutex);
    std::size_t Dropped = 0;
    for (std::size_t Size = TooLongFrameSize(); Size > 0; Size = TooLongFrameSize()) {
        // The message may have arrived only in part: with 1000 bytes announced and 300 buffered,
        // 300 go.
        const std::size_t Drop = std::min(Size, InStr.Size());
        InStr.Consume(Drop);
        Dropped += Drop;
    }
    fReadingHold.Match(Sock, InStr.Size());
    return Dropped;
}

// Takes no lock itself, so callers must hold hInStrMutex. A size equal to the bound still fits and
// gives 0.
std::size_t TFrameInput::TooLongFrameSize() const {
    const auto Announced = AnnouncedMessagePayload(InStr.View());
    if (!Announced) {
        return 0;
    }
    const std::size_t Size = std::size_t{*Announced} + KMessageOverhead;
    return Size > fReadingHold.Bound() ? Size : 0;
}

std::size_t TFrameInput::Size() {
    std::lock_guard Lock(hInStrMutex);
    return InStr.Size();
}

bool TFrameInput::Held() {
    std::lock_guard Lock(hInStrMutex);
    return fReadingHold.Held();
}

void TFrameInput::SetBound(std::size_t Bound) {
    std::lock_guard Lock(hInStrMutex);
    fReadingHold.SetBound(Bound);
}

std::string DroppedBytesLine(std::size_t Bytes) {
    return "Dropped " + std::to_string(Bytes) +
           " bytes of a message longer than the window can hold.";
}
