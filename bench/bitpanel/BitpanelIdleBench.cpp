// The port panel connected to the device emulator and left alone, as compared pairs
// (bench/README.md): it polls both port registers every 100 ms and redraws what changes. The
// panel's side measures the CPU time its process uses (target: under 0.5 % of one core) and how
// its resident memory grows after the first 10 s (target: none).
//
// The emulator runs in a child process so that only the panel's own work is counted. The panel
// runs the real window and message loop on Qt's offscreen platform. On a virtual machine a
// wake-up costs far more than the work it wakes for, and how much depends on where the threads
// happen to run; so that the figure holds, every side runs in a process of its own, interleaved
// with the floors under it, which send the same request to the same emulator ten times a second:
//  - a Qt loop with a 100 ms timer whose replies a second thread receives and posts, as the
//    panel's link does, with no window, idle hook, decoding or drawing;
//  - a plain socket whose replies a second thread receives and hands over through an eventfd;
//  - a plain blocking socket polling and receiving on one thread.
//
//   bench_bitpanel                 every side once, 15 s each
//   bench_bitpanel --seconds=60    the full minute
//   bench_bitpanel --side=panel    one side, as scripts/bench runs them
#include <bench/BenchPairs.h>
#include <bitpanel/MainUnit.h>
#include <kolmsim/KolmSim.h>
#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <toolkit/KolmToolkit.h>

#include <QApplication>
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

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bitpanel;

namespace {

int gSeconds = 15;                 // counted, after the warm-up
constexpr int KWarmUpMs = 1000;    // connecting and the first drawing are not idle
constexpr int KSettleSeconds = 10; // memory growth is counted from here on
constexpr double KTargetPct = 0.5; // of one core
constexpr const char* KCpuValue = "% of a core";
std::uint16_t gSimPort = 0;
pid_t gSimPid = -1;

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

// Starts the emulator in a child process, once, before this process has any thread. Its input
// bits move every 500 ms, so pictures are redrawn now and then. The child ends when the pipe from
// the parent closes.
void StartSimChild() {
    if (gSimPid > 0) {
        return;
    }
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

// Snapshots of the process taken when counting starts and ends.
struct TMark {
    std::chrono::steady_clock::time_point Time;
    double Cpu = 0;
    long Rss = 0;
    std::uint64_t Parsed = 0;

    static TMark Now(std::uint64_t Parsed) {
        return {std::chrono::steady_clock::now(), CpuSeconds(RUSAGE_SELF), RssKiB(), Parsed};
    }
};

double CpuPctBetween(const TMark& A, const TMark& B) {
    return 100.0 * (B.Cpu - A.Cpu) / std::chrono::duration<double>(B.Time - A.Time).count();
}

// The panel connected to the emulator: the connect click and the first full drawing of the
// port's state are start-up, so the processor time is counted from one second after the click,
// for gSeconds. Memory growth is counted from KSettleSeconds after the click.
TBenchValues PanelIdle() {
    StartSimChild();
    static int Argc = 1;
    static char Name[] = "Bitpanel";
    static char* Argv[] = {Name, nullptr};
    TApplication App(Argc, Argv);
    TMainForm* Form = App.CreateForm<TMainForm>(gSimPort);

    TMark Start, Settled, End;
    const auto Mark = [&](TMark& M) { M = TMark::Now(Form->MessagesParsed()); };
    // Connect once the loop runs, as a user would.
    QTimer::singleShot(0, Qt::PreciseTimer, Form, [&] { Form->ConnectButton->click(); });
    QTimer::singleShot(KWarmUpMs, Qt::PreciseTimer, Form, [&] { Mark(Start); });
    QTimer::singleShot(KSettleSeconds * 1000, Qt::PreciseTimer, Form, [&] { Mark(Settled); });
    QTimer::singleShot(KWarmUpMs + gSeconds * 1000, Qt::PreciseTimer, Form, [&] {
        Mark(End);
        Form->close();
    });
    // Nothing else runs in the process meanwhile: what is counted is the panel's own work.
    App.Run();

    const double Wall = std::chrono::duration<double>(End.Time - Start.Time).count();
    const double CpuPct = CpuPctBetween(Start, End);
    const double Replies = static_cast<double>(End.Parsed - Start.Parsed);
    const long Growth = End.Rss - Settled.Rss;
    std::printf("Bitpanel idle against kolmsim for %.1f s (%.0f replies handled, %.1f/s)\n"
                "  CPU time      %.3f s = %.2f %% of one core (target < %.1f %%)\n"
                "  RSS           at %d s %ld KiB, end %ld KiB\n",
                Wall, Replies, Replies / Wall, End.Cpu - Start.Cpu, CpuPct, KTargetPct,
                KSettleSeconds, Settled.Rss, End.Rss);
    std::printf("RESULT|bitpanel|idle and connected for %.0f s: memory growth after %d s|%ld "
                "KiB|RSS at %d s: %ld KiB|-|none\n",
                Wall, KSettleSeconds, Growth, KSettleSeconds, Settled.Rss);
    if (Replies < 0.5 * 10.0 * Wall) {
        throw std::runtime_error("the panel got far fewer replies than one per 100 ms");
    }
    return {{KCpuValue, CpuPct}, {"replies", Replies}};
}

std::string PollRequest() {
    TMessageItem Msg;
    Msg.MID = MIDCommand;
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOffPortADir;
    Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOffPortALevel;
    return Msg.SaveToString();
}

// A blocking socket to the emulator, started first if it is not running yet.
int ConnectToSim() {
    StartSimChild();
    const int hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(gSimPort);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int One = 1;
    setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (connect(hSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        close(hSocket);
        throw std::runtime_error("no connection to the emulator");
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

// The floors poll in ticks of 100 ms. Counting starts after the first second's ticks, as it does
// for the panel, and runs for gSeconds.
constexpr int KWarmUpTicks = KWarmUpMs / 100;

int TotalTicks() {
    return KWarmUpTicks + gSeconds * 10;
}

// Prints one reference's figure; Poll runs the ticks, calls Count at the first counted tick and
// returns the replies it got from then on.
TBenchValues ReportPolling(const char* Title,
                           const std::function<int(const std::function<void()>&)>& Poll) {
    TMark Start;
    const int Replies = Poll([&] { Start = TMark::Now(0); });
    const TMark End = TMark::Now(0);
    const double Wall = std::chrono::duration<double>(End.Time - Start.Time).count();
    const double CpuPct = CpuPctBetween(Start, End);
    std::printf("%s, the same request ten times a second for %.1f s\n"
                "  CPU time      %.3f s = %.2f %% of one core (%d replies)\n",
                Title, Wall, End.Cpu - Start.Cpu, CpuPct, Replies);
    if (Replies < 0.5 * 10.0 * Wall) {
        throw std::runtime_error("far fewer replies than one per 100 ms");
    }
    return {{KCpuValue, CpuPct}, {"replies", static_cast<double>(Replies)}};
}

// The floor under the panel's figure: the same request to the same emulator ten times a second
// from a plain blocking socket on this thread, with nothing drawn, decoded or handed between
// threads.
TBenchValues PlainPolling() {
    const std::string Request = PollRequest();
    const int hSocket = ConnectToSim();
    const TBenchValues Values = ReportPolling("Plain socket polling", [&](const auto& Count) {
        timespec Next{};
        clock_gettime(CLOCK_MONOTONIC, &Next);
        int Replies = 0;
        char Reply[4096];
        for (int i = 0; i < TotalTicks(); ++i) {
            if (i == KWarmUpTicks) {
                Count();
                Replies = 0;
            }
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
    return Values;
}

// The floor for any program that polls from one thread and receives on another, as the panel
// does: the polling thread sleeps in poll() until its next tick or until the receiving thread,
// blocked in recv(), hands a reply over through an eventfd. Three wake-ups a poll, as in the
// panel, against two for the plain polling above; nothing is decoded or drawn.
TBenchValues HandedOverPolling() {
    const std::string Request = PollRequest();
    const int hSocket = ConnectToSim();
    const int hEvent = eventfd(0, EFD_CLOEXEC);
    if (hEvent < 0) {
        throw std::runtime_error("no eventfd");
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
    const TBenchValues Values = ReportPolling(
        "Polling with the replies handed over by a receiving thread", [&](const auto& Count) {
            timespec Next{};
            clock_gettime(CLOCK_MONOTONIC, &Next);
            int Handled = 0;
            for (int i = 0; i < TotalTicks();) {
                timespec Now{};
                clock_gettime(CLOCK_MONOTONIC, &Now);
                const long long Wait =
                    (Next.tv_sec - Now.tv_sec) * 1000LL + (Next.tv_nsec - Now.tv_nsec) / 1'000'000;
                pollfd P{hEvent, POLLIN, 0};
                if (Wait > 0 && poll(&P, 1, static_cast<int>(Wait)) > 0) {
                    std::uint64_t Replies = 0;
                    if (read(hEvent, &Replies, sizeof Replies) == sizeof Replies) {
                        Handled += static_cast<int>(Replies);
                    }
                    continue;
                }
                if (i == KWarmUpTicks) {
                    Count();
                    Handled = 0;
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
    return Values;
}

// The floor for a Qt program that does the same: a QApplication on the same platform as the
// panel, a 100 ms QTimer that sends the request on a plain socket, and a second thread that
// receives each reply and posts an event for it to the user-interface thread, where it is only
// counted. Whatever the panel spends above this is its own: the window, the idle hook, the link,
// decoding and drawing.
class TReplyCounter : public QObject {
public:
    static inline const QEvent::Type KReplyEvent =
        static_cast<QEvent::Type>(QEvent::registerEventType());
    int fReplies = 0;

    bool event(QEvent* E) override {
        if (E->type() == KReplyEvent) {
            ++fReplies;
            return true;
        }
        return QObject::event(E);
    }
};

TBenchValues QtLoopPolling() {
    const std::string Request = PollRequest();
    const int hSocket = ConnectToSim();
    static int Argc = 1;
    static char Name[] = "Bitpanel";
    static char* Argv[] = {Name, nullptr};
    QApplication App(Argc, Argv);
    TReplyCounter Counter;
    std::thread Receiver([&] {
        char Reply[4096];
        while (recv(hSocket, Reply, sizeof Reply, 0) > 0) {
            QCoreApplication::postEvent(&Counter, new QEvent(TReplyCounter::KReplyEvent));
        }
    });
    const TBenchValues Values =
        ReportPolling("A Qt loop polling with a 100 ms timer, replies posted by a receiving thread",
                      [&](const auto& Count) {
                          int Ticks = 0;
                          int Replies = 0;
                          QTimer PollTimer;
                          PollTimer.setInterval(100);
                          QObject::connect(&PollTimer, &QTimer::timeout, [&] {
                              if (Ticks == KWarmUpTicks) {
                                  Count();
                                  Replies = Counter.fReplies;
                              }
                              if (++Ticks > TotalTicks() ||
                                  send(hSocket, Request.data(), Request.size(), MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(Request.size())) {
                                  QCoreApplication::quit();
                              }
                          });
                          PollTimer.start();
                          QApplication::exec();
                          return Counter.fReplies - Replies;
                      });
    shutdown(hSocket, SHUT_RDWR);
    Receiver.join();
    close(hSocket);
    QCoreApplication::removePostedEvents(&Counter);
    return Values;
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
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    // The program's own start-up order.
    TSocketLibrary SocketLibrary;
    TProtocolStartup Protocol({RegisterRegAccessDIDs, RegisterADCStreamDIDs});
    const std::vector<TBenchPair> Pairs{
        {"Bitpanel connected and idle vs the target, 0.5 % of a core", "panel", "target", KCpuValue,
         "<= 1"},
        {"Bitpanel idle vs a Qt loop with the same timer and hand-over", "panel", "qt-loop",
         KCpuValue, "-"},
        {"a Qt loop with the same timer and hand-over vs the target", "qt-loop", "target",
         KCpuValue, "-"},
        {"polling, replies handed over by a second thread, vs the target", "handed-over", "target",
         KCpuValue, "-"},
        {"plain socket polling vs the target", "plain", "target", KCpuValue, "-"},
    };
    const std::vector<TBenchSide> Sides{
        {"panel", PanelIdle},
        {"qt-loop", QtLoopPolling},
        {"handed-over", HandedOverPolling},
        {"plain", PlainPolling},
        {"target",
         [] {
             return TBenchValues{{KCpuValue, KTargetPct}};
         }},
    };
    int Code = RunBenchPairs(static_cast<int>(Args.size()), Args.data(), Pairs, Sides);
    if (Code < 0) {
        std::fprintf(stderr, "usage: %s [--seconds=N] [--pairs | --side=<side>]\n", argv[0]);
        Code = 2;
    }
    if (gSimPid > 0) {
        kill(gSimPid, SIGTERM);
        int Status = 0;
        waitpid(gSimPid, &Status, 0);
    }
    return Code;
}
