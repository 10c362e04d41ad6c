// kolmctl's path for reads of all 74 registers (the request from the queue's commands, the link,
// the reply decoded and checked), against a kolmsim program on the port given, so that the
// Python package's reads are compared with it against the same emulator, process for process.
//   python_kolmctl_reads PORT COUNT   prints   registers/s <number>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <kolmctl/DeviceSession.h>
#include <kolmctl/Replies.h>
#include <protocol/KolmDataItems.h>

using namespace kolmctl;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
        return 2;
    }
    const auto Port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int Count = std::stoi(argv[2]);
    std::vector<TQueueCommand> Reads;
    for (unsigned Off = 0; Off <= 0xFF; ++Off) {
        if (RegWidth(static_cast<std::uint8_t>(Off)) != rdsNone) {
            Reads.push_back({false, static_cast<std::uint8_t>(Off), 0});
        }
    }
    TDIDTables Tables;
    RegisterRegAccessDIDs(Tables);
    TDeviceSession Session;
    if (Session.Connect("127.0.0.1", Port) != 0) {
        std::fprintf(stderr, "no connection to kolmsim\n");
        return 1;
    }
    const auto Start = std::chrono::steady_clock::now();
    for (int i = 0; i < Count; ++i) {
        Session.Send(RequestBytes(Reads));
        std::string Frame;
        if (Session.NextFrame(TClock::now() + std::chrono::seconds(5), Frame) !=
            TWaitResult::Frame) {
            std::fprintf(stderr, "no reply from kolmsim\n");
            return 1;
        }
        if (!CheckReply(Reads, *TMessageItem::CreateFromString(Frame, Tables.MISO)).Matches()) {
            std::fprintf(stderr, "the reply does not match\n");
            return 1;
        }
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    std::printf("registers/s %.6g\n", Count * static_cast<double>(Reads.size()) / Seconds);
    return 0;
}
