// The command line and the hosts file: what each call means, and the one-line error of every kind
// of bad input (which must stop the program before anything is sent).
#include <gtest/gtest.h>

#include <kolmctl/CommandLine.h>
#include <kolmctl/Replies.h>
#include <testsupport/HexBytes.h>

using namespace kolmctl;

namespace {

// Splits at each single space, without quoting: two spaces in a row give an empty argument, and an
// empty text gives no arguments at all. An argument that contains a space has to be passed as a
// list instead.
std::vector<std::string> Split(const std::string& Text) {
    std::vector<std::string> Args;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t End = Text.find(' ', Start);
        // The last word has no space after it and ends with the text. Start then moves past the
        // end, which stops the loop.
        End = End == std::string::npos ? Text.size() : End;
        Args.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Args;
}

// A read carries no value; the 0 is there so that whole commands can be compared with ==.
TQueueCommand R(std::uint8_t Off) {
    return {false, Off, 0};
}
TQueueCommand W(std::uint8_t Off, std::uint32_t Value) {
    return {true, Off, Value};
}

} // namespace

// Offsets and values are hex without a prefix, and leading zeros do not matter: 0DC is the
// register at 0xDC. A plain port reads 0x48 and 0x4C; each of --dir and --level turns into a write
// of its own register, so --level alone leaves the direction untouched. Watching the port sends
// the same two reads.
TEST(CommandLine, RegisterCommandsBecomeQueueCommands) {
    struct {
        const char* Args;
        TCommandKind Kind;
        std::vector<TQueueCommand> Commands;
    } Cases[] = {
        {"read 17 c0 0DC", TCommandKind::Read, {R(0x17), R(0xC0), R(0xDC)}},
        {"write 5=A5 C0=2710 18=FFFFFFFF",
         TCommandKind::Write,
         {W(0x05, 0xA5), W(0xC0, 0x2710), W(0x18, 0xFFFFFFFF)}},
        {"port", TCommandKind::Port, {R(0x48), R(0x4C)}},
        {"port --level 3", TCommandKind::Port, {W(0x4C, 3)}},
        {"port --dir F0 --level 0B", TCommandKind::Port, {W(0x48, 0xF0), W(0x4C, 0x0B)}},
        {"watch port", TCommandKind::Watch, {R(0x48), R(0x4C)}},
    };
    for (const auto& C : Cases) {
        const TParsed P = ParseCommandLine(Split(C.Args));
        // Has to be an ASSERT, because the lines below dereference P.Line, which is empty after an
        // error.
        ASSERT_TRUE(P.Line) << C.Args << ": " << P.Error;
        EXPECT_EQ(P.Line->Kind, C.Kind) << C.Args;
        EXPECT_EQ(P.Line->Commands, C.Commands) << C.Args;
    }
}

// Every form a number may take, and the bytes it puts on the wire: bare digits are hex as in the
// tools' fields, 0x is hex, 0n is decimal.
TEST(CommandLine, NumberFormsAndTheirBytesOnTheWire) {
    // Rows with equal values must give equal bytes: 2710, 0X2710 and 0n10000 are one number
    // written three ways. The bare 10000 and 0n10000 differ, the first being 65536. A null Wire
    // marks a form that must be refused, and its Value is not looked at.
    struct {
        const char* Arg;
        std::uint32_t Value;
        const char* Wire; // the write of C0 to that value
    } Cases[] = {
        {"10000", 0x10000, "43 09 00 00 00 05 01 05 00 C0 00 00 01 00 E8"},
        {"0x10000", 0x10000, "43 09 00 00 00 05 01 05 00 C0 00 00 01 00 E8"},
        {"0X2710", 10000, "43 09 00 00 00 05 01 05 00 C0 10 27 00 00 B2"},
        {"0n10000", 10000, "43 09 00 00 00 05 01 05 00 C0 10 27 00 00 B2"},
        {"0N10000", 10000, "43 09 00 00 00 05 01 05 00 C0 10 27 00 00 B2"},
        {"2710", 10000, "43 09 00 00 00 05 01 05 00 C0 10 27 00 00 B2"},
        {"0nffff", 0, nullptr},
        {"0n4294967295", 0xFFFFFFFF, "43 09 00 00 00 05 01 05 00 C0 FF FF FF FF ED"},
        {"ffffffff", 0xFFFFFFFF, "43 09 00 00 00 05 01 05 00 C0 FF FF FF FF ED"},
        {"0x0", 0, "43 09 00 00 00 05 01 05 00 C0 00 00 00 00 E9"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Arg);
        // The argument is built directly as a list, so that the typed form reaches the parser
        // exactly as the table has it.
        const TParsed P = ParseCommandLine({"write", std::string("C0=") + C.Arg});
        if (C.Wire == nullptr) {
            EXPECT_FALSE(P.Line);
            continue;
        }
        ASSERT_TRUE(P.Line) << P.Error;
        EXPECT_EQ(P.Line->Commands, (std::vector<TQueueCommand>{W(0xC0, C.Value)}));
        // Both sides go through HexText, so spacing in the table does not matter and a failure
        // prints readable bytes.
        EXPECT_EQ(HexText(RequestBytes(P.Line->Commands)), HexText(HexBytes(C.Wire)));
    }
    // Offsets take the same forms, and a range reads every register in it.
    const TParsed P = ParseCommandLine(Split("read 0x17 0n23 18..0x24"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_EQ(P.Line->Commands,
              (std::vector<TQueueCommand>{R(0x17), R(0x17), R(0x18), R(0x1C), R(0x20), R(0x24)}));
    // A read polls only when --interval or --count is given; several offsets alone do not make it
    // one.
    EXPECT_FALSE(P.Line->bPoll);
}

TEST(CommandLine, HostsTimeoutJsonAndEveryCommandsOptions) {
    // The general options are accepted on both sides of the subcommand: --json stands after read
    // here. A host without a port gets the device's port.
    TParsed P = ParseCommandLine(
        Split("--host 127.0.0.1 --host dev-7.lab:5000 --timeout 0.25 read 17 --json"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_EQ(P.Line->Hosts, (std::vector<THost>{{"127.0.0.1", KDevicePort}, {"dev-7.lab", 5000}}));
    EXPECT_DOUBLE_EQ(P.Line->TimeoutS, 0.25);
    EXPECT_DOUBLE_EQ(P.Line->ConnectTimeoutS, 0.25); // the --timeout when not given
    EXPECT_TRUE(P.Line->bJson);
    // The fallback works one way only: --timeout also sets the connect timeout, but
    // --connect-timeout leaves the reply timeout at its default of 5 s.
    P = ParseCommandLine(Split("--connect-timeout 0.5 read 17"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_DOUBLE_EQ(P.Line->ConnectTimeoutS, 0.5);
    EXPECT_DOUBLE_EQ(P.Line->TimeoutS, 5);

    P = ParseCommandLine(Split("watch port --interval 20 --count 3"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_EQ(P.Line->IntervalMs, 20);
    EXPECT_EQ(P.Line->Count, 3u);
    EXPECT_DOUBLE_EQ(P.Line->TimeoutS, 5);

    // --interval or --count turns a single read into a repeated one.
    P = ParseCommandLine(Split("read 17 --interval 250 --count 4"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_TRUE(P.Line->bPoll);
    EXPECT_EQ(P.Line->IntervalMs, 250);
    EXPECT_EQ(P.Line->Count, 4u);
    // With --count alone the pause between reads takes its default of 1000 ms.
    P = ParseCommandLine(Split("read 17 --count 2"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_TRUE(P.Line->bPoll);
    EXPECT_EQ(P.Line->IntervalMs, 1000);

    P = ParseCommandLine(Split("capture --rate 1000 --scan --range +-5V --time 2.5 --out /tmp/x"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_EQ(P.Line->Capture.RateHz, 1000);
    EXPECT_TRUE(P.Line->Capture.bScan);
    EXPECT_EQ(P.Line->Capture.RangeIndex, 1);
    EXPECT_EQ(P.Line->Capture.Seconds, 2.5);
    EXPECT_EQ(P.Line->Capture.OutDir, "/tmp/x");

    P = ParseCommandLine(Split("convert a.bin --wav a.wav --from 0.5 --to 1"));
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_TRUE(P.Line->Convert.bWav);
    EXPECT_EQ(P.Line->Convert.OutFile, "a.wav");
    EXPECT_EQ(P.Line->Convert.FromS, 0.5);
    EXPECT_EQ(P.Line->Convert.ToS, 1.0);
    // convert works on files only, so a line without --host is complete.
    EXPECT_FALSE(P.Line->NeedsHosts());

    // A lone "-" is taken as the argument of run and not as the start of an option.
    P = ParseCommandLine({"run", "-", "--hosts", "lab.txt"});
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_EQ(P.Line->RunFile, "-");
    EXPECT_EQ(P.Line->HostsFile, "lab.txt");
}

// A parser read again keeps nothing of the line before: each line below would take an option or
// argument of the one before it if the fields kept their values.
TEST(CommandLine, AParserReadAgainStartsFromTheDefaults) {
    // One parser reads all the lines in turn, so their order matters: a line with many options is
    // followed by a sparse one of the same command. The bare "convert a.bin", for example, must
    // fail for want of an output although the line before it gave --wav.
    TCommandLineParser Parser;
    for (const char* Args :
         {"--host 127.0.0.1:5000 --timeout 0.25 --connect-timeout 0.1 --json read 17 --count 4",
          "read 17", "capture --rate 1000 --scan --range +-5V --time 2.5 --name x --quiet",
          "capture --rate 10 --range 0-1V --time 1", "convert a.bin --wav a.wav --from 1",
          "convert a.bin", "convert a.bin --csv a.csv", "--help", "watch port --count 2",
          "port --dir 0F --level 1", "port", "frob"}) {
        const TParsed Again = Parser.Parse(Split(Args));
        const TParsed Fresh = ParseCommandLine(Split(Args));
        EXPECT_EQ(Again.ExitCode, Fresh.ExitCode) << Args;
        EXPECT_EQ(Again.Error, Fresh.Error) << Args;
        EXPECT_EQ(Again.HelpText, Fresh.HelpText) << Args;
        // Both must agree on whether there is a line before either is dereferenced.
        ASSERT_EQ(Again.Line.has_value(), Fresh.Line.has_value()) << Args;
        // Help and errors give no line; their exit code, error and help text were compared above,
        // so nothing is left to check.
        if (!Fresh.Line) {
            continue;
        }
        const TCommandLine& A = *Again.Line;
        const TCommandLine& F = *Fresh.Line;
        EXPECT_EQ(A.Hosts, F.Hosts) << Args;
        EXPECT_EQ(A.TimeoutS, F.TimeoutS) << Args;
        EXPECT_EQ(A.ConnectTimeoutS, F.ConnectTimeoutS) << Args;
        EXPECT_EQ(A.bJson, F.bJson) << Args;
        EXPECT_EQ(A.Kind, F.Kind) << Args;
        EXPECT_EQ(A.Commands.size(), F.Commands.size()) << Args;
        EXPECT_EQ(A.Count, F.Count) << Args;
        EXPECT_EQ(A.bPoll, F.bPoll) << Args;
        EXPECT_EQ(A.Capture.RateHz, F.Capture.RateHz) << Args;
        EXPECT_EQ(A.Capture.Seconds, F.Capture.Seconds) << Args;
        EXPECT_EQ(A.Capture.RangeIndex, F.Capture.RangeIndex) << Args;
        EXPECT_EQ(A.Capture.bScan, F.Capture.bScan) << Args;
        EXPECT_EQ(A.Capture.Name, F.Capture.Name) << Args;
        EXPECT_EQ(A.Capture.bQuiet, F.Capture.bQuiet) << Args;
        EXPECT_EQ(A.Convert.bWav, F.Convert.bWav) << Args;
        EXPECT_EQ(A.Convert.FromS, F.Convert.FromS) << Args;
    }
}

// Errors are compared word for word and quote the input as typed: 0n25 is offset 0x19, refused
// like the bare 19 but shown as 0n25. One bad offset refuses the whole line, even after a good
// one. Many rows sit just past a limit: 0n256 for an 8-bit register, 0n4294967296 for 32 bits,
// port 65536, rate 200001.
TEST(CommandLine, BadInputIsOneLineAndExitTwo) {
    struct {
        const char* Args;
        const char* Error;
    } Cases[] = {
        {"read zz", "'zz' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"read 17 19", "No register at offset 19."},
        {"read 117", "No register at offset 117."},
        {"read -5", "'-5' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"read 0x", "'0x' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"read 0n1F", "'0n1F' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"read 0n25", "No register at offset 0n25."},
        {"read 24..18",
         "'24..18' is not a range of offsets FROM..TO, FROM at most TO, TO at most FF."},
        {"read E1..EF", "No register in E1..EF."},
        {"write 5", "'5' is not a register write OFF=VAL or NAME=VALUE."},
        {"write 5=1A5", "Value 1A5 does not fit the 8-bit register 0x05."},
        {"write 5=0n256", "Value 0n256 does not fit the 8-bit register 0x05."},
        {"write 5=", "'' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"write 18=100000000",
         "'100000000' does not fit in 32 bits (0xFFFFFFFF, 0n4294967295 at most)."},
        {"write 18=0n4294967296",
         "'0n4294967296' does not fit in 32 bits (0xFFFFFFFF, 0n4294967295 at most)."},
        {"write E0=0", "No register at offset E0."},
        {"port --dir 0xG", "'0xG' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"port --level=", "--level: 1 required N missing"},
        {"read 17 --count 0", "Count must be 1 to 2147483647, not 0."},
        {"capture --rate 100 --range 0-1V --time 1 --name a/b",
         "'a/b' is not a file name: a name without a folder, as --out names the folder."},
        {"--host a..b read 5", "'a..b' is not a valid host."},
        {"--host 127.0.0.2:0 read 5",
         "'127.0.0.2:0' is not a valid host: the port must be 1 to 65535."},
        {"--host h:65536 read 5", "'h:65536' is not a valid host: the port must be 1 to 65535."},
        {"--host h:70000 read 5", "'h:70000' is not a valid host: the port must be 1 to 65535."},
        {"--host h_1 read 5", "'h_1' is not a valid host."},
        {"--host [::1 read 5", "'[::1' is not a valid host."},
        {"--host [::1]x read 5", "'[::1]x' is not a valid host."},
        {"--host [1.2.3.4]:80 read 5", "'[1.2.3.4]:80' is not a valid host."},
        {"--host [::1]:0 read 5", "'[::1]:0' is not a valid host: the port must be 1 to 65535."},
        {"--timeout 0 read 5", "Timeout must be above 0 s and at most 3600 s, not 0."},
        {"--connect-timeout -1 read 5",
         "Connect timeout must be above 0 s and at most 3600 s, not -1."},
        {"--timeout 1,5 read 5", "'1,5' is not a valid floating point value."},
        {"watch port --interval 0", "Interval must be 1 to 3600000, not 0."},
        {"watch port --count x",
         "'x' is not a valid integer value: decimal as 10, hex as 0xA, decimal as 0n10 too."},
        {"capture --rate 200001 --range 0-1V --time 1", "Rate must be 1 to 200000, not 200001."},
        {"capture --rate 100 --range 0-1V --time -1",
         "Time must be above 0 s and at most 604800 s, not -1."},
        {"capture --rate 100 --range 12V --time 1",
         "'12V' is not a range: one of \u00B110V, \u00B15V, \u00B12V, \u00B11V, 0-10V, 0-5V, "
         "0-2V, 0-1V."},
        {"convert a.bin", "convert needs --csv OUT or --wav OUT."},
        {"frob 17", "'frob' is not a command: read, write, run, port, watch, capture, verify, "
                    "convert or map."},
        {"--host h --json reed 17", "'reed' is not a command: read, write, run, port, watch, "
                                    "capture, verify, convert or map."},
        {"convert a.bin --csv a.csv --from 2 --to 1", "--to must be after --from."},
    };
    for (const auto& C : Cases) {
        const TParsed P = ParseCommandLine(Split(C.Args));
        // A refused line must not leave a partly filled result, since an empty Line is what keeps
        // the caller from sending anything.
        EXPECT_FALSE(P.Line) << C.Args;
        EXPECT_EQ(P.ExitCode, KExitUsage) << C.Args;
        EXPECT_EQ(P.Error, C.Error) << C.Args;
    }
    // What the option library finds wrong is refused the same way, in its words.
    for (const char* Args : {"", "frob", "read", "read 5 --bogus", "watch pot", "run",
                             "convert a.bin --csv a --wav b", "capture --rate 1 --time 1"}) {
        // Split turns the empty text into no arguments, so the first pass is a call of the program
        // by its bare name. The others lack a required part, name something unknown or combine
        // --csv with --wav.
        const TParsed P = ParseCommandLine(Split(Args));
        EXPECT_FALSE(P.Line) << Args;
        EXPECT_EQ(P.ExitCode, KExitUsage) << Args;
        EXPECT_FALSE(P.Error.empty()) << Args;
    }
}

// A word that names a subcommand means what it means with every subcommand known, wherever it
// stands: the value of an option, an argument after the subcommand, or the subcommand itself.
TEST(CommandLine, WordsThatNameSubcommands) {
    // Folds a result into one string, error or parsed line alike, so one comparison per case shows
    // both where each word went and that nothing else was filled.
    const auto Summary = [](const TParsed& P) {
        if (!P.Line) {
            return "error: " + P.Error;
        }
        const TCommandLine& L = *P.Line;
        // Indexed by the numeric value of Kind, so the names must stand in the order of the
        // TCommandKind enumerators, starting from 0.
        const char* Kinds[] = {"read",  "write",   "run",    "port",
                               "watch", "capture", "verify", "convert"};
        std::string S = Kinds[static_cast<int>(L.Kind)];
        for (const THost& H : L.Hosts) {
            S += " host=" + H.Text();
        }
        S += " hosts-file=" + L.HostsFile + " items=" + std::to_string(L.Commands.size());
        // The two file fields are joined because a line fills at most one of them: run sets
        // RunFile and verify sets VerifyFile.
        return S + " file=" + L.RunFile + L.VerifyFile;
    };
    // The first word after the options decides the subcommand, and later words are its arguments:
    // in "read 17 write 5=A5" the word write is taken as an offset and refused as a number. After
    // "--" words are plain arguments, so "read -- 17" works, while "--hosts read -- read 17" has
    // used up its first read as a file name and finds no subcommand.
    struct {
        const char* Args;
        std::string Outcome;
    } Cases[] = {
        {"--host read read 17", "read host=read hosts-file= items=1 file="},
        {"--host=read read 17", "read host=read hosts-file= items=1 file="},
        {"--hosts run run -", "run hosts-file=run items=0 file=-"},
        {"--hosts port run -", "run hosts-file=port items=0 file=-"},
        {"--hosts=write write 5=1", "write hosts-file=write items=1 file="},
        {"--host capture capture --rate 1 --range 0-1V --time 1",
         "capture host=capture hosts-file= items=0 file="},
        {"run port", "run hosts-file= items=0 file=port"},
        {"verify convert", "verify hosts-file= items=0 file=convert"},
        {"read -- 17", "read hosts-file= items=1 file="},
        {"read 17 write 5=A5",
         "error: 'write' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {"--timeout watch read 17", "error: 'watch' is not a valid floating point value."},
        {"--hosts read -- read 17", "error: A subcommand is required"},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(Summary(ParseCommandLine(Split(C.Args))), C.Outcome) << C.Args;
    }
}

TEST(CommandLine, HelpForTheProgramAndEverySubcommand) {
    // Help counts as success but gives no line, so a caller must look at ExitCode and HelpText
    // before using Line.
    const TParsed Top = ParseCommandLine({"--help"});
    EXPECT_EQ(Top.ExitCode, KExitDone);
    EXPECT_FALSE(Top.Line);
    for (const char* Sub :
         {"read", "write", "run", "port", "watch", "capture", "verify", "convert"}) {
        EXPECT_NE(Top.HelpText.find(Sub), std::string::npos) << Sub;
        // Help is given although the subcommand's required arguments are missing.
        const TParsed P = ParseCommandLine({Sub, "--help"});
        EXPECT_EQ(P.ExitCode, KExitDone) << Sub;
        EXPECT_NE(P.HelpText.find(std::string("kolmctl ") + Sub), std::string::npos) << P.HelpText;
    }
}

TEST(CommandLine, VersionSaysTheProgramAndItsVersion) {
    const TParsed P = ParseCommandLine({"--version"});
    EXPECT_EQ(P.ExitCode, KExitDone);
    EXPECT_FALSE(P.Line);
    // The version text travels in HelpText, the same field as help. rfind with position 0 matches
    // only at the very start, so this tests for a prefix.
    EXPECT_EQ(P.HelpText.rfind("kolmctl ", 0), 0u) << P.HelpText;
    EXPECT_NE(P.HelpText.find('.'), std::string::npos) << P.HelpText;
}

// An IPv6 address in brackets, with or without a port, or bare on the device's port; shown in
// brackets, so that its port reads apart from it.
TEST(CommandLine, Ipv6Hosts) {
    // Without brackets every colon of ::1 belongs to the address, so a port can be given only
    // after a closing bracket. Shown may differ from Typed: a bare address gains brackets, and the
    // device's own port is left out.
    struct {
        const char* Typed;
        THost Host;
        const char* Shown;
    } Cases[] = {
        {"[::1]:20000", {"::1", 20000}, "[::1]:20000"},
        {"[::1]", {"::1", KDevicePort}, "[::1]"},
        {"::1", {"::1", KDevicePort}, "[::1]"},
        {"[fe80::1]:7", {"fe80::1", 7}, "[fe80::1]:7"},
        {"localhost:20000", {"localhost", 20000}, "localhost:20000"},
    };
    for (const auto& C : Cases) {
        const THost Host = ParseHost(C.Typed);
        EXPECT_EQ(Host, C.Host) << C.Typed;
        EXPECT_EQ(Host.Text(), C.Shown) << C.Typed;
    }
}

TEST(HostsFile, CommentsBlanksAndTheLineOfABadHost) {
    // One text covers the forms a line may take: a comment alone, an empty line, leading blanks, a
    // comment after the host, a Windows line end and a last line without a newline. Ports 1 and
    // 65535 are the two ends of the allowed range.
    EXPECT_EQ(ParseHostsText("# bench 3\n127.0.0.1\n\n  127.0.0.2:5000  # spare\r\nlocalhost\n"
                             "127.0.0.3:1\n127.0.0.4:65535"),
              (std::vector<THost>{{"127.0.0.1", KDevicePort},
                                  {"127.0.0.2", 5000},
                                  {"localhost", KDevicePort},
                                  {"127.0.0.3", 1},
                                  {"127.0.0.4", 65535}}));
    EXPECT_TRUE(ParseHostsText("").empty());
    // Read line by line, a malformed line is an entry of its own, and the others stay.
    const std::vector<THostsEntry> Entries =
        ReadHostsText("127.0.0.1\n# two\n127.0.0.1 127.0.0.2  # both\n\n127.0.0.1:0\nb:7\n");
    ASSERT_EQ(Entries.size(), 4u);
    EXPECT_EQ(Entries[0].Host, (THost{"127.0.0.1", KDevicePort}));
    EXPECT_EQ(Entries[1].LineNumber, 3u);
    // Text is the line without its comment and the blanks before it, and the error quotes it in
    // that form.
    EXPECT_EQ(Entries[1].Text, "127.0.0.1 127.0.0.2");
    EXPECT_EQ(Entries[1].Error, "hosts line 3: '127.0.0.1 127.0.0.2' is not a valid host.");
    EXPECT_EQ(Entries[2].Error,
              "hosts line 5: '127.0.0.1:0' is not a valid host: the port must be 1 to 65535.");
    EXPECT_EQ(Entries[3].Host, (THost{"b", 7}));
    EXPECT_TRUE(Entries[3].Error.empty());
    // ParseHostsText throws at a malformed line where ReadHostsText records it and goes on. The
    // try block is written out because the message is checked along with the type; reaching
    // ADD_FAILURE means that nothing was thrown.
    try {
        ParseHostsText("127.0.0.1\n# two\n127.0.0.1 127.0.0.2\n");
        ADD_FAILURE() << "a line with two hosts was taken";
    } catch (const EUsageError& E) {
        EXPECT_STREQ(E.what(), "hosts line 3: '127.0.0.1 127.0.0.2' is not a valid host.");
    }
}
