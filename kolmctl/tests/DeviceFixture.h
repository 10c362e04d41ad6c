// Emulated devices and hosts for kolmctl's tests: a started device on a port of its own, a port
// nothing listens on, a file of text.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <kolmsim/KolmSim.h>
#include <testsupport/LoopbackListener.h>

namespace kolmctl::test {

inline std::string HostOf(std::uint16_t Port) {
    return "127.0.0.1:" + std::to_string(Port);
}

// A loopback port that nothing listens on.
inline std::uint16_t DeadPort() {
    std::uint16_t Port = 0;
    ::close(ListenOnLoopback(1, Port));
    return Port;
}

// A loopback listener whose queue is full and that never accepts: a connect to it never
// completes. Close ends it, as the destructor does.
class TFullBacklog {
public:
    TFullBacklog() {
        hListen = ListenOnLoopback(0, fPort);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(fPort);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        hFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(hFiller, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    }
    ~TFullBacklog() { Close(); }
    TFullBacklog(const TFullBacklog&) = delete;
    TFullBacklog& operator=(const TFullBacklog&) = delete;
    std::uint16_t Port() const { return fPort; }
    void Close() {
        if (hListen >= 0) {
            ::close(hListen);
            ::close(hFiller);
            hListen = hFiller = -1;
        }
    }

private:
    std::uint16_t fPort = 0;
    int hListen = -1;
    int hFiller = -1;
};

inline std::unique_ptr<TKolmSim> StartedSim() {
    TKolmSimOptions O;
    O.Port = 0;
    auto Sim = std::make_unique<TKolmSim>(O);
    Sim->Start();
    return Sim;
}

inline std::string TempFile(const std::string& Name, const std::string& Text) {
    const std::string Path = ::testing::TempDir() + Name;
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
}

} // namespace kolmctl::test
