#include <kolmctl/Kolmctl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "Commands.h"
#include <capture/CaptureDescription.h>
#include <convert/KolmConvert.h>
#include <kolmctl/CommandLine.h>
#include <kolmctl/Replies.h>
#include <link/SmallStackThread.h>
#include <protocol/KolmDataItems.h>
#include <queue/Lines.h>
#include <queue/ReplyLog.h>

namespace kolmctl {

namespace {

using TJson = nlohmann::ordered_json;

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

// One host as named, or a hosts-file line that names none to run.
struct TEntry {
    THost Host;
    std::string Typed;     // a hosts-file line as typed, for the JSON document of a bad one
    std::string Error;     // a malformed or repeated hosts-file line: not run
    std::size_t Index = 0; // among the hosts run, when Error is empty
};

// What a host names, so that two spellings of one device compare equal: an IPv4 address in any
// form the system's lookup reads ("127.1", "0x7f.1", "0177.0.0.1", "2130706433" are 127.0.0.1),
// an IPv6 address in its shortest form, a name without regard to case; and the port.
std::string DeviceKey(const THost& Host) {
    char Text[INET6_ADDRSTRLEN] = {};
    in_addr V4{};
    in6_addr V6{};
    std::string Name;
    if (::inet_aton(Host.Name.c_str(), &V4) != 0) {
        Name = ::inet_ntop(AF_INET, &V4, Text, sizeof Text);
    } else if (::inet_pton(AF_INET6, Host.Name.c_str(), &V6) == 1) {
        Name = ::inet_ntop(AF_INET6, &V6, Text, sizeof Text);
    } else {
        for (const char C : Host.Name) {
            Name += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        }
    }
    return Name + " " + std::to_string(Host.Port);
}

// The entries of the command line and its hosts file in order, or the loopback device when none
// is named, and the hosts to run: a device named again, in any spelling, runs once.
struct TFleetList {
    std::vector<TEntry> Entries;
    std::vector<THost> Hosts;
};

TFleetList AllHosts(const TCommandLine& Line) {
    TFleetList L;
    struct TFirst {
        std::size_t LineNumber; // 0 on the command line, else its hosts line
        std::string Text;       // as it was named there
    };
    std::map<std::string, TFirst> Named;
    // Adds Host unless it was named before; else the sentence that says so for Where.
    const auto Add = [&](const THost& Host, std::size_t LineNumber,
                         const std::string& Where) -> std::string {
        const auto [First, bNew] = Named.emplace(DeviceKey(Host), TFirst{LineNumber, Host.Text()});
        if (bNew) {
            L.Entries.push_back(TEntry{Host, {}, {}, L.Hosts.size()});
            L.Hosts.push_back(Host);
            return {};
        }
        const TFirst& Was = First->second;
        return Where + Host.Text() + " is named before, " +
               (Was.Text == Host.Text() ? std::string() : "as " + Was.Text + " ") +
               (Was.LineNumber == 0 ? std::string("on the command line")
                                    : "on hosts line " + std::to_string(Was.LineNumber)) +
               "; it runs once.";
    };
    for (const THost& Host : Line.Hosts) {
        const std::string Again = Add(Host, 0, "--host ");
        if (!Again.empty()) {
            L.Entries.push_back(TEntry{{}, Host.Text(), Again, 0});
        }
    }
    if (!Line.HostsFile.empty()) {
        std::vector<THostsEntry> File =
            ReadHostsText(ReadInputFile("hosts file", Line.HostsFile, KMaxHostsBytes));
        if (File.empty()) {
            throw EUsageError("The hosts file " + Line.HostsFile + " names no host.");
        }
        for (THostsEntry& E : File) {
            const std::string Again =
                E.Error.empty()
                    ? Add(E.Host, E.LineNumber, "hosts line " + std::to_string(E.LineNumber) + ": ")
                    : E.Error;
            if (!Again.empty()) {
                L.Entries.push_back(TEntry{{}, E.Text, Again, 0});
            }
        }
    }
    if (L.Entries.empty()) {
        Add(THost{"127.0.0.1", KDevicePort}, 0, {});
    }
    return L;
}

// A queue in Pokebench's line syntax; the first bad line is named as typed, by its number.
std::vector<TQueueCommand> QueueCommandsOf(std::string_view Queue) {
    try {
        return ParseQueueText(Queue);
    } catch (const std::runtime_error&) {
    }
    std::size_t Number = 0;
    for (const std::string_view Text : SplitLines(Queue)) {
        ++Number;
        TQueueCommand Command;
        try {
            ParseQueueLine(Text, Command);
        } catch (const std::runtime_error&) {
            throw EUsageError("queue line " + std::to_string(Number) + ": '" + std::string(Text) +
                              "' is not a command: OFF> reads, OFF<VAL writes, both in hex.");
        }
    }
    throw EUsageError("The queue cannot be read.");
}

TRequest RequestOf(const TCommandLine& Line, const TRegisterMap& Map, TConsole& Console) {
    TRequest Request{Line.Kind, Line.Commands, {}, &Map, Line.bRaw};
    if (Line.Kind != TCommandKind::Run) {
        Request.Bytes = RequestBytes(Request.Commands);
        return Request;
    }
    std::string Queue;
    if (Line.RunFile == "-") {
        Queue = Console.ReadInputUpTo(KMaxQueueBytes + 1);
        if (Console.Stop.Requested()) {
            throw EUsageError("Interrupted while reading the queue; nothing was sent.");
        }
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

// Prints every outcome in the order of the entries, and returns the worst exit status. Labels
// name each entry's host in front of its lines when there are several; an empty label (a bad
// hosts-file line, whose error names its line) is never put in front.
int Report(const std::vector<std::string>& Labels, const std::vector<TOutcome>& Outcomes,
           const TCommandLine& Line, TConsole& Console) {
    int Worst = KExitDone;
    const bool bPrefix = Labels.size() > 1;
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
                Text.append("[").append(Labels[i]).append("]\n");
            }
            Console.Out(Text.append(O.Out));
        }
        const std::string Prefix = bPrefix && !Labels[i].empty() ? Labels[i] + ": " : "";
        for (const std::string& Error : O.Errors) {
            Console.Err(Prefix + EscapedLine(Error));
        }
    }
    return Worst;
}

// "64 hosts: 60 done, 1 connection refused, 1 unreachable, 1 device error, 1 failed,
// 1 interrupted": how a fleet's hosts ended, the kinds that none ended with left out.
std::string SummaryLine(const std::vector<TOutcome>& Outcomes) {
    std::size_t Counts[6] = {};
    for (const TOutcome& O : Outcomes) {
        ++Counts[O.ExitCode == KExitDone ? 0 : 1 + static_cast<std::size_t>(O.End)];
    }
    static const char* const KNames[6] = {
        "done", "connection refused", "unreachable", "device error", "failed", "interrupted"};
    std::string Line =
        std::to_string(Outcomes.size()) + " hosts: " + std::to_string(Counts[0]) + " " + KNames[0];
    for (std::size_t k = 1; k < 6; ++k) {
        if (Counts[k] != 0) {
            Line += ", " + std::to_string(Counts[k]) + " " + KNames[k];
        }
    }
    return Line;
}

// A capture writes a stream per host at up to the device's rate; past this many at once the
// disk, not the devices, sets the pace, and captures started later would not cover the same time.
constexpr std::size_t KMaxCaptureHosts = 64;

// A capture's thread runs the device library's capture; half a megabyte leaves room for the
// sanitizers' larger frames as well.
constexpr std::size_t KHostStackBytes = std::size_t{512} << 10;

// Every host's capture at once, each on a thread of its own (the device library's run), the
// outcomes in the order of the hosts.
std::vector<TOutcome> CaptureOnHosts(const std::vector<THost>& Hosts, const TCommandLine& Line,
                                     TConsole& Console) {
    if (Hosts.size() > KMaxCaptureHosts) {
        throw EUsageError("capture runs on " + std::to_string(KMaxCaptureHosts) +
                          " hosts at most at once; " + std::to_string(Hosts.size()) +
                          " are named.");
    }
    std::vector<TOutcome> Outcomes(Hosts.size());
    std::vector<TSmallStackThread> Threads;
    Threads.reserve(Hosts.size());
    for (std::size_t i = 0; i < Hosts.size(); ++i) {
        // Each thread writes its own outcome only, read after the join.
        Threads.emplace_back(KHostStackBytes, [&, i] {
            Outcomes[i] = CaptureOnHost(Hosts[i], Line.Capture, Console, Hosts.size() > 1);
        });
    }
    for (TSmallStackThread& Thread : Threads) {
        Thread.Join();
    }
    return Outcomes;
}

int RunParsed(const TCommandLine& Line, const TRegisterMap& Map, TConsole& Console) {
    if (Line.Kind == TCommandKind::Verify || Line.Kind == TCommandKind::Convert ||
        Line.Kind == TCommandKind::Map) {
        const TOutcome O = Line.Kind == TCommandKind::Verify ? VerifyCapture(Line.VerifyFile)
                           : Line.Kind == TCommandKind::Map  ? MapOutcome(Map)
                                                             : ConvertCapture(Line.Convert);
        return Report({std::string()}, {O}, Line, Console);
    }
    const TFleetList Fleet = AllHosts(Line);
    const bool bCapture = Line.Kind == TCommandKind::Capture;
    const TRequest Request = bCapture ? TRequest{} : RequestOf(Line, Map, Console);
    std::vector<TOutcome> Ran;
    if (bCapture) {
        Ran = CaptureOnHosts(Fleet.Hosts, Line, Console);
    } else {
        Ran = ExchangeOnHosts(Fleet.Hosts, Request, Line, Console, Fleet.Entries.size() > 1);
    }
    std::vector<std::string> Labels;
    std::vector<TOutcome> Outcomes;
    for (const TEntry& E : Fleet.Entries) {
        if (E.Error.empty()) {
            Labels.push_back(E.Host.Text());
            Outcomes.push_back(std::move(Ran[E.Index]));
            continue;
        }
        TOutcome O;
        StartJson(O, E.Typed, Request);
        O.Fail(KExitUsage, E.Error);
        FinishJson(O);
        Labels.emplace_back();
        Outcomes.push_back(std::move(O));
    }
    int Worst = Report(Labels, Outcomes, Line, Console);
    if (Outcomes.size() > 1) {
        Console.Err(SummaryLine(Outcomes));
    }
    if (Console.Stop.Requested()) {
        // Stopped by Ctrl+C or SIGTERM: the status says so, whatever the hosts gave (a capture's
        // files and their descriptions say how far the run got).
        Worst = std::max(Worst, Console.StoppedExit());
    }
    return Worst;
}

// Bad input in one line; under --json a document on standard error that says it too.
int UsageError(const std::vector<std::string>& Args, std::string Line, TConsole& Console) {
    for (char& C : Line) {
        C = C == '\n' ? ' ' : C;
    }
    // Ctrl+C while a queue was read from standard input is the stop's status, not a usage error.
    const int Exit = Console.Stop.Requested() ? Console.StoppedExit() : KExitUsage;
    if (std::find(Args.begin(), Args.end(), "--json") != Args.end()) {
        Console.Err(TJson{{"errors", {Line}}, {"exit", Exit}}.dump());
    } else {
        Console.Err(Line);
    }
    return Exit;
}

} // namespace

int RunKolmctl(const std::vector<std::string>& Args, TConsole& Console) {
    if (Args.empty()) {
        // Called with nothing to do: what it can do, and the status of a call without a command.
        Console.Out(ParseCommandLine({"--help"}).HelpText);
        return KExitUsage;
    }
    const TParsed Parsed = ParseCommandLine(Args);
    if (!Parsed.Line) {
        if (!Parsed.HelpText.empty()) {
            Console.Out(Parsed.HelpText);
        }
        if (!Parsed.Error.empty()) {
            return UsageError(Args, Parsed.Error, Console);
        }
        return Parsed.ExitCode;
    }
    try {
        // A map of the user's goes over the device's; a name it gives is read again against it.
        TCommandLine Line = *Parsed.Line;
        std::string MapFile = Line.MapFile;
        if (MapFile.empty()) {
            const char* FromEnvironment = std::getenv("KOLM_MAP");
            MapFile = FromEnvironment != nullptr ? FromEnvironment : "";
        }
        std::optional<TRegisterMap> UserMap;
        if (!MapFile.empty()) {
            try {
                UserMap = TRegisterMap::Load(MapFile);
            } catch (const ERegisterMapError& E) {
                throw EUsageError(E.what());
            }
            ReadRegisters(Line, *UserMap);
        }
        return RunParsed(Line, UserMap ? *UserMap : TRegisterMap::Device(), Console);
    } catch (const EUsageError& E) {
        return UsageError(Args, E.what(), Console);
    }
}

} // namespace kolmctl
