#include "VarnLink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnkolm {

namespace {

constexpr auto KConnectTimeout = std::chrono::seconds(3);
constexpr auto KAnswerTimeout = std::chrono::seconds(2);

// Connects one address within the time-out; the socket or -1 with errno set.
int ConnectOne(const addrinfo& A) {
    int Fd = socket(A.ai_family, A.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, A.ai_protocol);
    if (Fd < 0) {
        return -1;
    }
    int Err = 0;
    if (connect(Fd, A.ai_addr, A.ai_addrlen) != 0) {
        Err = errno;
        if (Err == EINPROGRESS) {
            pollfd P{Fd, POLLOUT, 0};
            int r =
                poll(&P, 1, static_cast<int>(std::chrono::milliseconds(KConnectTimeout).count()));
            socklen_t Len = sizeof Err;
            if (r == 0) {
                Err = ETIMEDOUT;
            } else if (r < 0 || getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0) {
                Err = errno;
            }
        }
    }
    if (Err != 0) {
        close(Fd);
        errno = Err;
        return -1;
    }
    fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    return Fd;
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TVarnLink> TVarnLink::Connect(const char* Host, std::uint16_t Port, int& Error) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* List = nullptr;
    std::string Service = std::to_string(Port);
    int r = getaddrinfo(Host, Service.c_str(), &Hints, &List);
    if (r != 0) {
        Error = r == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return nullptr;
    }
    int Fd = -1;
    Error = EHOSTUNREACH;
    for (addrinfo* A = List; A && Fd < 0; A = A->ai_next) {
        Fd = ConnectOne(*A);
        if (Fd < 0) {
            Error = errno;
        }
    }
    freeaddrinfo(List);
    if (Fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<TVarnLink>(new TVarnLink(Fd));
}

TVarnLink::TVarnLink(int Socket) : hSocket(Socket) {
    hReceiveThread = std::thread([this] { ReceiveLoop(); });
}

TVarnLink::~TVarnLink() {
    {
        std::lock_guard Lock(hMutex);
        bStopping = true;
    }
    hChanged.notify_all();
    shutdown(hSocket, SHUT_RDWR); // ends a recv in progress
    hReceiveThread.join();
    close(hSocket);
}

bool TVarnLink::SendAll(std::string_view Bytes) {
    while (!Bytes.empty()) {
        ssize_t n = send(hSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        Bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int TVarnLink::Transact(const std::vector<TItem>& Items, std::vector<TItem>& Replies,
                        std::size_t ScanBytes) {
    {
        std::lock_guard Lock(hMutex);
        if (Ended() != 0) {
            return Ended();
        }
        // Set before the command goes out: the answer may come at once.
        fInbox.ExpectAnswer(ScanBytes);
    }
    if (!SendAll(EncodeMessage(MIDConfig, Items))) {
        std::lock_guard Lock(hMutex);
        fInbox.ForgetAnswer();
        return Ended() != 0 ? Ended() : ENOTCONN;
    }
    std::optional<std::string> Answer;
    {
        std::unique_lock Lock(hMutex);
        hChanged.wait_for(Lock, KAnswerTimeout, [&] {
            Answer = fInbox.TakeAnswer();
            return Answer || Ended() != 0;
        });
        if (!Answer) {
            fInbox.ForgetAnswer(); // a late one must not pass for the next command's
            return Ended() != 0 ? Ended() : ETIMEDOUT;
        }
    }
    // The device answers a valid command with one reply item per command item, same DIDs.
    if (static_cast<std::uint8_t>((*Answer)[0]) != MIDReply ||
        !DecodeItems(
            std::string_view(*Answer).substr(KMessageHeaderSize, Answer->size() - KMessageOverhead),
            Replies) ||
        Replies.size() != Items.size()) {
        return EPROTO;
    }
    // A late answer to an earlier call that timed out must not pass for this one: a read
    // reply names the same offset, every other reply echoes its command.
    for (std::size_t i = 0; i < Items.size(); ++i) {
        const TItem& Cmd = Items[i];
        const TItem& Rep = Replies[i];
        bool bMatches = Cmd.DID == DIDReadReg
                            ? !Rep.Payload.empty() && Rep.Payload[0] == Cmd.Payload[0]
                            : Rep.Payload == Cmd.Payload;
        if (Rep.DID != Cmd.DID || !bMatches) {
            return EPROTO;
        }
    }
    return 0;
}

void TVarnLink::StopBlocks() {
    std::lock_guard Lock(hMutex);
    fInbox.StopBlocks();
    bFailureReported = false;
    hChanged.notify_all();
}

TBlock TVarnLink::TakeBlock(std::chrono::milliseconds Wait, int& Error) {
    std::unique_lock Lock(hMutex);
    auto Failure = [this] { return fInbox.StreamError() != 0 ? fInbox.StreamError() : Ended(); };
    // The first call after a failure reports it at once; later ones wait as for a block, so that
    // a caller that polls on regardless does not spin a core.
    hChanged.wait_for(Lock, Wait,
                      [&] { return fInbox.HasBlock() || (Failure() != 0 && !bFailureReported); });
    TBlock B = fInbox.TakeBlock();
    if (B) {
        Error = 0;
        hChanged.notify_all(); // there may be room to read again
        return B;
    }
    Error = Failure();
    bFailureReported = bFailureReported || Error != 0;
    return nullptr;
}

THeldBytes TVarnLink::Held() {
    std::lock_guard Lock(hMutex);
    return {fInbox.HeldBytes(), fInbox.PeakHeldBytes(), fInbox.Full()};
}

void TVarnLink::ReceiveLoop() {
    std::vector<char> Chunk(KReceiveChunk);
    int Reason = 0;
    while (Reason == 0) {
        {
            // While the queue is full the device waits, held up by TCP's flow control.
            std::unique_lock Lock(hMutex);
            hChanged.wait(Lock, [this] { return !fInbox.Full() || bStopping; });
            if (bStopping) {
                break;
            }
            // A frame left waiting for room fits now.
            Reason = fInbox.Pump();
            hChanged.notify_all();
            if (Reason != 0) {
                break;
            }
            if (fInbox.Full()) {
                continue;
            }
        }
        ssize_t n = recv(hSocket, Chunk.data(), Chunk.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Reason = ENOTCONN;
            break;
        }
        std::lock_guard Lock(hMutex);
        fInbox.Append(std::string_view(Chunk.data(), static_cast<std::size_t>(n)));
        Reason = fInbox.Pump();
        hChanged.notify_all();
    }
    // A garbled stream cannot be resynchronised: the connection is over.
    shutdown(hSocket, SHUT_RDWR);
    std::lock_guard Lock(hMutex);
    fEndReason = Reason != 0 ? Reason : ENOTCONN;
    hChanged.notify_all();
}

} // namespace varnkolm
