// kolmctl as a function: the arguments in, lines out, the exit status back. The program hands it
// the real standard streams; tests hand it strings and run it beside an emulated device.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include <client/StopSignal.h>

namespace kolmctl {

// Where the output goes. Out takes whole lines (one host's group at once, or one watch line) and
// Err one error line without its line break; both are called from the thread that drives the
// hosts, and from the capture threads.
class TConsole {
public:
    virtual ~TConsole() = default;
    virtual void Out(const std::string& Text) = 0;
    virtual void Err(const std::string& Line) = 0;
    // Standard input, for "run -".
    virtual std::string ReadInput() = 0;
    // At most Max bytes of standard input: a console on an endless stream reads no further.
    virtual std::string ReadInputUpTo(std::size_t Max) {
        std::string Text = ReadInput();
        if (Text.size() > Max) {
            Text.resize(Max);
        }
        return Text;
    }
    // A capture's progress: one line, replaced by the next on a terminal, or one line among
    // others; bDone clears it at the end. Nothing by default.
    virtual void Progress(const std::string& Line, bool bDone) {
        (void)Line;
        (void)bDone;
    }
    // How often a progress line is worth showing.
    virtual std::chrono::milliseconds ProgressInterval() const {
        return std::chrono::milliseconds(1000);
    }

    // Requested by Ctrl+C or SIGTERM (or a test): every exchange ends at once, a capture at its
    // next look.
    TStopSignal Stop;
    // The exit status of a run that Stop ended: 128 and the signal's number, as the shell reports
    // a program the signal ended (SIGINT's unless the console knows better).
    virtual int StoppedExit() const { return 128 + SIGINT; }
};

// Runs one command line (without the program name) and returns its exit status.
int RunKolmctl(const std::vector<std::string>& Args, TConsole& Console);

} // namespace kolmctl
