#include <kolmsim/KolmSim.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <asio.hpp>

#include <kolmsim/KolmSimDevice.h>
#include <kolmsim/PcapRecorder.h>

// ---------------------------------------------------------------------------------------------
// Fault names

namespace {

struct TFaultName {
    TKolmFaultKind Kind;
    std::string_view Name;
    std::uint32_t DefaultN;
    bool bTakesN;
    std::string_view Help;
};

constexpr TFaultName KFaultNames[] = {
    {TKolmFaultKind::Close, "close", 1, true,
     "close=N     close the connection after answering its N-th message (0: at once)"},
    {TKolmFaultKind::BadSum, "badsum", 1, true,
     "badsum=N    send every N-th answer with a wrong checksum (default 1: every one)"},
    {TKolmFaultKind::Split, "split", 0, false, "split       write every frame one byte at a time"},
    {TKolmFaultKind::Delay, "delay", 100, true,
     "delay=MS    send every answer MS milliseconds late (default 100)"},
    {TKolmFaultKind::OtherMid, "othermid", 1, true,
     "othermid=N  send every N-th answer with MID \"E\" instead of \"R\" (default 1)"},
    {TKolmFaultKind::Silent, "silent", 0, false,
     "silent      read everything, answer nothing, stream nothing"},
};

const TFaultName& FaultName(TKolmFaultKind Kind) {
    for (const auto& F : KFaultNames) {
        if (F.Kind == Kind) {
            return F;
        }
    }
    return KFaultNames[0];
}

} // namespace

TKolmFault ParseKolmFault(std::string_view Text) {
    auto Eq = Text.find('=');
    std::string_view Name = Text.substr(0, Eq);
    for (const auto& F : KFaultNames) {
        if (F.Name != Name) {
            continue;
        }
        TKolmFault Fault{F.Kind, F.DefaultN};
        if (Eq == std::string_view::npos) {
            return Fault;
        }
        std::string_view Num = Text.substr(Eq + 1);
        auto [End, Ec] = std::from_chars(Num.data(), Num.data() + Num.size(), Fault.N);
        if (!F.bTakesN || Num.empty() || Ec != std::errc() || End != Num.data() + Num.size()) {
            throw std::invalid_argument("Bad value in fault '" + std::string(Text) + "'.");
        }
        return Fault;
    }
    throw std::invalid_argument("Unknown fault '" + std::string(Text) + "'.");
}

std::string KolmFaultText(const TKolmFault& Fault) {
    const TFaultName& F = FaultName(Fault.Kind);
    std::string Text(F.Name);
    if (F.bTakesN) {
        Text += '=';
        Text += std::to_string(Fault.N);
    }
    return Text;
}

std::string KolmFaultHelp() {
    std::string Text;
    for (const auto& F : KFaultNames) {
        Text += "      " + std::string(F.Help) + "\n";
    }
    return Text;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Connections one device serves at once.
constexpr std::size_t KMaxClients = 64;
// One read takes at most this much; a longer frame is gathered over several turns of the loop.
// The loop's one buffer serves every connection: a connection holds only what it has not cut.
constexpr std::size_t KReceiveBufferSize = 1 << 16;
// A connection waiting for input has a read of this much under way (a request's usual size); when
// it fills, the rest of what waits is read at once into the loop's buffer, as one read.
constexpr std::size_t KHeadBytes = 512;
// Blocks sent in a row when the stream is late, before the input is looked at again.
constexpr int KMaxBlocksPerRound = 4;
// A stream silenced by the "silent" fault looks this often whether the fault was taken back.
constexpr std::chrono::milliseconds KSilentStreamLook{50};
// Connections a listening socket takes in one turn of the loop before the other devices' turn.
constexpr int KMaxAcceptsPerTurn = 16;
// Out of descriptors, a device tries to accept again after this long.
constexpr int KAcceptBackOffMs = 100;
constexpr int KListenBacklog = 16;
// Descriptors the process holds besides the devices' sockets: the standard streams, the loop's
// own, a recording, and what the program or test around the emulator has open.
constexpr std::size_t KOtherDescriptors = 32;
// XORed into the checksum byte by the "badsum" fault: never 0, so the sum is always wrong.
constexpr char KBadSumFlip = 0x5A;

std::string HexHead(std::string_view Bytes) {
    // Stream blocks are long; their head is enough to see the wire.
    constexpr std::size_t KShown = 48;
    static constexpr char KDigits[] = "0123456789ABCDEF";
    std::string Text;
    for (std::size_t i = 0; i < std::min(Bytes.size(), KShown); ++i) {
        auto Byte = static_cast<std::uint8_t>(Bytes[i]);
        if (i > 0) {
            Text += ' ';
        }
        Text += KDigits[Byte >> 4];
        Text += KDigits[Byte & 15];
    }
    if (Bytes.size() > KShown) {
        Text += " ... (" + std::to_string(Bytes.size()) + " B)";
    }
    return Text;
}

// One device of the fleet: its registers, its listening socket and the faults of it alone.
struct TDevice {
    TDevice(std::chrono::milliseconds InputPeriod, asio::io_context& Io)
        : Regs(InputPeriod), BackOff(Io) {}

    TKolmRegisters Regs;
    std::vector<TKolmFault> OwnFaults; // under TImpl::hMutex
    std::size_t Sessions = 0;          // open connections; only the loop uses it
    // Set by Start before the loop runs; then only the loop uses them.
    int hListen = -1;
    std::optional<asio::ip::tcp::acceptor> Acceptor;
    asio::steady_timer BackOff; // out of descriptors: when to try accepting again
    std::string Name; // the head of its log lines: empty for a lone device, "port P " in a fleet
    std::atomic<std::uint16_t> BoundPort{0};
};

static_assert(static_cast<std::size_t>(TKolmFaultKind::Silent) + 1 == std::size(KFaultNames),
              "one name for each kind of fault, in the order of the kinds");

// The faults in force on one connection, the number of each kind (none: not in force).
struct TFaultsInForce {
    std::array<std::optional<std::uint32_t>, std::size(KFaultNames)> N{};

    std::optional<std::uint32_t> operator[](TKolmFaultKind Kind) const {
        return N[static_cast<std::size_t>(Kind)];
    }
    // Puts Faults in force, each replacing one of its kind.
    void Set(const std::vector<TKolmFault>& Faults) {
        for (const auto& F : Faults) {
            N[static_cast<std::size_t>(F.Kind)] = F.N;
        }
    }
};

// One connection on the loop. Only the loop's thread touches it, except HeldBytes.
struct TSession {
    TSession(asio::io_context& Io, unsigned SessionId, TDevice& D)
        : Id(SessionId), Device(D), Socket(Io), Timer(Io), IdleTimer(Io) {}

    const unsigned Id;
    TDevice& Device;
    std::string Who; // "client N", or "port P client N" in a fleet: the head of its log lines
    std::atomic<std::size_t> HeldBytes{0}; // the connection's input, for TKolmSim::HeldBytes
    asio::ip::tcp::socket Socket;
    asio::steady_timer Timer;     // the answer's delay, or the next stream block
    asio::steady_timer IdleTimer; // the idle limit
    TByteQueue In{};
    TKolmStream Stream{};
    std::uint64_t Answered = 0; // answers sent, counted from 1 by the faults
    // The faults as they were when TImpl::FaultsChanged last had the value FaultsSeen: they are
    // read again only when they changed.
    TFaultsInForce Faults{};
    std::uint64_t FaultsSeen = std::numeric_limits<std::uint64_t>::max();
    // Draws the delay jitter; connections of one instant differ by their number.
    std::minstd_rand Random{static_cast<std::uint32_t>(
        TKolmClock::now().time_since_epoch().count() ^ (Id * 2654435761u))};
    // The frame going out (an answer or a stream block), written over for each: its room is kept.
    std::string Out;
    std::size_t OutSent = 0; // bytes of Out written
    // When the connection last received a whole frame or sent something. Bytes that make no
    // frame do not count: a client trickling a byte now and then would otherwise keep its place
    // for ever.
    TKolmClock::time_point LastActivity = TKolmClock::now();
    int BlocksInARow = 0;              // stream blocks sent since the input was last looked at
    std::array<char, KHeadBytes> Head; // the read under way while waiting for input
    std::size_t HeadGot = 0;           // what that read took
    bool bReading = false;             // that read is under way
    bool bReadable = false;     // the socket may hold input (or the peer's close) not yet read
    bool bDelaying = false;     // the answer in Out waits for its delay
    bool bSending = false;      // Out is going out
    bool bWaitingWrite = false; // the socket took no more: waiting for room
    bool bOutIsAnswer = false;  // Out holds an answer (not a stream block)
    bool bCloseAfterSend = false;
    bool bEnded = false;
    std::list<std::shared_ptr<TSession>>::iterator Self{}; // its place in TImpl::Sessions
};

using TSessionPtr = std::shared_ptr<TSession>;

// True for the N-th, 2N-th ... answer (Count counts from 1).
bool EveryNth(std::optional<std::uint32_t> N, std::uint64_t Count) {
    return N && *N > 0 && Count % *N == 0;
}

// Makes sure the process may open a listening socket and at least one connection per device,
// raising the soft descriptor limit toward the hard one when the devices could use more, so that
// a fleet that cannot fit fails before anything is bound.
void ReserveDescriptors(std::size_t Devices) {
    const rlim_t Needed = KOtherDescriptors + 2 * Devices;
    const rlim_t Wanted = KOtherDescriptors + (1 + KMaxClients) * Devices;
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    }
    if (Limit.rlim_cur < Wanted && Limit.rlim_cur < Limit.rlim_max) {
        rlimit Raised{std::min(Wanted, Limit.rlim_max), Limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &Raised) == 0) {
            Limit = Raised;
        }
    }
    if (Limit.rlim_cur < Needed) {
        throw std::runtime_error(std::to_string(Devices) + " devices need at least " +
                                 std::to_string(Needed) +
                                 " open files, but this process may open only " +
                                 std::to_string(Limit.rlim_cur) + " (ulimit -n).");
    }
}

std::string PeerText(const sockaddr_storage& Peer) {
    char Addr[INET6_ADDRSTRLEN] = "?";
    std::uint16_t PeerPort = 0;
    if (Peer.ss_family == AF_INET6) {
        const auto& P6 = reinterpret_cast<const sockaddr_in6&>(Peer);
        inet_ntop(AF_INET6, &P6.sin6_addr, Addr, sizeof Addr);
        PeerPort = ntohs(P6.sin6_port);
    } else {
        const auto& P4 = reinterpret_cast<const sockaddr_in&>(Peer);
        inet_ntop(AF_INET, &P4.sin_addr, Addr, sizeof Addr);
        PeerPort = ntohs(P4.sin_port);
    }
    return std::string(Addr) + ":" + std::to_string(PeerPort);
}

// When a stream's connection looks again for a block: when the next one is due, or, when its
// flush time has passed before a scan was generated, when the next scan is.
TKolmClock::time_point NextBlockWake(const TKolmStream& Stream) {
    const auto Now = TKolmClock::now();
    if (const auto Due = Stream.NextSend(); Due > Now) {
        return Due;
    }
    const std::uint64_t Target = Stream.ScansSent + 1;
    return Stream.Start + std::chrono::seconds(Target / Stream.Rate) +
           std::chrono::nanoseconds((Target % Stream.Rate) * 1000000000 / Stream.Rate + 1);
}

} // namespace

// Every listening socket and every connection of every device is served by one thread running
// one Asio loop; the handlers below all run on it. The calls of TKolmSim from other threads touch
// only what hMutex guards and the atomics.
struct TKolmSim::TImpl {
    explicit TImpl(TKolmSimOptions O) : Options(std::move(O)) {
        for (std::size_t i = 0; i < Options.Devices; ++i) {
            Devices.push_back(std::make_unique<TDevice>(Options.InputPeriod, Io));
        }
    }

    TKolmSimOptions Options;
    asio::io_context Io{1};
    std::vector<std::unique_ptr<TDevice>> Devices; // the vector itself never changes

    mutable std::mutex hMutex; // guards the fields up to Sessions, and each device's marked ones
    std::vector<TKolmFault> Faults; // every device's
    std::deque<std::string> Frames;
    std::size_t FramesBytes = 0;
    std::function<void(const std::string&)> OnFrame;
    std::list<TSessionPtr> Sessions; // the open connections
    std::size_t Accepted = 0;
    // Counts the changes of any device's faults (under hMutex, read without it), so that a
    // connection copies them only when they changed.
    std::atomic<std::uint64_t> FaultsChanged{0};

    std::atomic<bool> bRunning{false};
    std::atomic<std::uint64_t> SendCalls{0};
    std::thread hLoop;
    // Only the loop uses the rest.
    bool bSaidOutOfFiles = false;
    std::unique_ptr<char[]> ReceiveBuffer =
        std::make_unique_for_overwrite<char[]>(KReceiveBufferSize);

    TDevice& Device(std::size_t Index) const {
        if (Index >= Devices.size()) {
            throw std::out_of_range("No device " + std::to_string(Index) + ": the emulator plays " +
                                    std::to_string(Devices.size()) + ".");
        }
        return *Devices[Index];
    }
    // Only the loop logs, so the lines come one at a time.
    void Log(const std::string& Line) const {
        if (Options.OnLog) {
            Options.OnLog(Line);
        }
    }
    // Under hMutex, after any change of a fault list.
    void FaultsHaveChanged() { FaultsChanged.fetch_add(1, std::memory_order_release); }

    void Bind(TDevice& D, std::uint16_t Port);
    void CloseListening();
    // Makes the acceptors and sets every device waiting for connections (before the loop runs).
    void Listen();
    void WaitForConnection(TDevice& D);
    // Accepts what waits on D's socket, a few at a time.
    void AcceptSome(TDevice& D);
    // Accepts one connection; false when none waits or the process is out of descriptors (then
    // D tries again later).
    bool Accept(TDevice& D);
    // Serves a new connection; bTaken tells whether its socket took (and so closes) Fd.
    void Open(TDevice& D, int Fd, const sockaddr_storage& Peer, bool& bTaken);
    // Ends every connection and closes the listening sockets, on the loop.
    void Shutdown();

private:
    // What a connection does next, from wherever it stands (after First, when given): answer
    // the frames it holds, send a due stream block, read, or wait for its socket or a timer.
    // Every handler of a connection ends here; an exception (no memory) ends that connection.
    void Advance(const TSessionPtr& S, void (TImpl::*First)(const TSessionPtr&) = nullptr);
    void Step(const TSessionPtr& S);
    // Sets a new connection's idle limit going.
    void Watch(const TSessionPtr& S);
    // Starts the read that waits for input (one at a time).
    void WaitForInput(const TSessionPtr& S);
    // Takes what that read found, and the rest of what waits with it.
    void TookHead(const TSessionPtr& S);
    // Appends Got bytes of the loop's buffer to the connection's input.
    void Take(TSession& S, std::size_t Got);
    void ArmIdle(const TSessionPtr& S);
    void IdleCheck(const TSessionPtr& S);
    // Copies the faults of the connection's device when they changed since they were last read.
    void ReadFaults(TSession& S) const;
    // One recv into the loop's buffer, appended to the connection's input; false when the peer
    // closed or the socket failed.
    bool ReadInput(TSession& S);
    // Cuts complete frames off the input and answers the first that gets an answer; false when
    // none is being answered (the input holds no more whole frames).
    bool AnswerFrames(const TSessionPtr& S);
    // A frame announcing more than the device accepts: the next frame cannot be found without
    // its end, so the device refuses it and hangs up.
    void RefuseOverlong(const TSessionPtr& S, std::uint32_t Payload);
    // Every frame received is logged, kept for ReceivedFrames and shown to the test's hook,
    // whatever the faults do with it afterwards.
    void KeepFrame(const TSession& S, const std::string& Frame);
    // Sends the answer in Out after its delay, with the faults in force, counting it.
    void SendAnswer(const TSessionPtr& S);
    void FinishAnswer(const TSessionPtr& S);
    // Starts the next stream block when one is due; false when none is.
    bool PumpStream(const TSessionPtr& S);
    // Writes what is left of Out: all at once, or one byte per turn of the loop with "split".
    void Flush(const TSessionPtr& S);
    void Sent(const TSessionPtr& S);
    // How late the next answer goes out: the "delay" fault's value, moved within the jitter.
    std::int64_t AnswerDelayMs(TSession& S);
    void End(const TSessionPtr& S);
};

void TKolmSim::TImpl::Listen() {
    for (auto& D : Devices) {
        sockaddr_storage Addr{};
        socklen_t Len = sizeof Addr;
        getsockname(D->hListen, reinterpret_cast<sockaddr*>(&Addr), &Len);
        D->Acceptor.emplace(
            Io, Addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), D->hListen);
        D->hListen = -1; // the acceptor owns it now
        WaitForConnection(*D);
    }
}

void TKolmSim::TImpl::WaitForConnection(TDevice& D) {
    D.Acceptor->async_wait(asio::ip::tcp::acceptor::wait_read, [this, &D](std::error_code Ec) {
        if (!Ec) {
            AcceptSome(D);
        }
    });
}

void TKolmSim::TImpl::AcceptSome(TDevice& D) {
    if (!D.Acceptor || !D.Acceptor->is_open()) {
        return;
    }
    for (int i = 0; i < KMaxAcceptsPerTurn; ++i) {
        if (!Accept(D)) {
            return;
        }
    }
    // More may wait: the other devices have their turn first.
    asio::post(Io, [this, &D] { AcceptSome(D); });
}

bool TKolmSim::TImpl::Accept(TDevice& D) {
    sockaddr_storage Peer{};
    socklen_t PeerLen = sizeof Peer;
    int Fd = accept4(D.Acceptor->native_handle(), reinterpret_cast<sockaddr*>(&Peer), &PeerLen,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (Fd < 0) {
        const int Err = errno;
        if (Err == EINTR || Err == ECONNABORTED) {
            return true;
        }
        const bool bOutOfFiles = Err == EMFILE || Err == ENFILE || Err == ENOBUFS || Err == ENOMEM;
        if (bOutOfFiles) {
            if (!bSaidOutOfFiles) {
                bSaidOutOfFiles = true;
                Log("cannot accept connections: " + std::system_category().message(Err) +
                    "; trying again every " + std::to_string(KAcceptBackOffMs) + " ms");
            }
            // The connection waits in the backlog while connections end; no spinning meanwhile.
            D.BackOff.expires_after(std::chrono::milliseconds(KAcceptBackOffMs));
            D.BackOff.async_wait([this, &D](std::error_code Ec) {
                if (!Ec) {
                    AcceptSome(D);
                }
            });
        } else {
            // Nothing waits (or the socket failed): the next connection wakes the device.
            WaitForConnection(D);
        }
        return false;
    }
    if (bSaidOutOfFiles) {
        bSaidOutOfFiles = false;
        Log("accepting connections again");
    }
    if (D.Sessions >= KMaxClients) {
        close(Fd);
        Log(D.Name + "refused a connection from " + PeerText(Peer) + ": too many clients");
        return true;
    }
    bool bTaken = false;
    try {
        Open(D, Fd, Peer, bTaken);
    } catch (const std::exception& E) {
        // Lack of memory (or of room in the loop) for this one connection: it is refused, every
        // other goes on being served. Once its socket took the descriptor, Open closed it.
        if (!bTaken) {
            close(Fd);
        }
        Log(D.Name + "refused a connection from " + PeerText(Peer) + ": " + E.what());
    }
    return true;
}

void TKolmSim::TImpl::Open(TDevice& D, int Fd, const sockaddr_storage& Peer, bool& bTaken) {
    unsigned Id = 0;
    {
        std::lock_guard Lock(hMutex);
        Id = static_cast<unsigned>(Accepted + 1);
    }
    auto S = std::make_shared<TSession>(Io, Id, D);
    S->Who = D.Name + "client " + std::to_string(Id);
    S->Out.reserve(64);
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    // From here on the socket owns the descriptor.
    S->Socket.assign(Peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), Fd);
    bTaken = true;
    try {
        std::lock_guard Lock(hMutex);
        S->Self = Sessions.insert(Sessions.end(), S);
        ++Accepted;
    } catch (...) {
        std::error_code Ignored;
        S->Socket.close(Ignored);
        throw;
    }
    ++D.Sessions;
    // The session is served after its "connected" line.
    Log(S->Who + " connected from " + PeerText(Peer));
    if (Options.Recorder) {
        Options.Recorder->Opened(S->Id, Fd);
    }
    ReadFaults(*S);
    // "close=0" hangs up before anything is read.
    if (S->Faults[TKolmFaultKind::Close] == 0u) {
        End(S);
        return;
    }
    Advance(S, &TImpl::Watch);
}

void TKolmSim::TImpl::Watch(const TSessionPtr& S) {
    ArmIdle(S);
}

void TKolmSim::TImpl::WaitForInput(const TSessionPtr& S) {
    if (S->bReading) {
        return;
    }
    // A read rather than a wait for readiness: Asio then leaves the socket's registration alone,
    // one system call less per answer.
    S->bReading = true;
    S->Socket.async_read_some(asio::buffer(S->Head),
                              [this, S](std::error_code Ec, std::size_t Got) {
                                  S->bReading = false;
                                  if (S->bEnded || Ec == asio::error::operation_aborted) {
                                      return;
                                  }
                                  if (Ec) {
                                      End(S); // the peer closed, or the socket failed
                                      return;
                                  }
                                  S->HeadGot = Got;
                                  Advance(S, &TImpl::TookHead);
                              });
}

void TKolmSim::TImpl::TookHead(const TSessionPtr& S) {
    std::size_t Got = S->HeadGot;
    std::memcpy(ReceiveBuffer.get(), S->Head.data(), Got);
    S->bReadable = false;
    if (Got == KHeadBytes) {
        const ssize_t More =
            recv(S->Socket.native_handle(), ReceiveBuffer.get() + Got, KReceiveBufferSize - Got, 0);
        if (More > 0) {
            Got += static_cast<std::size_t>(More);
            S->bReadable = Got == KReceiveBufferSize;
        } else {
            // Nothing more (a later read waits for it), or the peer's close or an error, which
            // the next read finds.
            S->bReadable = !(More < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }
    Take(*S, Got);
}

void TKolmSim::TImpl::Take(TSession& S, std::size_t Got) {
    std::string_view Bytes(ReceiveBuffer.get(), Got);
    S.In.Append(Bytes);
    S.HeldBytes = S.In.Size();
    if (Options.Recorder) {
        Options.Recorder->Received(S.Id, Bytes);
    }
}

void TKolmSim::TImpl::ArmIdle(const TSessionPtr& S) {
    if (Options.IdleTimeout.count() <= 0) {
        return;
    }
    S->IdleTimer.expires_at(S->LastActivity + Options.IdleTimeout);
    S->IdleTimer.async_wait([this, S](std::error_code Ec) {
        if (!Ec && !S->bEnded) {
            IdleCheck(S);
        }
    });
}

void TKolmSim::TImpl::IdleCheck(const TSessionPtr& S) {
    if (TKolmClock::now() - S->LastActivity < Options.IdleTimeout || S->bDelaying) {
        ArmIdle(S);
        return;
    }
    const std::string Limit = std::to_string(Options.IdleTimeout.count()) + " ms";
    // A client that reads nothing keeps no place either.
    Log(S->Who + (S->bWaitingWrite ? " read nothing for " : " idle for ") + Limit + ": closing it");
    End(S);
}

void TKolmSim::TImpl::Advance(const TSessionPtr& S, void (TImpl::*First)(const TSessionPtr&)) {
    try {
        if (First) {
            (this->*First)(S);
        }
        Step(S);
    } catch (const std::exception& E) {
        // Out of memory for this connection's input or answer: it ends, the others go on.
        if (!S->bEnded) {
            Log(S->Who + " cannot be served: " + E.what() + "; closing it");
            End(S);
        }
    }
}

void TKolmSim::TImpl::Step(const TSessionPtr& S) {
    bool bReadThisTurn = false;
    while (!S->bEnded && !S->bDelaying && !S->bSending) {
        ReadFaults(*S);
        if (AnswerFrames(S)) {
            continue; // the answer went out at once, or its sending ends the turn
        }
        if (S->BlocksInARow < KMaxBlocksPerRound || !S->bReadable) {
            if (PumpStream(S)) {
                continue;
            }
        }
        if (!S->bReadable) {
            // Nothing to do until input comes or the next block is due.
            WaitForInput(S);
            if (S->Stream.bRunning) {
                // A silenced stream looks now and then whether the fault was taken back.
                S->Timer.expires_at(S->Faults[TKolmFaultKind::Silent]
                                        ? TKolmClock::now() + KSilentStreamLook
                                        : NextBlockWake(S->Stream));
                S->Timer.async_wait([this, S](std::error_code Ec) {
                    if (!Ec && !S->bEnded) {
                        Advance(S);
                    }
                });
            }
            return;
        }
        if (bReadThisTurn) {
            // A client that keeps sending has its input read once per turn of the loop.
            asio::post(Io, [this, S] {
                if (!S->bEnded) {
                    Advance(S);
                }
            });
            return;
        }
        bReadThisTurn = true;
        S->BlocksInARow = 0;
        if (!ReadInput(*S)) {
            End(S);
            return;
        }
    }
}

void TKolmSim::TImpl::ReadFaults(TSession& S) const {
    if (S.FaultsSeen == FaultsChanged.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard Lock(hMutex);
    S.Faults = {};
    S.Faults.Set(Faults);
    S.Faults.Set(S.Device.OwnFaults);
    S.FaultsSeen = FaultsChanged.load(std::memory_order_relaxed);
}

bool TKolmSim::TImpl::ReadInput(TSession& S) {
    ssize_t Received = recv(S.Socket.native_handle(), ReceiveBuffer.get(), KReceiveBufferSize, 0);
    if (Received < 0 && errno == EINTR) {
        return true;
    }
    if (Received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        S.bReadable = false;
        return true;
    }
    if (Received <= 0) {
        return false;
    }
    // A short read took everything there was: what comes later completes the read that waits.
    S.bReadable = static_cast<std::size_t>(Received) == KReceiveBufferSize;
    Take(S, static_cast<std::size_t>(Received));
    return true;
}

bool TKolmSim::TImpl::AnswerFrames(const TSessionPtr& S) {
    while (true) {
        if (auto Payload = AnnouncedMessagePayload(S->In.View());
            Payload && *Payload > KMaxMessagePayload) {
            RefuseOverlong(S, *Payload);
            return true;
        }
        const std::string Frame = ExtractRegisteredMessageItemStr(S->In);
        if (Frame.empty()) {
            if (S->In.Empty()) {
                S->In = TByteQueue{}; // gives back the room a long frame took
            }
            S->HeldBytes = S->In.Size();
            return false;
        }
        S->HeldBytes = S->In.Size();
        S->LastActivity = TKolmClock::now();
        KeepFrame(*S, Frame);
        if (S->Faults[TKolmFaultKind::Silent]) {
            continue;
        }
        AnswerKolmFrame(Frame, S->Device.Regs, S->Stream, TKolmClock::now(), S->Out);
        if (static_cast<std::uint8_t>(S->Out[0]) == MIDError) {
            // Each error line: an item's payload after its DID and length.
            std::string_view Items(S->Out.data() + KMessageHeaderSize,
                                   S->Out.size() - KMessageOverhead);
            while (Items.size() >= KDataItemHeaderSize) {
                const std::size_t N = ReadU16(Items, 2);
                Log(S->Who + ": " + std::string(Items.substr(KDataItemHeaderSize, N)));
                Items.remove_prefix(std::min(Items.size(), KDataItemHeaderSize + N));
            }
        }
        SendAnswer(S);
        return true;
    }
}

void TKolmSim::TImpl::RefuseOverlong(const TSessionPtr& S, std::uint32_t Payload) {
    std::string Why =
        "Message of " + std::to_string(Payload) + "B is longer than the device accepts.";
    Log(S->Who + ": " + Why);
    S->Out = KolmErrorMessage({Why})->SaveToString();
    S->bCloseAfterSend = true;
    SendAnswer(S);
}

void TKolmSim::TImpl::KeepFrame(const TSession& S, const std::string& Frame) {
    if (Options.bHexLog) {
        Log(S.Who + " rx " + HexHead(Frame));
    }
    std::function<void(const std::string&)> Hook;
    {
        std::lock_guard Lock(hMutex);
        // Bounded by bytes: a client sending megabyte frames without end must not grow it.
        while (!Frames.empty() && FramesBytes + Frame.size() > Options.ArchiveBytes) {
            FramesBytes -= Frames.front().capacity();
            Frames.pop_front();
        }
        if (Frame.size() <= Options.ArchiveBytes) {
            Frames.push_back(Frame);
            FramesBytes += Frames.back().capacity();
        }
        Hook = OnFrame;
    }
    // Outside the lock, so that the hook may ask the emulator anything.
    if (Hook) {
        Hook(Frame);
    }
}

std::int64_t TKolmSim::TImpl::AnswerDelayMs(TSession& S) {
    std::int64_t Ms = S.Faults[TKolmFaultKind::Delay].value_or(0);
    if (const std::int64_t Jitter = Options.DelayJitter.count(); Jitter > 0) {
        Ms += std::uniform_int_distribution<std::int64_t>(-Jitter, Jitter)(S.Random);
    }
    return std::max<std::int64_t>(Ms, 0);
}

void TKolmSim::TImpl::SendAnswer(const TSessionPtr& S) {
    ++S->Answered;
    S->bOutIsAnswer = true;
    if (const std::int64_t Delay = AnswerDelayMs(*S); Delay > 0) {
        S->bDelaying = true;
        S->Timer.expires_after(std::chrono::milliseconds(Delay));
        S->Timer.async_wait([this, S](std::error_code Ec) {
            if (Ec || S->bEnded || !S->bDelaying) {
                return;
            }
            S->bDelaying = false;
            Advance(S, &TImpl::FinishAnswer);
        });
        return;
    }
    FinishAnswer(S);
}

void TKolmSim::TImpl::FinishAnswer(const TSessionPtr& S) {
    if (EveryNth(S->Faults[TKolmFaultKind::OtherMid], S->Answered)) {
        S->Out[0] = static_cast<char>(MIDError);
        S->Out.pop_back();
        AddChecksum(S->Out, true);
    }
    if (EveryNth(S->Faults[TKolmFaultKind::BadSum], S->Answered)) {
        S->Out.back() = static_cast<char>(S->Out.back() ^ KBadSumFlip);
    }
    if (Options.bHexLog) {
        Log(S->Who + " tx " + HexHead(S->Out));
    }
    S->OutSent = 0;
    S->bSending = true;
    Flush(S);
}

bool TKolmSim::TImpl::PumpStream(const TSessionPtr& S) {
    if (!S->Stream.bRunning || S->Faults[TKolmFaultKind::Silent] ||
        !S->Stream.TakeFrameInto(TKolmClock::now(), S->Out)) {
        return false;
    }
    ++S->BlocksInARow;
    if (Options.bHexLog) {
        Log(S->Who + " tx " + HexHead(S->Out));
    }
    S->bOutIsAnswer = false;
    S->OutSent = 0;
    S->bSending = true;
    Flush(S);
    return true;
}

void TKolmSim::TImpl::Flush(const TSessionPtr& S) {
    const bool bSplit = S->Faults[TKolmFaultKind::Split].has_value();
    while (S->OutSent < S->Out.size()) {
        const std::size_t Left = S->Out.size() - S->OutSent;
        ++SendCalls;
        const ssize_t Sent = send(S->Socket.native_handle(), S->Out.data() + S->OutSent,
                                  bSplit ? 1 : Left, MSG_NOSIGNAL);
        if (Sent < 0 && errno == EINTR) {
            continue;
        }
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The client reads slowly: the rest goes when the socket has room. A client that
            // reads nothing for the idle limit is closed by it.
            S->bWaitingWrite = true;
            S->Socket.async_wait(asio::ip::tcp::socket::wait_write, [this, S](std::error_code Ec) {
                if (Ec || S->bEnded) {
                    return;
                }
                S->bWaitingWrite = false;
                Advance(S, &TImpl::Flush);
            });
            return;
        }
        if (Sent <= 0) {
            End(S);
            return;
        }
        S->LastActivity = TKolmClock::now();
        if (Options.Recorder) {
            Options.Recorder->Sent(
                S->Id, std::string_view(S->Out).substr(S->OutSent, static_cast<std::size_t>(Sent)));
        }
        S->OutSent += static_cast<std::size_t>(Sent);
        if (bSplit && S->OutSent < S->Out.size()) {
            // One byte per turn of the loop: every other connection has its turn between them.
            asio::post(Io, [this, S] {
                if (!S->bEnded) {
                    Advance(S, &TImpl::Flush);
                }
            });
            return;
        }
    }
    Sent(S);
}

void TKolmSim::TImpl::Sent(const TSessionPtr& S) {
    S->bSending = false;
    if (!S->bOutIsAnswer) {
        return;
    }
    const auto Close = S->Faults[TKolmFaultKind::Close];
    if (S->bCloseAfterSend || (Close && S->Answered >= *Close)) {
        End(S);
    }
}

void TKolmSim::TImpl::End(const TSessionPtr& S) {
    if (S->bEnded) {
        return;
    }
    S->bEnded = true;
    S->Timer.cancel();
    S->IdleTimer.cancel();
    S->HeldBytes = 0;
    shutdown(S->Socket.native_handle(), SHUT_RDWR);
    if (Options.Recorder) {
        Options.Recorder->Closed(S->Id);
    }
    Log(S->Who + " closed");
    std::error_code Ignored;
    S->Socket.close(Ignored);
    --S->Device.Sessions;
    std::lock_guard Lock(hMutex);
    Sessions.erase(S->Self);
}

void TKolmSim::TImpl::Shutdown() {
    for (auto& D : Devices) {
        D->BackOff.cancel();
        if (D->Acceptor) {
            std::error_code Ignored;
            D->Acceptor->close(Ignored);
        }
    }
    std::vector<TSessionPtr> Open;
    {
        std::lock_guard Lock(hMutex);
        Open.assign(Sessions.begin(), Sessions.end());
    }
    for (const auto& S : Open) {
        End(S);
    }
}

void TKolmSim::TImpl::Bind(TDevice& D, std::uint16_t Port) {
    sockaddr_storage Addr{};
    socklen_t AddrLen = sizeof(sockaddr_in);
    auto& A4 = reinterpret_cast<sockaddr_in&>(Addr);
    auto& A6 = reinterpret_cast<sockaddr_in6&>(Addr);
    if (inet_pton(AF_INET, Options.Address.c_str(), &A4.sin_addr) == 1) {
        A4.sin_family = AF_INET;
        A4.sin_port = htons(Port);
    } else {
        inet_pton(AF_INET6, Options.Address.c_str(), &A6.sin6_addr);
        A6.sin6_family = AF_INET6;
        A6.sin6_port = htons(Port);
        AddrLen = sizeof(sockaddr_in6);
    }
    // Not blocking: a connection reset between the wake-up and accept must not hold the loop.
    int Fd = socket(Addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    int One = 1;
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    socklen_t Len = sizeof Addr;
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), AddrLen) != 0 ||
        listen(Fd, KListenBacklog) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) {
        int Err = errno;
        close(Fd);
        throw std::system_error(Err, std::generic_category(),
                                "Cannot listen on " + Options.Address + ":" + std::to_string(Port));
    }
    D.hListen = Fd;
    D.BoundPort = ntohs(Addr.ss_family == AF_INET6 ? A6.sin6_port : A4.sin_port);
    D.Name = Devices.size() > 1 ? "port " + std::to_string(D.BoundPort) + " " : "";
}

void TKolmSim::TImpl::CloseListening() {
    for (auto& D : Devices) {
        if (D->hListen >= 0) {
            close(D->hListen);
        }
        D->hListen = -1;
        D->Acceptor.reset();
        D->BoundPort = 0;
    }
}

// ---------------------------------------------------------------------------------------------

TKolmSim::TKolmSim(TKolmSimOptions Options) : fImpl(std::make_unique<TImpl>(std::move(Options))) {
    fImpl->Faults = fImpl->Options.Faults;
}

TKolmSim::~TKolmSim() {
    Stop();
}

void TKolmSim::Start() {
    TImpl& I = *fImpl;
    if (I.bRunning) {
        throw std::logic_error("The emulator is already running.");
    }
    in_addr Addr{};
    in6_addr Addr6{};
    const bool b4 = inet_pton(AF_INET, I.Options.Address.c_str(), &Addr) == 1;
    if (!b4 && inet_pton(AF_INET6, I.Options.Address.c_str(), &Addr6) != 1) {
        throw std::invalid_argument("'" + I.Options.Address + "' is not an IPv4 or IPv6 address.");
    }
    if (!b4 && I.Options.Recorder != nullptr) {
        throw std::invalid_argument("A recording holds IPv4 only: listen on an IPv4 address to "
                                    "record.");
    }
    const bool bLoopback = b4 ? (ntohl(Addr.s_addr) >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&Addr6);
    if (!bLoopback && !I.Options.bListenAny) {
        throw std::invalid_argument("Listening on " + I.Options.Address +
                                    " needs --listen-any: the emulator has no authentication, and "
                                    "anything that reaches it can write the device's registers.");
    }
    const std::size_t Count = I.Devices.size();
    const std::size_t Port = I.Options.Port;
    if (Count == 0) {
        throw std::invalid_argument("The emulator needs at least one device to play.");
    }
    if (Port != 0 && Port + Count - 1 > 65535) {
        throw std::invalid_argument(std::to_string(Count) + " devices from port " +
                                    std::to_string(Port) + " go past port 65535.");
    }
    ReserveDescriptors(Count);
    try {
        for (std::size_t i = 0; i < Count; ++i) {
            I.Bind(*I.Devices[i], static_cast<std::uint16_t>(Port == 0 ? 0 : Port + i));
        }
    } catch (...) {
        // No half-started fleet: every port bound so far is let go.
        I.CloseListening();
        throw;
    }
    I.Listen();
    I.bRunning = true;
    // The one thread that serves every device.
    I.hLoop = std::thread([&I] { I.Io.run(); });
}

void TKolmSim::Stop() {
    TImpl& I = *fImpl;
    if (!I.bRunning) {
        return;
    }
    // The loop ends once every connection and listening socket is closed and their handlers ran.
    asio::post(I.Io, [&I] { I.Shutdown(); });
    I.hLoop.join();
    I.Io.restart();
    I.CloseListening();
    I.bRunning = false;
}

bool TKolmSim::Running() const {
    return fImpl->bRunning;
}

std::uint16_t TKolmSim::Port(std::size_t Device) const {
    return fImpl->Device(Device).BoundPort;
}

std::size_t TKolmSim::DeviceCount() const {
    return fImpl->Devices.size();
}

namespace {
// The register file trusts its callers; a test asking for a hole in the map gets told.
void CheckRegOff(std::uint8_t RegOff) {
    if (RegWidth(RegOff) == rdsNone) {
        throw std::out_of_range("No register at offset " + std::to_string(RegOff) + ".");
    }
}
} // namespace

std::uint32_t TKolmSim::RegValue(std::uint8_t RegOff, std::size_t Device) const {
    CheckRegOff(RegOff);
    return fImpl->Device(Device).Regs.Read(RegOff);
}

void TKolmSim::SetRegValue(std::uint8_t RegOff, std::uint32_t Value, std::size_t Device) {
    CheckRegOff(RegOff);
    fImpl->Device(Device).Regs.Write(RegOff, Value);
}

void TKolmSim::SetInputPattern(std::optional<std::uint8_t> Pattern, std::size_t Device) {
    fImpl->Device(Device).Regs.SetInputPattern(Pattern);
}

namespace {
void ReplaceFault(std::vector<TKolmFault>& Faults, const TKolmFault& Fault) {
    std::erase_if(Faults, [&](const TKolmFault& Old) { return Old.Kind == Fault.Kind; });
    Faults.push_back(Fault);
}
} // namespace

void TKolmSim::SetFault(const TKolmFault& Fault) {
    std::lock_guard Lock(fImpl->hMutex);
    ReplaceFault(fImpl->Faults, Fault);
    fImpl->FaultsHaveChanged();
}

void TKolmSim::SetFault(std::string_view Text) {
    SetFault(ParseKolmFault(Text));
}

void TKolmSim::ClearFaults() {
    std::lock_guard Lock(fImpl->hMutex);
    fImpl->Faults.clear();
    fImpl->FaultsHaveChanged();
}

std::vector<TKolmFault> TKolmSim::Faults() const {
    std::lock_guard Lock(fImpl->hMutex);
    return fImpl->Faults;
}

void TKolmSim::SetDeviceFault(std::size_t Device, const TKolmFault& Fault) {
    TDevice& D = fImpl->Device(Device);
    std::lock_guard Lock(fImpl->hMutex);
    ReplaceFault(D.OwnFaults, Fault);
    fImpl->FaultsHaveChanged();
}

void TKolmSim::ClearDeviceFaults(std::size_t Device) {
    TDevice& D = fImpl->Device(Device);
    std::lock_guard Lock(fImpl->hMutex);
    D.OwnFaults.clear();
    fImpl->FaultsHaveChanged();
}

std::size_t TKolmSim::ClientCount() const {
    std::lock_guard Lock(fImpl->hMutex);
    return fImpl->Sessions.size();
}

std::size_t TKolmSim::AcceptedCount() const {
    std::lock_guard Lock(fImpl->hMutex);
    return fImpl->Accepted;
}

std::uint64_t TKolmSim::SendCalls() const {
    return fImpl->SendCalls;
}

std::vector<std::string> TKolmSim::ReceivedFrames() const {
    std::lock_guard Lock(fImpl->hMutex);
    return {fImpl->Frames.begin(), fImpl->Frames.end()};
}

std::size_t TKolmSim::HeldBytes() const {
    std::lock_guard Lock(fImpl->hMutex);
    std::size_t Held = fImpl->FramesBytes;
    for (const auto& S : fImpl->Sessions) {
        Held += S->HeldBytes;
    }
    return Held;
}

void TKolmSim::SetOnFrame(std::function<void(const std::string& Frame)> OnFrame) {
    std::lock_guard Lock(fImpl->hMutex);
    fImpl->OnFrame = std::move(OnFrame);
}
