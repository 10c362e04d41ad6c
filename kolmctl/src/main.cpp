// kolmctl: every device action of the bench tools from a shell or a script.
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

private:
    std::mutex hMutex;
    const bool bTerminal = ::isatty(STDERR_FILENO) == 1;
};

TStdConsole* gConsole = nullptr;

extern "C" void OnInterrupt(int) {
    // Only a flag and a byte into a pipe: both are safe in a signal handler.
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
