#include <link/DClientSocks.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t KNoAddress = 0xFFFFFFFFu;

bool SetBlocking(TSocket S, bool bBlocking) {
    const int Flags = fcntl(S, F_GETFL, 0);
    if (Flags < 0) {
        return false;
    }
    return fcntl(S, F_SETFL, bBlocking ? (Flags & ~O_NONBLOCK) : (Flags | O_NONBLOCK)) == 0;
}

// Connects within KConnectTimeoutMs: non-blocking connect, wait for writability, read the outcome,
// then back to blocking mode for the threads.
bool ConnectBounded(TSocket S, const sockaddr_in& Addr) {
    if (!SetBlocking(S, false)) {
        return false;
    }
    int R = connect(S, reinterpret_cast<const sockaddr*>(&Addr), sizeof(Addr));
    if (R != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        pollfd P{S, POLLOUT, 0};
        do {
            R = poll(&P, 1, KConnectTimeoutMs);
        } while (R < 0 && errno == EINTR);
        if (R <= 0) {
            return false;
        }
        int Err = 0;
        socklen_t Len = sizeof(Err);
        if (getsockopt(S, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0 || Err != 0) {
            return false;
        }
    }
    return SetBlocking(S, true);
}

enum class TWrite { Done, WouldBlock, Failed };

// Writes S from Sent on; Sent is how far it got. Flags adds MSG_DONTWAIT for a writer that must
// not wait for the socket.
TWrite WriteAll(TSocket Socket, const std::string& S, std::size_t& Sent, int Flags) {
    while (Sent < S.size()) {
        // MSG_NOSIGNAL: a peer that has gone must end the connection, not the program.
        const ssize_t N = send(Socket, S.data() + Sent, S.size() - Sent, MSG_NOSIGNAL | Flags);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Flags != 0) {
            return TWrite::WouldBlock;
        }
        if (N <= 0) {
            return TWrite::Failed;
        }
        Sent += static_cast<std::size_t>(N);
    }
    return TWrite::Done;
}

// Event handlers' exceptions never reach the link's threads or ConnectTo's caller.
void CallEvent(const TNotifyEventSlot& Slot, TDClientSock& Sender) {
    const TNotifyEvent Event = Slot.Get();
    if (!Event) {
        return;
    }
    try {
        Event(Sender);
    } catch (...) {
    }
}

} // namespace

std::uint16_t MotorolaWord(std::uint16_t W) {
    return static_cast<std::uint16_t>((W >> 8) | (W << 8));
}

std::uint32_t HostToIP(const std::string& N) {
    const std::uint32_t Dotted = inet_addr(N.c_str());
    if (Dotted != KNoAddress) {
        return Dotted;
    }
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Res = nullptr;
    if (getaddrinfo(N.c_str(), nullptr, &Hints, &Res) != 0 || Res == nullptr) {
        return KNoAddress;
    }
    std::uint32_t Addr = reinterpret_cast<const sockaddr_in*>(Res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(Res);
    return Addr == 0 ? KNoAddress : Addr;
}

void SocketLibraryStartup() {}
void SocketLibraryCleanup() {}

// ---- TSendSemaphore

void TSendSemaphore::Release() {
    {
        std::lock_guard<std::mutex> Lock(hMutex);
        ++fCount;
    }
    fCond.notify_one();
}

bool TSendSemaphore::Acquire() {
    std::unique_lock<std::mutex> Lock(hMutex);
    fCond.wait(Lock, [this] { return bStopped || fCount > 0; });
    if (bStopped) {
        return false;
    }
    --fCount;
    return true;
}

void TSendSemaphore::Stop() {
    {
        std::lock_guard<std::mutex> Lock(hMutex);
        bStopped = true;
    }
    fCond.notify_all();
}

void TSendSemaphore::Restart() {
    std::lock_guard<std::mutex> Lock(hMutex);
    bStopped = false;
}

// ---- TDClientThread

TDClientThread::~TDClientThread() {
    // The final class has waited already; this only covers a thread that was never started.
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TDClientThread::Start() {
    fThread = std::thread([this] {
        try {
            Execute();
        } catch (...) {
        }
        bFinished.store(true);
        bFinished.notify_all();
    });
}

void TDClientThread::WaitFor() {
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TDClientThread::WaitForEnd() const {
    bFinished.wait(false);
}

// ---- receive thread

void TDClientReadThread::Execute() {
    TDClientSock& C = *MyClient;
    try {
        std::vector<char> Buf(BufBlockSize);
        for (;;) {
            const ssize_t N = recv(C.hSocket.load(), Buf.data(), Buf.size(), 0);
            if (N < 0 && errno == EINTR) {
                continue;
            }
            if (N <= 0) {
                SetReturnValue(ERROR_NOT_CONNECTED);
                break;
            }
            {
                std::lock_guard<std::mutex> Lock(C.hInBufMutex);
                C.InBuf.append(Buf.data(), static_cast<std::size_t>(N));
            }
            CallEvent(C.OnGotData, C);
        }
    } catch (...) {
        // Out of memory for the buffer: the connection ends below with exit value 0.
    }
    // End sequence. The send thread is stopped and waited for before the socket is closed, so
    // no other thread can use the number once it is free; a later connection's threads do not
    // exist yet (ConnectTo waits for this pair first).
    C.bConnected.store(false);
    {
        std::lock_guard<std::mutex> Lock(C.hSendMutex);
        C.bDirectOpen = false;
    }
    C.hSendSem.Stop();
    C.ShutdownSocket();
    C.WriteThread->WaitForEnd();
    {
        // A posting thread that is writing never waits for the socket, and on a shut-down one it
        // fails at once.
        std::unique_lock<std::mutex> Lock(C.hSendMutex);
        C.fSendIdle.wait(Lock, [&C] { return !C.bSendBusy; });
    }
    C.CloseSocket();
    CallEvent(C.OnDisconnect, C);
}

// ---- send thread

void TDClientWriteThread::Execute() {
    TDClientSock& C = *MyClient;
    for (;;) {
        std::size_t Sent = 0;
        std::string S = C.GetPostedSend(Sent);
        if (S.empty()) {
            SetReturnValue(ERROR_CANCELLED);
            break;
        }
        if (WriteAll(C.hSocket.load(), S, Sent, 0) != TWrite::Done) {
            // Whatever part of S reached the dead connection is gone with it; the whole string
            // goes out again, first, on the next connection instead of being lost.
            C.RequeueFailedSend(std::move(S));
            SetReturnValue(ERROR_NOT_CONNECTED);
            break;
        }
        C.SendDone();
    }
    // Makes the receive thread's recv return after a failed send; the receive thread closes.
    C.ShutdownSocket();
}

// ---- TDClientSock

TDClientSock::TDClientSock() = default;

TDClientSock::~TDClientSock() {
    Disconnect();
    ReleaseThreads();
    // A socket is only left open here when no receive thread was ever started for it.
    CloseSocket();
}

void TDClientSock::ShutdownSocket() {
    std::lock_guard<std::mutex> Lock(hSocketMutex);
    const TSocket S = hSocket.load();
    if (S != KInvalidSocket) {
        shutdown(S, SHUT_RDWR);
    }
}

void TDClientSock::CloseSocket() {
    std::lock_guard<std::mutex> Lock(hSocketMutex);
    const TSocket S = hSocket.exchange(KInvalidSocket);
    if (S != KInvalidSocket) {
        close(S);
    }
}

void TDClientSock::ReleaseThreads() {
    ReadThread.reset();
    WriteThread.reset();
}

void TDClientSock::Disconnect() {
    ShutdownSocket();
}

std::uint32_t TDClientSock::ConnectTo(const std::string& TarHost, std::uint16_t TarPort) {
    // An earlier connection ends and its threads are gone before a new socket exists, so nothing
    // of the earlier connection can reach the new one.
    if (ReadThread) {
        Disconnect();
        ReleaseThreads();
    }
    CloseSocket();

    const TSocket S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (S < 0) {
        return ERROR_NO_NETWORK;
    }
    {
        std::lock_guard<std::mutex> Lock(hSocketMutex);
        hSocket.store(S);
    }
    // Small frames go out at once; a reply must not wait for Nagle's algorithm.
    const int One = 1;
    setsockopt(S, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));

    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = MotorolaWord(TarPort);
    Addr.sin_addr.s_addr = HostToIP(TarHost);
    // An unknown host is never tried: connecting to the all-ones address could only fail.
    if (Addr.sin_addr.s_addr == KNoAddress || !ConnectBounded(S, Addr)) {
        CloseSocket();
        return ERROR_NO_NET_OR_BAD_PATH;
    }

    {
        // A string a posting thread began on an earlier connection goes out whole on this one.
        std::lock_guard<std::mutex> Lock(hSendMutex);
        fFrontSent = 0;
    }
    hSendSem.Restart();
    bConnected.store(true);
    ReadThread = std::make_unique<TDClientReadThread>();
    ReadThread->MyClient = this;
    WriteThread = std::make_unique<TDClientWriteThread>();
    WriteThread->MyClient = this;
    // Both exist before either runs: the receive thread's end sequence waits for the send thread.
    try {
        WriteThread->Start();
        ReadThread->Start();
    } catch (const std::system_error&) {
        // No thread could be made: undo the attempt as a failed connect.
        bConnected.store(false);
        hSendSem.Stop();
        ReleaseThreads();
        CloseSocket();
        return ERROR_NO_NETWORK;
    }

    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        bDirectOpen = true;
    }
    CallEvent(OnConnect, *this);
    return ERROR_SUCCESS;
}

void TDClientSock::PostSendStr(std::string Buf) {
    if (Buf.empty()) {
        return;
    }
    bool bDirect = false;
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        // Posting order holds because a posting thread only writes itself when nothing is queued
        // and nobody is writing; everything posted meanwhile queues behind it.
        bDirect = bDirectOpen && !bSendBusy && PostedSend.empty();
        if (bDirect) {
            bSendBusy = true;
        } else {
            PostedSend.push_back(std::move(Buf));
        }
    }
    if (!bDirect) {
        hSendSem.Release();
        return;
    }
    SendDirect(std::move(Buf));
}

void TDClientSock::SendDirect(std::string Buf) {
    // The socket stays open while bSendBusy is set: the receive thread's end sequence waits for
    // it before closing.
    std::size_t Sent = 0;
    switch (WriteAll(hSocket.load(), Buf, Sent, MSG_DONTWAIT)) {
    case TWrite::Done:
        SendDone();
        return;
    case TWrite::Failed:
        RequeueFailedSend(std::move(Buf));
        // As the send thread does after a failed send: the receive thread ends the connection.
        ShutdownSocket();
        return;
    case TWrite::WouldBlock:
        break;
    }
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        PostedSend.push_front(std::move(Buf));
        fFrontSent = Sent;
        bSendBusy = false;
    }
    fSendIdle.notify_all();
    hSendSem.Release();
}

std::string TDClientSock::GetPostedSend(std::size_t& AlreadySent) {
    AlreadySent = 0;
    if (!hSendSem.Acquire()) {
        return {};
    }
    std::unique_lock<std::mutex> Lock(hSendMutex);
    // A posting thread that is writing never waits for the socket, so this wait is short.
    fSendIdle.wait(Lock, [this] { return !bSendBusy; });
    if (PostedSend.empty()) {
        return {};
    }
    std::string S = std::move(PostedSend.front());
    PostedSend.pop_front();
    AlreadySent = std::exchange(fFrontSent, 0);
    bSendBusy = true;
    return S;
}

void TDClientSock::SendDone() {
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        bSendBusy = false;
    }
    fSendIdle.notify_all();
}

void TDClientSock::RequeueFailedSend(std::string Buf) {
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        PostedSend.push_front(std::move(Buf));
        fFrontSent = 0;
        bSendBusy = false;
        bDirectOpen = false;
    }
    fSendIdle.notify_all();
    hSendSem.Release();
}

std::string TDClientSock::ReceiveStr() {
    std::lock_guard<std::mutex> Lock(hInBufMutex);
    std::string S;
    S.swap(InBuf);
    return S;
}
