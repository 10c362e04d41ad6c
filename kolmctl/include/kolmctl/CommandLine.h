// kolmctl's command line and hosts file, read into one checked request before anything is sent:
// every malformed offset, value, host, option or hosts-file line is refused here with one line in
// the tools' own words, so a bad call never reaches a device. Reads no file and opens no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/KolmErrors.h>
#include <queue/QueueParser.h>

class TRegisterMap;

namespace kolmctl {

// Exit statuses: done; the device answered with an error or a reply did not match; usage or bad
// input; no connection or timeout. With several hosts the worst (highest) one is the program's.
inline constexpr int KExitDone = 0;
inline constexpr int KExitDevice = 1;
inline constexpr int KExitUsage = 2;
inline constexpr int KExitNoConnection = 3;
// A capture stopped by Ctrl+C (128 + SIGINT, as the shell reports it); its files stay.
inline constexpr int KExitInterrupted = 130;

// A bad command line or hosts file; what() is the one line the user sees.
class EUsageError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

struct THost {
    std::string Name; // host name, dotted IPv4 address or IPv6 address
    std::uint16_t Port = 0;
    // "NAME" for the device port, "NAME:PORT" otherwise; an IPv6 address in brackets.
    std::string Text() const;
    bool operator==(const THost&) const = default;
};

// A number as typed: "1F" and "0x1F" are hex (bare digits as the tools' hex fields read them),
// "0n31" is decimal. Throws EUsageError naming the text as typed.
std::uint32_t NumberOf(std::string_view Text);

// "NAME" or "NAME:PORT": a host name (letters, digits, "-" and "." ) or dotted IPv4 address, and a
// decimal port 1-65535 (the device's port when none is given); an IPv6 address as "[ADDR]:PORT",
// "[ADDR]" or bare. Throws EUsageError.
THost ParseHost(std::string_view Text);
// One line of a hosts file that names something: a host, or why it is none.
struct THostsEntry {
    std::size_t LineNumber = 0; // from 1
    std::string Text;           // as typed, without blanks around it and the comment
    THost Host;                 // when Error is empty
    std::string Error;          // "hosts line 3: '...' is not a valid host."
};
// A hosts file: one host per line as ParseHost reads it, blanks around it ignored, "#" starts a
// comment, empty lines skipped. A malformed line is an entry with its error, so that the file's
// other hosts still run.
std::vector<THostsEntry> ReadHostsText(std::string_view Text);
// The same for a file that must be whole: throws EUsageError naming the first malformed line.
std::vector<THost> ParseHostsText(std::string_view Text);

enum class TCommandKind { Read, Write, Run, Port, Watch, Capture, Verify, Convert, Map };

struct TCaptureArgs {
    std::int32_t RateHz = 0; // scans per second, 1 to the device's most
    bool bScan = false;
    int RangeIndex = 0; // in the tools' range list
    double Seconds = 0; // above 0, at most a week
    std::string OutDir = ".";
    std::string Name; // --name: the files' name without ".bin"; empty: the start time
    bool bQuiet = false;
    // --timeout: how long the device may send nothing before the run ends with an error line.
    double SilenceS = 5;
};

struct TConvertArgs {
    std::string File;
    std::string OutFile;
    bool bWav = false; // else CSV
    std::optional<double> FromS;
    std::optional<double> ToS;
};

struct TCommandLine {
    std::vector<THost> Hosts; // from --host, in order; the hosts file's follow when it is read
    std::string HostsFile;    // --hosts; empty when not given
    // One-shot commands: every host is done or given up this long after the start. Polls and
    // watches: the bound on each reply.
    double TimeoutS = 5;
    double ConnectTimeoutS = 5; // --connect-timeout, the --timeout when not given
    bool bJson = false;
    std::string MapFile; // --map; empty: KOLM_MAP, else the device's own map
    bool bRaw = false;   // --raw: every register as its offset and hex value

    TCommandKind Kind = TCommandKind::Read;
    // read, write, port and watch as the queue's commands; run names its file ("-": stdin).
    std::vector<TQueueCommand> Commands;
    // read and write: the registers as typed (offsets, ranges or names, with their values),
    // read into Commands against the device's map, and again against a map of the user's.
    std::vector<std::string> Registers;
    std::string RunFile;
    int IntervalMs = 100; // watch, and read when polling
    std::optional<std::uint64_t>
        Count;          // watch: stop after this many changes; read: this many polls
    bool bPoll = false; // read: again every IntervalMs, each line with its time
    TCaptureArgs Capture;
    std::string VerifyFile;
    TConvertArgs Convert;

    // Whether the command talks to devices (verify and convert work on files only).
    bool NeedsHosts() const;
};

// The read or write registers of Line against Map: a name stands wherever an offset does, and a
// named register's value is read in its type's notation; a value of an unnamed register keeps the
// hex of OFF=VAL. Throws EUsageError, before anything is sent.
void ReadRegisters(TCommandLine& Line, const TRegisterMap& Map);

// The outcome of reading the arguments (without the program name): a command line, or the text
// --help asked for (exit 0), or a usage error (exit 2) as one line.
struct TParsed {
    std::optional<TCommandLine> Line;
    std::string HelpText;
    std::string Error;
    int ExitCode = KExitDone;
};
TParsed ParseCommandLine(const std::vector<std::string>& Args);

// The same reading, with the option table built once: for a caller that reads many command lines
// (the fuzzer), where building the table costs more than reading a line. Each Parse starts from the
// defaults, as ParseCommandLine does.
class TCommandLineParser {
public:
    TCommandLineParser();
    ~TCommandLineParser();
    TCommandLineParser(const TCommandLineParser&) = delete;
    TCommandLineParser& operator=(const TCommandLineParser&) = delete;
    TParsed Parse(const std::vector<std::string>& Args);

private:
    struct TImpl;
    std::unique_ptr<TImpl> fImpl;
};

} // namespace kolmctl
