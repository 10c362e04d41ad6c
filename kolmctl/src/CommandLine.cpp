/*
 * Turns the program's arguments into a TCommandLine, or into help text or an error with an exit
 * code. CLI11 writes the raw words into fields kept beside its option table, and after a
 * successful parse ReadSubcommand converts them, checks their ranges and builds the register
 * commands. Conversion failures travel as exceptions up to Parse, which turns them into a TParsed.
 * Register texts are resolved against a register map, at once for the device's own map or later
 * through ReadRegisters when the user names another. Hosts come from options here, or from hosts
 * text through the ReadHostsText and ParseHostsText functions.
 */
#include <kolmctl/CommandLine.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <capture/CaptureDescription.h>
#include <client/RegisterMap.h>
#include <convert/KolmConvert.h>
#include <protocol/KolmDevice.h>
#include <queue/Lines.h>

namespace kolmctl {

namespace {

// A register offset as typed, naming a register.
std::uint8_t RegisterOffset(std::string_view Text) {
    const std::uint32_t Value = NumberOf(Text);
    // The range is tested before the cast, as 0x117 would otherwise be cut to 0x17 and pass as a
    // different register.
    if (Value > 0xFF || RegWidth(static_cast<std::uint8_t>(Value)) == rdsNone) {
        throw EUsageError("No register at offset " + std::string(Text) + ".");
    }
    return static_cast<std::uint8_t>(Value);
}

// "OFF=VAL" or "NAME=VALUE": a register and a value that fits it.
void AddWrites(std::string_view Text, const TRegisterMap& Map,
               std::vector<TQueueCommand>& Commands) {
    // Only the first '=' splits the text, so a value may hold more of them:
    // "adc.scan=first=0,last=15" gives the target "adc.scan" and the value "first=0,last=15".
    const std::size_t Equals = Text.find('=');
    if (Equals == std::string_view::npos) {
        throw EUsageError("'" + std::string(Text) +
                          "' is not a register write OFF=VAL or NAME=VALUE.");
    }
    const std::string_view Target = Text.substr(0, Equals);
    const std::string_view ValueText = Text.substr(Equals + 1);
    try {
        // Names are tried before offsets, so a map name that also reads as hex means the named
        // entry. One name may give several commands, and its value is in the notation of its type,
        // not in plain hex.
        if (const TRegEntry* Entry = Map.ByName(Target)) {
            for (const TQueueCommand& Command :
                 WriteCommands(*Entry, EncodeValue(*Entry, ValueFromText(*Entry, ValueText)))) {
                Commands.push_back(Command);
            }
            return;
        }
        TQueueCommand Command;
        Command.bWrite = true;
        Command.RegOff = RegisterOffset(Target);
        Command.RegData = NumberOf(ValueText);
        // The queue command carries 32 bits whatever the register's width, so 5=1FF on an 8-bit
        // register is refused here instead of being sent with bits that do not fit.
        if (RegWidth(Command.RegOff) == rds8 && Command.RegData > 0xFF) {
            throw EUsageError("Value " + std::string(ValueText) +
                              " does not fit the 8-bit register 0x" + UIntToHex(Command.RegOff, 2) +
                              ".");
        }
        // A write by offset skips the encoding that a named write goes through, so an entry marked
        // read-only is still passed to WriteCommands. The commands it returns are dropped; the
        // call matters only for an ERegisterValueError, which the catch below turns into a usage
        // error.
        const TRegEntry* Entry = Map.ByOffset(Command.RegOff);
        if (Entry != nullptr && Entry->bReadOnly) {
            (void)WriteCommands(*Entry, Command.RegData);
        }
        Commands.push_back(Command);
    } catch (const ERegisterValueError& E) {
        throw EUsageError(E.what());
    }
}

// The first offset of a range's end, or the last of a name's registers.
std::uint32_t RangeEnd(std::string_view Text, const TRegisterMap& Map, bool bLast) {
    if (const TRegEntry* Entry = Map.ByName(Text)) {
        // A name that covers several registers stands for its first offset at the start of a range
        // and its last at the end, so NAME..NAME spans all of them. The index relies on an entry
        // having at least one offset.
        return Entry->Offsets()[bLast ? Entry->Offsets().size() - 1 : 0];
    }
    // A typed number is returned unchecked, because a range may begin or end on an offset without
    // a register; AddReads checks the bounds.
    return NumberOf(Text);
}

// "OFF", "NAME" or "FROM..TO": the registers read, in the order of their offsets.
void AddReads(std::string_view Text, const TRegisterMap& Map,
              std::vector<TQueueCommand>& Commands) {
    const std::size_t Dots = Text.find("..");
    if (Dots == std::string_view::npos) {
        if (const TRegEntry* Entry = Map.ByName(Text)) {
            AddReadCommands(*Entry, Commands);
            return;
        }
        // A single offset must name a register and throws otherwise, unlike a range, which passes
        // over the gaps.
        Commands.push_back({false, RegisterOffset(Text), 0});
        return;
    }
    const std::uint32_t From = RangeEnd(Text.substr(0, Dots), Map, false);
    const std::uint32_t To = RangeEnd(Text.substr(Dots + 2), Map, true);
    // With From at most To, testing To against 0xFF bounds both ends, so the casts in the loop
    // below lose nothing.
    if (From > To || To > 0xFF) {
        throw EUsageError("'" + std::string(Text) +
                          "' is not a range of offsets FROM..TO, FROM at most TO, TO at most FF.");
    }
    // Commands may already hold the reads of earlier arguments, so an empty range shows as an
    // unchanged size, not as an empty list.
    const std::size_t Before = Commands.size();
    // The counter is wider than an offset on purpose: with To at 0xFF an 8-bit counter would wrap
    // to 0 and never end the loop. The ends are hex, so 18..24 runs from 0x18 to 0x24.
    for (std::uint32_t Off = From; Off <= To; ++Off) {
        if (RegWidth(static_cast<std::uint8_t>(Off)) != rdsNone) {
            Commands.push_back({false, static_cast<std::uint8_t>(Off), 0});
        }
    }
    if (Commands.size() == Before) {
        throw EUsageError("No register in " + std::string(Text) + ".");
    }
}

TQueueCommand ReadOf(std::uint8_t RegOff) {
    return TQueueCommand{false, RegOff, 0};
}

TQueueCommand WriteOf(std::uint8_t RegOff, std::uint32_t Value) {
    return TQueueCommand{true, RegOff, Value};
}

// A whole number typed for an option, between Min and Max.
std::int32_t BoundedInt(std::string_view Name, const std::string& Text, std::int32_t Min,
                        std::int32_t Max) {
    // Options are decimal; 0x and 0n mark hex and decimal as they do in values.
    std::string_view Digits = Text;
    int Base = 10;
    // The sign is taken off before the base prefix is looked for, so "-0x10" gives -16.
    bool bNegative = !Digits.empty() && Digits.front() == '-';
    if (bNegative) {
        Digits.remove_prefix(1);
    }
    // More than two characters are required, so a lone "0x" keeps its prefix and fails below,
    // where the conversion stops at the 'x'.
    if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
        Base = 16;
        Digits.remove_prefix(2);
    } else if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'n' || Digits[1] == 'N')) {
        Digits.remove_prefix(2);
    }
    std::int64_t Magnitude = 0;
    const auto [End, Error] =
        std::from_chars(Digits.data(), Digits.data() + Digits.size(), Magnitude, Base);
    // The whole text must be consumed, so "10ms" is refused. The cap of 2^32 leaves room to report
    // a number that is merely out of bounds with its value: 3000000000 for Count gets past here
    // and fails the Min and Max test, while 5000000000 is called invalid.
    if (Digits.empty() || End != Digits.data() + Digits.size() || Error != std::errc() ||
        Magnitude > std::int64_t{1} << 32) {
        throw EUsageError("'" + Text + "' is not a valid integer value: decimal as 10, hex as " +
                          "0xA, decimal as 0n10 too.");
    }
    const std::int64_t Value = bNegative ? -Magnitude : Magnitude;
    if (Value < Min || Value > Max) {
        throw EUsageError(std::string(Name) + " must be " + std::to_string(Min) + " to " +
                          std::to_string(Max) + ", not " + std::to_string(Value) + ".");
    }
    // Min and Max are 32-bit themselves, so a value between them survives the cast unchanged.
    return static_cast<std::int32_t>(Value);
}

// Seconds typed for an option: a number above 0 (or at least 0 when bZeroToo) and at most Max.
double Seconds(std::string_view Name, const std::string& Text, bool bZeroToo, double Max) {
    const double Value = StrToFloat(Text);
    // The lower bound is written as a negated comparison so that a NaN, for which every comparison
    // is false, is refused too.
    if (!(bZeroToo ? Value >= 0 : Value > 0) || Value > Max) {
        throw EUsageError(std::string(Name) + " must be " +
                          (bZeroToo ? "0 to " : "above 0 s and at most ") + FloatToStr(Max) +
                          " s, not " + FloatToStr(Value) + ".");
    }
    return Value;
}

constexpr std::string_view KKolmctlVersion = "kolmctl " KOLM_VERSION_TEXT;

constexpr double KMaxTimeoutS = 3600;
// Seven days, or 604800 s. It bounds the length of a capture and also the --from and --to
// positions of a conversion.
constexpr double KMaxCaptureS = 7 * 24 * 3600;

// The option texts as CLI11 fills them, read into a TCommandLine after the parse.
struct TTexts {
    std::vector<std::string> Hosts;
    // Defaults are kept as text so that they pass through the same conversion and checks as typed
    // values. An empty string in the fields without a default mostly stands for "not given".
    std::string Timeout = "5";
    std::string ConnectTimeout;
    std::vector<std::string> Offsets;
    std::vector<std::string> Writes;
    std::string Dir;
    std::string Level;
    std::string WatchWhat;
    // This is the default for watch. A poll by read has a default of its own and uses this field
    // only when --interval was really given.
    std::string Interval = "100";
    std::string Count;
    std::string Range;
    std::string Rate;
    std::string Time;
    std::string From;
    std::string To;
    std::string Csv;
    std::string Wav;
};

// Values that need converting go into T as text, while flags and file names go straight into L.
// CLI11 keeps references to these fields, so both objects must outlive App and stay at their
// addresses. An option added here that takes a separate value must also be added to the skip list
// in UnknownCommand.
void AddHostOptions(CLI::App& App, TTexts& T, TCommandLine& L) {
    App.add_option("--host", T.Hosts,
                   "device host name or IPv4 address, with :PORT when not on 18767; repeatable")
        ->type_name("H");
    App.add_option("--hosts", L.HostsFile, "a file of hosts, one per line, # for comments")
        ->type_name("FILE");
    App.add_option("--timeout", T.Timeout,
                   "seconds every host has from the start, or each reply of a poll (default 5)")
        ->type_name("S");
    App.add_option("--connect-timeout", T.ConnectTimeout,
                   "seconds a connect may take (default: the --timeout)")
        ->type_name("S");
    App.add_flag("--json", L.bJson, "one JSON document per host instead of lines for people");
    App.add_option("--map", L.MapFile,
                   "a register map in YAML over the device's own (default: $KOLM_MAP)")
        ->type_name("FILE");
    App.add_flag("--raw", L.bRaw, "every register as its offset and hex value, named or not");
}

// Registers are read against the device's map here; with a map of the user's to come (--map or
// KOLM_MAP), the caller reads them against it once it is loaded.
void ReadRegistersUnlessMapped(TCommandLine& L) {
    const char* FromEnvironment = std::getenv("KOLM_MAP");
    // An empty KOLM_MAP counts as unset. When a map is named, Commands stays empty and the texts
    // wait in L.Registers for a later ReadRegisters.
    if (L.MapFile.empty() && (FromEnvironment == nullptr || *FromEnvironment == 0)) {
        ReadRegisters(L, TRegisterMap::Device());
    }
}

// Reads the texts of the chosen subcommand into the command line; throws the conversion error or
// EUsageError.
void ReadSubcommand(const CLI::App& Sub, TTexts& T, TCommandLine& L) {
    // Hosts and timeouts are read for every subcommand, so a malformed --host is an error even for
    // one that contacts no device.
    for (const std::string& H : T.Hosts) {
        L.Hosts.push_back(ParseHost(H));
    }
    L.TimeoutS = Seconds("Timeout", T.Timeout, false, KMaxTimeoutS);
    // Left out, the connect timeout follows the overall one: --timeout 8 alone gives 8 s for both.
    L.ConnectTimeoutS = T.ConnectTimeout.empty()
                            ? L.TimeoutS
                            : Seconds("Connect timeout", T.ConnectTimeout, false, KMaxTimeoutS);
    L.Capture.SilenceS = L.TimeoutS;
    const std::string Name = Sub.get_name();
    if (Name == "read") {
        L.Kind = TCommandKind::Read;
        L.Registers = T.Offsets;
        ReadRegistersUnlessMapped(L);
        // The count of the option is asked, not its text, because T.Interval is never empty by
        // default.
        const bool bInterval = Sub.get_option("--interval")->count() > 0;
        // Either option turns a read into a poll: "read 17 --count 3" polls three times at 1000
        // ms, and --interval alone sets no count.
        L.bPoll = bInterval || !T.Count.empty();
        L.IntervalMs = bInterval ? BoundedInt("Interval", T.Interval, 1, 3600 * 1000) : 1000;
        if (!T.Count.empty()) {
            L.Count = static_cast<std::uint64_t>(BoundedInt("Count", T.Count, 1, 0x7FFFFFFF));
        }
    } else if (Name == "write") {
        L.Kind = TCommandKind::Write;
        L.Registers = T.Writes;
        ReadRegistersUnlessMapped(L);
    } else if (Name == "run") {
        L.Kind = TCommandKind::Run;
    } else if (Name == "port") {
        L.Kind = TCommandKind::Port;
        // A value given empty is a mistake, never "not given".
        if (Sub.get_option("--dir")->count() > 0) {
            // The value is hex like a register value, so --dir 10 writes 0x10. An empty text makes
            // NumberOf throw. When both options are given, the direction is queued ahead of the
            // level.
            L.Commands.push_back(WriteOf(RegOffPortADir, NumberOf(T.Dir)));
        }
        if (Sub.get_option("--level")->count() > 0) {
            L.Commands.push_back(WriteOf(RegOffPortALevel, NumberOf(T.Level)));
        }
        // With neither option given, port becomes a read of both registers; with one given, only
        // that one is written and nothing is read.
        if (L.Commands.empty()) {
            L.Commands = {ReadOf(RegOffPortADir), ReadOf(RegOffPortALevel)};
        }
    } else if (Name == "watch") {
        L.Kind = TCommandKind::Watch;
        L.Commands = {ReadOf(RegOffPortADir), ReadOf(RegOffPortALevel)};
        L.IntervalMs = BoundedInt("Interval", T.Interval, 1, 3600 * 1000);
        if (!T.Count.empty()) {
            L.Count = static_cast<std::uint64_t>(BoundedInt("Count", T.Count, 1, 0x7FFFFFFF));
        }
    } else if (Name == "capture") {
        L.Kind = TCommandKind::Capture;
        L.Capture.RateHz = BoundedInt("Rate", T.Rate, 1, static_cast<std::int32_t>(KADCMaxRate));
        L.Capture.Seconds = Seconds("Time", T.Time, false, KMaxCaptureS);
        // Any case of its letters: "+-10v" is as good as "±10V" on a command line.
        const std::optional<int> RangeIndex = RangeIndexOf(T.Range, TLetterCase::Either);
        // The name is later used inside the output folder, so a separator or a dot entry would
        // point elsewhere. An empty name passes, as it selects the default.
        if (!L.Capture.Name.empty() && (L.Capture.Name.find('/') != std::string::npos ||
                                        L.Capture.Name == "." || L.Capture.Name == "..")) {
            throw EUsageError("'" + L.Capture.Name +
                              "' is not a file name: a name without a folder, as --out "
                              "names the folder.");
        }
        if (!RangeIndex) {
            // The list of ranges is built from the table only when the error is raised, so the
            // message follows the table.
            throw EUsageError("'" + T.Range + "' is not a range: one of " + [] {
                std::string Items;
                for (const auto& R : RangeTable()) {
                    Items += (Items.empty() ? "" : ", ") + std::string(R.Item);
                }
                return Items;
            }() + ".");
        }
        L.Capture.RangeIndex = *RangeIndex;
    } else if (Name == "map") {
        L.Kind = TCommandKind::Map;
    } else if (Name == "verify") {
        L.Kind = TCommandKind::Verify;
    } else {
        // Every subcommand without a branch above lands here, which holds only while convert is
        // the last one left. A new subcommand needs its own branch, or it would be run as a
        // conversion.
        L.Kind = TCommandKind::Convert;
        // CLI11 has refused both outputs together and Parse has refused neither, so exactly one of
        // the two texts is filled here.
        L.Convert.bWav = !T.Wav.empty();
        L.Convert.OutFile = L.Convert.bWav ? T.Wav : T.Csv;
        if (!T.From.empty()) {
            L.Convert.FromS = Seconds("From", T.From, true, KMaxCaptureS);
        }
        if (!T.To.empty()) {
            L.Convert.ToS = Seconds("To", T.To, true, KMaxCaptureS);
        }
        // Equal ends are refused as well, since --from 2 --to 2 would select nothing. With only
        // one end given there is nothing to compare.
        if (L.Convert.FromS && L.Convert.ToS && *L.Convert.ToS <= *L.Convert.FromS) {
            throw EUsageError("--to must be after --from.");
        }
    }
}

// The first word that stands where the command belongs (past the program's options and their
// values), when it names none: "'frob' is not a command: read, write, ...". Empty otherwise.
std::string UnknownCommand(const std::vector<std::string>& Args) {
    // This list and the message below repeat the names registered in the TImpl constructor and
    // must be changed together with them.
    static const std::vector<std::string> KCommands = {
        "read", "write", "run", "port", "watch", "capture", "verify", "convert", "map"};
    for (std::size_t i = 0; i < Args.size(); ++i) {
        const std::string& Arg = Args[i];
        // These options take the next word as their value, so it must not be mistaken for a
        // command: in "--timeout 3 frob" the 3 is skipped and frob is reported. The form
        // --timeout=3 is a single word and is skipped by the dash test below.
        if (Arg == "--host" || Arg == "--hosts" || Arg == "--timeout" ||
            Arg == "--connect-timeout" || Arg == "--map") {
            ++i;
            continue;
        }
        if (Arg.rfind("-", 0) == 0) {
            continue;
        }
        // A known command means the parse failed for another reason, so the empty result lets
        // Parse show CLI11's own message.
        if (std::find(KCommands.begin(), KCommands.end(), Arg) != KCommands.end()) {
            return {};
        }
        return "'" + Arg +
               "' is not a command: read, write, run, port, watch, capture, verify, "
               "convert or map.";
    }
    return {};
}

} // namespace

// Hex is the default here, the opposite of BoundedInt: "10" is sixteen and "0n10" is ten. The type
// is unsigned, so a leading '-' is refused.
std::uint32_t NumberOf(std::string_view Text) {
    std::string_view Digits = Text;
    int Base = 16;
    // Two characters are enough to strip the prefix; a bare "0x" then leaves no digits and is
    // refused below.
    if (Digits.size() >= 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
        Digits.remove_prefix(2);
    } else if (Digits.size() >= 2 && Digits[0] == '0' && (Digits[1] == 'n' || Digits[1] == 'N')) {
        Digits.remove_prefix(2);
        Base = 10;
    }
    std::uint32_t Value = 0;
    const auto [End, Error] =
        std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value, Base);
    // An overflow is let through this test to get its own message. On overflow from_chars still
    // moves End past all the digits, so "100000000" (2^32) is reported as too large, while
    // "100000000z" is reported as no number.
    if (Digits.empty() || End != Digits.data() + Digits.size() ||
        (Error != std::errc() && Error != std::errc::result_out_of_range)) {
        throw EUsageError("'" + std::string(Text) +
                          "' is not a number: hex as 1F or 0x1F, decimal as 0n31.");
    }
    if (Error == std::errc::result_out_of_range) {
        throw EUsageError("'" + std::string(Text) + "' does not fit in 32 bits (0xFFFFFFFF, " +
                          "0n4294967295 at most).");
    }
    return Value;
}

// Writes a host in the form ParseHost reads. The port is left out when it is the device's default:
// "::1" on port 80 becomes "[::1]:80", and on the default port "[::1]".
std::string THost::Text() const {
    // An IPv6 address is written in brackets, so that its port reads apart from it.
    const std::string Shown = Name.find(':') == std::string::npos ? Name : "[" + Name + "]";
    return Port == KDevicePort ? Shown : Shown + ":" + std::to_string(Port);
}

// Reads three shapes: a bracketed IPv6 address, a bare IPv6 address, and a name or IPv4 address,
// the first and last with an optional port. No name is looked up. A bare IPv6 address cannot carry
// a port, as "::1:80" is itself a valid address and is taken whole; brackets are needed there.
THost ParseHost(std::string_view Text) {
    const auto Bad = [&](const std::string& Why) {
        return EUsageError("'" + std::string(Text) + "' is not a valid host" + Why + ".");
    };
    THost Host;
    Host.Port = KDevicePort;
    std::string_view Name = Text;
    std::string_view PortText;
    bool bPort = false;
    bool bIpv6 = false;
    if (!Text.empty() && Text.front() == '[') {
        // "[ADDR]" or "[ADDR]:PORT": an IPv6 address.
        const std::size_t Close = Text.find(']');
        if (Close == std::string_view::npos) {
            throw Bad("");
        }
        Name = Text.substr(1, Close - 1);
        const std::string_view Rest = Text.substr(Close + 1);
        if (!Rest.empty() && Rest.front() != ':') {
            throw Bad("");
        }
        // A colon with nothing behind it, as in "[::1]:", still counts as a port, so the empty
        // text is refused below and does not fall back to the default.
        bPort = !Rest.empty();
        PortText = bPort ? Rest.substr(1) : std::string_view();
        bIpv6 = true;
    } else if (const std::size_t Colon = Text.find(':'); Colon != std::string_view::npos) {
        in6_addr Address{};
        // The whole text is tried as an address first, since splitting "fe80::1" at its first
        // colon would give the name "fe80". inet_pton needs a terminated string, hence the copy.
        if (Text.size() < INET6_ADDRSTRLEN &&
            ::inet_pton(AF_INET6, std::string(Text).c_str(), &Address) == 1) {
            bIpv6 = true; // a bare IPv6 address, on the device's port
        } else {
            // The split is at the first colon, so anything with more colons that is not an address
            // fails the digit test on its port.
            Name = Text.substr(0, Colon);
            PortText = Text.substr(Colon + 1);
            bPort = true;
        }
    }
    if (bPort) {
        std::uint32_t Port = 0;
        // At most five digits keeps a valid port far from overflow. For a longer or non-digit text
        // the unsigned sum below may wrap, but bDigits is already false and the sum is not used.
        bool bDigits = !PortText.empty() && PortText.size() <= 5;
        for (const char C : PortText) {
            bDigits = bDigits && C >= '0' && C <= '9';
            Port = Port * 10 + static_cast<std::uint32_t>(C - '0');
        }
        if (!bDigits || Port == 0 || Port > 65535) {
            throw Bad(": the port must be 1 to 65535");
        }
        Host.Port = static_cast<std::uint16_t>(Port);
    }
    if (bIpv6) {
        // The bracketed form gets its only address check here; a bare address passes it a second
        // time. Brackets around a host name are therefore refused.
        in6_addr Address{};
        if (Name.size() >= INET6_ADDRSTRLEN ||
            ::inet_pton(AF_INET6, std::string(Name).c_str(), &Address) != 1) {
            throw Bad("");
        }
        Host.Name = std::string(Name);
        return Host;
    }
    // A name is labels of letters, digits and "-" joined by single dots; a dotted address is one.
    bool bSane = !Name.empty() && Name.size() <= 253 && Name.front() != '.' && Name.back() != '.' &&
                 Name.front() != '-' && Name.find("..") == Name.npos;
    // The ranges are spelled out so that the locale has no say; an underscore, a space or a
    // non-ASCII letter makes the name invalid.
    for (const char C : Name) {
        bSane = bSane && ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
                          (C >= '0' && C <= '9') || C == '-' || C == '.');
    }
    if (!bSane) {
        throw Bad("");
    }
    Host.Name = std::string(Name);
    return Host;
}

// Keeps a malformed line as an entry with its Error filled and goes on, so the caller can still
// use the other hosts. ParseHostsText is the strict form.
std::vector<THostsEntry> ReadHostsText(std::string_view Text) {
    std::vector<THostsEntry> Entries;
    std::size_t LineNumber = 0;
    for (std::string_view Line : SplitLines(Text)) {
        // Counted before anything is skipped, so blank and comment lines count too and the number
        // matches what an editor shows.
        ++LineNumber;
        // Without a '#', find gives npos and substr keeps the whole line.
        Line = Line.substr(0, Line.find('#'));
        const std::size_t First = Line.find_first_not_of(" \t\r");
        if (First == std::string_view::npos) {
            continue;
        }
        // For "  pi:80 # lab" the comment is already cut, First is 2 and the last kept character
        // is at 6, so 6 + 1 - 2 = 5 characters remain: "pi:80". The '\r' in the set takes care of
        // CRLF line ends.
        Line = Line.substr(First, Line.find_last_not_of(" \t\r") + 1 - First);
        THostsEntry Entry;
        Entry.LineNumber = LineNumber;
        Entry.Text = std::string(Line);
        try {
            Entry.Host = ParseHost(Line);
        } catch (const EUsageError& E) {
            Entry.Error = "hosts line " + std::to_string(LineNumber) + ": " + E.what();
        }
        Entries.push_back(std::move(Entry));
    }
    return Entries;
}

// Stops at the first malformed line and throws its message, which already names the line; no
// partial list is returned.
std::vector<THost> ParseHostsText(std::string_view Text) {
    std::vector<THost> Hosts;
    for (THostsEntry& Entry : ReadHostsText(Text)) {
        if (!Entry.Error.empty()) {
            throw EUsageError(Entry.Error);
        }
        Hosts.push_back(std::move(Entry.Host));
    }
    return Hosts;
}

bool TCommandLine::NeedsHosts() const {
    return Kind != TCommandKind::Verify && Kind != TCommandKind::Convert &&
           Kind != TCommandKind::Map;
}

void ReadRegisters(TCommandLine& Line, const TRegisterMap& Map) {
    // Other commands must leave here before the clear below, as port and watch have already put
    // their own commands into the list.
    if (Line.Kind != TCommandKind::Read && Line.Kind != TCommandKind::Write) {
        return;
    }
    // The list is rebuilt from the kept texts, so the function may be called again with another
    // map without doubling commands. If a text throws, the commands of the earlier ones remain in
    // the list.
    Line.Commands.clear();
    for (const std::string& Text : Line.Registers) {
        if (Line.Kind == TCommandKind::Read) {
            AddReads(Text, Map, Line.Commands);
        } else {
            AddWrites(Text, Map, Line.Commands);
        }
    }
}

// The option table and the fields its options write into; the table holds their addresses.
struct TCommandLineParser::TImpl {
    // L and T are declared before App, so they are destroyed after the option table that refers to
    // them.
    TCommandLine L;
    TTexts T;
    CLI::App App{"Every device action of the Kolm bench tools from a script, on many devices at "
                 "once.",
                 "kolmctl"};
    // Owned by App; kept so that Parse can ask whether convert was the command given.
    CLI::App* ConvertCmd = nullptr;

    TImpl();
};

TCommandLineParser::TImpl::TImpl() {
    // Exactly one subcommand must be given, which is why Parse may take the front of the parsed
    // list.
    App.require_subcommand(1);
    // Lets a subcommand hand options it does not know up to the program, so --host may also follow
    // the command: "read 17 --host pi". Subcommands inherit this when they are created, so it must
    // be set before the first add_subcommand.
    App.fallthrough();
    AddHostOptions(App, T, L);
    App.set_version_flag("--version", std::string(KKolmctlVersion));
    App.footer("Numbers: offsets, the values of OFF=VAL and --dir/--level are hex, as in the "
               "tools' fields (10 is sixteen), and every write echoes its value in decimal too; "
               "options are decimal (--count 10 is ten); both take 0x10 as hex and 0n10 as "
               "decimal. A named register's value is in its type's notation: whole numbers in "
               "decimal (0x for hex), real numbers as decimals (2.25), enum labels, fields as "
               "NAME=VALUE or flag names joined by ','.\n"
               "Exit status: 0 done, 1 the device answered with an error or a reply did not "
               "match, 2 usage or bad input, 3 no connection or timeout, 130 stopped by Ctrl+C, "
               "143 by SIGTERM; with several hosts the worst.");

    auto* Read = App.add_subcommand(
        "read", "read registers (width from the map), once or every --interval ms; a poll's "
                "lines begin with their UTC time");
    Read->add_option("OFF", T.Offsets,
                     "register offsets, names or ranges FROM..TO, e.g. 17 C0 adc.rate 18..24")
        ->required();
    Read->add_option("--interval", T.Interval, "read again every MS ms until Ctrl+C or --count")
        ->type_name("MS");
    Read->add_option("--count", T.Count, "poll N times (every second without --interval)")
        ->type_name("N");

    auto* Write = App.add_subcommand("write", "write registers");
    Write
        ->add_option("OFF=VAL", T.Writes,
                     "offset and hex value, e.g. 5=A5 C0=0x2710 C0=0n10000; or a name and a value "
                     "in its type's notation, e.g. adc.rate=10000 adc.range=+-5V "
                     "adc.scan=first=0,last=15")
        ->required();

    App.add_subcommand("map", "print the register map in effect: offset, name, type, unit, "
                              "access");

    auto* Run = App.add_subcommand(
        "run", "send a queue in Pokebench's line syntax (17> a read, 5<A5 a write) as one "
               "message and print the replies as Pokebench logs them");
    Run->add_option("FILE", L.RunFile, "the queue file, or - for standard input")->required();

    auto* Port = App.add_subcommand("port", "show port A bit by bit, or write it");
    Port->add_option("--dir", T.Dir, "directions to write (bit set: input)")->type_name("N");
    Port->add_option("--level", T.Level, "levels to write")->type_name("N");

    auto* Watch = App.add_subcommand("watch", "print port A on every change until Ctrl+C");
    Watch->add_option("WHAT", T.WatchWhat, "what to watch: port")
        ->required()
        ->check(CLI::IsMember({"port"}));
    // Shares T.Interval and T.Count with read, which works because only one subcommand is parsed
    // at a time.
    Watch->add_option("--interval", T.Interval, "poll interval in ms (default 100)")
        ->type_name("MS");
    Watch->add_option("--count", T.Count, "stop after N changes")->type_name("N");

    auto* Capture = App.add_subcommand(
        "capture", "a capture through the device library into a new file NAME.bin with its "
                   "description NAME.json, as Streamgrab makes them");
    Capture->add_option("--rate", T.Rate, "scans per second")->required()->type_name("HZ");
    Capture->add_flag("--scan", L.Capture.bScan, "all 16 channels (else channel 0 only)");
    Capture
        ->add_option("--range", T.Range, "input range: +-10V +-5V +-2V +-1V 0-10V 0-5V 0-2V 0-1V")
        ->required()
        ->type_name("ITEM");
    Capture->add_option("--time", T.Time, "seconds to capture")->required()->type_name("S");
    Capture->add_option("--out", L.Capture.OutDir, "folder for the files (default .)")
        ->type_name("DIR");
    Capture
        ->add_option("--name", L.Capture.Name,
                     "name the files NAME.bin and NAME.json (default: the start time); an "
                     "existing file is never replaced")
        ->type_name("NAME");
    Capture->add_flag("--quiet", L.Capture.bQuiet, "no progress on standard error");

    auto* Verify = App.add_subcommand(
        "verify", "check a capture against its description (size, scans, sha256)");
    Verify->add_option("FILE.bin", L.VerifyFile, "the capture file")->required();

    ConvertCmd = App.add_subcommand("convert", "a capture as CSV (volts per channel) or WAV");
    ConvertCmd->add_option("FILE.bin", L.Convert.File, "the capture file")->required();
    auto* Csv = ConvertCmd->add_option("--csv", T.Csv, "write CSV to OUT (- standard output)")
                    ->type_name("OUT");
    auto* Wav =
        ConvertCmd
            ->add_option("--wav", T.Wav, "write WAV to OUT (- standard output; RF64 beyond 4 GiB)")
            ->type_name("OUT");
    // Giving both outputs is a parse error. CLI11 is not told that one of them is required; Parse
    // checks that after the parse.
    Csv->excludes(Wav);
    ConvertCmd->add_option("--from", T.From, "start, seconds into the capture")->type_name("S");
    ConvertCmd->add_option("--to", T.To, "end, seconds into the capture")->type_name("S");
}

TCommandLineParser::TCommandLineParser() : fImpl(std::make_unique<TImpl>()) {}

// Defined here, where TImpl is a complete type, as the unique_ptr needs that to delete it.
TCommandLineParser::~TCommandLineParser() = default;

TParsed TCommandLineParser::Parse(const std::vector<std::string>& Args) {
    TParsed Result;
    TCommandLine& L = fImpl->L;
    TTexts& T = fImpl->T;
    CLI::App& App = fImpl->App;
    const CLI::App* ConvertCmd = fImpl->ConvertCmd;
    // The fields are assigned in place, since the options hold their addresses. The reset also
    // restores the default texts and refills L, which a successful earlier call has moved from.
    L = TCommandLine{};
    T = TTexts{};
    App.clear();

    try {
        // CLI11 takes the arguments last first.
        App.parse(std::vector<std::string>(Args.rbegin(), Args.rend()));
        if (ConvertCmd->parsed() && T.Csv.empty() && T.Wav.empty()) {
            throw EUsageError("convert needs --csv OUT or --wav OUT.");
        }
        ReadSubcommand(*App.get_subcommands().front(), T, L);
    } catch (const CLI::Success& E) {
        std::ostringstream Out;
        std::ostringstream Err;
        // App.exit writes the help or version text into the given streams and returns the exit
        // code, so nothing is printed from here.
        Result.ExitCode = App.exit(E, Out, Err);
        Result.HelpText = Out.str();
        return Result;
    } catch (const CLI::ParseError& E) {
        Result.ExitCode = KExitUsage;
        // CLI11's own message is replaced only when no subcommand was recognised and a stray word
        // stands in its place.
        Result.Error = App.get_subcommands().empty() ? UnknownCommand(Args) : "";
        if (Result.Error.empty()) {
            Result.Error = E.what();
        }
        return Result;
    } catch (const std::runtime_error& E) {
        // The conversion errors keep the sentence of the tools' error box.
        Result.ExitCode = KExitUsage;
        Result.Error = ErrorBoxText(E.what());
        return Result;
    }
    // Line is filled only on this path; after help or an error the caller has just the exit code
    // and the texts.
    Result.Line = std::move(L);
    return Result;
}

// Builds the whole option table for a single parse; a caller with many lines to parse can keep one
// TCommandLineParser and reuse it.
TParsed ParseCommandLine(const std::vector<std::string>& Args) {
    return TCommandLineParser().Parse(Args);
}

} // namespace kolmctl
