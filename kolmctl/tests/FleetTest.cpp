// kolmctl against a fleet: many emulated devices at once with a dead, a silent and a garbling one
// among them, the overall timeout, hosts files with bad lines, and why a connect failed.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include "ConsoleFixture.h"
#include "DeviceFixture.h"
#include <kolmctl/CommandLine.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>
#include <testsupport/HostilePeer.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

using namespace kolmctl;
using namespace kolmctl::test;
using namespace std::chrono_literals;

namespace {

// Replaces every "{N}" in Text with Hosts[N].
std::string WithHosts(std::string Text, const std::vector<std::string>& Hosts) {
    for (std::size_t n = 0; n < Hosts.size(); ++n) {
        const std::string Mark = "{" + std::to_string(n) + "}";
        for (std::size_t At = Text.find(Mark); At != std::string::npos; At = Text.find(Mark)) {
            Text.replace(At, Mark.size(), Hosts[n]);
        }
    }
    return Text;
}

// The kolmctl program started in a process of its own, its standard output dropped and its
// standard error caught: the limits it runs under and the signals it gets stay in its process,
// and a program started afresh holds no lock that one of this process's threads held when it
// forked.
struct TProgram {
    pid_t Pid = -1;
    int hErr = -1;
    int hIn = -1; // its standard input, held open and silent
};

TProgram StartProgram(const std::vector<std::string>& Args, std::optional<rlimit> Limit = {}) {
    std::vector<const char*> Argv = {KOLMCTL_PROGRAM};
    for (const std::string& Arg : Args) {
        Argv.push_back(Arg.c_str());
    }
    Argv.push_back(nullptr);
    int Err[2];
    int In[2];
    if (::pipe2(Err, O_CLOEXEC) != 0 || ::pipe2(In, O_CLOEXEC) != 0) {
        return {};
    }
    const int hNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t Child = ::fork();
    if (Child == 0) {
        // Between fork and exec only calls that take no lock.
        if (Limit) {
            ::setrlimit(RLIMIT_NOFILE, &*Limit);
        }
        ::dup2(In[0], STDIN_FILENO);
        ::dup2(hNull, STDOUT_FILENO);
        ::dup2(Err[1], STDERR_FILENO);
        ::execv(KOLMCTL_PROGRAM, const_cast<char* const*>(Argv.data()));
        ::_exit(127);
    }
    ::close(Err[1]);
    ::close(In[0]);
    ::close(hNull);
    return TProgram{Child, Err[0], In[1]};
}

// Whether the program waits in poll (its standard input, or its loop).
bool InPoll(pid_t Pid) {
    std::ifstream Syscall("/proc/" + std::to_string(Pid) + "/syscall");
    long Number = -1;
    Syscall >> Number;
    return Number == SYS_poll || Number == SYS_ppoll || Number == SYS_epoll_wait ||
           Number == SYS_epoll_pwait;
}

// How the program ended: its exit status (-1 when a signal ended it) and its standard error.
std::pair<int, std::string> Ended(const TProgram& P) {
    ::close(P.hIn);
    std::string Text;
    char Block[4096];
    for (ssize_t Got; (Got = ::read(P.hErr, Block, sizeof Block)) > 0;) {
        Text.append(Block, static_cast<std::size_t>(Got));
    }
    ::close(P.hErr);
    int Status = -1;
    if (::waitpid(P.Pid, &Status, 0) != P.Pid || !WIFEXITED(Status)) {
        return {-1, Text};
    }
    return {WEXITSTATUS(Status), Text};
}

} // namespace

// 64 devices with a dead one, a silent one and one answering garbage: every host's lines in the
// order named, one line per bad host, the worst exit status, the summary, and nothing left open.
TEST(Fleet, SixtyFourDevicesWithADeadASilentAndAGarblingOne) {
    constexpr std::size_t KDevices = 64;
    std::vector<std::unique_ptr<TKolmSim>> Sims;
    THostilePeer Garbling;
    Garbling.SetScript([](const std::string&, const std::string&) {
        return HexBytes("52 FF FF FF 7F 00"); // a length no device sends
    });
    const std::string Dead = HostOf(DeadPort());
    std::vector<std::string> Hosts;
    std::string ExpectedOut;
    for (std::size_t i = 0; i < KDevices; ++i) {
        if (i == 5) {
            Hosts.push_back(Dead);
        } else if (i == 30) {
            Hosts.push_back(HostOf(Garbling.Port()));
        } else {
            Sims.push_back(StartedSim());
            Sims.back()->SetRegValue(0x17, static_cast<std::uint32_t>(i));
            if (i == 63) {
                Sims.back()->SetFault("silent");
            }
            Hosts.push_back(HostOf(Sims.back()->Port()));
            if (i != 63) {
                char Line[16];
                std::snprintf(Line, sizeof Line, "17=%.2X\n", static_cast<unsigned>(i));
                ExpectedOut += "[" + Hosts.back() + "]\n" + Line;
            }
        }
    }
    std::string File;
    for (const std::string& H : Hosts) {
        File += H + "\n";
    }
    const std::string Path = TempFile("fleet.txt", File);
    const int Threads = ThreadCount();
    const int Fds = OpenFds();

    const auto Began = std::chrono::steady_clock::now();
    // Seconds for the whole run: the healthy devices answer in time on a busy machine under the
    // thread sanitizer too, and only the silent one waits for the end.
    const TRun R = RunCtl({"--timeout", "5", "--hosts", Path, "read", "17"});
    const auto Took = std::chrono::steady_clock::now() - Began;

    EXPECT_EQ(R.Exit, KExitNoConnection);
    EXPECT_EQ(R.Out, ExpectedOut);
    EXPECT_EQ(R.Err, (std::vector<std::string>{
                         Dead + ": Error 1203 from TClientConnection.Connect: connection refused.",
                         Hosts[30] + ": The device announced a message longer than it sends.",
                         Hosts[63] + ": No reply within 5 s.",
                         "64 hosts: 61 done, 1 connection refused, 2 failed",
                     }));
    // The silent host holds the run until the timeout, and no longer than it by much.
    EXPECT_GE(Took, 4900ms);
    EXPECT_LT(Took, 60s);
    // The devices end their side (its thread, its socket) once they see each connection end.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= Threads && OpenFds() <= Fds; }))
        << ThreadCount() << " threads, " << OpenFds() << " descriptors";
}

// A hosts file with malformed, repeated, dead and unanswered lines: each gets its line and status,
// the rest run, the worst status is the program's. A device is known by its address, however it
// is spelt.
TEST(Fleet, HostsFileWithBadLines) {
    auto A = StartedSim();
    auto B = StartedSim();
    A->SetRegValue(0x17, 0xAA);
    B->SetRegValue(0x17, 0xBB);
    TFullBacklog Full; // a connect to it never completes
    const std::vector<std::string> Hosts = {HostOf(A->Port()), HostOf(B->Port()),
                                            HostOf(DeadPort()), std::to_string(A->Port()),
                                            HostOf(Full.Port())};
    struct {
        const char* Case;
        std::string File;
        std::vector<std::string> Args; // before the hosts file
        std::string Out;
        std::vector<std::string> Err;
        int Exit;
        std::size_t SentToA; // frames device A received
    } Cases[] = {
        {"a malformed line",
         "{0}\nno host here\n{1}\n",
         {},
         "[{0}]\n17=AA\n[{1}]\n17=BB\n",
         {"hosts line 2: 'no host here' is not a valid host.", "3 hosts: 2 done, 1 failed"},
         KExitUsage,
         1},
        {"a host twice in the file",
         "{0}\n# again\n{0}  \n",
         {},
         "[{0}]\n17=AA\n",
         {"hosts line 3: {0} is named before, on hosts line 1; it runs once.",
          "2 hosts: 1 done, 1 failed"},
         KExitUsage,
         1},
        {"a host of the command line again in the file",
         "{1}\n{0}\n",
         {"--host", "{0}"},
         "[{0}]\n17=AA\n[{1}]\n17=BB\n",
         {"hosts line 2: {0} is named before, on the command line; it runs once.",
          "3 hosts: 2 done, 1 failed"},
         KExitUsage,
         1},
        {"one device in other spellings, on the command line and in the file",
         "127.1:{3}\n0x7f.1:{3}\n",
         {"--host", "{0}", "--host", "2130706433:{3}", "--host", "0177.0.0.1:{3}"},
         "[{0}]\n17=AA\n",
         {"--host 2130706433:{3} is named before, as {0} on the command line; it runs once.",
          "--host 0177.0.0.1:{3} is named before, as {0} on the command line; it runs once.",
          "hosts line 1: 127.1:{3} is named before, as {0} on the command line; it runs once.",
          "hosts line 2: 0x7f.1:{3} is named before, as {0} on the command line; it runs once.",
          "5 hosts: 1 done, 4 failed"},
         KExitUsage,
         1},
        {"a dead host",
         "{2}\n{0}\n",
         {},
         "[{0}]\n17=AA\n",
         {"{2}: Error 1203 from TClientConnection.Connect: connection refused.",
          "2 hosts: 1 done, 1 connection refused"},
         KExitNoConnection,
         1},
        {"a host not connected within the connect timeout, shorter than the run's",
         "{4}\n{0}\n",
         {"--connect-timeout", "0.2"},
         "[{0}]\n17=AA\n",
         {"{4}: Error 1203 from TClientConnection.Connect: timed out.",
          "2 hosts: 1 done, 1 unreachable"},
         KExitNoConnection,
         1},
        {"nothing but bad lines",
         "not:a:host\n300.1.2.3:0\n",
         {},
         "",
         {"hosts line 1: 'not:a:host' is not a valid host: the port must be 1 to 65535.",
          "hosts line 2: '300.1.2.3:0' is not a valid host: the port must be 1 to 65535.",
          "2 hosts: 0 done, 2 failed"},
         KExitUsage,
         0},
    };
    for (const auto& C : Cases) {
        const std::size_t Before = A->ReceivedFrames().size();
        std::vector<std::string> Args;
        for (const std::string& Arg : C.Args) {
            Args.push_back(WithHosts(Arg, Hosts));
        }
        Args.insert(Args.end(),
                    {"--timeout", "2", "--hosts",
                     TempFile("bad-fleet.txt", WithHosts(C.File, Hosts)), "read", "17"});
        const TRun R = RunCtl(Args);
        EXPECT_EQ(R.Exit, C.Exit) << C.Case;
        EXPECT_EQ(R.Out, WithHosts(C.Out, Hosts)) << C.Case;
        std::vector<std::string> Err;
        for (const std::string& Line : C.Err) {
            Err.push_back(WithHosts(Line, Hosts));
        }
        EXPECT_EQ(R.Err, Err) << C.Case;
        EXPECT_EQ(A->ReceivedFrames().size() - Before, C.SentToA) << C.Case;
    }
}

// Why a connect failed, from what the connect itself said, each as its own line and exit 3.
TEST(Fleet, ConnectFailureReasons) {
    TFullBacklog Full; // a connect to it never completes
    struct {
        const char* Case;
        std::string Host;
        std::vector<std::string> Options;
        std::string Error;
    } Cases[] = {
        {"refused",
         HostOf(DeadPort()),
         {},
         "Error 1203 from TClientConnection.Connect: connection "
         "refused."},
        {"not found",
         "no-such-host.invalid",
         {},
         "Error 1203 from TClientConnection.Connect: host "
         "not found."},
        {"timed out",
         HostOf(Full.Port()),
         {"--connect-timeout", "0.2", "--timeout", "5"},
         "Error 1203 from TClientConnection.Connect: timed out."},
        {"the overall timeout first",
         HostOf(Full.Port()),
         {"--connect-timeout", "5", "--timeout", "0.2"},
         "No connection within 0.2 s."},
    };
    for (const auto& C : Cases) {
        std::vector<std::string> Args = C.Options;
        Args.insert(Args.end(), {"--host", C.Host, "read", "17"});
        const TRun R = RunCtl(Args);
        EXPECT_EQ(R.Exit, KExitNoConnection) << C.Case;
        EXPECT_EQ(R.Err, std::vector<std::string>{C.Error}) << C.Case;
    }
}

// A device listening on IPv6 is read by its address in brackets, beside one on IPv4 named by
// "localhost".
TEST(Fleet, Ipv6AndNamedHosts) {
    TKolmSimOptions O;
    O.Address = "::1";
    O.Port = 0;
    TKolmSim On6(O);
    try {
        On6.Start();
    } catch (const std::system_error&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto On4 = StartedSim();
    const std::string Six = "[::1]:" + std::to_string(On6.Port());
    const std::string Named = "localhost:" + std::to_string(On4->Port());
    const TRun R = RunCtl({"--host", Six, "--host", Named, "read", "17"});
    EXPECT_EQ(R.Exit, KExitDone) << R.Out;
    EXPECT_EQ(R.Out, "[" + Six + "]\n17=00\n[" + Named + "]\n17=00\n");
    EXPECT_EQ(R.Err, std::vector<std::string>{"2 hosts: 2 done"});
}

// Ctrl+C ends every command at once, however long its timeout: a host that answered keeps its
// lines, one that never answered (connected or not) gets its own, and the status says the run
// was stopped.
TEST(Fleet, CtrlCEndsEveryCommandAndSaysWhichHostsHadNotAnswered) {
    auto Answering = StartedSim();
    auto Silent = StartedSim();
    Silent->SetFault("silent");
    TFullBacklog Full; // a connect to it never completes
    const std::string A = HostOf(Answering->Port());
    const std::string S = HostOf(Silent->Port());
    const std::string F = HostOf(Full.Port());
    const std::string Stopped = "Interrupted before the device answered.";
    struct {
        const char* Case;
        std::vector<std::string> Args;
        bool bAnswerFirst; // the answering host's lines are out before the stop
        std::vector<std::string> Err;
    } Cases[] = {
        {"a read", {"--host", S, "read", "17"}, false, {Stopped}},
        {"a write", {"--host", S, "write", "5=A5"}, false, {Stopped}},
        {"a queue", {"--host", S, "run", "-"}, false, {Stopped}},
        {"port", {"--host", S, "port"}, false, {Stopped}},
        {"a polled read",
         {"--host", A, "--host", S, "--host", F, "read", "17", "--interval", "3600000"},
         true,
         {S + ": " + Stopped, F + ": " + Stopped, "3 hosts: 1 done, 2 interrupted"}},
        {"watch",
         {"--host", S, "--host", A, "watch", "port"},
         true,
         {S + ": " + Stopped, "2 hosts: 1 done, 1 interrupted"}},
    };
    for (const auto& C : Cases) {
        const std::size_t Asked = Silent->ReceivedFrames().size();
        TStringConsole Console("17>\n");
        std::vector<std::string> Args = {"--timeout", "120"};
        Args.insert(Args.end(), C.Args.begin(), C.Args.end());
        int Exit = -1;
        std::thread Run([&] { Exit = RunKolmctl(Args, Console); });
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Silent->ReceivedFrames().size() > Asked &&
                       (!C.bAnswerFirst || !Console.OutText().empty());
            },
            60s))
            << C.Case;
        Console.Stop.Request();
        Run.join();
        EXPECT_EQ(Exit, KExitInterrupted) << C.Case;
        EXPECT_EQ(Console.ErrLines(), C.Err) << C.Case;
    }
}

// A device that answers a poll and then floods the pause with unasked sample blocks: they are cut
// from the host's input and dropped as they come, whole, and counted, so that the pause keeps no
// more than a frame's beginning; the device's close after them ends the host.
TEST(Fleet, UnaskedFramesInThePauseAreDroppedAsTheyCome) {
    THostilePeer Flooding;
    Flooding.SetReg(0x17, 0x5A);
    TStringConsole Console;
    int Exit = -1;
    std::thread Poll([&] {
        Exit = RunKolmctl(
            {"--host", HostOf(Flooding.Port()), "read", "17", "--interval", "3600000"}, Console);
    });
    EXPECT_TRUE(WaitUntil([&] { return !Console.OutText().empty(); }, 60s));
    constexpr std::size_t KCopies = 2000; // 120 MiB
    Flooding.Flood(SampleFrame({Garbage(60 << 10)}), KCopies, {}, true);
    Poll.join();
    EXPECT_EQ(Exit, KExitNoConnection);
    EXPECT_TRUE(Console.OutText().ends_with(" 17=5A\n")) << Console.OutText();
    EXPECT_EQ(Console.ErrLines(), (std::vector<std::string>{"Dropped " + std::to_string(KCopies) +
                                                                " frames the device sent unasked.",
                                                            "Connection reset."}));
}

// SIGINT and SIGTERM end the program at once, however long its timeout, with the status a shell
// gives a program that the signal ended, and the host without a reply said.
TEST(Fleet, SignalsEndTheProgramAtOnce) {
    auto Silent = StartedSim();
    Silent->SetFault("silent");
    const std::string Stopped = "Interrupted before the device answered.\n";
    const struct {
        const char* Case;
        std::vector<std::string> Command;
        int Signal;
        int Exit;
        std::string Err;
    } Cases[] = {
        {"a read, SIGINT", {"read", "17"}, SIGINT, 130, Stopped},
        {"a read, SIGTERM", {"read", "17"}, SIGTERM, 143, Stopped},
        {"a queue that standard input never sends",
         {"run", "-"},
         SIGINT,
         130,
         "Interrupted while reading the queue; nothing was sent.\n"},
    };
    for (const auto& C : Cases) {
        const std::size_t Asked = Silent->ReceivedFrames().size();
        std::vector<std::string> Args = {"--timeout", "120", "--host", HostOf(Silent->Port())};
        Args.insert(Args.end(), C.Command.begin(), C.Command.end());
        const TProgram P = StartProgram(Args);
        ASSERT_GT(P.Pid, 0);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return InPoll(P.Pid) &&
                       (C.Command[0] == "run" || Silent->ReceivedFrames().size() > Asked);
            },
            60s))
            << C.Case;
        ::kill(P.Pid, C.Signal);
        const auto [Exit, Text] = Ended(P);
        EXPECT_EQ(Exit, C.Exit) << C.Case;
        EXPECT_EQ(Text, C.Err) << C.Case;
    }
}

// The descriptor limit: the soft one is raised as far as the hosts need; past the hard one the run
// is refused with one line at the start and nothing is sent; a small limit still runs a host.
// Each case runs the kolmctl program under the lowered limits.
TEST(Fleet, DescriptorsForTheHosts) {
    auto Sim = StartedSim();
    const std::uint16_t Dead = DeadPort();
    std::string File;
    for (int i = 0; i < 300; ++i) {
        File += "127.0." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200) + ":" +
                std::to_string(Dead) + "\n";
    }
    File += HostOf(Sim->Port()) + "\n";
    const std::string Big = TempFile("big-fleet.txt", File);
    const std::string One = TempFile("one-host.txt", HostOf(Sim->Port()) + "\n");
    struct {
        const char* Case;
        std::string Path;
        rlim_t Soft;
        rlim_t Hard;
        int Exit;
        std::string LastErr;
        std::size_t Accepted; // by the device, counted from the start
    } Cases[] = {
        {"raised", Big, 100, 1000, KExitNoConnection, "301 hosts: 1 done, 300 connection refused",
         1},
        {"beyond the hard limit", Big, 200, 200, KExitUsage,
         "301 hosts need 333 descriptors; this process may open 200 at most (ulimit -Hn).", 1},
        {"one host under a small limit", One, 64, 64, KExitDone, "", 2},
    };
    for (const auto& C : Cases) {
        const TProgram P = StartProgram({"--timeout", "5", "--hosts", C.Path, "read", "17"},
                                        rlimit{C.Soft, C.Hard});
        ASSERT_GT(P.Pid, 0) << C.Case;
        auto [Exit, Text] = Ended(P);
        EXPECT_EQ(Exit, C.Exit) << C.Case << ": " << Text;
        while (!Text.empty() && Text.back() == '\n') {
            Text.pop_back();
        }
        EXPECT_EQ(Text.substr(Text.rfind('\n') == std::string::npos ? 0 : Text.rfind('\n') + 1),
                  C.LastErr)
            << C.Case;
        EXPECT_EQ(Sim->AcceptedCount(), C.Accepted) << C.Case;
    }
}

// A capture runs a thread per host: past its bound the run is refused with one line before any
// host is reached.
TEST(Fleet, CaptureOnMoreHostsThanItTakesIsRefused) {
    std::vector<std::string> Args;
    for (int i = 0; i < 65; ++i) {
        Args.insert(Args.end(), {"--host", "127.0.0.1:" + std::to_string(1000 + i)});
    }
    Args.insert(Args.end(), {"capture", "--rate", "1000", "--range", "+-10V", "--time", "1",
                             "--out", ::testing::TempDir()});
    const TRun R = RunCtl(Args);
    EXPECT_EQ(R.Exit, KExitUsage);
    EXPECT_EQ(R.Err,
              std::vector<std::string>{"capture runs on 64 hosts at most at once; 65 are named."});
}
