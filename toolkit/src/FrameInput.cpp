#include <toolkit/FrameInput.h>

void TFrameInput::Append(TDClientSock& Sock, std::string_view Bytes) {
    std::lock_guard Lock(hInStrMutex);
    InStr.Append(Bytes);
    fReadingHold.Match(Sock, InStr.Size(), bDecodeStopped);
}

std::string TFrameInput::NextFrame(TDClientSock& Sock) {
    std::lock_guard Lock(hInStrMutex);
    std::string Frame = ExtractRegisteredMessageItemStr(InStr);
    fReadingHold.Match(Sock, InStr.Size(), bDecodeStopped);
    return Frame;
}

void TFrameInput::StopDecoding(TDClientSock& Sock) {
    std::lock_guard Lock(hInStrMutex);
    bDecodeStopped = true;
    fReadingHold.Match(Sock, InStr.Size(), bDecodeStopped);
}

void TFrameInput::ResumeDecoding(TDClientSock& Sock) {
    std::lock_guard Lock(hInStrMutex);
    bDecodeStopped = false;
    fReadingHold.Match(Sock, InStr.Size(), bDecodeStopped);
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
