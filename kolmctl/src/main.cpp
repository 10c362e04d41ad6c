// kolmctl: every device action of the bench tools from a shell or a script.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <poll.h>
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
        // Read beside the stop's descriptor, so that Ctrl+C ends a wait on a terminal or on a
        // pipe that sends nothing.
        std::string Text;
        const int hStop = Stop.Interrupt().Fd;
        char Block[65536];
        while (Text.size() < Max && !Stop.Requested()) {
            pollfd Fds[2] = {{STDIN_FILENO, POLLIN, 0}, {hStop, POLLIN, 0}};
            if (::poll(Fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (Fds[1].revents != 0) {
                break;
            }
            const ssize_t Got =
                ::read(STDIN_FILENO, Block, std::min(sizeof Block, Max - Text.size()));
            if (Got < 0 && errno == EINTR) {
                continue;
            }
            if (Got <= 0) {
                break;
            }
            Text.append(Block, static_cast<std::size_t>(Got));
        }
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
