// kolmctl: every device action of the bench tools from a shell or a script.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <kolmctl/Kolmctl.h>
#include <link/DClientSocks.h>

namespace {

class TStdConsole : public kolmctl::TConsole {
public:
    void Out(const std::string& Text) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        std::cout << Text << std::flush;
    }
    void Err(const std::string& Line) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        std::cerr << Line << '\n' << std::flush;
    }
    std::string ReadInput() override {
        return std::string(std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>());
    }

private:
    std::mutex hMutex;
};

TStdConsole* gConsole = nullptr;

extern "C" void OnInterrupt(int) {
    // Only the lock-free flag: watch and capture end at their next look.
    gConsole->bStopRequested.store(true);
}

} // namespace

int main(int argc, char** argv) {
    TSocketLibrary Sockets;
    TStdConsole Console;
    gConsole = &Console;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const std::vector<std::string> Args(argv + 1, argv + argc);
    const int Code = kolmctl::RunKolmctl(Args, Console);
    std::cout.flush();
    // A connect to a host that never answered may still be waiting for the link's own limit;
    // the answer is given, so the program ends without it.
    std::_Exit(Code);
}
