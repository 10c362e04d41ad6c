// kolmctl against the emulated device and its faults, and against a scripted peer for the exact
// bytes: every register command's main path, the JSON read back, the exit statuses, many hosts
// with a dead one, and bad input that must send nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "ConsoleFixture.h"
#include "DeviceFixture.h"
#include <kolmctl/CommandLine.h>
#include <kolmsim/KolmSim.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/ScriptedPeer.h>
#include <testsupport/Wait.h>

using namespace kolmctl;
using namespace kolmctl::test;
using namespace std::chrono_literals;

namespace {

// "2027-02-01T08:05:03.250Z" at the start of Text, as a time; fails the test when it is none.
std::chrono::system_clock::time_point TimeOf(const std::string& Text) {
    // Zeroed because sscanf fills only six of its fields; the rest, such as tm_isdst, must not
    // hold leftovers when timegm reads them.
    std::tm Utc{};
    int Ms = -1;
    char Zone = 0;
    // All eight conversions must succeed. The time is exactly 24 characters long, so Text may end
    // there, as a JSON time does, or go on with a space at index 24, as a printed line does.
    if (std::sscanf(Text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &Utc.tm_year, &Utc.tm_mon,
                    &Utc.tm_mday, &Utc.tm_hour, &Utc.tm_min, &Utc.tm_sec, &Ms, &Zone) != 8 ||
        Zone != 'Z' || Text.size() < 24 || (Text.size() > 24 && Text[24] != ' ')) {
        ADD_FAILURE() << "no time at the start of " << Text;
        // ADD_FAILURE marks the test as failed but does not end it, so the caller goes on with the
        // clock's epoch.
        return {};
    }
    // std::tm counts years from 1900 and months from 0: 2027-02 is held as 127 and 1.
    Utc.tm_year -= 1900;
    Utc.tm_mon -= 1;
    // timegm takes the fields as UTC, where mktime would shift them by the machine's own time
    // zone. time_t holds whole seconds, so the milliseconds are added afterwards.
    return std::chrono::system_clock::from_time_t(::timegm(&Utc)) + std::chrono::milliseconds(Ms);
}

// The lines of Text without the time each begins with.
std::vector<std::string> Untimed(const std::string& Text) {
    std::vector<std::string> Lines;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) {
        // Called for its check alone: a line without a valid time fails the test here, and the
        // value is dropped.
        TimeOf(Line);
        // 25 is the 24 characters of the time and the space after it. The minimum keeps substr
        // from throwing on a shorter line, which then comes out empty.
        Lines.push_back(Line.substr(std::min<std::size_t>(Line.size(), 25)));
    }
    return Lines;
}

// Gives each test an emulated device of its own, so registers, faults and the counts of frames and
// connections start afresh. Sim must stay declared before Host, since members are initialised in
// that order and Host is made from Sim's port.
class KolmctlDevice : public ::testing::Test {
protected:
    std::unique_ptr<TKolmSim> Sim = StartedSim();
    std::string Host = HostOf(Sim->Port());

    TRun Ctl(std::vector<std::string> Args, std::string Input = {}) {
        // The options go in front, so a test passes just its command, or further options such as
        // --json ahead of it. Tests that need another timeout or several hosts call RunCtl
        // themselves.
        Args.insert(Args.begin(), {"--host", Host, "--timeout", "2"});
        return RunCtl(Args, std::move(Input));
    }
};

} // namespace

// Writes three registers, checks them in the device itself, then reads the whole register set back
// in one command. The frame count at the end covers both commands.
TEST_F(KolmctlDevice, ReadAndWriteEachInOneMessage) {
    TRun R = Ctl({"write", "5=A5", "C0=2710", "DC=FFFFFFFF"});
    EXPECT_EQ(R.Exit, KExitDone);
    // A write to an unnamed register is echoed in hex with the decimal in brackets, while C0 is
    // shown by its name and unit: hex 2710 is 10000.
    EXPECT_EQ(R.Out, "05=A5 (165)\nadc.rate=10000 Hz\nDC=FFFFFFFF (4294967295)\n");
    EXPECT_EQ(Sim->RegValue(0x05), 0xA5u);
    EXPECT_EQ(Sim->RegValue(0xC0), 10000u);

    std::vector<std::string> Read = {"read"};
    for (const std::string& Off : RegisterOffsetTexts()) {
        Read.push_back(Off);
    }
    R = Ctl(Read);
    EXPECT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    // The newline in front ties the match to the start of a line. A read prints no decimal in
    // brackets, unlike the echo of the write above.
    EXPECT_NE(R.Out.find("\n05=A5\n"), std::string::npos);
    EXPECT_NE(R.Out.find("\nDC=FFFFFFFF\n"), std::string::npos);
    // Each register takes one line, so the newlines count the registers read.
    EXPECT_EQ(std::count(R.Out.begin(), R.Out.end(), '\n'), 74);
    // Two commands, two messages: all 74 registers went in one.
    EXPECT_EQ(Sim->ReceivedFrames().size(), 2u);
}

TEST_F(KolmctlDevice, PortShownBitByBitAndWritten) {
    // The pattern sets bits 7 and 5. With direction F0, bits 4-7 are inputs and take A from it,
    // while bits 0-3 are outputs and keep the 5 written below, which makes the level A5.
    Sim->SetInputPattern(0xA0);
    TRun R = Ctl({"port", "--dir", "F0", "--level", "5"});
    EXPECT_EQ(R.Exit, KExitDone);
    EXPECT_EQ(R.Out, "48=000000F0\n4C=00000005\n");
    // Without --dir or --level the same command reads the two registers and draws them as a table
    // instead of writing them.
    R = Ctl({"port"});
    EXPECT_EQ(R.Exit, KExitDone);
    // Outputs 0-3 read back as written, inputs 4-7 follow the device's pattern.
    EXPECT_EQ(R.Out, "bit    7 6 5 4 3 2 1 0\n"
                     "dir    I I I I O O O O  F0\n"
                     "level  1 0 1 0 0 1 0 1  A5\n");
}

TEST_F(KolmctlDevice, RunLogsRepliesAsPokebenchFromFileAndStdin) {
    // There is a single MID line because both commands travel in one message. An empty line closes
    // each item and one more closes the message, hence the two at the end.
    const std::string Expected = "MID: R\n"
                                 "TReadRegReplyDataItem\n"
                                 "Register Offset: 17\n"
                                 "Register Data: 00\n"
                                 "\n"
                                 "TWriteRegReplyDataItem\n"
                                 "Register Offset: 5\n"
                                 "Register Data: A5\n"
                                 "\n"
                                 "\n";
    // Three cases in one queue: a line ending in CR LF, a line that is no command and is passed
    // over without an error, and a value too wide for its register.
    const std::string Queue = "17>\r\nnot a command\n5<1A5\n";
    TRun R = Ctl({"run", TempFile("queue.txt", Queue)});
    EXPECT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    EXPECT_EQ(R.Out, Expected);
    R = Ctl({"run", "-"}, Queue);
    EXPECT_EQ(R.Out, Expected);
    // Register 5 has eight bits, so run keeps the low byte of 1A5, which is A5. The write command
    // refuses such a value instead.
    EXPECT_EQ(Sim->RegValue(0x05), 0xA5u);
}

TEST_F(KolmctlDevice, WatchPrintsEveryChangeUntilItsCount) {
    // Set before the watch starts, so that its first line is known to show 01.
    Sim->SetInputPattern(0x01);
    TStringConsole Console;
    int Exit = -1;
    // RunKolmctl returns only when the watch is over, so it needs a thread of its own while this
    // one changes the inputs.
    std::thread Watch([&] {
        Exit = RunKolmctl({"--host", Host, "watch", "port", "--interval", "5", "--count", "2"},
                          Console);
    });
    // The first state has to be printed before the pattern changes. Otherwise the watch could
    // start out with 03, see no second change and never reach its count of two.
    ASSERT_TRUE(WaitUntil([&] { return !Console.OutText().empty(); }));
    Sim->SetInputPattern(0x03);
    // Exit is written by the other thread, so it may be read only after the join.
    Watch.join();
    EXPECT_EQ(Exit, KExitDone);
    // The starting state counts as the first of the two lines. Polls that find the same level
    // print nothing, however many fall between the two patterns.
    EXPECT_EQ(Untimed(Console.OutText()), (std::vector<std::string>{
                                              "dir IIIIIIII FF  level 00000001 01",
                                              "dir IIIIIIII FF  level 00000011 03",
                                          }));
}

// A polled read: the one message again and again, each line and each JSON document with its
// UTC time, in order and apart by about the interval.
TEST_F(KolmctlDevice, PolledReadLinesCarryTheirTime) {
    Sim->SetRegValue(0xC0, 0x2710);
    // Taken from the system clock, as the printed times are UTC wall time. Before leaves a second
    // of slack, as TimeOf sees whole milliseconds and could otherwise fall just short of Started.
    const auto Started = std::chrono::system_clock::now();
    const auto Before = Started - 1s;
    TRun R = Ctl({"read", "17", "C0", "--interval", "20", "--count", "3"});
    EXPECT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    EXPECT_EQ(Untimed(R.Out),
              (std::vector<std::string>{"17=00", "adc.rate=10000 Hz", "17=00", "adc.rate=10000 Hz",
                                        "17=00", "adc.rate=10000 Hz"}));
    // Two registers in three polls give six lines: indexes 0 and 1 belong to the first poll, 2 and
    // 3 to the second, 4 and 5 to the third.
    std::vector<std::chrono::system_clock::time_point> Times;
    std::istringstream Lines(R.Out);
    for (std::string Line; std::getline(Lines, Line);) {
        Times.push_back(TimeOf(Line));
    }
    ASSERT_EQ(Times.size(), 6u);
    EXPECT_GE(Times[0], Before);
    EXPECT_LE(Times[5], std::chrono::system_clock::now() + 1s);
    EXPECT_EQ(Times[0], Times[1]); // one message, one time
    // Polls go out an interval apart, send to send, so the third is sent two intervals after the
    // first at the earliest; the lines carry the replies' times, to the millisecond. A busy
    // machine only makes them later, whereas two replies' times can come closer together.
    EXPECT_GE(Times[4] - Started, 39ms) << R.Out;
    // Both registers share one message in a poll too, so three polls make three frames, not six.
    EXPECT_EQ(Sim->ReceivedFrames().size(), 3u);

    R = Ctl({"--json", "read", "17", "--interval", "1", "--count", "2"});
    EXPECT_EQ(R.Exit, KExitDone);
    std::istringstream Docs(R.Out);
    int Count = 0;
    // With --json each poll is a whole document on a line of its own, so every line must parse by
    // itself. The loop's step counts them.
    for (std::string Line; std::getline(Docs, Line); ++Count) {
        const nlohmann::json Doc = nlohmann::json::parse(Line);
        EXPECT_GE(TimeOf(Doc["time"].get<std::string>()), Before);
        EXPECT_EQ(Doc["host"], Host);
        EXPECT_EQ(Doc["replies"][0]["offset"], 0x17);
    }
    EXPECT_EQ(Count, 2);
}

// A poll that runs past its connect timeout and past its timeout: the connection, once made, is
// not ended at the connect's deadline, and each poll's reply gets the timeout from its own request,
// not what is left of the run's, so that a poll awaiting its reply when the run's time is up goes
// on. The device answers each poll late, and the next goes out as soon as it is answered: the host
// is waiting on the device throughout, and a deadline already past would come before the answer.
TEST_F(KolmctlDevice, APollOutlivesItsConnectTimeoutAndItsTimeout) {
    // Five replies, each 300 ms late, take at least 1.5 s, which is past both the 0.5 s for
    // connecting and the 1 s timeout. Each single reply still comes well within 1 s, and the
    // interval of 100 ms is already over when it arrives.
    Sim->SetFault("delay=300");
    const TRun R = RunCtl({"--host", Host, "--connect-timeout", "0.5", "--timeout", "1", "read",
                           "17", "--interval", "100", "--count", "5"});
    EXPECT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    EXPECT_EQ(Untimed(R.Out), std::vector<std::string>(5, "17=00"));
    EXPECT_EQ(Sim->ReceivedFrames().size(), 5u);
}

TEST_F(KolmctlDevice, WatchEndsOnCtrlC) {
    TStringConsole Console;
    int Exit = -1;
    // No --count is given, so the watch has no end of its own and only the stop request can finish
    // it.
    std::thread Watch([&] { Exit = RunKolmctl({"--host", Host, "watch", "port"}, Console); });
    // Waits for the first line so that the request meets a watch already running, not one still
    // connecting.
    ASSERT_TRUE(WaitUntil([&] { return !Console.OutText().empty(); }));
    Console.Stop.Request();
    Watch.join();
    EXPECT_EQ(Exit, KExitInterrupted);
}

TEST_F(KolmctlDevice, JsonIsOneDocumentPerHostReadBack) {
    // The other device keeps 10000 in this register, so the value shows which device a document
    // came from.
    Sim->SetRegValue(0xC0, 12345);
    auto Other = StartedSim();
    const TRun R =
        RunCtl({"--json", "--host", Host, "--host", HostOf(Other->Port()), "read", "5", "C0"});
    EXPECT_EQ(R.Exit, KExitDone);
    std::istringstream Lines(R.Out);
    std::vector<nlohmann::json> Docs;
    for (std::string Line; std::getline(Lines, Line);) {
        Docs.push_back(nlohmann::json::parse(Line));
    }
    ASSERT_EQ(Docs.size(), 2u);
    EXPECT_EQ(Docs[0]["host"], Host);
    EXPECT_EQ(Docs[1]["host"], HostOf(Other->Port()));
    // The request is the whole frame in hex: 51, the length 0A in four bytes, low byte first, two
    // read items of five bytes each, and a checksum that brings the sum of all bytes to zero
    // modulo 256. Here the others add up to 126 hex, so the last byte is 100 - 26 = DA.
    EXPECT_EQ(Docs[0]["request"], "510A000000010101000501010100C0DA");
    EXPECT_EQ(Docs[0]["mid"], "R");
    EXPECT_EQ(Docs[0]["exit"], 0);
    EXPECT_TRUE(Docs[0]["errors"].empty());
    // The replies stand in the order of the command line: register 5 with 8 bits first, then C0
    // with 32.
    ASSERT_EQ(Docs[0]["replies"].size(), 2u);
    EXPECT_EQ(Docs[0]["replies"][1]["offset"], 0xC0);
    EXPECT_EQ(Docs[0]["replies"][1]["width"], 32);
    EXPECT_EQ(Docs[0]["replies"][1]["value"], 12345);
    EXPECT_EQ(Docs[1]["replies"][1]["value"], 10000);
    EXPECT_EQ(Docs[0]["replies"][0]["width"], 8);
}

TEST(KolmctlFaults, ExitStatusAndReasonPerFault) {
    // A null Fault leaves the device as it is, and a null Error means that nothing at all may be
    // written to the error output.
    struct {
        const char* Fault;
        std::vector<std::string> Command;
        int Exit;
        const char* Error;
    } Cases[] = {
        {"split", {"read", "17", "C0"}, KExitDone, nullptr},
        {"delay=30", {"write", "5=1"}, KExitDone, nullptr},
        {"close=0", {"read", "17"}, KExitNoConnection, "Connection reset."},
        {"silent", {"read", "17"}, KExitNoConnection, "No reply within 0.3 s."},
        {"delay=1000", {"port"}, KExitNoConnection, "No reply within 0.3 s."},
        {"badsum", {"read", "17"}, KExitDevice, "Bad checksum."},
        {"othermid", {"write", "5=1"}, KExitDevice, "Reply with MID E instead of R."},
        {nullptr, {"run", "-"}, KExitDevice, "Item 1: no register at offset 19."},
    };
    for (const auto& C : Cases) {
        // A new device for each case, so no fault carries over into the next one.
        auto Sim = StartedSim();
        if (C.Fault != nullptr) {
            Sim->SetFault(C.Fault);
        }
        // The timeout divides the delays: a reply 30 ms late comes well within 0.3 s, one 1000 ms
        // late does not and ends like the silent device.
        std::vector<std::string> Args = {"--timeout", "0.3", "--host", HostOf(Sim->Port())};
        Args.insert(Args.end(), C.Command.begin(), C.Command.end());
        // The input is handed to every case, but only the one that runs \"-\" takes its queue from
        // it. Its read of offset 19 does reach the device, which refuses the item.
        const TRun R = RunCtl(Args, "19>\n");
        const std::string Case = C.Fault != nullptr ? C.Fault : "refused item";
        EXPECT_EQ(R.Exit, C.Exit) << Case;
        EXPECT_EQ(R.Err, C.Error != nullptr ? std::vector<std::string>{C.Error}
                                            : std::vector<std::string>{})
            << Case;
    }
    const TRun Refused = RunCtl({"--host", HostOf(DeadPort()), "read", "17"});
    EXPECT_EQ(Refused.Exit, KExitNoConnection);
    EXPECT_EQ(Refused.Err, std::vector<std::string>{
                               "Error 1203 from TClientConnection.Connect: connection refused."});
    // The top-level domain .invalid is reserved and never resolves, so the lookup fails on any
    // network. The error keeps the number of a refused connection and differs in its reason.
    const TRun Unknown = RunCtl({"--host", "no-such-host.invalid", "read", "17"});
    EXPECT_EQ(Unknown.Exit, KExitNoConnection);
    EXPECT_EQ(Unknown.Err, std::vector<std::string>{
                               "Error 1203 from TClientConnection.Connect: host not found."});
}

TEST(KolmctlHosts, ParallelHostsOneDeadGroupedInOrder) {
    auto A = StartedSim();
    auto B = StartedSim();
    A->SetRegValue(0x17, 0x11);
    B->SetRegValue(0x17, 0x22);
    B->SetFault("delay=100"); // finishes last, printed in its place all the same
    const std::string Dead = HostOf(DeadPort());
    // The file holds a comment line, a plain host and a host with a comment behind it. Its hosts
    // follow the one from --host, so the order is A, the dead one, B.
    const std::string Hosts =
        TempFile("hosts.txt", "# the bench\n" + Dead + "\n" + HostOf(B->Port()) + "  # slow\n");
    const TRun R = RunCtl({"--host", HostOf(A->Port()), "--hosts", Hosts, "read", "17"});
    EXPECT_EQ(R.Exit, KExitNoConnection);
    // The dead host gets no heading here: its line goes to the error output with the host's name
    // in front, followed by the summary.
    EXPECT_EQ(R.Out, "[" + HostOf(A->Port()) + "]\n17=11\n[" + HostOf(B->Port()) + "]\n17=22\n");
    EXPECT_EQ(R.Err, (std::vector<std::string>{
                         Dead + ": Error 1203 from TClientConnection.Connect: connection refused.",
                         "3 hosts: 2 done, 1 connection refused"}));
}

// The worst status wins wherever its host stands: first, between or last.
TEST(KolmctlHosts, WorstExitStatusWinsInEveryOrder) {
    auto Good = StartedSim();
    auto Other = StartedSim();
    auto Bad = StartedSim();
    Bad->SetFault("badsum");
    const std::string G = HostOf(Good->Port());
    const std::string O = HostOf(Other->Port());
    const std::string B = HostOf(Bad->Port());
    // A status simply taken from the first host or from the last would pass some of these orders,
    // but not all three.
    for (const auto& Hosts : {std::vector<std::string>{G, B}, std::vector<std::string>{B, G},
                              std::vector<std::string>{G, B, O}}) {
        std::vector<std::string> Args;
        for (const std::string& H : Hosts) {
            Args.insert(Args.end(), {"--host", H});
        }
        Args.insert(Args.end(), {"read", "17"});
        const TRun R = RunCtl(Args);
        EXPECT_EQ(R.Exit, KExitDevice) << testing::PrintToString(Hosts);
        // Just one host fails, so the counts follow from the length of the list: G, B, O gives \"3
        // hosts: 2 done, 1 failed\".
        EXPECT_EQ(R.Err, (std::vector<std::string>{B + ": Bad checksum.",
                                                   std::to_string(Hosts.size()) + " hosts: " +
                                                       std::to_string(Hosts.size() - 1) +
                                                       " done, 1 failed"}));
    }
}

TEST_F(KolmctlDevice, BadInputSendsNothing) {
    // The first line is a good command and the second is not: the queue is checked as a whole
    // before anything is sent.
    const std::string BadQueue = TempFile("bad-queue.txt", "17>\n5<17>\n");
    std::string Reads;
    // Each read takes five bytes in the message, so 300000 of them and the six bytes of the frame
    // make 1500006. The file itself has only 1200000 bytes, less than the 4194304 allowed for a
    // queue on standard input.
    for (int i = 0; i < 300000; ++i) {
        Reads += "17>\n";
    }
    const std::string LongQueue = TempFile("long-queue.txt", Reads);
    // The folder may remain from an earlier run, so the result of mkdir is not checked. The FIFO
    // is removed first, because mkfifo fails on a path that exists.
    const std::string Folder = ::testing::TempDir() + "kolmctl-folder";
    const std::string Fifo = ::testing::TempDir() + "kolmctl-fifo";
    ::mkdir(Folder.c_str(), 0700);
    ::unlink(Fifo.c_str());
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // command that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const std::string Huge = TempFile("huge-hosts.txt", "");
    // Makes the empty file one byte longer than the limit of 1048576 without writing any data.
    ASSERT_EQ(::truncate(Huge.c_str(), (1 << 20) + 1), 0);
    struct {
        std::vector<std::string> Args;
        std::string Input; // standard input
        std::string Error;
    } Cases[] = {
        {{"read", "17", "zz"}, "", "'zz' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {{"write", "17=5", "19=0"}, "", "No register at offset 19."},
        {{"run", BadQueue},
         "",
         "queue line 2: '5<17>' is not a command: OFF> reads, OFF<VAL writes, both in hex."},
        {{"run", "-"}, "19<0\n", "Attempted to calc TWriteRegDataItem payload with invalid size."},
        {{"run", ::testing::TempDir() + "missing.txt"},
         "",
         "Cannot read the queue file " + ::testing::TempDir() +
             "missing.txt: No such file or directory."},
        {{"run", Folder},
         "",
         "Cannot read the queue file " + Folder + ": it is a folder, not a file."},
        {{"run", Fifo},
         "",
         "Cannot read the queue file " + Fifo + ": it is a FIFO, not a regular file."},
        {{"run", LongQueue},
         "",
         "The queue's 300000 commands make a message of 1500006 bytes; the device takes 1048576 "
         "bytes of items at most."},
        {{"run", "-"},
         std::string((4 << 20) + 1, '\n'),
         "The queue on standard input is longer than 4194304 bytes, more than one message holds."},
        {{"--hosts", Huge, "read", "17"},
         "",
         "Cannot read the hosts file " + Huge +
             ": it is larger than 1048576 bytes, the most such a file holds."},
        {{"port", "--level", "G"}, "", "'G' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
        {{"port", "--level", ""}, "", "'' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
    };
    for (const auto& C : Cases) {
        const TRun R = Ctl(C.Args, C.Input);
        EXPECT_EQ(R.Exit, KExitUsage) << C.Args.back();
        // Comparing the whole vector also proves that the reason is the only line written.
        EXPECT_EQ(R.Err, std::vector<std::string>{C.Error}) << C.Args.back();
    }
    // Counts connections, not frames: in none of the cases did the command even connect.
    EXPECT_EQ(Sim->AcceptedCount(), 0u);
    ::unlink(Fifo.c_str());
}

// The exact bytes of each command, and its output from a scripted answer.
TEST(KolmctlBytes, RequestsAsSentAndScriptedReplies) {
    // Sent is the full frame in hex, Reply what the peer answers, Out the text expected from it.
    // In the write to 18, the item's length of 5 covers the offset and four value bytes, and
    // 12345678 goes out low byte first as 78 56 34 12.
    struct {
        std::vector<std::string> Command;
        const char* Sent;
        std::string Reply;
        const char* Out;
    } Cases[] = {
        {{"read", "17"},
         "51 05 00 00 00 01 01 01 00 17 90",
         Frame('R', HexBytes("01 01 02 00 17 5A")),
         "17=5A\n"},
        {{"read", "17", "C0"},
         "51 0A 00 00 00 01 01 01 00 17 01 01 01 00 C0 C8",
         Frame('R', HexBytes("01 01 02 00 17 00") + ReadReply32(0xC0, 0x2710)),
         "17=00\nadc.rate=10000 Hz\n"},
        {{"write", "18=12345678"},
         "43 09 00 00 00 05 01 05 00 18 78 56 34 12 7D",
         Frame('R', HexBytes("05 01 05 00 18 78 56 34 12")),
         "18=12345678 (305419896)\n"},
        {{"write", "5=A5"},
         "43 06 00 00 00 05 01 02 00 05 A5 05",
         Frame('R', HexBytes("05 01 02 00 05 A5")),
         "05=A5 (165)\n"},
        {{"port"},
         "51 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0B",
         PortReply(0xF0, 0x0B),
         "bit    7 6 5 4 3 2 1 0\ndir    I I I I O O O O  F0\nlevel  0 0 0 0 1 0 1 1  0B\n"},
        {{"port", "--dir", "F0", "--level", "B"},
         "43 12 00 00 00 05 01 05 00 48 F0 00 00 00 05 01 05 00 4C 0B 00 00 00 06",
         Frame('R', HexBytes("05 01 05 00 48 F0 00 00 00 05 01 05 00 4C 0B 00 00 00")),
         "48=000000F0\n4C=0000000B\n"},
    };
    for (const auto& C : Cases) {
        TScriptedPeer Peer;
        std::vector<std::string> Args = {"--host", HostOf(Peer.Port())};
        Args.insert(Args.end(), C.Command.begin(), C.Command.end());
        TRun R;
        // RunCtl returns only once it has its reply, so it runs in a thread while this one plays
        // the device.
        std::thread Ctl([&] { R = RunCtl(Args); });
        const std::string Sent = HexBytes(C.Sent);
        EXPECT_TRUE(Peer.WaitForReceived(Sent.size(), 5s));
        // Compared as hex text, so that a mismatch can be read in the test's output.
        EXPECT_EQ(HexText(Peer.Received()), HexText(Sent));
        Peer.Send(C.Reply);
        Ctl.join();
        EXPECT_EQ(R.Exit, KExitDone) << C.Sent << testing::PrintToString(R.Err);
        EXPECT_EQ(R.Out, C.Out) << C.Sent;
    }
}

// A peer that answers garbage or goes away: a reason and exit 1 or 3, never a hang.
TEST(KolmctlBytes, GarbageOrClosedPeer) {
    // The third case gives its text's length as 16 so that the closing zero byte is sent too;
    // control characters must come out escaped, on one line. The half frame announces six bytes
    // and brings two, so the command waits for the rest until its timeout.
    struct {
        const char* Case;
        std::string Answer; // empty: the peer closes
        int Exit;
        const char* Error;
    } Cases[] = {
        {"absurd length", HexBytes("52 FF FF FF 7F 00"), KExitDevice,
         "The device announced a message longer than it sends."},
        {"bad item length", Frame('R', HexBytes("01 01 09 00 17")), KExitDevice,
         "The reply has 0 items for 1 request."},
        {"error text with control characters",
         Frame('E', HexBytes("01 0E 10 00") + std::string("bad\x1b[2J\r\nforged\0", 16)),
         KExitDevice, "bad\\u001b[2J\\r\\nforged\\u0000"},
        {"half a frame", HexBytes("52 06 00 00 00 01 01"), KExitNoConnection,
         "No reply within 0.3 s."},
        {"closed", "", KExitNoConnection, "Connection reset."},
    };
    for (const auto& C : Cases) {
        TScriptedPeer Peer;
        TRun R;
        std::thread Ctl([&] {
            R = RunCtl({"--timeout", "0.3", "--host", HostOf(Peer.Port()), "read", "17"});
        });
        // The read of one register is 11 bytes: one for the MID, four for the length, five for the
        // item and one for the checksum. Waiting for them makes sure the peer answers or closes
        // after the request, not before it.
        EXPECT_TRUE(Peer.WaitForReceived(11, 5s));
        if (C.Answer.empty()) {
            Peer.DropConnection();
        } else {
            Peer.Send(C.Answer);
        }
        Ctl.join();
        EXPECT_EQ(R.Exit, C.Exit) << C.Case;
        EXPECT_EQ(R.Err, std::vector<std::string>{C.Error}) << C.Case;
    }
}

// A host whose listen queue is full never completes a connect: the command gives it up at the
// timeout, and leaves no thread behind.
TEST(KolmctlHosts, ConnectThatNeverCompletesIsGivenUpAtTheTimeout) {
    TFullBacklog Full;
    const std::uint16_t Port = Full.Port();
    auto Sim = StartedSim();
    // Counted after the emulated device has started, so that its threads belong to the baseline.
    const int Threads = ThreadCount(); // the sanitizers' own threads start with the first one

    const TRun R = RunCtl(
        {"--timeout", "0.3", "--host", HostOf(Port), "--host", HostOf(Sim->Port()), "read", "17"});
    EXPECT_EQ(R.Exit, KExitNoConnection);
    EXPECT_EQ(R.Err, (std::vector<std::string>{HostOf(Port) + ": No connection within 0.3 s.",
                                               "2 hosts: 1 done, 1 unreachable"}));
    // The reachable host is read and printed as usual although the one before it never connects.
    EXPECT_EQ(R.Out, "[" + HostOf(Sim->Port()) + "]\n17=00\n");

    Full.Close();
    // Threads may take a moment to end, so the count is polled for up to 30 s. Fewer than at the
    // start is fine as well.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= Threads; }, 30s));
}
