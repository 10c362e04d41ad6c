#include <python/DeviceLink.h>

#include <algorithm>

#include <convert/KolmConvert.h>

#include <link/SmallStackThread.h>
#include <protocol/KolmDevice.h>

namespace python {

namespace {

// How long a wait sleeps before it asks about Ctrl+C again.
constexpr auto KInterruptSlice = std::chrono::milliseconds(50);
// The connect's thread looks the host name up, as kolmctl's capture threads do.
constexpr std::size_t KConnectStackBytes = std::size_t{512} << 10;

} // namespace

struct TDeviceLink::TShared {
    std::mutex hMutex; // guards everything below but fSock
    std::condition_variable fNews;
    TByteQueue fIn;
    bool bClosed = false;
    bool bNews = false; // bytes, the close or the connect's end came since a waiter last looked
    bool bConnectDone = false;
    std::uint32_t ConnectCode = ERROR_SUCCESS;
    // Last, so that it is freed first: its threads end before the fields they reach.
    TDClientSock fSock;

    void Wake(bool bClose) {
        {
            std::lock_guard<std::mutex> Lock(hMutex);
            bClosed = bClosed || bClose;
            bNews = true;
        }
        fNews.notify_all();
    }
};

TDeviceLink::TDeviceLink(const std::string& Host, std::uint16_t Port, double TimeoutS,
                         const TInterruptCheck& Interrupted)
    : fTimeoutS(TimeoutS), fShared(std::make_shared<TShared>()) {
    TShared* Shared = fShared.get();
    Shared->fSock.OnGotData = [Shared](TDClientSock& Sender) {
        const std::string Bytes = Sender.ReceiveStr();
        {
            std::lock_guard<std::mutex> Lock(Shared->hMutex);
            Shared->fIn.Append(Bytes);
        }
        Shared->Wake(false);
    };
    Shared->fSock.OnDisconnect = [Shared](TDClientSock&) { Shared->Wake(true); };

    const TClock::time_point Deadline = this->Deadline();
    // The link waits for a host that never answers up to its own limit, longer than a timeout;
    // the connect runs on a thread of its own that is left to finish when the time is up.
    TSmallStackThread Connect(KConnectStackBytes, [Keep = fShared, Host, Port] {
        const std::uint32_t Code = Keep->fSock.ConnectTo(Host, Port);
        std::lock_guard<std::mutex> Lock(Keep->hMutex);
        Keep->ConnectCode = Code;
        Keep->bConnectDone = true;
        Keep->bNews = true;
        Keep->fNews.notify_all();
    });
    std::unique_lock<std::mutex> Lock(Shared->hMutex);
    while (!Shared->bConnectDone) {
        const auto Now = TClock::now();
        if (Now >= Deadline) {
            break;
        }
        Shared->fNews.wait_until(Lock, std::min(Deadline, Now + KInterruptSlice),
                                 [Shared] { return Shared->bConnectDone; });
        if (!Shared->bConnectDone) {
            Lock.unlock();
            const bool bStop = Interrupted && Interrupted();
            Lock.lock();
            if (bStop) {
                break;
            }
        }
    }
    const bool bDone = Shared->bConnectDone;
    const std::uint32_t Code = Shared->ConnectCode;
    Lock.unlock();
    if (!bDone) {
        Connect.Detach();
        // The session is dropped here; the connect's thread ends the connection if it comes.
        const bool bInterrupted = TClock::now() < Deadline;
        fShared.reset();
        if (bInterrupted) {
            throw EInterrupted();
        }
        throw ETimeoutError("No connection to " + Host + ":" + std::to_string(Port) + " within " +
                            FloatToStr(fTimeoutS) + " s.");
    }
    Connect.Join();
    if (Code != ERROR_SUCCESS) {
        throw EConnectionError("No connection to " + Host + ":" + std::to_string(Port) +
                               ": Error " + std::to_string(Code) + " from TClientSock.ConnectTo.");
    }
    std::lock_guard<std::mutex> Clear(Shared->hMutex);
    Shared->bNews = false;
}

TDeviceLink::~TDeviceLink() {
    if (fShared) {
        fShared->fSock.Disconnect();
    }
}

TClock::time_point TDeviceLink::Deadline() const {
    return TClock::now() +
           std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(fTimeoutS));
}

void TDeviceLink::Send(std::string Bytes) {
    fShared->fSock.PostSendStr(std::move(Bytes));
}

std::string TDeviceLink::NextFrame(TClock::time_point Deadline,
                                   const TInterruptCheck& Interrupted) {
    TShared& S = *fShared;
    std::unique_lock<std::mutex> Lock(S.hMutex);
    for (;;) {
        S.bNews = false;
        for (;;) {
            // A length past the device's limit means the stream cannot be trusted to hold frames.
            const auto Announced = AnnouncedMessagePayload(S.fIn.View());
            if (Announced && *Announced > KMaxMessagePayload) {
                throw EProtocolError("The device announced a message of " +
                                     std::to_string(*Announced) + " bytes, longer than it sends.");
            }
            std::string Frame = ExtractRegisteredMessageItemStr(S.fIn);
            if (Frame.empty()) {
                break;
            }
            // Sample blocks answer no command.
            if (static_cast<std::uint8_t>(Frame[0]) != MIDStream) {
                return Frame;
            }
        }
        if (S.bClosed) {
            throw EConnectionReset("Connection reset.");
        }
        const auto Now = TClock::now();
        if (Now >= Deadline) {
            throw ETimeoutError("No reply within " + FloatToStr(fTimeoutS) + " s.");
        }
        if (!S.fNews.wait_until(Lock, std::min(Deadline, Now + KInterruptSlice),
                                [&S] { return S.bNews; })) {
            Lock.unlock();
            const bool bStop = Interrupted && Interrupted();
            Lock.lock();
            if (bStop) {
                throw EInterrupted();
            }
        }
    }
}

} // namespace python
