// kolmsim: plays one Kolm device, or a fleet of them, until interrupted (Ctrl+C or SIGTERM).

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>

#include <kolmsim/KolmSim.h>
#include <kolmsim/PcapRecorder.h>

namespace {

constexpr std::chrono::seconds KProgramThreadLinger{10};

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
    Options.OnLog = [](const std::string& Line) { std::cout << Line << std::endl; };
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
    // Scripts connect for a command each, to one device or to a whole fleet: a thread that served
    // a connection waits a while for the next one.
    Options.ThreadLinger = KProgramThreadLinger;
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
    std::cout << "kolmsim listening on " << Listening(Options.Address, Sim)
              << (Faults.empty() ? "" : ", faults:" + Faults) << Jitter << std::endl;
    int Sig = 0;
    sigwait(&Signals, &Sig);
    Sim.Stop();
    std::cout << "kolmsim stopped" << std::endl;
    return 0;
}
