#include <kolmsim/KolmSim.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <kolmsim/KolmSimDevice.h>
#include <kolmsim/PcapRecorder.h>
#include <link/SmallStackThread.h>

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
// One recv takes at most this much; a longer frame is gathered over several rounds.
constexpr std::size_t KReceiveBufferSize = 1 << 16;
// A streaming connection still looks at its socket at least this often.
constexpr std::int64_t KMaxStreamWaitMs = 1000;
// Blocks sent in one round when the stream is late, before the input is looked at again.
constexpr int KMaxBlocksPerRound = 4;
// The accept thread reaps ended sessions at least this often.
constexpr int KReapPeriodMs = 500;
// Out of descriptors, the accept thread tries again after this long.
constexpr int KAcceptBackOffMs = 100;
constexpr int KListenBacklog = 16;
// Descriptors the process holds besides the devices' sockets: the standard streams, the wake-up
// pipe, a recording, and what the program or test around the emulator has open.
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

// A connection's thread goes through the protocol's decoding and the logging of a line; a quarter
// of a megabyte leaves room for the sanitizers' larger frames as well.
constexpr std::size_t KConnectionStackBytes = std::size_t{256} << 10;

// One device of the fleet: its registers, its listening socket and the faults of it alone.
struct TDevice {
    explicit TDevice(std::chrono::milliseconds InputPeriod) : Regs(InputPeriod) {}

    TKolmRegisters Regs;
    std::vector<TKolmFault> OwnFaults; // under TImpl::hMutex
    std::size_t Sessions = 0;          // sessions not yet reaped, under TImpl::hMutex
    // Set by Start before the accept thread runs, read by it and the sessions' threads.
    int hListen = -1;
    std::string Name; // the head of its log lines: empty for a lone device, "port P " in a fleet
    std::atomic<std::uint16_t> BoundPort{0};
};

struct TSession {
    int hSocket = -1;
    unsigned Id = 0;
    TDevice* Device = nullptr;
    std::string Who; // "client N", or "port P client N" in a fleet: the head of its log lines
    std::atomic<bool> bDone{false};
    std::atomic<std::size_t> HeldBytes{0}; // the connection's input, for TKolmSim::HeldBytes
    // When the connection last received a whole frame or sent something; only the session's
    // thread uses it. Bytes that make no frame do not count: a client trickling a byte now and
    // then would otherwise keep its place for ever.
    TKolmClock::time_point LastActivity = TKolmClock::now();
};

// A thread that serves connections one after another, as TKolmSimOptions::ThreadLinger allows.
struct TWorker {
    TSmallStackThread hThread;
    bool bEnded = false; // under TImpl::hMutex: the thread has left its loop and may be joined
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

// What a session's thread keeps from one round of its loop to the next; only that thread
// touches it, so it needs no lock.
struct TConnection {
    TSession& Session;
    TByteQueue In{};
    TKolmStream Stream{};
    std::uint64_t Answered = 0; // answers sent, counted from 1 by the faults
    // The faults as they were when TImpl::FaultsChanged last had the value FaultsSeen: a round
    // reads them again only when they changed.
    TFaultsInForce Faults{};
    std::uint64_t FaultsSeen = std::numeric_limits<std::uint64_t>::max();
    // Draws the delay jitter; connections of one instant differ by their number.
    std::minstd_rand Random{static_cast<std::uint32_t>(
        TKolmClock::now().time_since_epoch().count() ^ (Session.Id * 2654435761u))};
    // Left unfilled: recv writes what it takes, and a connection that lives for one command
    // would otherwise spend more on clearing it than on its answer.
    std::unique_ptr<char[]> Buf = std::make_unique_for_overwrite<char[]>(KReceiveBufferSize);
};

// How waiting for the socket ended.
enum class TWake {
    Stop,  // Stop was called, or poll failed: the session ends
    Input, // the socket has something: data, the peer's close or an error
    Timer, // a stream block may be due
};

// How a receive ended.
enum class TReceive {
    Closed,      // the peer closed or the socket failed
    Interrupted, // a signal came first: wait again
    Appended,    // the bytes are in the input queue
};

// True for the N-th, 2N-th ... answer (Count counts from 1).
bool EveryNth(std::optional<std::uint32_t> N, std::uint64_t Count) {
    return N && *N > 0 && Count % *N == 0;
}

// The poll timeout of a connection: without a stream only input, Stop or the idle limit wakes
// it; with one it wakes when the next block is due, but at least once a second.
int PollTimeout(const TKolmStream& Stream, const TSession& S, std::chrono::milliseconds Idle) {
    auto Now = TKolmClock::now();
    std::int64_t Ms = -1;
    if (Stream.bRunning) {
        auto Wait = std::chrono::ceil<std::chrono::milliseconds>(Stream.NextSend() - Now).count();
        Ms = std::clamp<std::int64_t>(Wait, 0, KMaxStreamWaitMs);
    }
    if (Idle.count() > 0) {
        auto Left = std::chrono::ceil<std::chrono::milliseconds>(S.LastActivity + Idle - Now);
        auto IdleMs = std::max<std::int64_t>(Left.count(), 0);
        Ms = Ms < 0 ? IdleMs : std::min(Ms, IdleMs);
    }
    return static_cast<int>(std::min<std::int64_t>(Ms, 1 << 30));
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

} // namespace

struct TKolmSim::TImpl {
    explicit TImpl(TKolmSimOptions O) : Options(std::move(O)) {
        for (std::size_t i = 0; i < Options.Devices; ++i) {
            Devices.push_back(std::make_unique<TDevice>(Options.InputPeriod));
        }
    }

    TKolmSimOptions Options;
    std::vector<std::unique_ptr<TDevice>> Devices; // the vector itself never changes

    mutable std::mutex hMutex; // guards the fields up to Sessions, and each device's marked ones
    std::vector<TKolmFault> Faults; // every device's
    std::deque<std::string> Frames;
    std::size_t FramesBytes = 0;
    std::function<void(const std::string&)> OnFrame;
    std::list<std::unique_ptr<TSession>> Sessions;
    std::size_t Accepted = 0;
    std::deque<TSession*> Pending; // accepted, not yet taken by a worker
    std::list<TWorker> Workers;
    std::size_t IdleWorkers = 0; // workers waiting for a session
    bool bStopping = false;
    std::condition_variable fWork; // a session is pending, or Stop came
    // Counts the changes of any device's faults (under hMutex, read without it), so that a
    // connection copies them only when they changed.
    std::atomic<std::uint64_t> FaultsChanged{0};

    std::mutex hLogMutex;
    int hWake[2] = {-1, -1}; // written once by Stop: readable for every poll from then on
    std::atomic<bool> bRunning{false};
    std::atomic<std::uint64_t> SendCalls{0};
    std::thread hAcceptThread;
    bool bSaidOutOfFiles = false; // only the accept thread uses it

    TDevice& Device(std::size_t Index) const {
        if (Index >= Devices.size()) {
            throw std::out_of_range("No device " + std::to_string(Index) + ": the emulator plays " +
                                    std::to_string(Devices.size()) + ".");
        }
        return *Devices[Index];
    }
    void Log(const std::string& Line) {
        if (!Options.OnLog) {
            return;
        }
        std::lock_guard Lock(hLogMutex);
        Options.OnLog(Line);
    }
    // Sleeps Ms milliseconds unless Stop comes first; false when stopped.
    bool Sleep(std::int64_t Ms) const {
        pollfd P{hWake[0], POLLIN, 0};
        return poll(&P, 1, static_cast<int>(std::clamp<std::int64_t>(Ms, 0, 1 << 30))) == 0;
    }
    // Under hMutex, after any change of a fault list.
    void FaultsHaveChanged() { FaultsChanged.fetch_add(1, std::memory_order_release); }

    void Bind(TDevice& D, std::uint16_t Port);
    void CloseListening();
    void AcceptLoop();
    // Accepts a connection on D's socket; false when the process is out of descriptors.
    bool Accept(TDevice& D);
    // Hands a new session to a waiting worker, or to a new one.
    void Hand(TSession& S);
    // A worker's thread: serves the pending sessions, and ends when none comes within
    // ThreadLinger or when Stop comes.
    void Work(TWorker& W);
    void ReapSessions(bool bAll);
    // Joins the workers that ended (every one with bAll, after Stop).
    void ReapWorkers(bool bAll);

private:
    bool Send(TSession& S, std::string_view Bytes, bool bSplit);
    bool IdleTooLong(const TSession& S) const {
        return Options.IdleTimeout.count() > 0 &&
               TKolmClock::now() - S.LastActivity >= Options.IdleTimeout;
    }
    // Sends one answer with the faults in force, counting it; false when the connection must end.
    bool SendMessage(TConnection& C, TMessageItem& Msg);
    // How late the next answer goes out: the "delay" fault's value, moved within the jitter.
    std::int64_t AnswerDelayMs(TConnection& C) const;

    // One connection's thread: wait, read, answer the frames, pump the stream, until either
    // side ends it.
    void Serve(TSession& S);
    // Copies the faults of the connection's device when they changed since the last round.
    void ReadFaults(TConnection& C) const;
    // The socket and the wake-up pipe together, so that Stop ends a session at once.
    TWake WaitForInput(const TConnection& C) const;
    // Moves what arrived into the connection's input queue.
    TReceive ReadInput(TConnection& C) const;
    // Cuts every complete frame off the input and answers it; false when the connection must
    // end (a frame too long to skip, a failed send, the "close" fault).
    bool AnswerFrames(TConnection& C);
    // A frame announcing more than the device accepts: the next frame cannot be found without
    // its end, so the device refuses it and hangs up.
    void RefuseOverlong(TConnection& C, std::uint32_t Payload);
    // Every frame received is logged, kept for ReceivedFrames and shown to the test's hook,
    // whatever the faults do with it afterwards.
    void KeepFrame(const TConnection& C, const std::string& Frame);
    // Answers one frame with the faults in force; false when the connection must end.
    bool AnswerFrame(TConnection& C, const std::string& Frame);
    // Sends the stream blocks that are due; false when a send failed.
    bool PumpStream(TConnection& C);
};

bool TKolmSim::TImpl::Send(TSession& S, std::string_view Bytes, bool bSplit) {
    std::size_t Step = bSplit ? 1 : Bytes.size();
    while (!Bytes.empty()) {
        ++SendCalls;
        ssize_t Sent = send(S.hSocket, Bytes.data(), std::min(Step, Bytes.size()), MSG_NOSIGNAL);
        if (Sent < 0 && errno == EINTR) {
            continue;
        }
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send time-out is the idle limit: a client that reads nothing keeps no place.
            Log(S.Who + " read nothing for " + std::to_string(Options.IdleTimeout.count()) +
                " ms: closing it");
            return false;
        }
        if (Sent <= 0) {
            return false;
        }
        S.LastActivity = TKolmClock::now();
        if (Options.Recorder) {
            Options.Recorder->Sent(S.Id, Bytes.substr(0, static_cast<std::size_t>(Sent)));
        }
        Bytes.remove_prefix(static_cast<std::size_t>(Sent));
    }
    return true;
}

std::int64_t TKolmSim::TImpl::AnswerDelayMs(TConnection& C) const {
    std::int64_t Ms = C.Faults[TKolmFaultKind::Delay].value_or(0);
    if (const std::int64_t Jitter = Options.DelayJitter.count(); Jitter > 0) {
        Ms += std::uniform_int_distribution<std::int64_t>(-Jitter, Jitter)(C.Random);
    }
    return std::max<std::int64_t>(Ms, 0);
}

bool TKolmSim::TImpl::SendMessage(TConnection& C, TMessageItem& Msg) {
    const std::uint64_t AnswerNo = ++C.Answered;
    if (std::int64_t Delay = AnswerDelayMs(C); Delay > 0 && !Sleep(Delay)) {
        return false;
    }
    if (EveryNth(C.Faults[TKolmFaultKind::OtherMid], AnswerNo)) {
        Msg.MID = MIDError;
    }
    std::string Bytes = Msg.SaveToString();
    if (EveryNth(C.Faults[TKolmFaultKind::BadSum], AnswerNo)) {
        Bytes.back() = static_cast<char>(Bytes.back() ^ KBadSumFlip);
    }
    if (Options.bHexLog) {
        Log(C.Session.Who + " tx " + HexHead(Bytes));
    }
    return Send(C.Session, Bytes, C.Faults[TKolmFaultKind::Split].has_value());
}

void TKolmSim::TImpl::Serve(TSession& S) {
    TConnection C{S};
    ReadFaults(C);
    // "close=0" hangs up before anything is read.
    bool bOpen = C.Faults[TKolmFaultKind::Close] != 0u;
    while (bOpen) {
        TWake Wake = WaitForInput(C);
        if (Wake == TWake::Stop) {
            break;
        }
        if (Wake == TWake::Input) {
            TReceive Received = ReadInput(C);
            if (Received == TReceive::Interrupted) {
                continue;
            }
            if (Received == TReceive::Closed) {
                break;
            }
        } else if (IdleTooLong(S)) {
            // Every client idle for ever would keep its place; 64 of them would lock out the rest.
            Log(S.Who + " idle for " + std::to_string(Options.IdleTimeout.count()) +
                " ms: closing it");
            break;
        }
        ReadFaults(C);
        bOpen = AnswerFrames(C) && PumpStream(C);
        S.HeldBytes = C.In.Size() + KReceiveBufferSize;
    }
    S.HeldBytes = 0;
    shutdown(S.hSocket, SHUT_RDWR);
    if (Options.Recorder) {
        Options.Recorder->Closed(S.Id);
    }
    Log(S.Who + " closed");
}

void TKolmSim::TImpl::ReadFaults(TConnection& C) const {
    if (C.FaultsSeen == FaultsChanged.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard Lock(hMutex);
    C.Faults = {};
    C.Faults.Set(Faults);
    C.Faults.Set(C.Session.Device->OwnFaults);
    C.FaultsSeen = FaultsChanged.load(std::memory_order_relaxed);
}

TWake TKolmSim::TImpl::WaitForInput(const TConnection& C) const {
    pollfd P[2] = {{C.Session.hSocket, POLLIN, 0}, {hWake[0], POLLIN, 0}};
    if (poll(P, 2, PollTimeout(C.Stream, C.Session, Options.IdleTimeout)) < 0 && errno != EINTR) {
        return TWake::Stop;
    }
    if (P[1].revents) {
        return TWake::Stop;
    }
    return P[0].revents ? TWake::Input : TWake::Timer;
}

TReceive TKolmSim::TImpl::ReadInput(TConnection& C) const {
    ssize_t Received = recv(C.Session.hSocket, C.Buf.get(), KReceiveBufferSize, 0);
    if (Received < 0 && errno == EINTR) {
        return TReceive::Interrupted;
    }
    if (Received <= 0) {
        return TReceive::Closed;
    }
    std::string_view Bytes(C.Buf.get(), static_cast<std::size_t>(Received));
    C.In.Append(Bytes);
    if (Options.Recorder) {
        Options.Recorder->Received(C.Session.Id, Bytes);
    }
    return TReceive::Appended;
}

bool TKolmSim::TImpl::AnswerFrames(TConnection& C) {
    while (true) {
        if (auto Payload = AnnouncedMessagePayload(C.In.View());
            Payload && *Payload > KMaxMessagePayload) {
            RefuseOverlong(C, *Payload);
            return false;
        }
        std::string Frame = ExtractRegisteredMessageItemStr(C.In);
        if (Frame.empty()) {
            if (C.In.Empty()) {
                C.In = TByteQueue{}; // gives back the room a long frame took
            }
            return true;
        }
        C.Session.LastActivity = TKolmClock::now();
        KeepFrame(C, Frame);
        if (!AnswerFrame(C, Frame)) {
            return false;
        }
    }
}

void TKolmSim::TImpl::RefuseOverlong(TConnection& C, std::uint32_t Payload) {
    std::string Why =
        "Message of " + std::to_string(Payload) + "B is longer than the device accepts.";
    Log(C.Session.Who + ": " + Why);
    auto Msg = KolmErrorMessage({Why});
    SendMessage(C, *Msg);
}

void TKolmSim::TImpl::KeepFrame(const TConnection& C, const std::string& Frame) {
    if (Options.bHexLog) {
        Log(C.Session.Who + " rx " + HexHead(Frame));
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

bool TKolmSim::TImpl::AnswerFrame(TConnection& C, const std::string& Frame) {
    if (C.Faults[TKolmFaultKind::Silent]) {
        return true;
    }
    auto Answer = HandleKolmFrame(Frame, C.Session.Device->Regs, C.Stream, TKolmClock::now());
    if (Answer->MID == MIDError) {
        for (std::size_t i = 0; i < Answer->DataItemCount(); ++i) {
            Log(C.Session.Who + ": " +
                static_cast<const TRawDataItem&>(Answer->DataItem(i)).Payload());
        }
    }
    bool bSent = SendMessage(C, *Answer);
    auto Close = C.Faults[TKolmFaultKind::Close];
    return bSent && !(Close && C.Answered >= *Close);
}

bool TKolmSim::TImpl::PumpStream(TConnection& C) {
    if (!C.Stream.bRunning || C.Faults[TKolmFaultKind::Silent]) {
        return true;
    }
    bool bSplit = C.Faults[TKolmFaultKind::Split].has_value();
    // Catch up when late, but look at the input between blocks.
    for (int i = 0; i < KMaxBlocksPerRound; ++i) {
        std::string Block = C.Stream.TakeFrame(TKolmClock::now());
        if (Block.empty()) {
            break;
        }
        if (Options.bHexLog) {
            Log(C.Session.Who + " tx " + HexHead(Block));
        }
        if (!Send(C.Session, Block, bSplit)) {
            return false;
        }
    }
    return true;
}

void TKolmSim::TImpl::ReapSessions(bool bAll) {
    std::list<std::unique_ptr<TSession>> Ended;
    {
        std::lock_guard Lock(hMutex);
        for (auto It = Sessions.begin(); It != Sessions.end();) {
            if (bAll || (*It)->bDone) {
                auto Next = std::next(It);
                --(*It)->Device->Sessions;
                Ended.splice(Ended.end(), Sessions, It);
                It = Next;
            } else {
                ++It;
            }
        }
    }
    for (auto& S : Ended) {
        // Unblocks a send to a peer that stopped reading; its worker then leaves it.
        shutdown(S->hSocket, SHUT_RDWR);
    }
    if (bAll) {
        ReapWorkers(true);
    }
    for (auto& S : Ended) {
        close(S->hSocket);
    }
}

void TKolmSim::TImpl::ReapWorkers(bool bAll) {
    std::list<TWorker> Ended;
    {
        std::lock_guard Lock(hMutex);
        bStopping = bStopping || bAll;
        for (auto It = Workers.begin(); It != Workers.end();) {
            auto Next = std::next(It);
            if (bAll || It->bEnded) {
                Ended.splice(Ended.end(), Workers, It);
            }
            It = Next;
        }
    }
    fWork.notify_all();
    for (auto& W : Ended) {
        W.hThread.Join();
    }
}

void TKolmSim::TImpl::Hand(TSession& S) {
    TWorker* New = nullptr;
    {
        std::lock_guard Lock(hMutex);
        Pending.push_back(&S);
        // A worker counts as waiting until it takes a session, so this also covers sessions
        // handed over before the woken workers ran.
        if (IdleWorkers < Pending.size()) {
            New = &Workers.emplace_back();
        }
    }
    if (New) {
        // Only this thread reaps workers, so New stays valid.
        New->hThread = TSmallStackThread(KConnectionStackBytes, [this, New] { Work(*New); });
    } else {
        fWork.notify_one();
    }
}

void TKolmSim::TImpl::Work(TWorker& W) {
    std::unique_lock Lock(hMutex);
    while (true) {
        ++IdleWorkers;
        const bool bGot = fWork.wait_for(Lock, Options.ThreadLinger,
                                         [this] { return bStopping || !Pending.empty(); });
        --IdleWorkers;
        if (!bGot || bStopping) {
            break;
        }
        TSession* S = Pending.front();
        Pending.pop_front();
        Lock.unlock();
        Serve(*S);
        S->bDone = true;
        Lock.lock();
    }
    W.bEnded = true;
}

void TKolmSim::TImpl::AcceptLoop() {
    // One thread for every device: the wake-up pipe first, then each listening socket.
    std::vector<pollfd> P{{hWake[0], POLLIN, 0}};
    for (const auto& D : Devices) {
        P.push_back({D->hListen, POLLIN, 0});
    }
    bool bBackOff = false;
    while (true) {
        // Out of descriptors, a listening socket with a connection waiting stays readable: the
        // loop waits for Stop alone for a while instead of spinning, while sessions end.
        const nfds_t Polled = bBackOff ? 1 : P.size();
        if (poll(P.data(), Polled, bBackOff ? KAcceptBackOffMs : KReapPeriodMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (P[0].revents) {
            break;
        }
        ReapSessions(false);
        ReapWorkers(false);
        bBackOff = false;
        for (nfds_t i = 1; i < Polled && !bBackOff; ++i) {
            if (P[i].revents & POLLIN) {
                bBackOff = !Accept(*Devices[i - 1]);
            }
        }
    }
}

bool TKolmSim::TImpl::Accept(TDevice& D) {
    sockaddr_storage Peer{};
    socklen_t PeerLen = sizeof Peer;
    int Fd = accept4(D.hListen, reinterpret_cast<sockaddr*>(&Peer), &PeerLen, SOCK_CLOEXEC);
    if (Fd < 0) {
        const int Err = errno;
        const bool bOutOfFiles = Err == EMFILE || Err == ENFILE || Err == ENOBUFS || Err == ENOMEM;
        if (bOutOfFiles && !bSaidOutOfFiles) {
            bSaidOutOfFiles = true;
            Log("cannot accept connections: " + std::system_category().message(Err) +
                "; trying again every " + std::to_string(KAcceptBackOffMs) + " ms");
        }
        return !bOutOfFiles;
    }
    if (bSaidOutOfFiles) {
        bSaidOutOfFiles = false;
        Log("accepting connections again");
    }
    int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (Options.IdleTimeout.count() > 0) {
        auto Us = std::chrono::duration_cast<std::chrono::microseconds>(Options.IdleTimeout);
        timeval Limit{static_cast<time_t>(Us.count() / 1000000),
                      static_cast<suseconds_t>(Us.count() % 1000000)};
        setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    }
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
    std::string Line;
    TSession* New = nullptr;
    {
        std::lock_guard Lock(hMutex);
        if (D.Sessions >= KMaxClients) {
            close(Fd);
            Line = D.Name + "refused a connection from " + Addr + ": too many clients";
        } else {
            auto S = std::make_unique<TSession>();
            S->hSocket = Fd;
            S->Id = static_cast<unsigned>(++Accepted);
            S->Device = &D;
            S->Who = D.Name + "client " + std::to_string(S->Id);
            Line = S->Who + " connected from " + Addr + ":" + std::to_string(PeerPort);
            New = S.get();
            ++D.Sessions;
            Sessions.push_back(std::move(S));
        }
    }
    // Outside the lock, so that a log callback may ask the emulator anything; the session is
    // served after its "connected" line. Only this thread reaps sessions, so New stays valid.
    Log(Line);
    if (New && Options.Recorder) {
        Options.Recorder->Opened(New->Id, Fd);
    }
    if (New) {
        Hand(*New);
    }
    return true;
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
    // Not blocking: a connection reset between poll and accept must not hold every device.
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
        D->BoundPort = 0;
    }
    for (int& Fd : hWake) {
        if (Fd >= 0) {
            close(Fd);
        }
        Fd = -1;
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
    if (pipe2(I.hWake, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    try {
        for (std::size_t i = 0; i < Count; ++i) {
            I.Bind(*I.Devices[i], static_cast<std::uint16_t>(Port == 0 ? 0 : Port + i));
        }
    } catch (...) {
        // No half-started fleet: every port bound so far is let go.
        I.CloseListening();
        throw;
    }
    I.bRunning = true;
    I.hAcceptThread = std::thread([&I] { I.AcceptLoop(); });
}

void TKolmSim::Stop() {
    TImpl& I = *fImpl;
    if (!I.bRunning) {
        return;
    }
    char Byte = 1;
    while (write(I.hWake[1], &Byte, 1) < 0 && errno == EINTR) {
    }
    I.hAcceptThread.join();
    I.ReapSessions(true);
    I.Pending.clear();
    I.bStopping = false;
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
    return static_cast<std::size_t>(std::count_if(fImpl->Sessions.begin(), fImpl->Sessions.end(),
                                                  [](const auto& S) { return !S->bDone; }));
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
