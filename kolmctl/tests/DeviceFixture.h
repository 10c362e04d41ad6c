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
