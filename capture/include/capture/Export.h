#pragma once
// A span of a capture written out for other programs: CSV (time in seconds, then one column of
// volts per channel) or WAV (the raw 16-bit samples, one WAV channel per capture channel, the
// capture's rate as sample rate; RF64 beyond 4 GiB). A file appears complete under its name or
// not at all. "-" is standard output; a FIFO or a character device is written in place; a folder,
// a block device, a socket, the capture itself or its description is refused. Nothing but a file
// the export created itself is ever removed, and nothing but a regular file is replaced.

#include <capture/CaptureFile.h>
#include <protocol/KolmErrors.h>

#include <cstdint>
#include <string>

// An export failed; the text is the sentence shown to the user. No file is left at the path.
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
