// The port panel connected to the device emulator and left alone: it polls both port registers
// every 100 ms and redraws what changes. Measures the CPU time the panel's process uses (target:
// under 0.5 % of one core) and how its resident memory grows after the first 10 s (target: none).
//
// The emulator runs in a child process so that only the panel's own work is counted. The panel
// runs the real window and message loop on Qt's offscreen platform.
// Then, as floors under that figure, a plain socket sends the same request to the same emulator
// ten times a second for as long, once receiving on the polling thread and once on a second
// thread that hands each reply over, as the panel's link does.
//
//   bench_bitpanel                 15 s idle run
//   bench_bitpanel --seconds=60    the full minute
#include <bitpanel/MainUnit.h>
#include <kolmsim/KolmSim.h>
#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <toolkit/KolmToolkit.h>

#include <benchmark/benchmark.h>

#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace bitpanel;

namespace {

int gSeconds = 15;
constexpr int KSettleSeconds = 10; // memory growth is counted from here on
constexpr double KTargetPct = 0.5; // of one core
std::uint16_t gSimPort = 0;
pid_t gSimPid = -1;
double gPanelCpuPct = 0; // the panel's figure, for the plain polling's line

double CpuSeconds(int Who) {
    rusage U{};
    getrusage(Who, &U);
    return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
    long Pages = 0, Resident = 0;
    if (FILE* F = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(F, "%ld %ld", &Pages, &Resident) != 2) {
            Resident = 0;
        }
        std::fclose(F);
    }
    return Resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Starts the emulator in a child process, before this process has any thread. Its input bits
// move every 500 ms, so pictures are redrawn now and then. The child ends when the pipe from the
// parent closes.
void StartSimChild() {
    int PortPipe[2], LifePipe[2];
    if (pipe(PortPipe) != 0 || pipe(LifePipe) != 0) {
        std::exit(2);
    }
    gSimPid = fork();
    if (gSimPid < 0) {
        std::exit(2);
    }
    if (gSimPid == 0) {
        close(PortPipe[0]);
        close(LifePipe[1]);
        TKolmSimOptions Options;
        Options.Port = 0;
        TKolmSim Sim(Options);
        Sim.Start();
        const std::uint16_t Port = Sim.Port();
        if (write(PortPipe[1], &Port, sizeof Port) != sizeof Port) {
            _exit(2);
        }
        char C;
        while (read(LifePipe[0], &C, 1) > 0) {
        }
        Sim.Stop();
        _exit(0);
    }
    close(PortPipe[1]);
    close(LifePipe[0]);
    if (read(PortPipe[0], &gSimPort, sizeof gSimPort) != sizeof gSimPort) {
        std::exit(2);
    }
    close(PortPipe[0]);
    // LifePipe[1] stays open until this process ends.
}

void BM_BitpanelIdle(benchmark::State& State) {
    for (auto _ : State) {
        static int Argc = 1;
        static char Name[] = "Bitpanel";
        static char* Argv[] = {Name, nullptr};
        TApplication App(Argc, Argv);
        TMainForm* Form = App.CreateForm<TMainForm>(gSimPort);

        double Cpu0 = 0, CpuSettled = 0, Cpu1 = 0;
        long RssStart = 0, RssSettled = 0, RssEnd = 0, RssMax = 0;
        std::uint64_t Parsed0 = 0, Parsed1 = 0;
        std::chrono::steady_clock::time_point T0, TSettled, T1;

        // Connect once the loop runs, as a user would.
        QTimer::singleShot(0, Qt::PreciseTimer, Form, [&] {
            Form->ConnectButton->click();
            T0 = std::chrono::steady_clock::now();
            Cpu0 = CpuSeconds(RUSAGE_SELF);
            RssStart = RssKiB();
            Parsed0 = Form->MessagesParsed();
        });
        QTimer Sampler;
        QObject::connect(&Sampler, &QTimer::timeout, [&] { RssMax = std::max(RssMax, RssKiB()); });
        Sampler.start(1000);
        QTimer::singleShot(KSettleSeconds * 1000, Qt::PreciseTimer, Form, [&] {
            TSettled = std::chrono::steady_clock::now();
            CpuSettled = CpuSeconds(RUSAGE_SELF);
            RssSettled = RssKiB();
        });
        QTimer::singleShot(gSeconds * 1000, Qt::PreciseTimer, Form, [&] {
            T1 = std::chrono::steady_clock::now();
            Cpu1 = CpuSeconds(RUSAGE_SELF);
            RssEnd = RssKiB();
            RssMax = std::max(RssMax, RssEnd);
            Parsed1 = Form->MessagesParsed();
            Form->close();
        });
        App.Run();

        const double Wall = std::chrono::duration<double>(T1 - T0).count();
        const double IdleWall = std::chrono::duration<double>(T1 - TSettled).count();
        const double CpuPct = 100.0 * (Cpu1 - Cpu0) / Wall;
        const double CpuPctSettled = 100.0 * (Cpu1 - CpuSettled) / IdleWall;
        const double Polls = static_cast<double>(Parsed1 - Parsed0);
        State.SetIterationTime(Wall);
        State.counters["cpu_pct_of_core"] = CpuPct;
        gPanelCpuPct = CpuPct;
        State.counters["cpu_pct_after_10s"] = CpuPctSettled;
        State.counters["cpu_ms_per_reply"] = Polls > 0 ? 1000.0 * (Cpu1 - Cpu0) / Polls : 0;
        State.counters["replies"] = Polls;
        State.counters["rss_start_kib"] = static_cast<double>(RssStart);
        State.counters["rss_growth_after_10s_kib"] = static_cast<double>(RssEnd - RssSettled);
        State.counters["rss_max_kib"] = static_cast<double>(RssMax);
        std::printf("\nBitpanel idle against kolmsim for %.1f s (%.0f replies handled, %.1f/s)\n",
                    Wall, Polls, Polls / Wall);
        std::printf("  CPU time      %.3f s = %.2f %% of one core (target < %.1f %%, ratio %.2f)\n",
                    Cpu1 - Cpu0, CpuPct, KTargetPct, CpuPct / KTargetPct);
        std::printf("  after 10 s    %.2f %% of one core\n", CpuPctSettled);
        std::printf("  RSS           start %ld KiB, at 10 s %ld KiB, end %ld KiB, max %ld KiB\n",
                    RssStart, RssSettled, RssEnd, RssMax);
        std::printf("  RSS growth after 10 s: %ld KiB (target: none)\n\n", RssEnd - RssSettled);
        std::printf("RESULT|bitpanel|idle and connected for %.0f s: CPU|%.2f %% of one core (%.0f "
                    "replies)|the target, %.1f %% of one core|%.2f|< %.1f %%\n",
                    Wall, CpuPct, Polls, KTargetPct, CpuPct / KTargetPct, KTargetPct);
        std::printf("RESULT|bitpanel|idle and connected for %.0f s: memory growth after 10 s|%ld "
                    "KiB|RSS at 10 s: %ld KiB|-|none\n",
                    Wall, RssEnd - RssSettled, RssSettled);
        if (Polls < 0.5 * 10.0 * Wall) {
            State.SkipWithError("the panel got far fewer replies than one per 100 ms");
        }
    }
}

std::string PollRequest() {
    TMessageItem Msg;
    Msg.MID = MIDCommand;
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOffPortADir;
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOffPortALevel;
    return Msg.SaveToString();
}

// A blocking socket to the emulator, or -1.
int ConnectToSim() {
    const int hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(gSimPort);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int One = 1;
    setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (connect(hSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(hSocket);
        return -1;
    }
    return hSocket;
}

void NextTick(timespec& Next) {
    Next.tv_nsec += 100'000'000;
    if (Next.tv_nsec >= 1'000'000'000) {
        Next.tv_nsec -= 1'000'000'000;
        ++Next.tv_sec;
    }
}

// Runs Poll (which returns the replies it got) for the benchmark's length and prints the CPU
// the process used against the panel's.
void ReportPolling(benchmark::State& State, const char* Title, const char* Figure,
                   const std::function<int()>& Poll) {
    const auto T0 = std::chrono::steady_clock::now();
    const double Cpu0 = CpuSeconds(RUSAGE_SELF);
    const int Replies = Poll();
    const double Cpu1 = CpuSeconds(RUSAGE_SELF);
    const double Wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    const double CpuPct = 100.0 * (Cpu1 - Cpu0) / Wall;
    State.SetIterationTime(Wall);
    State.counters["cpu_pct_of_core"] = CpuPct;
    State.counters["replies"] = Replies;
    std::printf("\n%s, the same request ten times a second for %.1f s\n"
                "  CPU time      %.3f s = %.2f %% of one core (%d replies)\n\n",
                Title, Wall, Cpu1 - Cpu0, CpuPct, Replies);
    std::printf(
        "RESULT|bitpanel|%s: CPU|%.2f %% of one core (%d replies)|the panel: %.2f %% of one "
        "core|%.2f|-\n",
        Figure, CpuPct, Replies, gPanelCpuPct, gPanelCpuPct > 0 ? CpuPct / gPanelCpuPct : 0.0);
}

// The floor under the panel's figure: the same request to the same emulator ten times a second
// from a plain blocking socket on this thread, with nothing drawn, decoded or handed between
// threads. What is left of the panel's CPU above it is the window's own work.
void BM_PlainPolling(benchmark::State& State) {
    for (auto _ : State) {
        const std::string Request = PollRequest();
        const int hSocket = ConnectToSim();
        if (hSocket < 0) {
            State.SkipWithError("no connection to the emulator");
            return;
        }
        ReportPolling(State, "Plain socket polling",
                      "plain socket polling at 10/s, the same request", [&] {
                          timespec Next{};
                          clock_gettime(CLOCK_MONOTONIC, &Next);
                          int Replies = 0;
                          char Reply[4096];
                          for (int i = 0; i < gSeconds * 10; ++i) {
                              NextTick(Next);
                              if (send(hSocket, Request.data(), Request.size(), MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(Request.size()) ||
                                  recv(hSocket, Reply, sizeof Reply, 0) <= 0) {
                                  break;
                              }
                              ++Replies;
                              clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr);
                          }
                          return Replies;
                      });
        close(hSocket);
    }
}

// The floor for any program that polls from one thread and receives on another, as the panel
// does: the polling thread sleeps in poll() until its next tick or until the receiving thread,
// blocked in recv(), hands a reply over through an eventfd. Three wake-ups a poll, as in the
// panel, against two for the plain polling above; nothing is decoded or drawn.
void BM_HandedOverPolling(benchmark::State& State) {
    for (auto _ : State) {
        const std::string Request = PollRequest();
        const int hSocket = ConnectToSim();
        const int hEvent = eventfd(0, EFD_CLOEXEC);
        if (hSocket < 0 || hEvent < 0) {
            State.SkipWithError("no connection to the emulator");
            return;
        }
        std::thread Receiver([&] {
            char Reply[4096];
            while (recv(hSocket, Reply, sizeof Reply, 0) > 0) {
                const std::uint64_t One = 1;
                if (write(hEvent, &One, sizeof One) != sizeof One) {
                    break;
                }
            }
        });
        ReportPolling(State, "Polling with the replies handed over by a receiving thread",
                      "polling at 10/s, replies received by a second thread and handed over", [&] {
                          timespec Next{};
                          clock_gettime(CLOCK_MONOTONIC, &Next);
                          int Handled = 0;
                          for (int i = 0; i < gSeconds * 10;) {
                              timespec Now{};
                              clock_gettime(CLOCK_MONOTONIC, &Now);
                              const long long Wait = (Next.tv_sec - Now.tv_sec) * 1000LL +
                                                     (Next.tv_nsec - Now.tv_nsec) / 1'000'000;
                              pollfd P{hEvent, POLLIN, 0};
                              if (Wait > 0 && poll(&P, 1, static_cast<int>(Wait)) > 0) {
                                  std::uint64_t Count = 0;
                                  if (read(hEvent, &Count, sizeof Count) == sizeof Count) {
                                      Handled += static_cast<int>(Count);
                                  }
                                  continue;
                              }
                              if (send(hSocket, Request.data(), Request.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(Request.size())) {
                                  break;
                              }
                              NextTick(Next);
                              ++i;
                          }
                          return Handled;
                      });
        shutdown(hSocket, SHUT_RDWR);
        Receiver.join();
        close(hSocket);
        close(hEvent);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> Args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            gSeconds = std::max(KSettleSeconds + 1, std::atoi(argv[i] + 10));
        } else {
            Args.push_back(argv[i]);
        }
    }
    int ArgCount = static_cast<int>(Args.size());
    Args.push_back(nullptr);
    StartSimChild();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    // The program's own start-up order.
    TSocketLibrary SocketLibrary;
    TProtocolStartup Protocol({RegisterRegAccessDIDs, RegisterADCStreamDIDs});
    benchmark::RegisterBenchmark("BitpanelIdle", BM_BitpanelIdle)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("PlainPolling", BM_PlainPolling)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("HandedOverPolling", BM_HandedOverPolling)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&ArgCount, Args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kill(gSimPid, SIGTERM);
    int Status = 0;
    waitpid(gSimPid, &Status, 0);
    return 0;
}
