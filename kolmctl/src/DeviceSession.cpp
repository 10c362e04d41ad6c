#include <kolmctl/DeviceSession.h>

#include <protocol/KolmDevice.h>

namespace kolmctl {

TDeviceSession::TDeviceSession() {
    fSock.OnGotData = [this](TDClientSock& Sender) {
        const std::string Bytes = Sender.ReceiveStr();
        {
            std::lock_guard<std::mutex> Lock(hInMutex);
            fIn.Append(Bytes);
        }
        fInChanged.notify_all();
    };
    fSock.OnDisconnect = [this](TDClientSock&) {
        {
            std::lock_guard<std::mutex> Lock(hInMutex);
            bClosed = true;
        }
        fInChanged.notify_all();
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

TWaitResult TDeviceSession::NextFrame(TClock::time_point Deadline, std::string& Frame) {
    std::unique_lock<std::mutex> Lock(hInMutex);
    bool bLastLook = false;
    for (;;) {
        // A length past the device's limit means the stream cannot be trusted to hold frames.
        const auto Announced = AnnouncedMessagePayload(fIn.View());
        if (Announced && *Announced > KMaxMessagePayload) {
            return TWaitResult::TooLong;
        }
        Frame = ExtractRegisteredMessageItemStr(fIn);
        if (!Frame.empty()) {
            if (static_cast<std::uint8_t>(Frame[0]) == MIDStream) {
                continue; // sample blocks answer no command
            }
            return TWaitResult::Frame;
        }
        if (bClosed) {
            return TWaitResult::Closed;
        }
        if (bLastLook) {
            return TWaitResult::Timeout;
        }
        // After the deadline, one more look: the last bytes may have come with it.
        bLastLook = fInChanged.wait_until(Lock, Deadline) == std::cv_status::timeout;
    }
}

} // namespace kolmctl
