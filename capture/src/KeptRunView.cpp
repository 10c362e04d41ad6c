/*
 * Passes a run's byte count to an optional callback, asks another callback whether to stop and
 * tells the run once it says so, and copies out the kept lines' text.
 */
#include <capture/KeptRunView.h>

#include <convert/KolmConvert.h>

void TKeptRunView::ShowProgress(std::uint64_t Bytes) {
    if (fProgress) {
        fProgress(Bytes);
    }
}

void TKeptRunView::ClearProgress() {
    if (fProgress) {
        // The empty optional tells the callback to clear, which a count of 0 would not.
        fProgress(std::nullopt);
    }
}

void TKeptRunView::ProcessMessages() {
    // Asked until it says stop, then no more: the run is already ending.
    if (fRun == nullptr || bStopAsked || !fShouldStop || !fShouldStop()) {
        return;
    }
    bStopAsked = true;
    fRun->RequestStop();
}

std::string TKeptRunView::FloatToStr(double Value) {
    return ::FloatToStr(Value);
}

std::vector<std::string> TKeptRunView::Texts() const {
    std::vector<std::string> Texts;
    Texts.reserve(fLines.size());
    for (const TRunLine& Line : fLines) {
        Texts.push_back(Line.Text);
    }
    return Texts;
}
