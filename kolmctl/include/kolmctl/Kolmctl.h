// kolmctl as a function: the arguments in, lines out, the exit status back. The program hands it
// the real standard streams; tests hand it strings and run it beside an emulated device.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace kolmctl {

// Where the output goes. Out takes whole lines (one host's group at once, or one watch line) and
// Err one error line without its line break; both are called from the hosts' threads.
class TConsole {
public:
    virtual ~TConsole() = default;
    virtual void Out(const std::string& Text) = 0;
    virtual void Err(const std::string& Line) = 0;
    // Standard input, for "run -".
    virtual std::string ReadInput() = 0;

    // Set by Ctrl+C (or a test): watch and capture end at their next look.
    std::atomic<bool> bStopRequested{false};
};

// Runs one command line (without the program name) and returns its exit status.
int RunKolmctl(const std::vector<std::string>& Args, TConsole& Console);

} // namespace kolmctl
