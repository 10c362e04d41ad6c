// kolmctl: every device action of the bench tools from a shell or a script.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <kolmctl/Kolmctl.h>

namespace {

// The signal that stopped the run: set by the handler before it requests the stop.
std::atomic<int> gStopSignal{SIGINT};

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
    std::string ReadInputUpTo(std::size_t Max) override {
        std::string Text(Max, '\0');
        std::cin.read(Text.data(), static_cast<std::streamsize>(Max));
        Text.resize(static_cast<std::size_t>(std::cin.gcount()));
        return Text;
    }
    void Progress(const std::string& Line, bool bDone) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        if (bTerminal) {
            // One line, rewritten in place and cleared at the end.
            std::cerr << '\r' << (bDone ? std::string() : Line) << "\x1b[K" << std::flush;
        } else if (!bDone) {
            std::cerr << Line << '\n' << std::flush;
        }
    }
    std::chrono::milliseconds ProgressInterval() const override {
        return std::chrono::milliseconds(bTerminal ? 250 : 1000);
    }
    int StoppedExit() const override { return 128 + gStopSignal.load(); }

private:
    std::mutex hMutex;
    const bool bTerminal = ::isatty(STDERR_FILENO) == 1;
};

TStdConsole* gConsole = nullptr;

extern "C" void OnInterrupt(int Signal) {
    // Only lock-free atomics and a byte into a pipe: all are safe in a signal handler. The first
    // signal names the exit status.
    if (!gConsole->Stop.Requested()) {
        gStopSignal.store(Signal);
    }
    gConsole->Stop.Request();
}

} // namespace

int main(int argc, char** argv) {
    TStdConsole Console;
    gConsole = &Console;
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const std::vector<std::string> Args(argv + 1, argv + argc);
    const int Code = kolmctl::RunKolmctl(Args, Console);
    std::cout.flush();
    // A name lookup the resolver still holds past the timeout may be running; the answer is
    // given, so the program ends without waiting for it.
    std::_Exit(Code);
}
