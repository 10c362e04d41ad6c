#include <link/ClientLoop.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <queue>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The wake-up descriptor's key in epoll; connections count from 1.
constexpr std::uint64_t KWakeKey = 0;
// Events taken from epoll per wait: enough for a fleet's answers to come in a few waits, small
// enough to live on the stack.
constexpr int KEventBatch = 256;

enum class TConnState { Connecting, Up };

// A connect that failed before epoll could report it: a socket that could not be made, a connect
// refused at once, the connect timeout. Its owner hears of it from the loop, never from inside
// Open.
struct TFailedConnect {
    TClientLoop::TConnId Conn;
    int Errno;
};

// One connection: its socket, its send queue and its handler. Held by shared_ptr so that a
// handler that closes its own connection never frees the object whose handler is running.
struct TLoopConn {
    TClientLoop::TConnId Id = 0;
    int hSocket = -1;
    TConnState State = TConnState::Connecting;
    TClientLoop::THandler Handler;
    // Strings in posting order; fFrontSent bytes of the front one went out already.
    std::deque<std::string> SendQueue;
    std::size_t fFrontSent = 0;
    // EPOLLOUT is asked for: while connecting, and while SendQueue is not empty.
    bool bWantOut = true;
    // No socket could be made: the connect ends with ERROR_NO_NETWORK.
    bool bNoSocket = false;
    // The connect has failed and waits in the loop's list to be reported.
    bool bFailing = false;
    // A send failed: the socket is shut down and nothing more is sent; what the peer sent before
    // is still read, and the receive that finds the end ends the connection.
    bool bSendFailed = false;
};

} // namespace

struct TClientLoop::TImpl {
    TImpl();
    ~TImpl();
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    using TConnPtr = std::shared_ptr<TLoopConn>;

    struct TTimer {
        TClock::time_point When;
        std::uint64_t Seq;
        std::function<void()> Fn;
        // Later first for the standard max-heap, so its front is the earliest; the same time in
        // the order the timers were set.
        bool operator<(const TTimer& O) const {
            return When != O.When ? When > O.When : Seq > O.Seq;
        }
    };
    struct TDeadline {
        TClock::time_point When;
        TConnId Conn;
        bool operator<(const TDeadline& O) const { return When > O.When; }
    };

    TConnPtr Find(TConnId Conn) const;
    // Asks epoll for EPOLLOUT exactly while C needs it.
    void WatchOut(TLoopConn& C, bool bOut);
    // Writes what the socket takes of C's queue now; false when a send failed.
    bool Flush(TLoopConn& C);
    // Takes C out of the loop and closes its socket; its handler is the caller's to call.
    void Forget(TLoopConn& C);
    // The connect of C failed with Errno; the loop reports it.
    void FailConnect(TLoopConn& C, int Errno);
    // Stops sending on C after a failed send; the receive that finds the end ends it.
    void SendFailed(TLoopConn& C);
    // A connect that ended: up, or failed with Errno.
    void ConnectEnded(const TConnPtr& C, int Errno);
    // A connection that was up ended.
    void Disconnected(const TConnPtr& C);
    void OnEvent(TConnId Conn, std::uint32_t Events);
    void Receive(const TConnPtr& C);

    // Each returns false when Stop was asked for while it ran a handler.
    bool RunFailedConnects();
    bool RunPosted();
    bool RunDueTimers();
    void ExpireConnects();
    // Milliseconds until the next timer or connect deadline, rounded up; -1 when there is none.
    int WaitMs() const;
    bool Idle();
    bool StopAsked() { return bStopAsked.exchange(false); }
    void Wake() const;

    int hEpoll = -1;
    int hWake = -1;
    // The receive block every connection reads into, one for the whole loop.
    std::vector<char> fBlock;
    std::unordered_map<TConnId, TConnPtr> fConns;
    TConnId fNextId = 1;
    // A heap by std::push_heap and std::pop_heap, so that a timer's function can be moved out.
    std::vector<TTimer> fTimers;
    std::uint64_t fNextSeq = 0;
    std::priority_queue<TDeadline> fDeadlines;
    std::deque<TFailedConnect> fFailed;
    // Guarded by hPostMutex: calls from Post, in posting order.
    std::mutex hPostMutex;
    std::deque<std::function<void()>> fPosted;
    std::atomic<bool> bStopAsked{false};
};

TClientLoop::TImpl::TImpl() : fBlock(BufBlockSize) {
    hEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (hEpoll < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    hWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (hWake < 0) {
        const int Err = errno;
        close(hEpoll);
        throw std::system_error(Err, std::generic_category(), "eventfd");
    }
    epoll_event E{};
    E.events = EPOLLIN;
    E.data.u64 = KWakeKey;
    if (epoll_ctl(hEpoll, EPOLL_CTL_ADD, hWake, &E) != 0) {
        const int Err = errno;
        close(hWake);
        close(hEpoll);
        throw std::system_error(Err, std::generic_category(), "epoll_ctl");
    }
}

TClientLoop::TImpl::~TImpl() {
    for (auto& [Id, C] : fConns) {
        if (C->hSocket >= 0) {
            close(C->hSocket);
        }
    }
    close(hWake);
    close(hEpoll);
}

TClientLoop::TImpl::TConnPtr TClientLoop::TImpl::Find(TConnId Conn) const {
    const auto It = fConns.find(Conn);
    return It == fConns.end() ? nullptr : It->second;
}

void TClientLoop::TImpl::WatchOut(TLoopConn& C, bool bOut) {
    if (C.bWantOut == bOut || C.hSocket < 0) {
        return;
    }
    epoll_event E{};
    E.events = EPOLLIN | (bOut ? EPOLLOUT : 0u);
    E.data.u64 = C.Id;
    if (epoll_ctl(hEpoll, EPOLL_CTL_MOD, C.hSocket, &E) == 0) {
        C.bWantOut = bOut;
    }
}

bool TClientLoop::TImpl::Flush(TLoopConn& C) {
    while (!C.SendQueue.empty()) {
        const std::string& S = C.SendQueue.front();
        // MSG_NOSIGNAL: a peer that has gone ends the connection, not the program.
        const ssize_t N = send(C.hSocket, S.data() + C.fFrontSent, S.size() - C.fFrontSent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WatchOut(C, true);
            return true;
        }
        if (N <= 0) {
            return false;
        }
        C.fFrontSent += static_cast<std::size_t>(N);
        if (C.fFrontSent == S.size()) {
            C.SendQueue.pop_front();
            C.fFrontSent = 0;
        }
    }
    WatchOut(C, false);
    return true;
}

void TClientLoop::TImpl::Forget(TLoopConn& C) {
    fConns.erase(C.Id);
    if (C.hSocket >= 0) {
        // Closing takes the socket out of epoll: the loop never dups it.
        close(C.hSocket);
        C.hSocket = -1;
    }
    C.SendQueue.clear();
    if (fConns.empty()) {
        fDeadlines = {};
    }
}

void TClientLoop::TImpl::FailConnect(TLoopConn& C, int Errno) {
    if (!C.bFailing) {
        C.bFailing = true;
        fFailed.push_back({C.Id, Errno});
    }
}

void TClientLoop::TImpl::SendFailed(TLoopConn& C) {
    C.bSendFailed = true;
    C.SendQueue.clear();
    C.fFrontSent = 0;
    WatchOut(C, false);
    // The shutdown makes epoll report the socket readable, so the end is found by a receive even
    // when the peer stays silent.
    shutdown(C.hSocket, SHUT_RDWR);
}

void TClientLoop::TImpl::ConnectEnded(const TConnPtr& C, int Errno) {
    if (Errno != 0) {
        Forget(*C);
        if (C->Handler.OnConnect) {
            C->Handler.OnConnect(ERROR_NO_NET_OR_BAD_PATH, Errno);
        }
        return;
    }
    C->State = TConnState::Up;
    // Bytes posted while connecting go out first; the owner may post more from OnConnect.
    if (!Flush(*C)) {
        SendFailed(*C);
    }
    if (C->Handler.OnConnect) {
        C->Handler.OnConnect(ERROR_SUCCESS, 0);
    }
}

void TClientLoop::TImpl::Disconnected(const TConnPtr& C) {
    Forget(*C);
    if (C->Handler.OnDisconnect) {
        C->Handler.OnDisconnect();
    }
}

void TClientLoop::TImpl::Receive(const TConnPtr& C) {
    ssize_t N;
    do {
        N = recv(C->hSocket, fBlock.data(), fBlock.size(), MSG_DONTWAIT);
    } while (N < 0 && errno == EINTR);
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (N <= 0) {
        Disconnected(C);
        return;
    }
    if (C->Handler.OnGotData) {
        C->Handler.OnGotData(std::string_view(fBlock.data(), static_cast<std::size_t>(N)));
    }
}

void TClientLoop::TImpl::OnEvent(TConnId Conn, std::uint32_t Events) {
    // A connection a handler ended earlier in the same batch is gone; its id is never reused.
    const TConnPtr C = Find(Conn);
    if (!C || C->bFailing) {
        return;
    }
    if (C->State == TConnState::Connecting) {
        int Err = 0;
        socklen_t Len = sizeof(Err);
        if (getsockopt(C->hSocket, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0) {
            Err = errno;
        }
        ConnectEnded(C, Err);
        return;
    }
    if ((Events & EPOLLOUT) != 0 && !C->bSendFailed && !Flush(*C)) {
        SendFailed(*C);
        return;
    }
    if ((Events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        Receive(C);
    }
}

bool TClientLoop::TImpl::RunFailedConnects() {
    while (!fFailed.empty()) {
        const TFailedConnect F = fFailed.front();
        fFailed.pop_front();
        // Closed by its owner meanwhile.
        const TConnPtr C = Find(F.Conn);
        if (!C) {
            continue;
        }
        Forget(*C);
        if (C->Handler.OnConnect) {
            C->Handler.OnConnect(C->bNoSocket ? ERROR_NO_NETWORK : ERROR_NO_NET_OR_BAD_PATH,
                                 F.Errno);
        }
        if (StopAsked()) {
            return false;
        }
    }
    return true;
}

bool TClientLoop::TImpl::RunPosted() {
    // Only the calls posted before this pass: one that posts itself again waits for the next.
    std::size_t N;
    {
        std::lock_guard<std::mutex> Lock(hPostMutex);
        N = fPosted.size();
    }
    for (; N > 0; --N) {
        std::function<void()> Fn;
        {
            std::lock_guard<std::mutex> Lock(hPostMutex);
            Fn = std::move(fPosted.front());
            fPosted.pop_front();
        }
        Fn();
        if (StopAsked()) {
            return false;
        }
    }
    return true;
}

bool TClientLoop::TImpl::RunDueTimers() {
    // Only the timers due now and set before this pass, so that one setting itself again for now
    // cannot keep the sockets waiting.
    const TClock::time_point Now = TClock::now();
    const std::uint64_t SeqLimit = fNextSeq;
    while (!fTimers.empty() && fTimers.front().When <= Now && fTimers.front().Seq < SeqLimit) {
        // The timer leaves the heap before it runs, so that it may set timers itself.
        std::pop_heap(fTimers.begin(), fTimers.end());
        std::function<void()> Fn = std::move(fTimers.back().Fn);
        fTimers.pop_back();
        Fn();
        if (StopAsked()) {
            return false;
        }
    }
    return true;
}

void TClientLoop::TImpl::ExpireConnects() {
    const TClock::time_point Now = TClock::now();
    while (!fDeadlines.empty()) {
        const TConnPtr C = Find(fDeadlines.top().Conn);
        const bool bConnecting = C && C->State == TConnState::Connecting && !C->bFailing;
        // Deadlines of connects that ended go as soon as they come to the front, so that they do
        // not wake the loop for nothing.
        if (bConnecting && fDeadlines.top().When > Now) {
            return;
        }
        fDeadlines.pop();
        if (bConnecting) {
            FailConnect(*C, ETIMEDOUT);
        }
    }
}

int TClientLoop::TImpl::WaitMs() const {
    if (!fFailed.empty()) {
        return 0;
    }
    TClock::time_point Next = TClock::time_point::max();
    if (!fTimers.empty()) {
        Next = fTimers.front().When;
    }
    if (!fDeadlines.empty()) {
        Next = std::min(Next, fDeadlines.top().When);
    }
    if (Next == TClock::time_point::max()) {
        return -1;
    }
    const auto Left = Next - TClock::now();
    if (Left <= TClock::duration::zero()) {
        return 0;
    }
    // Rounded up: a wait that ends a little early would only wait again for nothing.
    const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
    return static_cast<int>(std::min<long long>(Ms, 24LL * 3600 * 1000));
}

bool TClientLoop::TImpl::Idle() {
    if (!fConns.empty() || !fTimers.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> Lock(hPostMutex);
    return fPosted.empty();
}

void TClientLoop::TImpl::Wake() const {
    const std::uint64_t One = 1;
    // A full counter already wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t N = write(hWake, &One, sizeof(One));
}

// ---- TClientLoop

TClientLoop::TClientLoop() : fImpl(std::make_unique<TImpl>()) {}

TClientLoop::~TClientLoop() = default;

TClientLoop::TConnId TClientLoop::Open(std::uint32_t Address, std::uint16_t Port,
                                       std::chrono::milliseconds ConnectTimeout, THandler Handler) {
    TImpl& I = *fImpl;
    auto C = std::make_shared<TLoopConn>();
    C->Id = I.fNextId++;
    C->Handler = std::move(Handler);
    I.fConns.emplace(C->Id, C);

    C->hSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (C->hSocket < 0) {
        C->bNoSocket = true;
        I.FailConnect(*C, errno);
        return C->Id;
    }
    // Small frames go out at once; a reply must not wait for Nagle's algorithm.
    const int One = 1;
    setsockopt(C->hSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));

    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = MotorolaWord(Port);
    Addr.sin_addr.s_addr = Address;
    if (connect(C->hSocket, reinterpret_cast<const sockaddr*>(&Addr), sizeof(Addr)) != 0 &&
        errno != EINPROGRESS) {
        I.FailConnect(*C, errno);
        return C->Id;
    }
    // Even a connect that is done at once is reported by epoll, so OnConnect always comes from
    // the loop.
    epoll_event E{};
    E.events = EPOLLIN | EPOLLOUT;
    E.data.u64 = C->Id;
    if (epoll_ctl(I.hEpoll, EPOLL_CTL_ADD, C->hSocket, &E) != 0) {
        I.FailConnect(*C, errno);
        return C->Id;
    }
    I.fDeadlines.push({TClock::now() + ConnectTimeout, C->Id});
    return C->Id;
}

void TClientLoop::PostSendStr(TConnId Conn, std::string Buf) {
    TImpl& I = *fImpl;
    const TImpl::TConnPtr C = I.Find(Conn);
    if (!C || C->bFailing || C->bSendFailed || Buf.empty()) {
        return;
    }
    const bool bWasEmpty = C->SendQueue.empty();
    C->SendQueue.push_back(std::move(Buf));
    // While nothing waits before it, what the socket takes now goes out now: a request reaches
    // the device without another pass through epoll.
    if (C->State == TConnState::Up && bWasEmpty && !I.Flush(*C)) {
        I.SendFailed(*C);
    }
}

void TClientLoop::Close(TConnId Conn) {
    TImpl& I = *fImpl;
    const TImpl::TConnPtr C = I.Find(Conn);
    if (!C) {
        return;
    }
    if (C->State == TConnState::Up) {
        I.Disconnected(C);
    } else {
        I.Forget(*C);
    }
}

std::size_t TClientLoop::OpenCount() const {
    return fImpl->fConns.size();
}

void TClientLoop::At(TClock::time_point When, std::function<void()> Fn) {
    TImpl& I = *fImpl;
    I.fTimers.push_back({When, I.fNextSeq++, std::move(Fn)});
    std::push_heap(I.fTimers.begin(), I.fTimers.end());
}

void TClientLoop::Post(std::function<void()> Fn) {
    {
        std::lock_guard<std::mutex> Lock(fImpl->hPostMutex);
        fImpl->fPosted.push_back(std::move(Fn));
    }
    fImpl->Wake();
}

void TClientLoop::Stop() {
    fImpl->bStopAsked.store(true);
    fImpl->Wake();
}

void TClientLoop::Run() {
    TImpl& I = *fImpl;
    epoll_event Events[KEventBatch];
    for (;;) {
        I.ExpireConnects();
        if (I.StopAsked() || !I.RunFailedConnects() || !I.RunPosted() || !I.RunDueTimers()) {
            return;
        }
        if (I.Idle()) {
            return;
        }
        int N = epoll_wait(I.hEpoll, Events, KEventBatch, I.WaitMs());
        if (N < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        for (int i = 0; i < N; ++i) {
            if (Events[i].data.u64 == KWakeKey) {
                std::uint64_t Count = 0;
                [[maybe_unused]] const ssize_t R = read(I.hWake, &Count, sizeof(Count));
            } else {
                I.OnEvent(Events[i].data.u64, Events[i].events);
            }
            if (I.StopAsked()) {
                return;
            }
        }
    }
}
