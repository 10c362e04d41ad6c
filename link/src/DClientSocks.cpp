#include <link/DClientSocks.h>

#include "DClientSockImpl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t KNoAddress = 0xFFFFFFFFu;

// The receive thread runs the owner's notify events, which hand bytes on and return; half a
// megabyte leaves room for the sanitizers' larger frames as well. Sixteen connections then keep
// their stacks within what the C library holds for reuse.
constexpr std::size_t KThreadStackBytes = std::size_t{512} << 10;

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
TWrite WriteFrom(TSocket Socket, const std::string& S, std::size_t& Sent, int Flags) {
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
    fThread.Join();
}

void TDClientThread::Start() {
    fThread = TSmallStackThread(KThreadStackBytes, [this] {
        try {
            Execute();
        } catch (...) {
        }
        bFinished.store(true);
        bFinished.notify_all();
    });
}

void TDClientThread::WaitFor() {
    fThread.Join();
}

void TDClientThread::WaitForEnd() const {
    bFinished.wait(false);
}

// ---- receive thread

void TDClientReadThread::Execute() {
    TDClientSock::TImpl& C = *MyClient;
    try {
        std::vector<char> Block(BufBlockSize);
        for (;;) {
            if (!C.WaitUntilReceiving()) {
                SetReturnValue(ERROR_NOT_CONNECTED);
                break;
            }
            const ssize_t N = recv(C.hSocket.load(), Block.data(), Block.size(), 0);
            if (N < 0 && errno == EINTR) {
                continue;
            }
            if (N <= 0) {
                SetReturnValue(ERROR_NOT_CONNECTED);
                break;
            }
            {
                std::lock_guard<std::mutex> Lock(C.hInBufMutex);
                C.InBuf.append(Block.data(), static_cast<std::size_t>(N));
            }
            CallEvent(C.Owner.OnGotData, C.Owner);
        }
    } catch (...) {
        // Out of memory for the buffer: the connection ends below with exit value 0.
    }
    // End sequence. The send thread is stopped and waited for before the socket is closed, so
    // no other thread can use the number once it is free; a later connection's threads do not
    // exist yet (ConnectTo waits for this pair first).
    C.MarkDisconnected();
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
    CallEvent(C.Owner.OnDisconnect, C.Owner);
}

// ---- send thread

void TDClientWriteThread::Execute() {
    TDClientSock::TImpl& C = *MyClient;
    try {
        for (;;) {
            std::string S;
            std::size_t Sent = 0;
            if (!C.GetPostedSend(S, Sent)) {
                SetReturnValue(ERROR_CANCELLED);
                break;
            }
            if (WriteFrom(C.hSocket.load(), S, Sent, 0) != TWrite::Done) {
                // Whatever part of it reached the dead connection is gone with it; the string
                // goes out again whole, first, on the next connection instead of being lost.
                C.HandBack(std::move(S), 0, true);
                SetReturnValue(ERROR_NOT_CONNECTED);
                break;
            }
            C.SendDone();
        }
    } catch (...) {
        // Out of memory for putting the string back: the connection ends below.
    }
    // Makes the receive thread's recv return after a failed send; the receive thread closes.
    C.ShutdownSocket();
}

// ---- TDClientSock::TImpl

void TDClientSock::TImpl::ShutdownSocket() {
    std::lock_guard<std::mutex> Lock(hSocketMutex);
    const TSocket S = hSocket.load();
    if (S == KInvalidSocket) {
        return;
    }
    {
        // First, so that a paused receive thread woken by the shutdown finds it ending and reads
        // nothing more.
        std::lock_guard<std::mutex> ReceiveLock(hReceiveMutex);
        bReceiveEnding = true;
    }
    shutdown(S, SHUT_RDWR);
    WakeReceive();
}

bool TDClientSock::TImpl::WaitUntilReceiving() {
    for (;;) {
        {
            std::lock_guard<std::mutex> Lock(hReceiveMutex);
            // A receive that is not held reads on after a shutdown: the answers already in the
            // socket come before its end (a failed send shuts the socket while they may still be
            // queued).
            if (!bReceivePaused) {
                return true;
            }
            if (bReceiveEnding) {
                return false;
            }
            std::uint64_t Wakes = 0;
            (void)read(hReceiveWake, &Wakes, sizeof(Wakes)); // wakes seen by the look above
        }
        // Held: what the peer sends waits in the socket, but its close or reset is still seen.
        // After a close, what it sent before is all there will be, no more than the socket's
        // buffer holds, and it is read before the connection ends, as if reading had never been
        // held: nothing the device sent is lost, and the owner hears of the end.
        pollfd Fds[2] = {{hSocket.load(), POLLRDHUP, 0}, {hReceiveWake, POLLIN, 0}};
        if (poll(Fds, 2, -1) > 0 && Fds[0].revents != 0) {
            std::lock_guard<std::mutex> Lock(hReceiveMutex);
            return !bReceiveEnding;
        }
    }
}

void TDClientSock::TImpl::WakeReceive() {
    const std::uint64_t One = 1;
    (void)write(hReceiveWake, &One, sizeof(One));
}

bool TDClientSock::TImpl::HaveReceiveWake() {
    if (hReceiveWake < 0) {
        hReceiveWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return hReceiveWake >= 0;
}

TDClientSock::TImpl::TImpl(TDClientSock& O) : Owner(O) {
    HaveReceiveWake();
}

TDClientSock::TImpl::~TImpl() {
    if (hReceiveWake >= 0) {
        close(hReceiveWake);
    }
}

void TDClientSock::TImpl::CloseSocket() {
    std::lock_guard<std::mutex> Lock(hSocketMutex);
    const TSocket S = hSocket.exchange(KInvalidSocket);
    if (S != KInvalidSocket) {
        close(S);
    }
}

void TDClientSock::TImpl::ReleaseThreads() {
    ReadThread.reset();
    WriteThread.reset();
}

void TDClientSock::TImpl::Post(std::string&& Buf) {
    bool bDirect = false;
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        // Posting order holds because a posting thread only writes itself when nothing is queued
        // and nobody is writing; everything posted meanwhile queues behind it. Writing at once
        // saves waking the send thread for each request.
        bDirect = bDirectOpen && !bSendBusy && PostedSend.empty();
        if (bDirect) {
            bSendBusy = true;
        } else {
            PostedSend.push_back(std::move(Buf));
        }
    }
    if (bDirect) {
        SendDirect(std::move(Buf));
    } else {
        hSendSem.Release();
    }
}

void TDClientSock::TImpl::SendDirect(std::string Buf) {
    // The socket stays open while bSendBusy is set: the receive thread's end sequence waits for
    // it before closing.
    std::size_t Sent = 0;
    const TWrite Result = WriteFrom(hSocket.load(), Buf, Sent, MSG_DONTWAIT);
    if (Result == TWrite::Done) {
        SendDone();
        return;
    }
    if (Result == TWrite::Failed) {
        // As the send thread does after a failed send: the receive thread ends the connection.
        ShutdownSocket();
    }
    HandBack(std::move(Buf), Sent, Result == TWrite::Failed);
}

bool TDClientSock::TImpl::GetPostedSend(std::string& S, std::size_t& AlreadySent) {
    if (!hSendSem.Acquire()) {
        return false;
    }
    std::unique_lock<std::mutex> Lock(hSendMutex);
    // A posting thread that is writing never waits for the socket, so this wait is short.
    fSendIdle.wait(Lock, [this] { return !bSendBusy; });
    // Every count stands for a string queued before it was raised, and only this thread takes
    // strings, so the queue holds one.
    S = std::move(PostedSend.front());
    PostedSend.pop_front();
    AlreadySent = std::exchange(fFrontSent, 0);
    bSendBusy = true;
    return true;
}

void TDClientSock::TImpl::SendDone() {
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        bSendBusy = false;
    }
    fSendIdle.notify_all();
}

void TDClientSock::TImpl::HandBack(std::string S, std::size_t Sent, bool bFailed) {
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        bSendBusy = false;
        fFrontSent = bFailed ? 0 : Sent;
        bDirectOpen = bDirectOpen && !bFailed;
        // Before the string is put back, which may find no memory: a receive thread waiting to
        // close must not wait for ever.
        fSendIdle.notify_all();
        PostedSend.push_front(std::move(S));
    }
    hSendSem.Release();
}

// ---- TDClientSock

TDClientSock::TDClientSock() : fImpl(std::make_unique<TImpl>(*this)) {}

TDClientSock::~TDClientSock() {
    Disconnect();
    fImpl->ReleaseThreads();
    // A socket is only left open here when no receive thread was ever started for it.
    fImpl->CloseSocket();
}

void TDClientSock::Disconnect() {
    fImpl->ShutdownSocket();
}

std::uint32_t TDClientSock::ConnectTo(const std::string& TarHost, std::uint16_t TarPort) {
    TImpl& I = *fImpl;
    // An earlier connection ends and its threads are gone before a new socket exists, so nothing
    // of the earlier connection can reach the new one.
    if (I.ReadThread) {
        Disconnect();
        I.ReleaseThreads();
    }
    I.CloseSocket();

    if (!I.HaveReceiveWake()) {
        return ERROR_NO_NETWORK;
    }
    const TSocket S = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (S < 0) {
        return ERROR_NO_NETWORK;
    }
    {
        std::lock_guard<std::mutex> Lock(I.hSocketMutex);
        I.hSocket.store(S);
        // Under the socket's lock, so that a Disconnect of this socket is never forgotten.
        std::lock_guard<std::mutex> ReceiveLock(I.hReceiveMutex);
        I.bReceiveEnding = false;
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
        I.CloseSocket();
        return ERROR_NO_NET_OR_BAD_PATH;
    }

    {
        // A string a posting thread began on an earlier connection goes out whole on this one.
        std::lock_guard<std::mutex> Lock(I.hSendMutex);
        I.fFrontSent = 0;
    }
    I.hSendSem.Restart();
    bConnected.store(true);
    I.ReadThread = std::make_unique<TDClientReadThread>();
    I.ReadThread->MyClient = &I;
    I.WriteThread = std::make_unique<TDClientWriteThread>();
    I.WriteThread->MyClient = &I;
    // Both exist before either runs: the receive thread's end sequence waits for the send thread.
    try {
        I.WriteThread->Start();
        I.ReadThread->Start();
    } catch (const std::system_error&) {
        // No thread could be made: undo the attempt as a failed connect.
        bConnected.store(false);
        I.hSendSem.Stop();
        I.ReleaseThreads();
        I.CloseSocket();
        return ERROR_NO_NETWORK;
    }
    {
        std::lock_guard<std::mutex> Lock(I.hSendMutex);
        I.bDirectOpen = true;
    }
    CallEvent(OnConnect, *this);
    return ERROR_SUCCESS;
}

void TDClientSock::PostSendStr(std::string&& Buf) {
    if (!Buf.empty()) {
        fImpl->Post(std::move(Buf));
    }
}

void TDClientSock::PostSendStr(const std::string& Buf) {
    PostSendStr(std::string(Buf));
}

std::string TDClientSock::ReceiveStr() {
    std::lock_guard<std::mutex> Lock(fImpl->hInBufMutex);
    std::string S;
    S.swap(fImpl->InBuf);
    return S;
}

void TDClientSock::PauseReceive() {
    std::lock_guard<std::mutex> Lock(fImpl->hReceiveMutex);
    fImpl->bReceivePaused = true;
}

void TDClientSock::ResumeReceive() {
    {
        std::lock_guard<std::mutex> Lock(fImpl->hReceiveMutex);
        fImpl->bReceivePaused = false;
    }
    fImpl->WakeReceive();
}

bool TDClientSock::ReceivePaused() const {
    std::lock_guard<std::mutex> Lock(fImpl->hReceiveMutex);
    return fImpl->bReceivePaused;
}
