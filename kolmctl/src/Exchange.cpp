// The exchange commands on a whole fleet, on the client's fleet: kolmctl only words what each
// host answered and how it ended.
#include "Commands.h"

#include <cstdio>
#include <ctime>

#include <client/Fleet.h>
#include <convert/KolmConvert.h>
#include <kolmctl/Replies.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <queue/ReplyLog.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;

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
    case TCommandKind::Map:
        return "map";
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

TJson TypedJson(const TRegTyped& Value) {
    if (const auto* U = std::get_if<std::uint64_t>(&Value)) {
        return *U;
    }
    if (const auto* I = std::get_if<std::int64_t>(&Value)) {
        return *I;
    }
    if (const auto* R = std::get_if<double>(&Value)) {
        return *R;
    }
    if (const auto* L = std::get_if<TRegLabelText>(&Value)) {
        return L->Label;
    }
    TJson Fields = TJson::object();
    for (const TRegFieldValue& F : std::get<TRegFields>(Value).Values) {
        Fields[F.Name] = F.Value;
    }
    return Fields;
}

// The reply's registers, named as the map names them; each item on its own with --raw.
std::vector<TRegReading> ReadingsOf(const TRequest& Request, const TReplyCheck& Check) {
    if (!Request.bRaw) {
        return Request.Map->Readings(Check.Values);
    }
    std::vector<TRegReading> Readings;
    for (const TRegValue& Value : Check.Values) {
        Readings.push_back(TRegReading{nullptr, Value, Value.Value});
    }
    return Readings;
}

// The register items of a reply that matches, each named register with its typed value, name,
// unit and raw value; a 64-bit pair is one item.
TJson ReadingsJson(const TRequest& Request, const TReplyCheck& Check) {
    TJson Items = TJson::array();
    for (const TRegReading& R : ReadingsOf(Request, Check)) {
        const TRegEntry* E = R.Entry;
        Items.push_back({{"item", R.Value.bWrite ? "write" : "read"},
                         {"offset", R.Value.RegOff},
                         {"width", E != nullptr            ? E->Bits()
                                   : R.Value.Width == rds8 ? 8
                                                           : 32},
                         {"name", E != nullptr ? TJson(E->Name) : TJson()},
                         {"unit", E != nullptr && !E->Unit.empty() ? TJson(E->Unit) : TJson()},
                         {"value", E != nullptr ? TypedJson(DecodeValue(*E, R.Raw)) : TJson(R.Raw)},
                         {"raw", R.Raw}});
    }
    return Items;
}

// A read or write shows its registers by name; the other commands show the reply's items.
bool ShowsNames(const TRequest& Request) {
    return Request.Map != nullptr &&
           (Request.Kind == TCommandKind::Read || Request.Kind == TCommandKind::Write);
}

TJson RepliesJson(const TRequest& Request, const TMessageItem& Msg, const TReplyCheck& Check) {
    return ShowsNames(Request) && Check.Matches() ? ReadingsJson(Request, Check) : ItemsJson(Msg);
}

// The lines of a reply's registers, each as Line makes it.
template <class TLine>
std::string RegisterLines(const TRequest& Request, const TReplyCheck& Check, TLine Line) {
    std::string Lines;
    if (!ShowsNames(Request)) {
        for (const TRegValue& Value : Check.Values) {
            Lines += Line(RegValueText(Value));
        }
        return Lines;
    }
    for (const TRegReading& R : ReadingsOf(Request, Check)) {
        Lines += Line(ReadingText(R, false));
    }
    return Lines;
}

// Seconds as the options give them, in the loop's milliseconds.
std::chrono::milliseconds Milliseconds(double Seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(Seconds * 1000 + 0.5));
}

// What every host gave, as the client's fleet tells it: one-shot replies shown as lines (or
// JSON), polls and watches printed as they come, and each host's end worded in kolmctl's lines.
class TFleetOutput : public TFleetListener {
public:
    TFleetOutput(const std::vector<THost>& Hosts, const TRequest& Request, const TCommandLine& Line,
                 TConsole& Console, bool bPrefix)
        : fHosts(Hosts), fRequest(Request), fLine(Line), fConsole(Console), bPrefix(bPrefix),
          bOnce(Line.Kind != TCommandKind::Watch && !Line.bPoll), fStates(Hosts.size()) {
        for (std::size_t i = 0; i < Hosts.size(); ++i) {
            StartJson(fStates[i].Outcome, Hosts[i].Text(), Request);
        }
    }

    bool OnReply(std::size_t i, const TMessageItem& Msg, const TReplyCheck& Check) override {
        THostState& H = fStates[i];
        H.bAnswered = true;
        if (bOnce) {
            Once(H.Outcome, Msg, Check);
            return false;
        }
        const std::string Time = UtcNowText();
        if (!Check.Matches()) {
            for (const std::string& Error : Check.Errors) {
                H.Outcome.Fail(KExitDevice, Error);
            }
            if (Check.bDeviceError) {
                H.Outcome.End = TEnd::DeviceError;
            }
            return false;
        }
        return fRequest.Kind == TCommandKind::Watch ? Watched(i, Time, Check)
                                                    : Polled(i, Time, Msg, Check);
    }

    void OnEnd(std::size_t i, const THostEnd& End) override {
        TOutcome& O = fStates[i].Outcome;
        const auto Fail = [&O](TEnd Why, const std::string& Line, int Exit = KExitNoConnection) {
            O.Fail(Exit, Line);
            O.End = Why;
        };
        switch (End.Kind) {
        case TEndKind::Done:
            break;
        case TEndKind::Stopped:
            // A host that answered a poll or watch before the stop is done; one that never
            // answered is said, so that a stopped run counts no silent host as done.
            if (bOnce || !fStates[i].bAnswered) {
                Fail(TEnd::Interrupted, "Interrupted before the device answered.",
                     fConsole.StoppedExit());
            }
            break;
        case TEndKind::Refused:
            Fail(TEnd::Refused, ConnectErrorLine(End));
            break;
        case TEndKind::NotFound:
        case TEndKind::Unreachable:
        case TEndKind::ConnectTimeout:
            Fail(TEnd::Unreachable, ConnectErrorLine(End));
            break;
        case TEndKind::NoSocket:
        case TEndKind::ConnectFailed:
            Fail(TEnd::Failed, ConnectErrorLine(End));
            break;
        case TEndKind::NoConnectionInTime:
            Fail(TEnd::Unreachable, "No connection within " + TimeoutText());
            break;
        case TEndKind::Reset:
            Fail(TEnd::Failed, "Connection reset.");
            break;
        case TEndKind::ReplyTimeout:
            Fail(TEnd::Failed, "No reply within " + TimeoutText());
            break;
        case TEndKind::TooLong:
            Fail(TEnd::Failed, "The device announced a message longer than it sends.", KExitDevice);
            break;
        case TEndKind::Undecodable:
            Fail(TEnd::Failed, End.Why, KExitDevice);
            break;
        }
    }

    void OnUnasked(std::size_t i, std::uint64_t Frames) override {
        // Said, not failed: the replies asked for came all the same.
        fStates[i].Outcome.Errors.push_back("Dropped " + std::to_string(Frames) + " frame" +
                                            (Frames == 1 ? "" : "s") + " the device sent unasked.");
    }

    std::vector<TOutcome> Outcomes() {
        std::vector<TOutcome> Outcomes;
        Outcomes.reserve(fStates.size());
        for (THostState& H : fStates) {
            FinishJson(H.Outcome);
            Outcomes.push_back(std::move(H.Outcome));
        }
        return Outcomes;
    }

private:
    struct THostState {
        TOutcome Outcome;
        std::uint64_t Shown = 0; // polls shown, or changes for watch
        bool bAnswered = false;  // a reply came
        bool bFirst = true;      // watch: nothing shown yet
        std::uint32_t Dir = 0;
        std::uint32_t Level = 0;
    };

    std::string TimeoutText() const { return FloatToStr(fLine.TimeoutS) + " s."; }

    void Once(TOutcome& O, const TMessageItem& Msg, const TReplyCheck& Check) const {
        if (fLine.bJson) {
            // Only a JSON document shows every item; people read the lines below.
            O.Json["mid"] = std::string(1, static_cast<char>(Msg.MID));
            O.Json["replies"] = RepliesJson(fRequest, Msg, Check);
        }
        if (fRequest.Kind == TCommandKind::Run && Check.bDeviceError) {
            // The device's error lines as the text they are, not as a raw item in hex.
            O.Out += "MID: E\n";
            for (const std::string& Line : Check.Errors) {
                O.Out += "Device error: " + EscapedLine(Line) + "\n";
            }
            O.Out += "\n";
        } else if (fRequest.Kind == TCommandKind::Run) {
            // Every message is logged as Pokebench logs it.
            AppendReplyLogLines(Msg, O.Out);
        }
        for (const std::string& Error : Check.Errors) {
            O.Fail(KExitDevice, Error);
        }
        if (Check.bDeviceError) {
            O.End = TEnd::DeviceError;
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
        O.Out += RegisterLines(fRequest, Check, [](const std::string& L) { return L + "\n"; });
    }

    // The same read again and again, every line (or JSON document) with its UTC time; false once
    // the count is reached.
    bool Polled(std::size_t i, const std::string& Time, const TMessageItem& Msg,
                const TReplyCheck& Check) {
        if (fLine.bJson) {
            fConsole.Out(TJson{{"time", Time},
                               {"host", fHosts[i].Text()},
                               {"replies", RepliesJson(fRequest, Msg, Check)},
                               {"errors", TJson::array()},
                               {"exit", KExitDone}}
                             .dump() +
                         "\n");
        } else {
            fConsole.Out(RegisterLines(fRequest, Check,
                                       [&](const std::string& L) { return Stamped(i, Time, L); }));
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

    const std::vector<THost>& fHosts;
    const TRequest& fRequest;
    const TCommandLine& fLine;
    TConsole& fConsole;
    const bool bPrefix;
    const bool bOnce; // one exchange per host: read, write, run, port
    std::vector<THostState> fStates;
};

} // namespace

TOutcome MapOutcome(const TRegisterMap& Map) {
    TOutcome O;
    TJson Registers = TJson::array();
    for (const TRegEntry& E : Map.Entries()) {
        const std::string Access = E.bReadOnly ? "r" : "rw";
        O.Out += UIntToHex(E.Offset, 2) + "  " + E.Name +
                 std::string(E.Name.size() < 20 ? 20 - E.Name.size() : 1, ' ') +
                 std::string(RegTypeName(E.Type)) + "  " + Access +
                 (E.Unit.empty() ? "" : "  " + E.Unit) + "\n";
        TJson Item = {{"offset", E.Offset},
                      {"name", E.Name.empty() ? TJson() : TJson(E.Name)},
                      {"type", RegTypeName(E.Type)},
                      {"unit", E.Unit.empty() ? TJson() : TJson(E.Unit)},
                      {"access", Access}};
        if (E.Scaled()) {
            Item["scale"] = E.Scale;
            Item["bias"] = E.Bias;
        }
        if (E.Wide()) {
            Item["words"] = E.Words == TWordOrder::LowFirst ? "low-first" : "high-first";
        }
        if (!E.Enum.empty()) {
            Item["enum"] = TJson::object();
            for (const TRegLabel& L : E.Enum) {
                Item["enum"][L.Label] = L.Raw;
            }
        }
        if (!E.Fields.empty()) {
            Item["fields"] = TJson::object();
            for (const TRegField& F : E.Fields) {
                Item["fields"][F.Name] = {F.First, F.Last};
            }
        }
        if (!E.Description.empty()) {
            Item["description"] = E.Description;
        }
        Registers.push_back(std::move(Item));
    }
    O.Json["registers"] = std::move(Registers);
    FinishJson(O);
    return O;
}

void StartJson(TOutcome& O, const std::string& Host, const TRequest& Request) {
    // The shape of a poll's documents: time, host, replies, errors and exit in both.
    O.Json["time"] = UtcNowText();
    O.Json["host"] = Host;
    O.Json["command"] = CommandName(Request.Kind);
    O.Json["request"] = StrToHex(Request.Bytes);
}

void FinishJson(TOutcome& O) {
    O.Json["errors"] = O.Errors;
    O.Json["exit"] = O.ExitCode;
}

std::vector<TOutcome> ExchangeOnHosts(const std::vector<THost>& Hosts, const TRequest& Request,
                                      const TCommandLine& Line, TConsole& Console, bool bPrefix) {
    const TDescriptorRoom Room = MakeRoomForConnections(Hosts.size());
    if (!Room.bEnough) {
        throw EUsageError(std::to_string(Hosts.size()) + " hosts need " +
                          std::to_string(Room.Need) + " descriptors; this process may open " +
                          std::to_string(Room.Max) + " at most (ulimit -Hn).");
    }
    std::vector<THostPort> Named;
    Named.reserve(Hosts.size());
    for (const THost& Host : Hosts) {
        Named.push_back(THostPort{Host.Name, Host.Port});
    }
    TFleetRequest Ask;
    Ask.Commands = Request.Commands;
    Ask.Bytes = Request.Bytes;
    Ask.ConnectTimeout = Milliseconds(Line.ConnectTimeoutS);
    Ask.Timeout = Milliseconds(Line.TimeoutS);
    Ask.bRepeat = Line.Kind == TCommandKind::Watch || Line.bPoll;
    Ask.Interval = std::chrono::milliseconds(Line.IntervalMs);
    TFleetOutput Output(Hosts, Request, Line, Console, bPrefix);
    // Ctrl+C (or SIGTERM) ends every command at once, a one-shot one as well as a poll.
    RunFleet(Named, Ask, Output, Console.Stop.Interrupt());
    return Output.Outcomes();
}

} // namespace kolmctl
