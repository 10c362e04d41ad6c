// The exchange commands on a whole fleet from one thread: every host is a small state machine
// (look its name up, connect, send, wait for the reply frame, decode and check it, pause for the
// next poll, done) driven by one client loop. Per host only its input bytes and its outcome are
// kept, so a thousand hosts cost little more than one.
#include "Commands.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include <convert/KolmConvert.h>
#include <kolmctl/Replies.h>
#include <link/ClientLoop.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;
using TClock = TClientLoop::TClock;

std::chrono::milliseconds Milliseconds(double Seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(Seconds * 1000 + 0.5));
}

std::string CommandName(TCommandKind Kind) {
    switch (Kind) {
    case TCommandKind::Read:
        return "read";
    case TCommandKind::Write:
        return "write";
    case TCommandKind::Run:
        return "run";
    case TCommandKind::Port:
        return "port";
    case TCommandKind::Watch:
        return "watch";
    case TCommandKind::Capture:
        return "capture";
    case TCommandKind::Verify:
        return "verify";
    case TCommandKind::Convert:
        break;
    }
    return "convert";
}

// "2027-02-01T08:05:03.250Z": the UTC time of a poll, to the millisecond.
std::string UtcNowText() {
    const auto Now = std::chrono::system_clock::now();
    const auto Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch());
    const std::time_t Seconds = static_cast<std::time_t>(Ms.count() / 1000);
    std::tm Utc{};
    ::gmtime_r(&Seconds, &Utc);
    char Text[96];
    std::snprintf(Text, sizeof Text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", Utc.tm_year + 1900,
                  Utc.tm_mon + 1, Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec,
                  static_cast<int>(Ms.count() % 1000));
    return Text;
}

TJson ItemsJson(const TMessageItem& Msg) {
    TJson Items = TJson::array();
    for (std::size_t i = 0; i < Msg.DataItemCount(); ++i) {
        const TDataItem& Item = Msg.DataItem(i);
        if (const auto* Reg = dynamic_cast<const T2Or5RegDataItem*>(&Item)) {
            Items.push_back({{"item", Item.DID() == DIDWriteReg ? "write" : "read"},
                             {"offset", Reg->RegOff},
                             {"width", Reg->RegDataSize == rds8 ? 8 : 32},
                             {"value", Reg->RegData}});
        } else if (const auto* Raw = dynamic_cast<const TRawDataItem*>(&Item)) {
            Items.push_back({{"did", Raw->DID()}, {"payload", StrToHex(Raw->Payload())}});
        }
    }
    return Items;
}

// Why a connect failed, from the errno the loop reports, and how the summary counts it.
std::pair<std::string, TEnd> ConnectFailure(int Errno) {
    switch (Errno) {
    case ECONNREFUSED:
        return {"connection refused", TEnd::Refused};
    case ETIMEDOUT:
        return {"timed out", TEnd::Unreachable};
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return {"unreachable", TEnd::Unreachable};
    default:
        return {std::strerror(Errno), TEnd::Failed};
    }
}

// Host names looked up off the loop's thread, at most KLookupThreads at once, so that a name the
// resolver holds does not hold the other hosts; each answer is posted to the loop. A lookup still
// in the resolver when the run is over ends on its own and posts nothing.
class TNameLookups {
public:
    using TDone = std::function<void(std::size_t Host, std::uint32_t Address)>;

    TNameLookups(TClientLoop& Loop, std::vector<std::pair<std::size_t, std::string>> Names,
                 TDone Done)
        : fShared(std::make_shared<TShared>()) {
        fShared->Loop = &Loop;
        fShared->Names = std::move(Names);
        fShared->Done = std::move(Done);
        const std::size_t Count = std::min(KLookupThreads, fShared->Names.size());
        fShared->bBusy = std::vector<bool>(Count, false);
        for (std::size_t w = 0; w < Count; ++w) {
            fThreads.emplace_back([Shared = fShared, w] { Work(*Shared, w); });
        }
    }
    ~TNameLookups() {
        std::vector<bool> bBusy;
        {
            std::lock_guard<std::mutex> Lock(fShared->hMutex);
            fShared->Loop = nullptr;
            bBusy = fShared->bBusy;
        }
        for (std::size_t w = 0; w < fThreads.size(); ++w) {
            if (bBusy[w]) {
                fThreads[w].detach();
            } else {
                fThreads[w].join();
            }
        }
    }
    TNameLookups(const TNameLookups&) = delete;
    TNameLookups& operator=(const TNameLookups&) = delete;

private:
    static constexpr std::size_t KLookupThreads = 8;

    struct TShared {
        std::mutex hMutex; // guards every field
        TClientLoop* Loop = nullptr;
        std::vector<std::pair<std::size_t, std::string>> Names;
        std::size_t Next = 0;
        std::vector<bool> bBusy; // per thread: inside the resolver
        TDone Done;
    };

    static void Work(TShared& S, std::size_t w) {
        std::unique_lock<std::mutex> Lock(S.hMutex);
        while (S.Loop != nullptr && S.Next < S.Names.size()) {
            const auto [Host, Name] = S.Names[S.Next++];
            S.bBusy[w] = true;
            Lock.unlock();
            const std::uint32_t Address = HostToIP(Name);
            Lock.lock();
            S.bBusy[w] = false;
            if (S.Loop != nullptr) {
                S.Loop->Post([Done = S.Done, Host, Address] { Done(Host, Address); });
            }
        }
    }

    std::shared_ptr<TShared> fShared;
    std::vector<std::thread> fThreads;
};

// What HostToIP gives for a name that does not resolve.
constexpr std::uint32_t KUnknownAddress = 0xFFFFFFFF;

// Descriptors besides one per host: the standard streams, the loop's own, the lookups' resolver.
constexpr rlim_t KSpareDescriptors = 64;

// Raises the soft descriptor limit when the hosts need more; throws EUsageError when even the
// hard limit is too low, before anything is sent.
void MakeRoomFor(std::size_t Hosts) {
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0) {
        return;
    }
    const rlim_t Need = static_cast<rlim_t>(Hosts) + KSpareDescriptors;
    if (Limit.rlim_cur >= Need) {
        return;
    }
    if (Limit.rlim_max != RLIM_INFINITY && Limit.rlim_max < Need) {
        throw EUsageError(std::to_string(Hosts) + " hosts need " + std::to_string(Need) +
                          " descriptors; this process may open " + std::to_string(Limit.rlim_max) +
                          " at most (ulimit -Hn).");
    }
    Limit.rlim_cur = Need;
    ::setrlimit(RLIMIT_NOFILE, &Limit);
}

class TFleet {
public:
    TFleet(const std::vector<THost>& Hosts, const TRequest& Request, const TCommandLine& Line,
           const TDIDTables& Tables, TConsole& Console, bool bPrefix)
        : fHosts(Hosts), fRequest(Request), fLine(Line), fTables(Tables), fConsole(Console),
          bPrefix(bPrefix), bOnce(Line.Kind != TCommandKind::Watch && !Line.bPoll),
          fStates(Hosts.size()), fLeft(Hosts.size()) {}

    std::vector<TOutcome> Run() {
        const auto Began = TClock::now();
        // Connects of every command end by the timeout; a one-shot command's replies too.
        fConnectDeadline = Began + Milliseconds(fLine.TimeoutS);
        std::vector<std::pair<std::size_t, std::string>> Names;
        for (std::size_t i = 0; i < fHosts.size(); ++i) {
            StartJson(fStates[i].Outcome, fHosts[i].Text(), fRequest);
            in_addr Literal{};
            if (::inet_pton(AF_INET, fHosts[i].Name.c_str(), &Literal) == 1) {
                Connect(i, Literal.s_addr);
            } else {
                Names.emplace_back(i, fHosts[i].Name);
            }
        }
        {
            TNameLookups Lookups(fLoop, std::move(Names),
                                 [this](std::size_t i, std::uint32_t Address) {
                                     if (fStates[i].Stage == TStage::Lookup) {
                                         Looked(i, Address);
                                     }
                                 });
            Tick();
            fLoop.Run();
        }
        std::vector<TOutcome> Outcomes;
        Outcomes.reserve(fStates.size());
        for (THostState& H : fStates) {
            FinishJson(H.Outcome);
            Outcomes.push_back(std::move(H.Outcome));
        }
        return Outcomes;
    }

private:
    enum class TStage { Lookup, Connecting, Waiting, Pausing, Done };

    struct THostState {
        TStage Stage = TStage::Lookup;
        TClientLoop::TConnId Conn = 0;
        TByteQueue In;
        TOutcome Outcome;
        // The connect's own limit is the timeout's deadline: its end is the timeout's.
        bool bConnectCut = false;
        TClock::time_point Sent;          // the request of this exchange
        TClock::time_point ReplyDeadline; // while Waiting
        std::uint64_t Shown = 0;          // polls shown, or changes for watch
        bool bFirst = true;               // watch: nothing shown yet
        std::uint32_t Dir = 0;
        std::uint32_t Level = 0;
    };

    std::string TimeoutText() const { return FloatToStr(fLine.TimeoutS) + " s."; }

    void Looked(std::size_t i, std::uint32_t Address) {
        if (Address == KUnknownAddress) {
            Fail(i, TEnd::Unreachable,
                 "Error " + std::to_string(ERROR_NO_NET_OR_BAD_PATH) +
                     " from TClientSock.ConnectTo: host not found.");
            return;
        }
        Connect(i, Address);
    }

    void Connect(std::size_t i, std::uint32_t Address) {
        THostState& H = fStates[i];
        H.Stage = TStage::Connecting;
        auto Limit = Milliseconds(fLine.ConnectTimeoutS);
        const auto Left =
            std::chrono::ceil<std::chrono::milliseconds>(fConnectDeadline - TClock::now());
        if (Limit >= Left) {
            Limit = std::max(Left, std::chrono::milliseconds(1));
            H.bConnectCut = true;
        }
        TClientLoop::THandler Handler;
        Handler.OnConnect = [this, i](std::uint32_t Code, int Errno) { Connected(i, Code, Errno); };
        Handler.OnGotData = [this, i](std::string_view Bytes) { Got(i, Bytes); };
        Handler.OnDisconnect = [this, i] { Lost(i); };
        H.Conn = fLoop.Open(Address, fHosts[i].Port, Limit, std::move(Handler));
    }

    void Connected(std::size_t i, std::uint32_t Code, int Errno) {
        THostState& H = fStates[i];
        if (H.Stage != TStage::Connecting) {
            return;
        }
        if (Code == ERROR_SUCCESS) {
            Send(i);
            return;
        }
        H.Stage = TStage::Done; // the connection is gone already
        if (Errno == ETIMEDOUT && H.bConnectCut) {
            Fail(i, TEnd::Unreachable, "No connection within " + TimeoutText());
            return;
        }
        const auto [Reason, End] = ConnectFailure(Errno);
        Fail(i, End,
             "Error " + std::to_string(Code) + " from TClientSock.ConnectTo: " + Reason + ".");
    }

    void Send(std::size_t i) {
        THostState& H = fStates[i];
        H.Stage = TStage::Waiting;
        H.Sent = TClock::now();
        H.ReplyDeadline = bOnce ? fConnectDeadline : H.Sent + Milliseconds(fLine.TimeoutS);
        fLoop.PostSendStr(H.Conn, fRequest.Bytes);
        TakeFrames(i); // bytes that came unasked during a pause are read first, as they stand
    }

    void Got(std::size_t i, std::string_view Bytes) {
        THostState& H = fStates[i];
        if (H.Stage == TStage::Done) {
            return;
        }
        H.In.Append(Bytes);
        if (H.Stage == TStage::Waiting) {
            TakeFrames(i);
        }
    }

    // Cuts the reply frame out of the host's input once it is whole; sample blocks answer no
    // command and are dropped.
    void TakeFrames(std::size_t i) {
        THostState& H = fStates[i];
        for (;;) {
            // A length past the device's limit means the stream cannot be trusted to hold frames.
            const auto Announced = AnnouncedMessagePayload(H.In.View());
            if (Announced && *Announced > KMaxMessagePayload) {
                Fail(i, TEnd::Failed, "The device announced a message longer than it sends.",
                     KExitDevice);
                return;
            }
            const std::string Frame = ExtractRegisteredMessageItemStr(H.In);
            if (Frame.empty()) {
                return;
            }
            if (static_cast<std::uint8_t>(Frame[0]) != MIDStream) {
                Answered(i, Frame);
                return;
            }
        }
    }

    void Lost(std::size_t i) {
        if (fStates[i].Stage != TStage::Done) {
            fStates[i].Stage = TStage::Done; // the connection is gone already
            Fail(i, TEnd::Failed, "Connection reset.");
        }
    }

    void Answered(std::size_t i, const std::string& Frame) {
        THostState& H = fStates[i];
        std::unique_ptr<TMessageItem> Msg;
        try {
            Msg = TMessageItem::CreateFromString(Frame, fTables.MISO);
        } catch (const EKolmError& E) {
            Fail(i, TEnd::Failed, ErrorBoxText(E.what()), KExitDevice);
            return;
        }
        const TReplyCheck Check = CheckReply(fRequest.Commands, *Msg);
        if (bOnce) {
            Once(H.Outcome, *Msg, Check);
            End(i);
            return;
        }
        const std::string Time = UtcNowText();
        if (!Check.Matches()) {
            for (const std::string& Error : Check.Errors) {
                H.Outcome.Fail(KExitDevice, Error);
            }
            End(i);
            return;
        }
        const bool bMore = fRequest.Kind == TCommandKind::Watch ? Watched(i, Time, Check)
                                                                : Polled(i, Time, *Msg, Check);
        if (!bMore) {
            End(i);
            return;
        }
        H.Stage = TStage::Pausing;
        const auto Next =
            std::max(H.Sent + std::chrono::milliseconds(fLine.IntervalMs), TClock::now());
        fLoop.At(Next, [this, i] {
            if (fStates[i].Stage == TStage::Pausing) {
                Send(i);
            }
        });
    }

    void Once(TOutcome& O, const TMessageItem& Msg, const TReplyCheck& Check) const {
        if (fLine.bJson) {
            // Only a JSON document shows every item; people read the lines below.
            O.Json["mid"] = std::string(1, static_cast<char>(Msg.MID));
            O.Json["replies"] = ItemsJson(Msg);
        }
        if (fRequest.Kind == TCommandKind::Run) {
            // Every message is logged as Pokebench logs it, an error message too.
            AppendReplyLogLines(Msg, O.Out);
        }
        for (const std::string& Error : Check.Errors) {
            O.Fail(KExitDevice, Error);
        }
        if (!Check.Matches() || fRequest.Kind == TCommandKind::Run) {
            return;
        }
        if (fRequest.Kind == TCommandKind::Port && !fRequest.Commands.front().bWrite) {
            const std::uint32_t Dir = Check.Values[0].Value;
            const std::uint32_t Level = Check.Values[1].Value;
            O.Out += PortTable(Dir, Level);
            O.Json["port"] = {{"dir", Dir}, {"level", Level}};
            return;
        }
        for (const TRegValue& Value : Check.Values) {
            O.Out += RegValueText(Value) + "\n";
        }
    }

    // The same read again and again, every line (or JSON document) with its UTC time; false once
    // the count is reached.
    bool Polled(std::size_t i, const std::string& Time, const TMessageItem& Msg,
                const TReplyCheck& Check) {
        if (fLine.bJson) {
            fConsole.Out(
                TJson{{"time", Time}, {"host", fHosts[i].Text()}, {"replies", ItemsJson(Msg)}}
                    .dump() +
                "\n");
        } else {
            std::string Lines;
            for (const TRegValue& Value : Check.Values) {
                Lines += Stamped(i, Time, RegValueText(Value));
            }
            fConsole.Out(Lines);
        }
        return !(fLine.Count && ++fStates[i].Shown >= *fLine.Count);
    }

    // Port A, shown on every change; false once the count of changes is reached.
    bool Watched(std::size_t i, const std::string& Time, const TReplyCheck& Check) {
        THostState& H = fStates[i];
        const std::uint32_t Dir = Check.Values[0].Value;
        const std::uint32_t Level = Check.Values[1].Value;
        if (!H.bFirst && Dir == H.Dir && Level == H.Level) {
            return true;
        }
        H.bFirst = false;
        H.Dir = Dir;
        H.Level = Level;
        if (fLine.bJson) {
            fConsole.Out(
                TJson{{"time", Time}, {"host", fHosts[i].Text()}, {"dir", Dir}, {"level", Level}}
                    .dump() +
                "\n");
        } else {
            fConsole.Out(Stamped(i, Time, PortLine(Dir, Level)));
        }
        return !(fLine.Count && ++H.Shown >= *fLine.Count);
    }

    // "TIME LINE", or "TIME HOST: LINE" with several hosts.
    std::string Stamped(std::size_t i, const std::string& Time, const std::string& Line) const {
        return Time + " " + (bPrefix ? fHosts[i].Text() + ": " : "") + Line + "\n";
    }

    // Ends the host with an error line; exit 3 unless told otherwise.
    void Fail(std::size_t i, TEnd Why, const std::string& Line, int Exit = KExitNoConnection) {
        fStates[i].Outcome.Fail(Exit, Line);
        fStates[i].Outcome.End = Why;
        End(i);
    }

    void End(std::size_t i) {
        THostState& H = fStates[i];
        if (H.Stage == TStage::Connecting || H.Stage == TStage::Waiting ||
            H.Stage == TStage::Pausing) {
            H.Stage = TStage::Done; // first: the close's OnDisconnect finds the host done
            fLoop.Close(H.Conn);
        }
        H.Stage = TStage::Done;
        H.In = TByteQueue();
        if (--fLeft == 0) {
            fLoop.Stop();
        }
    }

    // Every few milliseconds: the timeout's deadlines, and Ctrl+C for polls and watches.
    void Tick() {
        const auto Now = TClock::now();
        const bool bStop = !bOnce && fConsole.bStopRequested.load();
        for (std::size_t i = 0; i < fStates.size(); ++i) {
            const THostState& H = fStates[i];
            if (H.Stage == TStage::Done) {
                continue;
            }
            if (bStop) {
                End(i);
            } else if ((H.Stage == TStage::Lookup || H.Stage == TStage::Connecting) &&
                       Now >= fConnectDeadline) {
                Fail(i, TEnd::Unreachable, "No connection within " + TimeoutText());
            } else if (H.Stage == TStage::Waiting && Now >= H.ReplyDeadline) {
                Fail(i, TEnd::Failed, "No reply within " + TimeoutText());
            }
        }
        if (fLeft > 0) {
            fLoop.At(Now + KTick, [this] { Tick(); });
        }
    }

    // How soon Ctrl+C ends a poll or a watch, and how late a timeout may be noticed.
    static constexpr std::chrono::milliseconds KTick{10};

    const std::vector<THost>& fHosts;
    const TRequest& fRequest;
    const TCommandLine& fLine;
    const TDIDTables& fTables;
    TConsole& fConsole;
    const bool bPrefix;
    const bool bOnce; // one exchange per host: read, write, run, port
    std::vector<THostState> fStates;
    std::size_t fLeft; // hosts not yet done
    TClock::time_point fConnectDeadline;
    TClientLoop fLoop;
};

} // namespace

void StartJson(TOutcome& O, const std::string& Host, const TRequest& Request) {
    O.Json["host"] = Host;
    O.Json["command"] = CommandName(Request.Kind);
    O.Json["request"] = StrToHex(Request.Bytes);
}

void FinishJson(TOutcome& O) {
    O.Json["errors"] = O.Errors;
    O.Json["exit"] = O.ExitCode;
}

std::vector<TOutcome> ExchangeOnHosts(const std::vector<THost>& Hosts, const TRequest& Request,
                                      const TCommandLine& Line, const TDIDTables& Tables,
                                      TConsole& Console, bool bPrefix) {
    MakeRoomFor(Hosts.size());
    return TFleet(Hosts, Request, Line, Tables, Console, bPrefix).Run();
}

} // namespace kolmctl
