// The run's view for a program without a window (kolmctl, the Python package): the run's lines
// are kept with what they are, the running count goes to the program's own callback, and the
// program is asked between polls whether to stop, which ends the acquisition through the run's end
// steps. Numbers are written as the tools write them.
#pragma once

#include <capture/CaptureRun.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TKeptRunView : public TRunView {
public:
    // Asked once per poll of the library: true stops the run.
    using TStopCheck = std::function<bool()>;
    // The bytes that reached the file after each block; nullopt when the run is over.
    using TProgress = std::function<void(std::optional<std::uint64_t> Bytes)>;

    TKeptRunView(TStopCheck ShouldStop, TProgress Progress)
        : fShouldStop(std::move(ShouldStop)), fProgress(std::move(Progress)) {}
    // The run to stop; set before it runs.
    void SetRun(TCaptureRun& Run) { fRun = &Run; }

    void ClearLog() override { fLines.clear(); }
    void AppendLog(const std::string& Line) override { fLines.push_back({{}, Line, 0}); }
    void AppendRunLine(const TRunLine& Line) override { fLines.push_back(Line); }
    void ShowProgress(std::uint64_t Bytes) override;
    void ClearProgress() override;
    void ProcessMessages() override;
    std::string FloatToStr(double Value) override;

    const std::vector<TRunLine>& Lines() const { return fLines; }
    // The lines' texts, as Streamgrab's window shows them.
    std::vector<std::string> Texts() const;

private:
    TStopCheck fShouldStop;
    TProgress fProgress;
    TCaptureRun* fRun = nullptr;
    bool bStopAsked = false;
    std::vector<TRunLine> fLines;
};
