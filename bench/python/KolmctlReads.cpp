// kolmctl's path for reads of all 74 registers (the request from the queue's commands, the client's
// session, the reply decoded and checked), against a kolmsim program on the port given, so that the
// Python package's reads are compared with it against the same emulator, process for process.
//   python_kolmctl_reads PORT COUNT   prints   registers/s <number>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <bench/KolmctlReads.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
        return 2;
    }
    const auto Port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int Count = std::stoi(argv[2]);
    const std::vector<TQueueCommand> Reads = AllRegisterReads();
    try {
        const double Seconds = KolmctlReadSeconds(Port, Reads, Count, true);
        std::printf("registers/s %.6g\n", Count * static_cast<double>(Reads.size()) / Seconds);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
