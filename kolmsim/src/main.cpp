// kolmsim: plays one Kolm device, or a fleet of them, until interrupted (Ctrl+C or SIGTERM).

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <kolmsim/KolmSim.h>
#include <kolmsim/PcapRecorder.h>

namespace {

// Log lines waiting for standard output, at most; more are dropped and counted.
constexpr std::size_t KMaxQueuedLines = 8192;
// At the end, what is still queued gets this long to be written.
constexpr std::chrono::seconds KFinalFlush{1};

// Standard output through a bounded queue and a thread of its own: a standard output that is
// read slowly or not at all never holds up the emulator's loop. Lines that find the queue full
// are dropped, and the next line written says how many ("N log lines dropped").
class TLogWriter {
public:
    TLogWriter() : hThread([this] { Run(); }) {}
    TLogWriter(const TLogWriter&) = delete;
    TLogWriter& operator=(const TLogWriter&) = delete;
    // Writes what it still can within KFinalFlush, then ends.
    ~TLogWriter() {
        {
            std::lock_guard Lock(hMutex);
            bStopping = true;
            fStopBy = std::chrono::steady_clock::now() + KFinalFlush;
        }
        fWake.notify_one();
        hThread.join();
    }

    void Line(std::string Text) {
        {
            std::lock_guard Lock(hMutex);
            if (fLines.size() >= KMaxQueuedLines) {
                ++fDropped;
                return;
            }
            fLines.push_back(std::move(Text));
        }
        fWake.notify_one();
    }

private:
    void Run() {
        std::string Batch;
        while (true) {
            std::size_t Dropped = 0;
            {
                std::unique_lock Lock(hMutex);
                fWake.wait(Lock, [this] { return bStopping || !fLines.empty() || fDropped > 0; });
                if (fLines.empty() && fDropped == 0) {
                    return; // stopping, all written
                }
                Dropped = fDropped;
                fDropped = 0;
                Batch.clear();
                for (const auto& L : fLines) {
                    Batch += L;
                    Batch += '\n';
                }
                fLines.clear();
            }
            if (Dropped > 0) {
                Batch.insert(0, std::to_string(Dropped) + " log lines dropped\n");
            }
            if (!Write(Batch)) {
                return;
            }
        }
    }

    // Writes Bytes in pieces a pipe with room takes without blocking; false when standard output
    // failed or, at the end, stayed full past KFinalFlush.
    bool Write(std::string_view Bytes) {
        while (!Bytes.empty()) {
            // A pipe with room for a piece says so; the wait is short so that the end is seen.
            pollfd P{STDOUT_FILENO, POLLOUT, 0};
            int Timeout = 100;
            {
                std::lock_guard Lock(hMutex);
                if (bStopping) {
                    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(
                        fStopBy - std::chrono::steady_clock::now());
                    if (Left.count() <= 0) {
                        return false;
                    }
                    Timeout = static_cast<int>(std::min<std::int64_t>(Left.count(), Timeout));
                }
            }
            const int Ready = poll(&P, 1, Timeout);
            if (Ready < 0 && errno != EINTR) {
                return false;
            }
            if (Ready <= 0) {
                continue;
            }
            const std::size_t Piece = std::min<std::size_t>(Bytes.size(), PIPE_BUF);
            const ssize_t Written = write(STDOUT_FILENO, Bytes.data(), Piece);
            if (Written < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (Written <= 0) {
                return false;
            }
            Bytes.remove_prefix(static_cast<std::size_t>(Written));
        }
        return true;
    }

    std::mutex hMutex;
    std::condition_variable fWake;
    std::deque<std::string> fLines;                  // under hMutex
    std::size_t fDropped = 0;                        // under hMutex
    bool bStopping = false;                          // under hMutex
    std::chrono::steady_clock::time_point fStopBy{}; // under hMutex
    std::thread hThread;                             // last: it starts with the fields above made
};

void Usage(std::FILE* To) {
    std::fprintf(
        To,
        "Usage: kolmsim [--listen ADDR] [--port N] [--devices N] [--fault NAME[=N]]...\n"
        "               [--delay-jitter MS] [--hex] [--pcap FILE]\n"
        "Plays one Kolm device on a TCP port, or N devices on ports PORT ... PORT+N-1.\n"
        "  --listen ADDR  IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
        "  --listen-any   allow an address outside 127.0.0.0/8 (no authentication!)\n"
        "  --port N       TCP port (default %u; 0: any free port)\n"
        "  --devices N    play N independent devices, one per port (default 1)\n"
        "  --idle-timeout S  close connections idle for S seconds (default 300; 0: never)\n"
        "  --fault F      play a fault on every connection (repeatable):\n%s"
        "  --delay-jitter MS  draw each answer's delay from delay-MS ... delay+MS\n"
        "  --hex          log every frame received and sent in hex\n"
        "  --pcap FILE    record every connection served into FILE (pcap)\n"
        "  --help         show this text\n",
        static_cast<unsigned>(KDevicePort), KolmFaultHelp().c_str());
}

[[noreturn]] void Fail(const std::string& Why) {
    std::fprintf(stderr, "kolmsim: %s\n", Why.c_str());
    Usage(stderr);
    std::exit(2);
}

// A whole decimal number up to Max; anything else ends the program with Why.
unsigned Number(std::string_view V, unsigned Max, const std::string& Why) {
    unsigned Value = 0;
    auto [End, Ec] = std::from_chars(V.data(), V.data() + V.size(), Value);
    if (V.empty() || Ec != std::errc() || End != V.data() + V.size() || Value > Max) {
        Fail("'" + std::string(V) + "' " + Why);
    }
    return Value;
}

// "ADDR:PORT" for one device; "ADDR:FIRST-LAST, N devices" for a fleet on a range, or the ports
// one by one when they are not one range (each any free port).
std::string Listening(const std::string& Listen, const TKolmSim& Sim) {
    // An IPv6 address is written in brackets before its port, as in a URL.
    const std::string Address = Listen.find(':') == std::string::npos ? Listen : "[" + Listen + "]";
    const std::size_t Count = Sim.DeviceCount();
    bool bRange = true;
    std::string Ports;
    for (std::size_t i = 0; i < Count; ++i) {
        bRange = bRange && Sim.Port(i) == Sim.Port(0) + i;
        Ports += (i > 0 ? " " : "") + std::to_string(Sim.Port(i));
    }
    if (Count == 1) {
        return Address + ":" + Ports;
    }
    if (bRange) {
        Ports = std::to_string(Sim.Port(0)) + "-" + std::to_string(Sim.Port(Count - 1));
        return Address + ":" + Ports + ", " + std::to_string(Count) + " devices";
    }
    return Address + " ports " + Ports + ", " + std::to_string(Count) + " devices";
}

} // namespace

int main(int argc, char** argv) {
    TKolmSimOptions Options;
    std::string PcapPath;
    for (int i = 1; i < argc; ++i) {
        std::string_view Arg = argv[i];
        auto Value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                Fail(std::string(Arg) + " needs a value.");
            }
            return argv[++i];
        };
        if (Arg == "--help" || Arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (Arg == "--listen") {
            Options.Address = Value();
        } else if (Arg == "--listen-any") {
            Options.bListenAny = true;
        } else if (Arg == "--port") {
            Options.Port =
                static_cast<std::uint16_t>(Number(Value(), 65535, "is not a port number."));
        } else if (Arg == "--devices") {
            Options.Devices = Number(Value(), 65535, "is not a number of devices.");
            if (Options.Devices == 0) {
                Fail("--devices needs at least 1.");
            }
        } else if (Arg == "--delay-jitter") {
            Options.DelayJitter =
                std::chrono::milliseconds(Number(Value(), 3600000, "is not a number of ms."));
        } else if (Arg == "--idle-timeout") {
            Options.IdleTimeout =
                std::chrono::seconds(Number(Value(), 86400, "is not a number of seconds."));
        } else if (Arg == "--fault") {
            try {
                Options.Faults.push_back(ParseKolmFault(Value()));
            } catch (const std::invalid_argument& E) {
                Fail(E.what());
            }
        } else if (Arg == "--hex") {
            Options.bHexLog = true;
        } else if (Arg == "--pcap") {
            PcapPath = Value();
        } else {
            Fail("unknown option '" + std::string(Arg) + "'.");
        }
    }

    if (Options.Port != 0 && Options.Port + Options.Devices - 1 > 65535) {
        Fail(std::to_string(Options.Devices) + " devices from port " +
             std::to_string(Options.Port) + " go past port 65535.");
    }

    // The signals are taken by sigwait below, not by a handler, so every thread blocks them.
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGINT);
    sigaddset(&Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    // A recording's reader that goes away fails the write, and must not end the program.
    std::signal(SIGPIPE, SIG_IGN);

    // Nobody reads the received frames of the program: it keeps none.
    Options.ArchiveBytes = 0;
    // Made after the signals are blocked, so that its thread leaves them to sigwait.
    TLogWriter Out;
    Options.OnLog = [&Out](const std::string& Line) { Out.Line(Line); };
    if (Options.bListenAny && Options.Address.rfind("127.", 0) != 0) {
        std::fprintf(stderr,
                     "kolmsim: warning: listening on %s. The emulator has no authentication: "
                     "anything that can reach this port can write the device's registers.\n",
                     Options.Address.c_str());
    }
    std::unique_ptr<TPcapRecorder> Recorder;
    if (!PcapPath.empty()) {
        try {
            // A recording that stops (a full disk, a reader gone) is said once; the device
            // serves on.
            Recorder = std::make_unique<TPcapRecorder>(PcapPath, [](const std::string& Why) {
                std::fprintf(stderr, "kolmsim: %s\n", Why.c_str());
            });
        } catch (const std::exception& E) {
            std::fprintf(stderr, "kolmsim: %s\n", E.what());
            return 1;
        }
        Options.Recorder = Recorder.get();
    }
    TKolmSim Sim(Options);
    try {
        Sim.Start();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "kolmsim: %s\n", E.what());
        return 1;
    }
    std::string Faults;
    for (const auto& F : Sim.Faults()) {
        Faults += " " + KolmFaultText(F);
    }
    std::string Jitter;
    if (Options.DelayJitter.count() > 0) {
        Jitter = ", delay jitter: " + std::to_string(Options.DelayJitter.count()) + " ms";
    }
    Out.Line("kolmsim listening on " + Listening(Options.Address, Sim) +
             (Faults.empty() ? "" : ", faults:" + Faults) + Jitter);
    int Sig = 0;
    sigwait(&Signals, &Sig);
    Sim.Stop();
    Out.Line("kolmsim stopped");
    return 0;
}
