#include <link/DClientSocks.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t KNoAddress = 0xFFFFFFFFu;
// The send thread writes up to this many queued strings with one system call, and takes more than
// one only while they come to fewer than KSendBatchBytes: a string written is freed at the end
// of its batch, and large ones are better freed soon.
constexpr std::size_t KSendBatch = 64;
constexpr std::size_t KSendBatchBytes = 256 * 1024;
// A received block of at least this size goes to InBuf in the buffer it arrived in; a smaller one
// is copied, so that a short reply does not hold a buffer of BufBlockSize bytes.
constexpr std::size_t KHandOverBytes = BufBlockSize / 2;
// Buffers of sent strings kept for strings posted by reference: a send batch's worth of them at
// all times (at most KSpareCount buffers and KSpareBytes bytes), enough for the send thread's
// batch in flight while the posting thread fills the next, and beyond that as many buffers as
// strings have waited in the queue at once on this connection: a caller who kept the queue that
// deep will again, and a buffer given back to the C library only comes back as fresh pages, each
// faulted in anew. The count matters as much as the bytes: a caller who posts short strings by
// move gives one back per string, each costing more than its bytes. The end of a connection gives
// them all back.
constexpr std::size_t KSpareCount = KSendBatch;
constexpr std::size_t KSpareBytes = KSendBatchBytes;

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

// Writes Batch[0] from Sent on and every later string whole, as many of them per system call as
// the socket takes. Returns how many strings went out whole: all of them unless the send failed.
std::size_t WriteBatch(TSocket Socket, const std::vector<std::string>& Batch, std::size_t Sent,
                       std::vector<iovec>& Iov) {
    std::size_t First = 0;
    while (First < Batch.size()) {
        Iov.clear();
        for (std::size_t I = First; I < Batch.size(); ++I) {
            const std::size_t Skip = I == First ? Sent : 0;
            // sendmsg only reads through the vector; it is declared writable for recvmsg.
            Iov.push_back({const_cast<char*>(Batch[I].data()) + Skip, Batch[I].size() - Skip});
        }
        msghdr Msg{};
        Msg.msg_iov = Iov.data();
        Msg.msg_iovlen = Iov.size();
        // MSG_NOSIGNAL: a peer that has gone must end the connection, not the program.
        const ssize_t N = sendmsg(Socket, &Msg, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N <= 0) {
            return First;
        }
        for (std::size_t Left = static_cast<std::size_t>(N); Left > 0;) {
            const std::size_t Rest = Batch[First].size() - Sent;
            if (Left < Rest) {
                Sent += Left;
                Left = 0;
            } else {
                Left -= Rest;
                Sent = 0;
                ++First;
            }
        }
    }
    return First;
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

void TSendSemaphore::Release(std::size_t N) {
    {
        std::lock_guard<std::mutex> Lock(hMutex);
        fCount += N;
    }
    fCond.notify_one();
}

void TSendSemaphore::Forget(std::size_t N) {
    std::lock_guard<std::mutex> Lock(hMutex);
    fCount -= std::min(fCount, N);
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

namespace {

// The receive thread runs the owner's notify events, which hand bytes on and return; half a
// megabyte leaves room for the sanitizers' larger frames as well. Sixteen connections then keep
// their stacks within what the C library holds for reuse.
constexpr std::size_t KThreadStackBytes = std::size_t{512} << 10;

} // namespace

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
    TDClientSock& C = *MyClient;
    try {
        std::string Block;
        for (;;) {
            // A block handed to InBuf whole leaves a small string behind: the next receive needs
            // a full-size buffer again.
            Block.resize(BufBlockSize);
            const ssize_t N = recv(C.hSocket.load(), Block.data(), Block.size(), 0);
            if (N < 0 && errno == EINTR) {
                continue;
            }
            if (N <= 0) {
                SetReturnValue(ERROR_NOT_CONNECTED);
                break;
            }
            C.AppendReceived(Block, static_cast<std::size_t>(N));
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
    std::vector<std::string> Spare;
    {
        std::lock_guard<std::mutex> Lock(C.hSendMutex);
        Spare.swap(C.fSpare);
        C.fSpareBytes = 0;
        C.fMostQueued = 0;
    }
    Spare.clear();
    CallEvent(C.OnDisconnect, C);
}

// ---- send thread

void TDClientWriteThread::Execute() {
    TDClientSock& C = *MyClient;
    try {
        std::vector<std::string> Batch;
        std::vector<iovec> Iov;
        Batch.reserve(KSendBatch);
        Iov.reserve(KSendBatch);
        for (;;) {
            std::size_t Sent = 0;
            if (!C.GetPostedSend(Batch, KSendBatch, KSendBatchBytes, Sent)) {
                SetReturnValue(ERROR_CANCELLED);
                break;
            }
            const std::size_t Whole = WriteBatch(C.hSocket.load(), Batch, Sent, Iov);
            if (Whole < Batch.size()) {
                // Whatever part of the cut string reached the dead connection is gone with it;
                // that string goes out again whole, first, on the next connection, and the
                // strings behind it after it, instead of being lost.
                C.RequeueFailedSend(std::span<std::string>(Batch).subspan(Whole));
                SetReturnValue(ERROR_NOT_CONNECTED);
                break;
            }
            C.SendDone(Batch);
            // Whatever was not kept is freed after the posting threads may write again.
            Batch.clear();
        }
    } catch (...) {
        // Out of memory for the batch or for putting strings back: the connection ends below.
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

void TDClientSock::PostSendStr(std::string&& Buf) {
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
            fMostQueued = std::max(fMostQueued, PostedSend.size());
        }
    }
    if (!bDirect) {
        hSendSem.Release();
        return;
    }
    SendDirect(Buf, &Buf);
}

void TDClientSock::PostSendStr(const std::string& Buf) {
    if (Buf.empty()) {
        return;
    }
    bool bDirect = false;
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        bDirect = bDirectOpen && !bSendBusy && PostedSend.empty();
        bSendBusy = bSendBusy || bDirect;
    }
    if (bDirect) {
        SendDirect(Buf, nullptr);
        return;
    }
    // Queued in posting order by the same rules as a string passed by move.
    PostSendStr(CopyToSpare(Buf));
}

std::string TDClientSock::CopyToSpare(const std::string& Buf) {
    std::string Copy;
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        if (!fSpare.empty()) {
            Copy = std::move(fSpare.back());
            fSpare.pop_back();
            fSpareBytes -= Copy.capacity();
        }
    }
    Copy.assign(Buf);
    return Copy;
}

void TDClientSock::SendDirect(const std::string& Buf, std::string* Owned) {
    // The socket stays open while bSendBusy is set: the receive thread's end sequence waits for
    // it before closing.
    std::size_t Sent = 0;
    const TWrite Result = WriteAll(hSocket.load(), Buf, Sent, MSG_DONTWAIT);
    if (Result == TWrite::Done) {
        SendDone(Owned != nullptr ? std::span<std::string>(Owned, 1) : std::span<std::string>());
        return;
    }
    // The rest, or the whole string after a failure, goes on in a string of the link's own.
    std::string Kept;
    try {
        Kept = Owned != nullptr ? std::move(*Owned) : CopyToSpare(Buf);
    } catch (...) {
        // No memory to keep it: the connection ends rather than carry a cut string on.
        SendDone();
        ShutdownSocket();
        throw;
    }
    if (Result == TWrite::Failed) {
        RequeueFailedSend(std::span<std::string>(&Kept, 1));
        // As the send thread does after a failed send: the receive thread ends the connection.
        ShutdownSocket();
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        PostedSend.push_front(std::move(Kept));
        fFrontSent = Sent;
        bSendBusy = false;
    }
    fSendIdle.notify_all();
    hSendSem.Release();
}

bool TDClientSock::GetPostedSend(std::vector<std::string>& Batch, std::size_t Most,
                                 std::size_t MostBytes, std::size_t& AlreadySent) {
    AlreadySent = 0;
    for (;;) {
        if (!hSendSem.Acquire()) {
            return false;
        }
        std::unique_lock<std::mutex> Lock(hSendMutex);
        // A posting thread that is writing never waits for the socket, so this wait is short.
        fSendIdle.wait(Lock, [this] { return !bSendBusy; });
        if (PostedSend.empty()) {
            // The count stood for a string that an earlier batch took along.
            continue;
        }
        std::size_t N = 0;
        for (std::size_t Bytes = 0; N < Most && !PostedSend.empty() && Bytes < MostBytes; ++N) {
            Bytes += PostedSend.front().size();
            Batch.push_back(std::move(PostedSend.front()));
            PostedSend.pop_front();
        }
        AlreadySent = std::exchange(fFrontSent, 0);
        bSendBusy = true;
        Lock.unlock();
        hSendSem.Forget(N - 1);
        return true;
    }
}

void TDClientSock::SendDone(std::span<std::string> Written) {
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        bSendBusy = false;
        try {
            for (std::string& S : Written) {
                const std::size_t Capacity = S.capacity();
                const bool bBatchRoom =
                    fSpare.size() < KSpareCount && fSpareBytes + Capacity <= KSpareBytes;
                // A string too short for a heap buffer has nothing worth keeping.
                if (Capacity > std::string().capacity() &&
                    (bBatchRoom || fSpare.size() < fMostQueued)) {
                    fSpare.push_back(std::move(S));
                    fSpareBytes += Capacity;
                }
            }
        } catch (...) {
            // No memory to keep more: what is not kept is freed as it would be without spares.
        }
    }
    fSendIdle.notify_all();
}

void TDClientSock::RequeueFailedSend(std::span<std::string> Strings) {
    {
        std::lock_guard<std::mutex> Lock(hSendMutex);
        PostedSend.insert(PostedSend.begin(), std::make_move_iterator(Strings.begin()),
                          std::make_move_iterator(Strings.end()));
        fFrontSent = 0;
        bSendBusy = false;
        bDirectOpen = false;
    }
    fSendIdle.notify_all();
    hSendSem.Release(Strings.size());
}

void TDClientSock::AppendReceived(std::string& Block, std::size_t N) {
    std::lock_guard<std::mutex> Lock(hInBufMutex);
    if (InBuf.empty() && N >= KHandOverBytes) {
        Block.resize(N);
        InBuf.swap(Block);
    } else {
        InBuf.append(Block.data(), N);
    }
}

std::string TDClientSock::ReceiveStr() {
    std::lock_guard<std::mutex> Lock(hInBufMutex);
    std::string S;
    S.swap(InBuf);
    return S;
}
