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
// Blocks the caller has not fetched yet; beyond this the receive thread stops reading and the
// device waits, so nothing is lost and memory stays bounded.
constexpr std::size_t KMaxQueuedBytes = 64u << 20;

std::uint8_t Sum(std::string_view S) {
    unsigned s = 0;
    for (char c : S) {
        s += static_cast<std::uint8_t>(c);
    }
    return static_cast<std::uint8_t>(s);
}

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

std::string EncodeMessage(std::uint8_t MID, const std::vector<TItem>& Items) {
    std::string Body;
    for (const auto& I : Items) {
        AppendU16(Body, I.DID);
        AppendU16(Body, static_cast<std::uint16_t>(I.Payload.size()));
        Body += I.Payload;
    }
    std::string Frame(1, static_cast<char>(MID));
    AppendU32(Frame, static_cast<std::uint32_t>(Body.size()));
    Frame += Body;
    Frame += static_cast<char>(-Sum(Frame) & 0xFF);
    return Frame;
}

bool ForEachItem(std::string_view Payload,
                 const std::function<bool(std::uint16_t, std::string_view)>& Fn) {
    while (!Payload.empty()) {
        if (Payload.size() < 4) {
            return false;
        }
        std::uint32_t N = ReadU16(Payload, 2);
        if (Payload.size() < 4 + N) {
            return false;
        }
        if (!Fn(ReadU16(Payload, 0), Payload.substr(4, N))) {
            return false;
        }
        Payload.remove_prefix(4 + N);
    }
    return true;
}

bool DecodeItems(std::string_view Payload, std::vector<TItem>& Items) {
    Items.clear();
    return ForEachItem(Payload, [&](std::uint16_t DID, std::string_view Data) {
        Items.push_back({DID, std::string(Data)});
        return true;
    });
}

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

int TVarnLink::Transact(const std::vector<TItem>& Items, std::vector<TItem>& Replies) {
    {
        // An answer left over from a call that timed out belongs to no one now.
        std::lock_guard Lock(hMutex);
        if (bClosed) {
            return ENOTCONN;
        }
        fAnswers.clear();
    }
    if (!SendAll(EncodeMessage(MIDConfig, Items))) {
        return ENOTCONN;
    }
    std::string Answer;
    {
        std::unique_lock Lock(hMutex);
        if (!hChanged.wait_for(Lock, KAnswerTimeout,
                               [this] { return !fAnswers.empty() || bClosed; })) {
            return ETIMEDOUT;
        }
        if (fAnswers.empty()) {
            return ENOTCONN;
        }
        Answer = std::move(fAnswers.front());
        fAnswers.pop_front();
    }
    // The device answers a valid command with one reply item per command item, same DIDs.
    if (static_cast<std::uint8_t>(Answer[0]) != MIDReply ||
        !DecodeItems(std::string_view(Answer).substr(5, Answer.size() - 6), Replies) ||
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

void TVarnLink::AcceptBlocks(bool bAccept) {
    std::lock_guard Lock(hMutex);
    bAcceptBlocks = bAccept;
    fBlocks.clear();
    fQueuedBytes = 0;
    hChanged.notify_all();
}

TBlock TVarnLink::TakeBlock(std::chrono::milliseconds Wait) {
    std::unique_lock Lock(hMutex);
    if (!hChanged.wait_for(Lock, Wait, [this] { return !fBlocks.empty(); })) {
        return nullptr;
    }
    TBlock B = std::move(fBlocks.front());
    fBlocks.pop_front();
    fQueuedBytes -= 4 + ReadU32(std::string_view(reinterpret_cast<const char*>(B.get()), 4), 0);
    hChanged.notify_all();
    return B;
}

bool TVarnLink::OnFrame(std::string_view Frame) {
    auto MID = static_cast<std::uint8_t>(Frame[0]);
    if (MID == MIDReply || MID == MIDError) {
        std::lock_guard Lock(hMutex);
        fAnswers.emplace_back(Frame);
        hChanged.notify_all();
        return true;
    }
    if (MID != MIDStream) {
        return true; // nothing the library asked for; skip it
    }
    return ForEachItem(Frame.substr(5, Frame.size() - 6),
                       [this](std::uint16_t DID, std::string_view Data) {
                           return DID != DIDADCStreamData || QueueBlock(Data);
                       });
}

bool TVarnLink::QueueBlock(std::string_view Data) {
    auto N = static_cast<std::uint32_t>(Data.size());
    TBlock B(static_cast<std::uint8_t*>(std::malloc(4 + Data.size())));
    if (!B) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        B.get()[i] = static_cast<std::uint8_t>(N >> (8 * i));
    }
    std::memcpy(B.get() + 4, Data.data(), Data.size());
    std::unique_lock Lock(hMutex);
    hChanged.wait(Lock,
                  [this] { return fQueuedBytes < KMaxQueuedBytes || !bAcceptBlocks || bStopping; });
    if (bAcceptBlocks && !bStopping) {
        fQueuedBytes += 4 + Data.size();
        fBlocks.push_back(std::move(B));
        hChanged.notify_all();
    }
    return true;
}

void TVarnLink::ReceiveLoop() {
    std::string Buf(256u << 10, '\0');
    std::size_t Used = 0;
    bool bSane = true;
    while (bSane) {
        if (Used == Buf.size()) {
            Buf.resize(Buf.size() * 2);
        }
        ssize_t n = recv(hSocket, Buf.data() + Used, Buf.size() - Used, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        Used += static_cast<std::size_t>(n);
        std::size_t At = 0;
        while (bSane && Used - At >= 6) {
            std::uint32_t L = ReadU32(Buf, At + 1);
            if (L > KMaxMessagePayload) {
                bSane = false;
                break;
            }
            if (Used - At < L + 6u) {
                break;
            }
            std::string_view Frame(Buf.data() + At, L + 6u);
            bSane = Sum(Frame) == 0 && OnFrame(Frame);
            At += L + 6u;
        }
        std::memmove(Buf.data(), Buf.data() + At, Used - At);
        Used -= At;
    }
    // A garbled stream cannot be resynchronised: the connection is over.
    shutdown(hSocket, SHUT_RDWR);
    std::lock_guard Lock(hMutex);
    bClosed = true;
    hChanged.notify_all();
}

} // namespace varnkolm
