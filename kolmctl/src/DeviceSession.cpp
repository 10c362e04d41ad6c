/*
 * Turns the bytes a socket delivers through callbacks into whole frames that a caller waits for.
 * The callbacks append to fIn or set bClosed under hInMutex, then raise bNews and signal fNews.
 * NextFrame holds that mutex while TakeFrame parses the buffer, and sleeps on fNews between
 * attempts.
 */
#include <kolmctl/DeviceSession.h>

#include <protocol/KolmDevice.h>

namespace kolmctl {

TDeviceSession::TDeviceSession() {
    fSock.OnGotData = [this](TDClientSock& Sender) {
        const std::string Bytes = Sender.ReceiveStr();
        {
            std::lock_guard<std::mutex> Lock(hInMutex);
            fIn.Append(Bytes);
            bNews = true;
        }
        fNews.notify_one();
    };
    fSock.OnDisconnect = [this](TDClientSock&) {
        {
            std::lock_guard<std::mutex> Lock(hInMutex);
            bClosed = true;
            bNews = true;
        }
        fNews.notify_one();
    };
}

TDeviceSession::~TDeviceSession() {
    fSock.Disconnect();
}

std::uint32_t TDeviceSession::Connect(const std::string& Host, std::uint16_t Port) {
    return fSock.ConnectTo(Host, Port);
}

void TDeviceSession::Send(std::string Bytes) {
    fSock.PostSendStr(std::move(Bytes));
}

// Timeout here means nothing whole has come yet.
TWaitResult TDeviceSession::TakeFrame(std::string& Frame) {
    for (;;) {
        // A length past the device's limit means the stream cannot be trusted to hold frames.
        const auto Announced = AnnouncedMessagePayload(fIn.View());
        if (Announced && *Announced > KMaxMessagePayload) {
            return TWaitResult::TooLong;
        }
        Frame = ExtractRegisteredMessageItemStr(fIn);
        if (Frame.empty()) {
            // Reached only when no whole frame is left, so replies received before a disconnect
            // are handed out before Closed.
            return bClosed ? TWaitResult::Closed : TWaitResult::Timeout;
        }
        if (static_cast<std::uint8_t>(Frame[0]) != MIDStream) {
            return TWaitResult::Frame; // sample blocks answer no command
        }
    }
}

TWaitResult TDeviceSession::NextFrame(TClock::time_point Deadline, std::string& Frame) {
    std::unique_lock<std::mutex> Lock(hInMutex);
    for (;;) {
        // Cleared before parsing and under the mutex, so bytes that arrive during the wait set it
        // again and no wakeup is lost.
        bNews = false;
        const TWaitResult Result = TakeFrame(Frame);
        if (Result != TWaitResult::Timeout) {
            return Result;
        }
        // Deadline is a fixed point in time, so partial frames and dropped stream blocks do not
        // extend the wait.
        if (!fNews.wait_until(Lock, Deadline, [this] { return bNews; })) {
            return TWaitResult::Timeout;
        }
    }
}

} // namespace kolmctl
