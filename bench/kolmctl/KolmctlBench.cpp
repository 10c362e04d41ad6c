// kolmctl's figures as compared pairs (bench/README.md), against kolmsim on loopback:
//  1. registers read per second: all 74 registers in one message and one round trip through
//     kolmctl's path (request built from the queue lines, the client's session, the reply decoded
//     and checked), against libmodbus reading the same count from its own server one register per
//     request, and 74 registers in one request; beside them, the same trips through the link and
//     the emulator alone, with none of kolmctl's work, against both;
//  2. "kolmctl read" of all 74 registers on 16 devices at once, each an emulator on its own port,
//     against the same on one device.
// With the emulators on the same cores as kolmctl, 16 devices at once cannot take less than the
// processor time of 16 one-device runs spread over the machine's cores; beside the pairs above:
//  3. that floor (16 x the processor time of a one-device run, both kolmctl's and the emulator's
//     share, over the cores this process may use) against the one-device run, and the 16-device
//     run against its floor;
//  4. 16 devices at once against one when every emulator answers a few milliseconds late, as a
//     device does: the devices, not the cores, are then what the command waits for;
//  6. all 74 registers read by name (every one named in a map, the names looked up, the values
//     typed and worded as kolmctl shows them) against the same 74 by offset, worded as hex;
//  5. a fleet: 256 devices (1,000 with KOLM_BENCH_FULL set) played by one emulator, each
//     answering 20 ms late give or take 5 ms, against one such device, and the peak resident
//     memory of the kolmctl program reading them all.
#include <bench/BenchPairs.h>
#include <bench/KolmctlReads.h>

#include <client/RegisterMap.h>
#include <convert/KolmConvert.h>
#include <kolmctl/CommandLine.h>
#include <kolmctl/Replies.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <modbus.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <kolmctl/CommandLine.h>
#include <kolmctl/Kolmctl.h>
#include <kolmctl/Replies.h>
#include <kolmsim/KolmSim.h>
#include <protocol/KolmDataItems.h>

using namespace kolmctl;

namespace {

using TClock = std::chrono::steady_clock;

constexpr int KRegisterCount = 74;
constexpr int KReads = 4000;      // of all 74 registers, per side
constexpr int KCommandRuns = 100; // of the whole command, per side
constexpr int KDevices = 16;
// How late every emulator answers in the pairs where the devices are the limit.
constexpr std::uint32_t KDeviceDelayMs = 20;
// A fleet's devices answer that late give or take this much, as devices on a network do.
constexpr std::uint32_t KFleetJitterMs = 5;
constexpr int KFleetDevices = 256;
constexpr int KFullFleetDevices = 1000;
// Runs of the whole command per side for a fleet: enough for a steady median, few enough that
// a thousand devices take seconds.
constexpr int KFleetRuns = 20;

bool FullBench() {
    const char* Full = std::getenv("KOLM_BENCH_FULL");
    return Full != nullptr && *Full != '\0';
}

double Seconds(TClock::duration D) {
    return std::chrono::duration<double>(D).count();
}

// Processor time of every thread of this process so far, user and system.
double ProcessCpuSeconds() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    const auto Of = [](const timeval& T) { return T.tv_sec + T.tv_usec / 1e6; };
    return Of(U.ru_utime) + Of(U.ru_stime);
}

int UsableCores() {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    if (sched_getaffinity(0, sizeof Set, &Set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&Set));
}

// Devices emulators in one, each answering DelayMs late, give or take JitterMs.
std::unique_ptr<TKolmSim> StartedSim(std::uint32_t DelayMs = 0, int Devices = 1,
                                     std::uint32_t JitterMs = 0) {
    TKolmSimOptions O;
    O.Port = 0;
    O.Devices = static_cast<std::size_t>(Devices);
    O.DelayJitter = std::chrono::milliseconds(JitterMs);
    // As the program runs it: no frames kept, and a connection's thread kept for the next one.
    O.ArchiveBytes = 0;
    O.ThreadLinger = std::chrono::seconds(10);
    if (DelayMs > 0) {
        O.Faults.push_back({TKolmFaultKind::Delay, DelayMs});
    }
    auto Sim = std::make_unique<TKolmSim>(O);
    Sim->Start();
    return Sim;
}

std::vector<TQueueCommand> AllReads() {
    std::vector<TQueueCommand> Reads = AllRegisterReads();
    if (Reads.size() != KRegisterCount) {
        throw std::logic_error("the register map changed");
    }
    return Reads;
}

TBenchValues KolmctlReads() {
    auto Sim = StartedSim();
    std::atomic<int> Frames{0};
    Sim->SetOnFrame([&](const std::string&) { ++Frames; });
    const double S = KolmctlReadSeconds(Sim->Port(), AllReads(), KReads, true);
    if (Frames.load() != KReads) {
        throw std::runtime_error("not one message per read of all registers");
    }
    return {{"registers/s", KReads * KRegisterCount / S}};
}

// A map naming every register of the device, in the types users give them.
TRegisterMap EveryRegisterNamed() {
    std::string Text = "registers:\n";
    int i = 0;
    for (const TQueueCommand& Read : AllReads()) {
        const std::string Off = "0x" + UIntToHex(Read.RegOff, 2);
        const std::string Name = "reg_" + UIntToHex(Read.RegOff, 2);
        static const char* const KKinds32[] = {
            "type: u32, unit: Hz", "type: i32, scale: 0.01, unit: degC", "type: f32, unit: V",
            "type: u32, enum: {0: idle, 1: run, 2: cal}",
            "type: u32, fields: {ready: 0, level: 4-6}"};
        const std::string Kind = RegWidth(Read.RegOff) == rds8
                                     ? (i % 2 == 0 ? "type: u8" : "type: i8, unit: dB")
                                     : KKinds32[i % 5];
        Text += "  - {name: " + Name + ", offset: " + Off + ", " + Kind + "}\n";
        ++i;
    }
    return TRegisterMap::FromText(Text, "bench.yaml");
}

// kolmctl's read of all 74 registers as the command line names them, by name or by offset: the
// registers looked up in the map, the request built, the round trip, and the reply's lines as
// kolmctl prints them (typed values by name, hex by offset).
TBenchValues NamedReads(bool bNames) {
    auto Sim = StartedSim();
    const TRegisterMap Map = EveryRegisterNamed();
    std::vector<std::string> Texts;
    for (const TRegEntry& E : Map.Entries()) {
        Texts.push_back(bNames ? E.Name : UIntToHex(E.Offset, 2));
    }
    TSession Session;
    if (!Session.Connect("127.0.0.1", Sim->Port(), std::chrono::seconds(5)).Ok()) {
        throw std::runtime_error("no connection to kolmsim");
    }
    std::size_t Shown = 0;
    const auto Start = std::chrono::steady_clock::now();
    for (int n = 0; n < KReads; ++n) {
        kolmctl::TCommandLine Line;
        Line.Kind = kolmctl::TCommandKind::Read;
        Line.Registers = Texts;
        kolmctl::ReadRegisters(Line, Map);
        const TSession::TExchange X =
            Session.Exchange(RequestBytes(Line.Commands), Line.Commands, std::chrono::seconds(5));
        if (!X.End.Ok() || !X.Check.Matches()) {
            throw std::runtime_error("no matching reply from kolmsim");
        }
        std::string Out;
        for (const TRegReading& R : Map.Readings(X.Check.Values)) {
            Out += kolmctl::ReadingText(R, !bNames) + "\n";
        }
        Shown += Out.size();
    }
    const double S =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    if (Shown == 0) {
        throw std::runtime_error("nothing shown");
    }
    return {{"registers/s", KReads * KRegisterCount / S}};
}

// The same trips with none of kolmctl's own work: a plain blocking socket, the request made once,
// the reply frame cut but neither decoded nor checked. What is left is the socket and the
// emulator, which kolmctl's side cannot be faster than.
TBenchValues LinkAndEmulatorReads() {
    auto Sim = StartedSim();
    return {{"registers/s",
             KReads * KRegisterCount / KolmctlReadSeconds(Sim->Port(), AllReads(), KReads, false)}};
}

// libmodbus reading from its own server on loopback, PerRequest registers a request.
TBenchValues ModbusReads(int PerRequest) {
    modbus_t* Server = modbus_new_tcp("127.0.0.1", 0);
    const int hListen = modbus_tcp_listen(Server, 1);
    sockaddr_in A{};
    socklen_t Len = sizeof(A);
    getsockname(hListen, reinterpret_cast<sockaddr*>(&A), &Len);
    modbus_mapping_t* Map = modbus_mapping_new(0, 0, KRegisterCount, 0);
    const int One = 1;
    std::thread ServerThread([&] {
        int Fd = hListen;
        if (modbus_tcp_accept(Server, &Fd) < 0) {
            return;
        }
        setsockopt(modbus_get_socket(Server), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        std::vector<std::uint8_t> Query(MODBUS_TCP_MAX_ADU_LENGTH);
        for (int N = 0; (N = modbus_receive(Server, Query.data())) >= 0;) {
            if (N > 0) {
                modbus_reply(Server, Query.data(), N, Map);
            }
        }
    });
    modbus_t* Client = modbus_new_tcp("127.0.0.1", ntohs(A.sin_port));
    if (modbus_connect(Client) != 0) {
        throw std::runtime_error("libmodbus connect failed");
    }
    setsockopt(modbus_get_socket(Client), IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    std::uint16_t Regs[KRegisterCount];
    const auto Start = TClock::now();
    for (int i = 0; i < KReads; ++i) {
        for (int Reg = 0; Reg < KRegisterCount; Reg += PerRequest) {
            if (modbus_read_registers(Client, Reg, PerRequest, Regs) != PerRequest) {
                throw std::runtime_error("libmodbus read failed");
            }
        }
    }
    const double S = Seconds(TClock::now() - Start);
    modbus_close(Client);
    modbus_free(Client);
    ServerThread.join();
    close(hListen);
    modbus_close(Server);
    modbus_free(Server);
    modbus_mapping_free(Map);
    return {{"registers/s", KReads * KRegisterCount / S}};
}

class TNullConsole : public TConsole {
public:
    void Out(const std::string& Text) override { fBytes += Text.size(); }
    // A run with several hosts ends with a summary line here; a failure shows in the exit status,
    // and its lines in what a failed run throws.
    void Err(const std::string& Line) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        fLastError = Line;
    }
    std::string ReadInput() override { return {}; }
    std::string LastError() {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fLastError;
    }

private:
    std::atomic<std::size_t> fBytes{0};
    std::mutex hMutex;
    std::string fLastError;
};

// "read" of every register, after the options that name the hosts.
std::vector<std::string> ReadArgs(std::vector<std::string> Args) {
    Args.push_back("read");
    for (const TQueueCommand& C : AllReads()) {
        Args.push_back(UIntToHex(C.RegOff, 2));
    }
    return Args;
}

// The whole "kolmctl read" of every register on Count devices, run after run: the wall time of
// one run, and the processor time of one run in this process (kolmctl and the emulators).
// Separate emulators, or with bFleet one emulator playing them all.
TBenchValues ReadOnDevices(int Count, std::uint32_t DelayMs = 0, int Runs = KCommandRuns,
                           bool bFleet = false, std::uint32_t JitterMs = 0) {
    std::vector<std::unique_ptr<TKolmSim>> Sims;
    std::vector<std::string> Args = {"--timeout", "5"};
    const auto AddHost = [&](std::uint16_t Port) {
        Args.insert(Args.end(), {"--host", "127.0.0.1:" + std::to_string(Port)});
    };
    if (bFleet) {
        Sims.push_back(StartedSim(DelayMs, Count, JitterMs));
        for (int i = 0; i < Count; ++i) {
            AddHost(Sims.back()->Port(static_cast<std::size_t>(i)));
        }
    } else {
        for (int i = 0; i < Count; ++i) {
            Sims.push_back(StartedSim(DelayMs));
            AddHost(Sims.back()->Port());
        }
    }
    Args = ReadArgs(std::move(Args));
    TNullConsole Console;
    const double CpuStart = ProcessCpuSeconds();
    const auto Start = TClock::now();
    for (int i = 0; i < Runs; ++i) {
        if (RunKolmctl(Args, Console) != KExitDone) {
            throw std::runtime_error("kolmctl read failed: " + Console.LastError());
        }
    }
    return {{"ms", Seconds(TClock::now() - Start) * 1000 / Runs},
            {"cpu ms", (ProcessCpuSeconds() - CpuStart) * 1000 / Runs}};
}

// What the kolmctl program alone spent on one run, from the kernel's account of the child.
struct TProgramRun {
    double PeakMiB = 0;
    double CpuMs = 0; // its start included
};

// The kolmctl program reading every register of Count devices of one emulator (in this
// process), from a hosts file.
TProgramRun KolmctlProgramRun(int Count) {
    auto Sim = StartedSim(KDeviceDelayMs, Count, KFleetJitterMs);
    const std::filesystem::path Hosts =
        std::filesystem::temp_directory_path() /
        ("kolmctl-bench-hosts-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream Out(Hosts);
        for (int i = 0; i < Count; ++i) {
            Out << "127.0.0.1:" << Sim->Port(static_cast<std::size_t>(i)) << "\n";
        }
    }
    std::vector<std::string> Args =
        ReadArgs({KOLMCTL_PROGRAM, "--timeout", "10", "--hosts", Hosts.string()});
    std::vector<char*> Argv;
    for (std::string& A : Args) {
        Argv.push_back(A.data());
    }
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t Child = 0;
    const int Spawned =
        posix_spawn(&Child, KOLMCTL_PROGRAM, &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    int Status = 0;
    rusage Usage{};
    const bool bRan = Spawned == 0 && ::wait4(Child, &Status, 0, &Usage) == Child;
    std::filesystem::remove(Hosts);
    if (!bRan || !WIFEXITED(Status) || WEXITSTATUS(Status) != KExitDone) {
        throw std::runtime_error("the kolmctl program failed on " + std::to_string(Count) +
                                 " devices");
    }
    const auto Ms = [](const timeval& T) { return T.tv_sec * 1e3 + T.tv_usec / 1e3; };
    return {static_cast<double>(Usage.ru_maxrss) / 1024, // KiB on Linux
            Ms(Usage.ru_utime) + Ms(Usage.ru_stime)};
}

// A fleet of Count devices against one device: both answer 20 ms late give or take 5 ms. The
// fleet's side also prints the kolmctl program's peak resident memory for that many devices.
TBenchValues ReadOnFleet(int Count) {
    const int Runs = Count > KFleetDevices ? KFleetRuns / 2 : KFleetRuns;
    TBenchValues Values = ReadOnDevices(Count, KDeviceDelayMs, Runs, true, KFleetJitterMs);
    if (Count > 1) {
        const TProgramRun Run = KolmctlProgramRun(Count);
        std::printf("RESULT|kolmctl_bench|kolmctl read of 74 registers on %d devices: peak "
                    "resident memory of the program|%.1f MiB|the target, 256 MiB|%.2f|<= 1\n",
                    Count, Run.PeakMiB, Run.PeakMiB / 256);
        std::printf("RESULT|kolmctl_bench|kolmctl read of 74 registers on %d devices: processor "
                    "time of the program, its start included|%.1f ms|the whole run's here, "
                    "emulator included: %.1f ms|-|-\n",
                    Count, Run.CpuMs, Values[1].second);
        Values.push_back({"peak MiB", Run.PeakMiB});
    }
    return Values;
}

// The least time Count devices at once can take here: the processor time of Count one-device
// runs spread evenly over the cores, as if nothing else ran ("ms", to pair with the runs
// themselves), and that processor time ("cpu ms").
TBenchValues FloorOfDevices(int Count) {
    const double CpuMs = Count * ReadOnDevices(1)[1].second;
    return {{"ms", CpuMs / UsableCores()}, {"cpu ms", CpuMs}};
}

// The least time a fleet's run can take here: its processor time (kolmctl's and the emulator's,
// on the same cores) spread evenly over the cores.
TBenchValues FloorOfFleet(int Count) {
    const double CpuMs =
        ReadOnDevices(Count, KDeviceDelayMs, KFleetRuns, true, KFleetJitterMs)[1].second;
    return {{"ms", CpuMs / UsableCores()}, {"cpu ms", CpuMs}};
}

} // namespace

int main(int argc, char** argv) {
    std::vector<TBenchPair> Pairs{
        {"registers read, kolmctl 74 in one message vs libmodbus 1 per request", "read-kolmctl",
         "read-libmodbus-1", "registers/s", ">= 20"},
        {"registers read, kolmctl 74 in one message vs libmodbus 74 in one request", "read-kolmctl",
         "read-libmodbus-74", "registers/s", ">= 1"},
        {"registers read, the link and kolmsim alone (request made once, reply not decoded) vs "
         "libmodbus 74 in one request",
         "read-link-kolmsim", "read-libmodbus-74", "registers/s", "-"},
        {"registers read, kolmctl 74 in one message vs the link and kolmsim alone", "read-kolmctl",
         "read-link-kolmsim", "registers/s", "-"},
        {"kolmctl read of 74 registers by name (looked up, typed, worded) vs the same by offset",
         "read-named", "read-offsets", "registers/s", ">= 0.9"},
        {"kolmctl read of 74 registers, 16 devices at once vs one device", "devices-16",
         "devices-1", "ms", "<= 2"},
        {"kolmctl read, floor of 16 devices here (16 x CPU of one run / cores) vs one device",
         "floor-16", "devices-1", "ms", "-"},
        {"kolmctl read, 16 devices at once vs that floor", "devices-16", "floor-16", "ms", "-"},
        {"kolmctl read, CPU of a run with 16 devices vs 16 x one device's", "devices-16",
         "floor-16", "cpu ms", "-"},
        {"kolmctl read, 16 devices at once vs one, each answering " +
             std::to_string(KDeviceDelayMs) + " ms late",
         "devices-16-late", "devices-1-late", "ms", "<= 2"},
    };
    const std::string Late = std::to_string(KDeviceDelayMs) + " ms late (jitter " +
                             std::to_string(KFleetJitterMs) + " ms), one emulator playing them";
    // A fleet against one device, its floor, and the fleet against its floor.
    const auto AddFleet = [&](const std::string& Count, const std::string& Side,
                              const std::string& Target) {
        Pairs.push_back(
            {"kolmctl read, " + Count + " devices at once vs one, each answering " + Late, Side,
             "fleet-1", "ms", Target});
        Pairs.push_back({"kolmctl read, floor of " + Count +
                             " devices here (the run's processor time / cores) vs one device",
                         Side + "-floor", "fleet-1", "ms", "-"});
        Pairs.push_back({"kolmctl read, " + Count + " devices at once vs that floor", Side,
                         Side + "-floor", "ms", "-"});
    };
    AddFleet("256", "fleet-256", "<= 2");
    if (FullBench()) {
        AddFleet("1,000", "fleet-1000", "<= 3");
    }
    const std::vector<TBenchSide> Sides{
        {"read-kolmctl", KolmctlReads},
        {"read-libmodbus-1", [] { return ModbusReads(1); }},
        {"read-libmodbus-74", [] { return ModbusReads(KRegisterCount); }},
        {"read-link-kolmsim", LinkAndEmulatorReads},
        {"read-named", [] { return NamedReads(true); }},
        {"read-offsets", [] { return NamedReads(false); }},
        {"devices-16", [] { return ReadOnDevices(KDevices); }},
        {"devices-1", [] { return ReadOnDevices(1); }},
        {"floor-16", [] { return FloorOfDevices(KDevices); }},
        {"devices-16-late", [] { return ReadOnDevices(KDevices, KDeviceDelayMs); }},
        {"devices-1-late", [] { return ReadOnDevices(1, KDeviceDelayMs); }},
        {"fleet-1", [] { return ReadOnFleet(1); }},
        {"fleet-256", [] { return ReadOnFleet(KFleetDevices); }},
        {"fleet-256-floor", [] { return FloorOfFleet(KFleetDevices); }},
        {"fleet-1000-floor", [] { return FloorOfFleet(KFullFleetDevices); }},
        {"fleet-1000", [] { return ReadOnFleet(KFullFleetDevices); }},
    };
    const int Code = RunBenchPairs(argc, argv, Pairs, Sides);
    if (Code < 0) {
        std::fprintf(stderr, "usage: %s [--pairs | --side=<side>]\n", argv[0]);
        return 2;
    }
    return Code;
}
