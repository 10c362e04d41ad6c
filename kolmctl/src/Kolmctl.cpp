#include <kolmctl/Kolmctl.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <thread>

#include "Commands.h"
#include <capture/CaptureDescription.h>
#include <convert/KolmConvert.h>
#include <kolmctl/CommandLine.h>
#include <kolmctl/DeviceSession.h>
#include <kolmctl/Replies.h>
#include <link/SmallStackThread.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;

// What every host is sent, and how its reply is shown.
struct TRequest {
    TCommandKind Kind = TCommandKind::Read;
    std::vector<TQueueCommand> Commands;
    std::string Bytes;
};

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

// A hosts file or a queue is small: a hosts line per device on a bench, a queue at most one
// message of the device's longest (a read item per 5 bytes, a line of at least 3 characters each).
constexpr std::size_t KMaxHostsBytes = std::size_t{1} << 20;
constexpr std::size_t KMaxQueueBytes = std::size_t{4} << 20;

// A hosts file or queue file, read whole; throws EUsageError saying why it was not read.
std::string ReadInputFile(const std::string& What, const std::string& Path, std::size_t Max) {
    TSmallFile File = ReadSmallRegularFile(Path, Max);
    if (!File.Refused.empty()) {
        throw EUsageError("Cannot read the " + What + " " + Path + ": " + File.Refused + ".");
    }
    return std::move(File.Text);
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

// What the link's one failure code stands for, found out afterwards: a name that does not
// resolve was never tried; a failure well before the link's connect limit was a refusal.
std::string ConnectFailure(const std::string& Host, TClock::duration Took) {
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || Found == nullptr) {
        return "host not found";
    }
    ::freeaddrinfo(Found);
    return Took < std::chrono::milliseconds(KConnectTimeoutMs / 2) ? "connection refused"
                                                                   : "timed out";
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

// What the hosts' threads and the waiting thread share. A host still connecting past its
// deadline is given up: the link waits for a host that never answers up to its own limit, longer
// than the timeout. Its thread then finishes on its own, touching nothing but this board and its
// session, which it co-owns.
class THostBoard {
public:
    explicit THostBoard(std::size_t Count) : fHosts(Count) {}

    // The host's connect begins; it must end by Deadline.
    void BeginConnect(std::size_t i, TClock::time_point Deadline) {
        {
            std::lock_guard<std::mutex> Lock(hMutex);
            fHosts[i].bConnecting = true;
            fHosts[i].Deadline = Deadline;
        }
        fChanged.notify_all();
    }
    // The connect returned; false when the host was given up meanwhile.
    bool EndConnect(std::size_t i) {
        std::lock_guard<std::mutex> Lock(hMutex);
        fHosts[i].bConnecting = false;
        return !fHosts[i].bGivenUp;
    }
    // The host's outcome, kept unless it was given up.
    void Done(std::size_t i, TOutcome Outcome) {
        {
            std::lock_guard<std::mutex> Lock(hMutex);
            if (!fHosts[i].bGivenUp) {
                fHosts[i].Outcome = std::move(Outcome);
            }
            fHosts[i].bDone = true;
        }
        fChanged.notify_all();
    }
    // Waits until every host is done or given up; GiveUp makes the outcome of a host given up.
    template <class TGiveUp> void Wait(TGiveUp GiveUp) {
        std::unique_lock<std::mutex> Lock(hMutex);
        for (;;) {
            auto Next = TClock::time_point::max();
            bool bWaiting = false;
            for (std::size_t i = 0; i < fHosts.size(); ++i) {
                THost& H = fHosts[i];
                if (H.bDone || H.bGivenUp) {
                    continue;
                }
                if (H.bConnecting && TClock::now() >= H.Deadline) {
                    H.bGivenUp = true;
                    H.Outcome = GiveUp(i);
                    continue;
                }
                bWaiting = true;
                Next = H.bConnecting ? std::min(Next, H.Deadline) : Next;
            }
            if (!bWaiting) {
                return;
            }
            if (Next == TClock::time_point::max()) {
                fChanged.wait(Lock);
            } else {
                fChanged.wait_until(Lock, Next);
            }
        }
    }
    bool GivenUp(std::size_t i) {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fHosts[i].bGivenUp;
    }
    TOutcome TakeOutcome(std::size_t i) {
        std::lock_guard<std::mutex> Lock(hMutex);
        return std::move(fHosts[i].Outcome);
    }

private:
    struct THost {
        bool bConnecting = false;
        bool bGivenUp = false;
        bool bDone = false;
        TClock::time_point Deadline;
        TOutcome Outcome;
    };
    std::mutex hMutex;
    std::condition_variable fChanged;
    std::vector<THost> fHosts;
};

// One host's part of an exchange command: sends the request once for read, write, run and port,
// once per poll for watch.
class THostJob {
public:
    THostJob(const THost& Host, const TRequest& Request, const TCommandLine& Line,
             const TDIDTables& Tables, TConsole& Console, bool bPrefix)
        : fHost(Host), fRequest(Request), fLine(Line), fTables(Tables), fConsole(Console),
          bPrefix(bPrefix) {}

    // Runs on the host's own thread. A host given up while connecting touches nothing of the
    // command after that, only its session and the board.
    void Run(const std::shared_ptr<THostBoard>& Board, std::size_t Index,
             const std::shared_ptr<TDeviceSession>& Session) {
        fSession = Session;
        const auto Began = TClock::now();
        Board->BeginConnect(Index, Began + Timeout());
        const std::uint32_t Code = fSession->Connect(fHost.Name, fHost.Port);
        if (!Board->EndConnect(Index)) {
            return;
        }
        Start(fOutcome, fHost, fRequest);
        if (Code != ERROR_SUCCESS) {
            fOutcome.Fail(KExitNoConnection,
                          "Error " + std::to_string(Code) + " from TClientSock.ConnectTo: " +
                              ConnectFailure(fHost.Name, TClock::now() - Began) + ".");
        } else if (fRequest.Kind == TCommandKind::Watch) {
            Watch();
        } else if (fLine.bPoll) {
            Poll();
        } else {
            Once();
        }
        Finish(fOutcome);
        Board->Done(Index, std::move(fOutcome));
    }

    // The JSON fields every host's document begins and ends with.
    static void Start(TOutcome& O, const THost& Host, const TRequest& Request) {
        O.Json["host"] = Host.Text();
        O.Json["command"] = CommandName(Request.Kind);
        O.Json["request"] = StrToHex(Request.Bytes);
    }
    static void Finish(TOutcome& O) {
        O.Json["errors"] = O.Errors;
        O.Json["exit"] = O.ExitCode;
    }

private:
    std::chrono::milliseconds Timeout() const { return Milliseconds(fLine.TimeoutS); }

    // Sends the request and reads the reply; nullptr after an error, which is in the outcome.
    std::unique_ptr<TMessageItem> Exchange(TReplyCheck& Check) {
        fSession->Send(fRequest.Bytes);
        std::string Frame;
        switch (fSession->NextFrame(TClock::now() + Timeout(), Frame)) {
        case TWaitResult::Frame:
            break;
        case TWaitResult::Closed:
            fOutcome.Fail(KExitNoConnection, "Connection reset.");
            return nullptr;
        case TWaitResult::Timeout:
            fOutcome.Fail(KExitNoConnection,
                          "No reply within " + FloatToStr(fLine.TimeoutS) + " s.");
            return nullptr;
        case TWaitResult::TooLong:
            fOutcome.Fail(KExitDevice, "The device announced a message longer than it sends.");
            return nullptr;
        }
        std::unique_ptr<TMessageItem> Msg;
        try {
            Msg = TMessageItem::CreateFromString(Frame, fTables.MISO);
        } catch (const EKolmError& E) {
            fOutcome.Fail(KExitDevice, ErrorBoxText(E.what()));
            return nullptr;
        }
        Check = CheckReply(fRequest.Commands, *Msg);
        return Msg;
    }

    void Once() {
        TReplyCheck Check;
        const std::unique_ptr<TMessageItem> Msg = Exchange(Check);
        if (Msg == nullptr) {
            return;
        }
        if (fLine.bJson) {
            // Only a JSON document shows every item; people read the lines below.
            fOutcome.Json["mid"] = std::string(1, static_cast<char>(Msg->MID));
            fOutcome.Json["replies"] = ItemsJson(*Msg);
        }
        if (fRequest.Kind == TCommandKind::Run) {
            // Every message is logged as Pokebench logs it, an error message too.
            AppendReplyLogLines(*Msg, fOutcome.Out);
        }
        for (const std::string& Error : Check.Errors) {
            fOutcome.Fail(KExitDevice, Error);
        }
        if (!Check.Matches() || fRequest.Kind == TCommandKind::Run) {
            return;
        }
        if (fRequest.Kind == TCommandKind::Port && !fRequest.Commands.front().bWrite) {
            const std::uint32_t Dir = Check.Values[0].Value;
            const std::uint32_t Level = Check.Values[1].Value;
            fOutcome.Out += PortTable(Dir, Level);
            fOutcome.Json["port"] = {{"dir", Dir}, {"level", Level}};
            return;
        }
        for (const TRegValue& Value : Check.Values) {
            fOutcome.Out += RegValueText(Value) + "\n";
        }
    }

    void Watch() {
        bool bFirst = true;
        std::uint32_t Dir = 0;
        std::uint32_t Level = 0;
        std::uint64_t Shown = 0;
        while (!fConsole.bStopRequested.load()) {
            TReplyCheck Check;
            const auto Next = TClock::now() + std::chrono::milliseconds(fLine.IntervalMs);
            if (Exchange(Check) == nullptr) {
                return;
            }
            if (!Check.Matches()) {
                for (const std::string& Error : Check.Errors) {
                    fOutcome.Fail(KExitDevice, Error);
                }
                return;
            }
            if (bFirst || Check.Values[0].Value != Dir || Check.Values[1].Value != Level) {
                bFirst = false;
                Dir = Check.Values[0].Value;
                Level = Check.Values[1].Value;
                Show(Dir, Level);
                if (fLine.Count && ++Shown >= *fLine.Count) {
                    return;
                }
            }
            PauseUntil(Next);
        }
    }

    // Ctrl+C cannot wake a wait, so the pause looks at it every few milliseconds.
    void PauseUntil(TClock::time_point Next) {
        while (TClock::now() < Next && !fConsole.bStopRequested.load()) {
            std::this_thread::sleep_for(
                std::min<TClock::duration>(Next - TClock::now(), std::chrono::milliseconds(20)));
        }
    }

    // The same read again and again, every line (or JSON document) with its UTC time.
    void Poll() {
        std::uint64_t Polls = 0;
        while (!fConsole.bStopRequested.load()) {
            const auto Next = TClock::now() + std::chrono::milliseconds(fLine.IntervalMs);
            TReplyCheck Check;
            const std::unique_ptr<TMessageItem> Msg = Exchange(Check);
            const std::string Time = UtcNowText();
            if (Msg == nullptr) {
                return;
            }
            if (!Check.Matches()) {
                for (const std::string& Error : Check.Errors) {
                    fOutcome.Fail(KExitDevice, Error);
                }
                return;
            }
            if (fLine.bJson) {
                fConsole.Out(
                    TJson{{"time", Time}, {"host", fHost.Text()}, {"replies", ItemsJson(*Msg)}}
                        .dump() +
                    "\n");
            } else {
                std::string Lines;
                for (const TRegValue& Value : Check.Values) {
                    Lines += Stamped(Time, RegValueText(Value));
                }
                fConsole.Out(Lines);
            }
            if (fLine.Count && ++Polls >= *fLine.Count) {
                return;
            }
            PauseUntil(Next);
        }
    }

    // "TIME LINE", or "TIME HOST: LINE" with several hosts.
    std::string Stamped(const std::string& Time, const std::string& Line) const {
        return Time + " " + (bPrefix ? fHost.Text() + ": " : "") + Line + "\n";
    }

    void Show(std::uint32_t Dir, std::uint32_t Level) {
        const std::string Time = UtcNowText();
        if (fLine.bJson) {
            fConsole.Out(
                TJson{{"time", Time}, {"host", fHost.Text()}, {"dir", Dir}, {"level", Level}}
                    .dump() +
                "\n");
        } else {
            fConsole.Out(Stamped(Time, PortLine(Dir, Level)));
        }
    }

    const THost fHost; // a copy: a host given up may still be connecting to it
    const TRequest& fRequest;
    const TCommandLine& fLine;
    const TDIDTables& fTables;
    TConsole& fConsole;
    const bool bPrefix;
    std::shared_ptr<TDeviceSession> fSession;
    TOutcome fOutcome;
};

// The hosts of the command line and its hosts file, or the loopback device when none is named.
std::vector<THost> AllHosts(const TCommandLine& Line) {
    std::vector<THost> Hosts = Line.Hosts;
    if (!Line.HostsFile.empty()) {
        for (THost& Host :
             ParseHostsText(ReadInputFile("hosts file", Line.HostsFile, KMaxHostsBytes))) {
            Hosts.push_back(std::move(Host));
        }
        if (Hosts.empty()) {
            throw EUsageError("The hosts file " + Line.HostsFile + " names no host.");
        }
    }
    if (Hosts.empty()) {
        Hosts.push_back(THost{"127.0.0.1", KDevicePort});
    }
    return Hosts;
}

// A queue in Pokebench's line syntax; the first bad line is named as typed, by its number.
std::vector<TQueueCommand> QueueCommandsOf(std::string_view Queue) {
    try {
        return ParseQueueText(Queue);
    } catch (const std::runtime_error&) {
    }
    std::size_t Number = 0;
    std::size_t Start = 0;
    for (;;) {
        std::size_t End = Queue.find_first_of("\r\n", Start);
        End = End == std::string_view::npos ? Queue.size() : End;
        ++Number;
        const std::string_view Text = Queue.substr(Start, End - Start);
        TQueueCommand Command;
        try {
            ParseQueueLine(Text, Command);
        } catch (const std::runtime_error&) {
            throw EUsageError("queue line " + std::to_string(Number) + ": '" + std::string(Text) +
                              "' is not a command: OFF> reads, OFF<VAL writes, both in hex.");
        }
        if (End == Queue.size()) {
            break;
        }
        Start =
            End + (Queue[End] == '\r' && End + 1 < Queue.size() && Queue[End + 1] == '\n' ? 2 : 1);
    }
    throw EUsageError("The queue cannot be read.");
}

TRequest RequestOf(const TCommandLine& Line, TConsole& Console) {
    TRequest Request{Line.Kind, Line.Commands, {}};
    if (Line.Kind != TCommandKind::Run) {
        Request.Bytes = RequestBytes(Request.Commands);
        return Request;
    }
    std::string Queue;
    if (Line.RunFile == "-") {
        Queue = Console.ReadInputUpTo(KMaxQueueBytes + 1);
        if (Queue.size() > KMaxQueueBytes) {
            throw EUsageError("The queue on standard input is longer than " +
                              std::to_string(KMaxQueueBytes) +
                              " bytes, more than one message "
                              "holds.");
        }
    } else {
        Queue = ReadInputFile("queue file", Line.RunFile, KMaxQueueBytes);
    }
    Request.Commands = QueueCommandsOf(Queue);
    // The protocol's error for a write to an offset without a register, as Pokebench words it.
    try {
        Request.Bytes = QueueMessageBytes(Request.Commands);
    } catch (const std::runtime_error& E) {
        throw EUsageError(ErrorBoxText(E.what()));
    }
    if (Request.Bytes.size() > KMessageOverhead + KMaxMessagePayload) {
        throw EUsageError("The queue's " + std::to_string(Request.Commands.size()) +
                          " commands make a message of " + std::to_string(Request.Bytes.size()) +
                          " bytes; the device takes " + std::to_string(KMaxMessagePayload) +
                          " bytes of items at most.");
    }
    return Request;
}

// Prints every outcome in the order of the hosts, and returns the worst exit status.
int Report(const std::vector<THost>& Hosts, const std::vector<TOutcome>& Outcomes,
           const TCommandLine& Line, TConsole& Console) {
    int Worst = KExitDone;
    const bool bPrefix = Hosts.size() > 1;
    for (std::size_t i = 0; i < Outcomes.size(); ++i) {
        const TOutcome& O = Outcomes[i];
        Worst = std::max(Worst, O.ExitCode);
        if (Line.bJson) {
            if (Line.Kind != TCommandKind::Watch && !Line.bPoll) {
                Console.Out(O.Json.dump() + "\n");
            }
        } else if (!O.Out.empty()) {
            std::string Text;
            if (bPrefix) {
                Text.append("[").append(Hosts[i].Text()).append("]\n");
            }
            Console.Out(Text.append(O.Out));
        }
        for (const std::string& Error : O.Errors) {
            Console.Err((bPrefix ? Hosts[i].Text() + ": " : "") + EscapedLine(Error));
        }
    }
    return Worst;
}

// A host's thread looks its name up, decodes its reply and builds its JSON document; half a
// megabyte leaves room for the sanitizers' larger frames as well.
constexpr std::size_t KHostStackBytes = std::size_t{512} << 10;

// Runs Job(Host, Index, Board) for every host at once, each on a thread of its own, and gives
// back their outcomes in the order of the hosts.
template <class TJob, class TGiveUp>
std::vector<TOutcome> OnEveryHost(const std::vector<THost>& Hosts, TJob Job, TGiveUp GiveUp) {
    auto Board = std::make_shared<THostBoard>(Hosts.size());
    std::vector<TSmallStackThread> Threads;
    Threads.reserve(Hosts.size());
    for (std::size_t i = 0; i < Hosts.size(); ++i) {
        Threads.emplace_back(KHostStackBytes,
                             [&Job, &Hosts, Board, i] { Job(Hosts[i], i, Board); });
    }
    Board->Wait(GiveUp);
    std::vector<TOutcome> Outcomes;
    for (std::size_t i = 0; i < Hosts.size(); ++i) {
        if (Board->GivenUp(i)) {
            Threads[i].Detach();
        } else {
            Threads[i].Join();
        }
        Outcomes.push_back(Board->TakeOutcome(i));
    }
    return Outcomes;
}

int RunParsed(const TCommandLine& Line, TConsole& Console) {
    if (Line.Kind == TCommandKind::Verify || Line.Kind == TCommandKind::Convert) {
        const TOutcome O = Line.Kind == TCommandKind::Verify ? VerifyCapture(Line.VerifyFile)
                                                             : ConvertCapture(Line.Convert);
        return Report({THost{}}, {O}, Line, Console);
    }
    const std::vector<THost> Hosts = AllHosts(Line);
    if (Line.Kind == TCommandKind::Capture) {
        // The device library bounds its own connect.
        const auto Capture = [&](const THost& Host, std::size_t i,
                                 const std::shared_ptr<THostBoard>& Board) {
            Board->Done(i, CaptureOnHost(Host, Line.Capture, Console, Hosts.size() > 1));
        };
        const int Worst =
            Report(Hosts, OnEveryHost(Hosts, Capture, [](std::size_t) { return TOutcome{}; }), Line,
                   Console);
        // Stopped by Ctrl+C: the files and their descriptions say how far the run got.
        return Console.bStopRequested.load() ? std::max(Worst, KExitInterrupted) : Worst;
    }
    const TRequest Request = RequestOf(Line, Console);
    TDIDTables Tables;
    RegisterRegAccessDIDs(Tables);
    const bool bPrefix = Hosts.size() > 1;
    const auto Exchange = [&](const THost& Host, std::size_t i,
                              const std::shared_ptr<THostBoard>& Board) {
        // The session outlives the job when the host is given up while connecting.
        auto Session = std::make_shared<TDeviceSession>();
        THostJob(Host, Request, Line, Tables, Console, bPrefix).Run(Board, i, Session);
    };
    const auto GiveUp = [&](std::size_t i) {
        TOutcome O;
        THostJob::Start(O, Hosts[i], Request);
        O.Fail(KExitNoConnection, "No connection within " + FloatToStr(Line.TimeoutS) + " s.");
        THostJob::Finish(O);
        return O;
    };
    return Report(Hosts, OnEveryHost(Hosts, Exchange, GiveUp), Line, Console);
}

} // namespace

int RunKolmctl(const std::vector<std::string>& Args, TConsole& Console) {
    const TParsed Parsed = ParseCommandLine(Args);
    if (!Parsed.Line) {
        if (!Parsed.HelpText.empty()) {
            Console.Out(Parsed.HelpText);
        }
        if (!Parsed.Error.empty()) {
            std::string Line = Parsed.Error;
            for (char& C : Line) {
                C = C == '\n' ? ' ' : C;
            }
            Console.Err(Line);
        }
        return Parsed.ExitCode;
    }
    try {
        return RunParsed(*Parsed.Line, Console);
    } catch (const EUsageError& E) {
        Console.Err(E.what());
        return KExitUsage;
    }
}

} // namespace kolmctl
