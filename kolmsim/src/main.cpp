// kolmsim: plays one Kolm device until interrupted (Ctrl+C or SIGTERM).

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

void Usage(std::FILE* To) {
    std::fprintf(
        To,
        "Usage: kolmsim [--listen ADDR] [--port N] [--fault NAME[=N]]... [--hex] [--pcap FILE]\n"
        "Plays one Kolm device on a TCP port.\n"
        "  --listen ADDR  IPv4 address to listen on (default 127.0.0.1)\n"
        "  --listen-any   allow an address outside 127.0.0.0/8 (no authentication!)\n"
        "  --port N       TCP port (default %u; 0: any free port)\n"
        "  --idle-timeout S  close connections idle for S seconds (default 300; 0: never)\n"
        "  --fault F      play a fault on every connection (repeatable):\n%s"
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
    std::cout << "kolmsim listening on " << Options.Address << ":" << Sim.Port()
              << (Faults.empty() ? "" : ", faults:" + Faults) << std::endl;
    int Sig = 0;
    sigwait(&Signals, &Sig);
    Sim.Stop();
    std::cout << "kolmsim stopped" << std::endl;
    return 0;
}
