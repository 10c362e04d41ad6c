#pragma once
// A span of a capture written out for other programs: CSV (time in seconds, then one column of
// volts per channel) or WAV (the raw 16-bit samples, one WAV channel per capture channel, the
// capture's rate as sample rate). The output appears complete under its name or not at all.

#include <capture/CaptureFile.h>
#include <protocol/KolmErrors.h>

#include <cstdint>
#include <string>

// An export failed; the text is the sentence shown to the user. Nothing is left at the path.
class EExportError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// The scans [First, End) whose times lie in [FromS, ToS], clipped to the file.
struct TScanSpan {
    std::uint64_t First = 0;
    std::uint64_t End = 0;
};
TScanSpan ScansBetween(const TCaptureFile& File, double FromS, double ToS);

void ExportCsv(const TCaptureFile& File, double FromS, double ToS, const std::string& OutPath);
void ExportWav(const TCaptureFile& File, double FromS, double ToS, const std::string& OutPath);
