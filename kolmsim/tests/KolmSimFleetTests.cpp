// One emulator playing a fleet of devices: every port answers, each device keeps its own
// registers and faults, the delay jitter stays in its bounds, and a fleet that cannot start
// leaves nothing behind. The program runs in a child where its descriptor limit matters.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <kolmsim/KolmSim.h>
#include <kolmsim/testing/FrameClient.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

std::string ReadRequest(std::uint8_t Off) {
    return Frame('Q', DataItem(DIDReadReg, std::string(1, char(Off))));
}

std::string WriteRequest(std::uint8_t Off, std::uint32_t V) {
    return Frame('C', DataItem(DIDWriteReg, char(Off) + Le32(V)));
}

// The value of a 32-bit read reply, or ~0 for anything else.
std::uint32_t ReadValue(const std::string& Reply) {
    if (Reply.size() != 5 + 4 + 5 + 1 || Reply[0] != 'R') {
        return ~0u;
    }
    std::uint32_t V = 0;
    for (int i = 3; i >= 0; --i) {
        V = V << 8 | static_cast<std::uint8_t>(Reply[10 + i]);
    }
    return V;
}

constexpr std::uint8_t KReg = 0x20;
constexpr std::size_t KDevices = 8;

class KolmSimFleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sim = std::make_unique<TKolmSim>(TKolmSimOptions{.Port = 0,
                                                         .OnLog =
                                                             [this](const std::string& Line) {
                                                                 std::lock_guard Lock(hLines);
                                                                 Lines.push_back(Line);
                                                             },
                                                         .Devices = KDevices});
        Sim->Start();
    }
    void TearDown() override { Sim->Stop(); }
    bool Logged(const std::string& Line) {
        std::lock_guard Lock(hLines);
        return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
    }

    std::unique_ptr<TKolmSim> Sim;
    std::mutex hLines;
    std::vector<std::string> Lines;
};

} // namespace

TEST_F(KolmSimFleetTest, EveryDeviceAnswersOnItsPortWithItsOwnRegisters) {
    ASSERT_EQ(Sim->DeviceCount(), KDevices);
    std::vector<std::unique_ptr<TFrameClient>> Clients;
    for (std::size_t d = 0; d < KDevices; ++d) {
        ASSERT_NE(Sim->Port(d), 0);
        Clients.push_back(std::make_unique<TFrameClient>(Sim->Port(d)));
        ASSERT_EQ(Clients[d]->Ask(WriteRequest(KReg, 0x1000u + d))[0], 'R') << "device " << d;
    }
    // A write on device 2 is seen there and nowhere else.
    ASSERT_EQ(Clients[2]->Ask(WriteRequest(KReg, 0xABCD))[0], 'R');
    for (std::size_t d = 0; d < KDevices; ++d) {
        const std::uint32_t Want = d == 2 ? 0xABCD : 0x1000u + d;
        EXPECT_EQ(ReadValue(Clients[d]->Ask(ReadRequest(KReg))), Want) << "device " << d;
        EXPECT_EQ(Sim->RegValue(KReg, d), Want) << "device " << d;
    }
    Sim->SetRegValue(KReg, 7, 5);
    EXPECT_EQ(ReadValue(Clients[5]->Ask(ReadRequest(KReg))), 7u);
    EXPECT_EQ(Sim->RegValue(KReg, 4), 0x1004u);
    // Each device has its own port A pattern (every bit an input at start).
    Sim->SetInputPattern(0x3C, 0);
    Sim->SetInputPattern(0xC3, 1);
    EXPECT_EQ(Sim->RegValue(RegOffPortALevel, 0), 0x3Cu);
    EXPECT_EQ(Sim->RegValue(RegOffPortALevel, 1), 0xC3u);
    // In a fleet the log lines name the port; client 4 was accepted fourth, by device 3.
    const std::string Port3 = "port " + std::to_string(Sim->Port(3)) + " client 4";
    Clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return Logged(Port3 + " closed"); }));
}

TEST_F(KolmSimFleetTest, ADeviceIndexPastTheFleetIsRefused) {
    const std::size_t Past = KDevices;
    EXPECT_THROW(Sim->Port(Past), std::out_of_range);
    EXPECT_THROW(Sim->RegValue(KReg, Past), std::out_of_range);
    EXPECT_THROW(Sim->SetRegValue(KReg, 1, Past), std::out_of_range);
    EXPECT_THROW(Sim->SetInputPattern(1, Past), std::out_of_range);
    EXPECT_THROW(Sim->SetDeviceFault(Past, TKolmFault{}), std::out_of_range);
    EXPECT_THROW(Sim->ClearDeviceFaults(Past), std::out_of_range);
}

// A device's own fault changes that device only; the faults of every device still apply to it,
// and its own replaces one of the same kind.
TEST_F(KolmSimFleetTest, ADevicesOwnFaultLeavesTheOthersAlone) {
    Sim->SetDeviceFault(1, ParseKolmFault("silent"));
    Sim->SetDeviceFault(2, ParseKolmFault("delay=300"));
    Sim->SetDeviceFault(3, ParseKolmFault("othermid"));
    std::vector<std::unique_ptr<TFrameClient>> C;
    const auto Sent = TClock::now();
    for (std::size_t d = 0; d < 4; ++d) {
        C.push_back(std::make_unique<TFrameClient>(Sim->Port(d)));
        C[d]->Send(ReadRequest(KReg));
    }
    EXPECT_EQ(C[0]->ReadFrame()[0], 'R');
    EXPECT_EQ(C[3]->ReadFrame()[0], 'E');
    EXPECT_TRUE(C[1]->QuietFor(200ms));
    EXPECT_EQ(C[2]->ReadFrame()[0], 'R');
    EXPECT_GE(TClock::now() - Sent, 300ms);
    EXPECT_TRUE(Sim->Faults().empty());

    // A fault of every device: on device 3 its own "othermid" stays, device 0 takes it.
    Sim->SetFault("othermid=2");
    EXPECT_EQ(C[0]->Ask(ReadRequest(KReg))[0], 'E') << "second answer of device 0";
    EXPECT_EQ(C[3]->Ask(ReadRequest(KReg))[0], 'E') << "second answer of device 3";
    EXPECT_EQ(C[3]->Ask(ReadRequest(KReg))[0], 'E') << "third answer of device 3";
    EXPECT_EQ(C[0]->Ask(ReadRequest(KReg))[0], 'R') << "third answer of device 0";

    Sim->ClearDeviceFaults(1);
    Sim->ClearFaults();
    EXPECT_EQ(C[1]->Ask(ReadRequest(KReg))[0], 'R');
}

TEST(KolmSimJitter, DelaysStayWithinTheirBounds) {
    // Answers 60 ms late, moved by up to 30 ms: each between 30 and 90 ms. A busy machine only
    // makes them later, so the lower bound is firm and the upper one generous.
    constexpr auto KDelay = 60ms;
    constexpr auto KJitter = 30ms;
    TKolmSim Sim(TKolmSimOptions{
        .Port = 0, .Faults = {TKolmFault{TKolmFaultKind::Delay, 60}}, .DelayJitter = KJitter});
    Sim.Start();
    TFrameClient C(Sim.Port());
    std::vector<TClock::duration> Seen;
    for (int i = 0; i < 40; ++i) {
        const auto Sent = TClock::now();
        ASSERT_EQ(C.Ask(ReadRequest(KReg))[0], 'R');
        Seen.push_back(TClock::now() - Sent);
    }
    const auto [Min, Max] = std::minmax_element(Seen.begin(), Seen.end());
    EXPECT_GE(*Min, KDelay - KJitter - 2ms);
    EXPECT_LE(*Max, KDelay + KJitter + 5s);
    // The delays spread both ways: 40 draws without one in the top quarter, or without one in
    // the bottom quarter, would each be a one in 200,000 case.
    EXPECT_GE(*Max, KDelay + KJitter / 2);
    EXPECT_LE(*Min, KDelay - KJitter / 2);
}

// Devices up to the last port there is start and answer.
TEST(KolmSimFleetStart, AFleetEndingAtTheLastPortStarts) {
    TKolmSim Sim(TKolmSimOptions{.Port = 65532, .Devices = 4});
    try {
        Sim.Start();
    } catch (const std::system_error& E) {
        GTEST_SKIP() << "a port of 65532-65535 is taken: " << E.what();
    }
    EXPECT_EQ(Sim.Port(3), 65535);
    TFrameClient C(65535);
    EXPECT_EQ(C.Ask(ReadRequest(KReg))[0], 'R');
}

TEST(KolmSimFleetStart, RefusesAFleetThatDoesNotFitAndLeavesNothingBound) {
    TKolmSim Taken(TKolmSimOptions{.Port = 0});
    Taken.Start();
    const std::uint16_t P = Taken.Port();
    const int Fds = OpenFds();
    // The last port of the range is taken: the three bound before it are let go. (Should another
    // program hold one of those, the start fails there, and the ports before it are let go.)
    const auto First = static_cast<std::uint16_t>(P - 3);
    std::uint16_t Named = 0;
    try {
        TKolmSim(TKolmSimOptions{.Port = First, .Devices = 4}).Start();
        ADD_FAILURE() << "a fleet over a taken port started";
    } catch (const std::system_error& E) {
        const std::string What = E.what();
        const std::string Head = "Cannot listen on 127.0.0.1:";
        ASSERT_EQ(What.rfind(Head, 0), 0u) << What;
        Named = static_cast<std::uint16_t>(std::stoul(What.substr(Head.size())));
        EXPECT_TRUE(Named >= First && Named <= P) << What;
    }
    EXPECT_EQ(OpenFds(), Fds);
    for (std::uint16_t Port = First; Port < Named; ++Port) {
        EXPECT_THROW(TFrameClient{Port}, std::runtime_error) << Port;
    }
    EXPECT_THROW(TKolmSim(TKolmSimOptions{.Port = 65534, .Devices = 3}).Start(),
                 std::invalid_argument);
    EXPECT_THROW(TKolmSim(TKolmSimOptions{.Port = 0, .Devices = 0}).Start(), std::invalid_argument);
}

// With threads that end with their connection, and with threads that wait for the next one.
TEST(KolmSimFleetStart, StopLeavesNoThreadOrDescriptor) {
    // ThreadSanitizer's runtime starts a thread of its own with the program's first one; it is
    // there before counting.
    std::thread([] {}).join();
    for (const auto Linger : {0ms, 10000ms}) {
        SCOPED_TRACE(Linger.count());
        const int Fds = OpenFds();
        const int Threads = ThreadCount();
        {
            TKolmSim Sim(TKolmSimOptions{.Port = 0, .Devices = 16, .ThreadLinger = Linger});
            Sim.Start();
            std::vector<std::unique_ptr<TFrameClient>> Clients;
            for (std::size_t d = 0; d < Sim.DeviceCount(); ++d) {
                Clients.push_back(std::make_unique<TFrameClient>(Sim.Port(d)));
                EXPECT_EQ(Clients.back()->Ask(ReadRequest(KReg))[0], 'R');
            }
            Clients.resize(8); // half of them gone: their threads wait for the next connection
            EXPECT_TRUE(WaitUntil([&] { return Sim.ClientCount() == 8; }));
            Sim.Stop();
            EXPECT_EQ(Sim.Port(15), 0);
        }
        EXPECT_EQ(OpenFds(), Fds);
        // A thread that has ended may still be counted for a moment on a busy machine.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == Threads; }))
            << ThreadCount() << " threads, " << Threads << " before";
    }
}

// A client connecting for one command after another, on one device and across a fleet, is served
// by the thread of the connection before: no thread is made per connection.
TEST(KolmSimFleetStart, AConnectionsThreadServesTheNextOne) {
    TKolmSim Sim(TKolmSimOptions{.Port = 0, .Devices = 4, .ThreadLinger = 10000ms});
    Sim.Start();
    const auto OneCommand = [&](std::size_t Device) {
        TFrameClient Client(Sim.Port(Device));
        EXPECT_EQ(Client.Ask(ReadRequest(KReg))[0], 'R');
    };
    // The threads by their ids: a thread made and ended meanwhile would leave the count alone.
    const auto Threads = [] {
        std::set<std::string> Ids;
        for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
            Ids.insert(Task.path().filename().string());
        }
        return Ids;
    };
    const std::size_t Started = Threads().size();
    OneCommand(0);
    EXPECT_TRUE(WaitUntil([&] { return Sim.ClientCount() == 0; }));
    const std::set<std::string> Before = Threads();
    EXPECT_EQ(Before.size(), Started + 1); // the first connection's thread, waiting
    for (std::size_t i = 0; i < 12; ++i) {
        OneCommand(i % Sim.DeviceCount());
        EXPECT_TRUE(WaitUntil([&] { return Sim.ClientCount() == 0; }));
    }
    EXPECT_EQ(Threads(), Before);
    EXPECT_EQ(Sim.AcceptedCount(), 13u);
}

// ---------------------------------------------------------------------------------------------
// The program under a descriptor limit

namespace {

// The kolmsim program in a child with a descriptor limit, its standard output and error in pipes.
class TProgram {
public:
    TProgram(rlim_t Soft, rlim_t Hard, std::vector<std::string> Args) {
        int Out[2];
        int Err[2];
        if (pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        Args.insert(Args.begin(), KOLMSIM_PROGRAM);
        std::vector<char*> Argv;
        for (auto& A : Args) {
            Argv.push_back(A.data());
        }
        Argv.push_back(nullptr);
        fPid = fork();
        if (fPid == 0) {
            // Only calls that are safe between fork and exec.
            rlimit Limit{Soft, Hard};
            if (setrlimit(RLIMIT_NOFILE, &Limit) != 0 || dup2(Out[1], 1) < 0 ||
                dup2(Err[1], 2) < 0) {
                _exit(127);
            }
            execv(Argv[0], Argv.data());
            _exit(127);
        }
        close(Out[1]);
        close(Err[1]);
        hOut = Out[0];
        hErr = Err[0];
    }
    ~TProgram() {
        if (fPid > 0) {
            kill(fPid, SIGKILL);
            Wait();
        }
        close(hOut);
        close(hErr);
    }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    // Standard output until a line holding Text (true), or its end or 30 s (false).
    bool OutputHas(const std::string& Text) {
        const auto Deadline = TClock::now() + 30s;
        while (fOut.find(Text) == std::string::npos) {
            if (!Append(hOut, fOut, Deadline)) {
                return false;
            }
        }
        return true;
    }
    const std::string& Output() const { return fOut; }
    // Waits for the end; the exit status, or 128 + the signal.
    int Wait() {
        int Status = 0;
        while (waitpid(fPid, &Status, 0) < 0 && errno == EINTR) {
        }
        fPid = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    std::string ErrorOutput() {
        std::string Text;
        while (Append(hErr, Text, TClock::now() + 30s)) {
        }
        return Text;
    }
    pid_t Pid() const { return fPid; }

private:
    static bool Append(int Fd, std::string& To, TClock::time_point Deadline) {
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now());
        pollfd P{Fd, POLLIN, 0};
        if (Left.count() <= 0 || poll(&P, 1, static_cast<int>(Left.count())) <= 0) {
            return false;
        }
        char Buf[4096];
        const ssize_t Got = read(Fd, Buf, sizeof Buf);
        if (Got <= 0) {
            return false;
        }
        To.append(Buf, static_cast<std::size_t>(Got));
        return true;
    }

    pid_t fPid = -1;
    int hOut = -1;
    int hErr = -1;
    std::string fOut;
};

// Processor time the process has used so far (user and system), from /proc.
std::chrono::milliseconds CpuTime(pid_t Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (utime, stime), counted after the command name's closing parenthesis.
    std::istringstream Rest(Text.substr(Text.rfind(')') + 2));
    std::string Field;
    for (int i = 3; i < 14; ++i) {
        Rest >> Field;
    }
    long long User = 0;
    long long System = 0;
    Rest >> User >> System;
    return std::chrono::milliseconds((User + System) * 1000 / sysconf(_SC_CLK_TCK));
}

} // namespace

TEST(KolmSimProgram, TooManyDevicesForTheDescriptorLimitIsOneLineAndExit1) {
    TProgram P(64, 64, {"--port", "0", "--devices", "100"});
    EXPECT_EQ(P.Wait(), 1);
    EXPECT_EQ(P.ErrorOutput(), "kolmsim: 100 devices need at least 232 open files, but this "
                               "process may open only 64 (ulimit -n).\n");
    EXPECT_FALSE(P.OutputHas("listening"));
}

TEST(KolmSimProgram, RaisesTheSoftDescriptorLimitForAFleet) {
    rlimit Own{};
    getrlimit(RLIMIT_NOFILE, &Own);
    if (Own.rlim_max < 1024) {
        GTEST_SKIP() << "the hard descriptor limit is below 1024";
    }
    TProgram P(64, Own.rlim_max, {"--port", "0", "--devices", "100"});
    EXPECT_TRUE(P.OutputHas(", 100 devices")) << P.Output();
}

// Out of descriptors, accepting fails while connections wait: said once, no spinning, and
// connections are accepted again once some have closed.
TEST(KolmSimProgram, RunningOutOfDescriptorsIsSaidOnceAndPassesOver) {
    TProgram P(40, 40, {"--port", "0", "--devices", "2"});
    ASSERT_TRUE(P.OutputHas(" devices\n")) << P.Output();
    // "kolmsim listening on 127.0.0.1:P-Q, 2 devices" or "... 127.0.0.1 ports P Q, 2 devices"
    const std::string& Out = P.Output();
    const auto At = Out.find_first_of("0123456789", Out.find("127.0.0.1") + 9);
    const auto Port = static_cast<std::uint16_t>(std::stoul(Out.substr(At)));
    std::vector<std::unique_ptr<TFrameClient>> Clients;
    for (int i = 0; i < 40; ++i) {
        Clients.push_back(std::make_unique<TFrameClient>(Port));
    }
    ASSERT_TRUE(P.OutputHas("cannot accept connections: Too many open files")) << P.Output();
    const auto Before = CpuTime(P.Pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(CpuTime(P.Pid()) - Before, 200ms) << "the accept thread spins";
    Clients.clear();
    TFrameClient Later(Port);
    EXPECT_EQ(Later.Ask(ReadRequest(KReg))[0], 'R');
    EXPECT_TRUE(P.OutputHas("accepting connections again"));
    std::size_t Said = 0;
    for (auto Pos = Out.find("cannot accept"); Pos != std::string::npos;
         Pos = Out.find("cannot accept", Pos + 1)) {
        ++Said;
    }
    EXPECT_EQ(Said, 1u) << Out;
}
