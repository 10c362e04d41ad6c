#include <kolmctl/DeviceSession.h>

#include <cerrno>
#include <ctime>

#include <protocol/KolmDevice.h>

namespace kolmctl {

TDeviceSession::TDeviceSession() {
    fSock.OnGotData = [this](TDClientSock& Sender) {
        const std::string Bytes = Sender.ReceiveStr();
        {
            std::lock_guard<std::mutex> Lock(hInMutex);
            fIn.Append(Bytes);
        }
        Wake();
    };
    fSock.OnDisconnect = [this](TDClientSock&) {
        {
            std::lock_guard<std::mutex> Lock(hInMutex);
            bClosed = true;
        }
        Wake();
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

void TDeviceSession::Wake() {
    if (!bWakePending.exchange(true)) {
        sem_post(&hInArrived.h);
    }
}

// Timeout here means nothing whole has come yet.
TWaitResult TDeviceSession::TakeFrame(std::string& Frame) {
    std::lock_guard<std::mutex> Lock(hInMutex);
    for (;;) {
        // A length past the device's limit means the stream cannot be trusted to hold frames.
        const auto Announced = AnnouncedMessagePayload(fIn.View());
        if (Announced && *Announced > KMaxMessagePayload) {
            return TWaitResult::TooLong;
        }
        Frame = ExtractRegisteredMessageItemStr(fIn);
        if (Frame.empty()) {
            return bClosed ? TWaitResult::Closed : TWaitResult::Timeout;
        }
        if (static_cast<std::uint8_t>(Frame[0]) != MIDStream) {
            return TWaitResult::Frame; // sample blocks answer no command
        }
    }
}

TWaitResult TDeviceSession::NextFrame(TClock::time_point Deadline, std::string& Frame) {
    const auto SinceEpoch = Deadline.time_since_epoch();
    const auto Whole = std::chrono::duration_cast<std::chrono::seconds>(SinceEpoch);
    timespec Until{};
    Until.tv_sec = static_cast<std::time_t>(Whole.count());
    Until.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(SinceEpoch - Whole).count());
    bool bLastLook = false;
    for (;;) {
        // Wakes left from earlier looks are dropped; whatever comes from here on wakes again.
        while (sem_trywait(&hInArrived.h) == 0) {
        }
        bWakePending = false;
        const TWaitResult Result = TakeFrame(Frame);
        if (Result != TWaitResult::Timeout || bLastLook) {
            return Result;
        }
        // After the deadline, one more look: the last bytes may have come with it.
        while (sem_clockwait(&hInArrived.h, CLOCK_MONOTONIC, &Until) != 0) {
            if (errno != EINTR) {
                bLastLook = true;
                break;
            }
        }
    }
}

} // namespace kolmctl
