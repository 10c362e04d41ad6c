// kolmctl run in-process with its output caught in strings, beside an emulated device.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <kolmctl/Kolmctl.h>

namespace kolmctl::test {

// Gathers a run's output so that a test can check it afterwards, or from another thread while the
// run goes on. The overrides append under one mutex; the getters lock it too and return copies,
// which later output cannot change. RunCtl wraps one blocking run with a fresh console.
class TStringConsole : public TConsole {
public:
    explicit TStringConsole(std::string Input = {}) : fInput(std::move(Input)) {}
    void Out(const std::string& Text) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        fOut += Text;
    }
    void Err(const std::string& Line) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        fErr.push_back(Line);
    }
    // Gives the same whole text on each call; it needs no lock, since fInput is set only at
    // construction.
    std::string ReadInput() override { return fInput; }
    void Progress(const std::string& Line, bool bDone) override {
        std::lock_guard<std::mutex> Lock(hMutex);
        // A line passed with bDone set is dropped, so ProgressLines holds only the unfinished
        // ones.
        if (!bDone) {
            fProgress.push_back(Line);
        }
    }
    std::chrono::milliseconds ProgressInterval() const override {
        return std::chrono::milliseconds(50);
    }
    std::vector<std::string> ProgressLines() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fProgress;
    }

    std::string OutText() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fOut;
    }
    std::vector<std::string> ErrLines() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fErr;
    }

private:
    mutable std::mutex hMutex;
    std::string fInput;
    std::string fOut;
    std::vector<std::string> fErr;
    std::vector<std::string> fProgress;
};

// One run of kolmctl: its exit status, standard output and error lines.
struct TRun {
    // Stays -1 until RunKolmctl has returned.
    int Exit = -1;
    std::string Out;
    std::vector<std::string> Err;
};

inline TRun RunCtl(const std::vector<std::string>& Args, std::string Input = {}) {
    TStringConsole Console(std::move(Input));
    TRun R;
    R.Exit = RunKolmctl(Args, Console);
    R.Out = Console.OutText();
    R.Err = Console.ErrLines();
    return R;
}

} // namespace kolmctl::test
