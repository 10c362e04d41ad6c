#pragma once
// A capture file opened for viewing: the raw interleaved little-endian 16-bit samples of a run,
// memory-mapped read-only, with the layout (channels, rate, volts per count) that says what the
// bytes mean. The file may still be growing; Refresh maps what the writer has added since.

#include <capture/CaptureDescription.h>
#include <protocol/KolmErrors.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Opening or reading a capture failed; the text is the sentence shown to the user.
class ECaptureError : public EKolmError {
public:
    using EKolmError::EKolmError;
};

// What the bytes of a capture mean.
struct TCaptureLayout {
    std::vector<int> Channels; // channel numbers, in the order they are interleaved
    double RateHz = 0;         // scans per second
    double VoltsPerCount = 1;
    double VoltsOffset = 0;

    std::size_t ScanBytes() const { return 2 * Channels.size(); }
    double Volts(std::int16_t Raw) const { return Raw * VoltsPerCount + VoltsOffset; }
    // Throws ECaptureError when the layout cannot describe any capture.
    void Check() const;
};

// The layout a description gives; throws ECaptureError for a sample coding other than
// interleaved little-endian int16 or a layout that describes no capture.
TCaptureLayout LayoutOf(const TCaptureDescription& Description);

class TCaptureFile {
public:
    // Maps Path read-only; throws ECaptureError with the reason when it cannot.
    TCaptureFile(const std::string& Path, TCaptureLayout Layout);
    ~TCaptureFile();
    TCaptureFile(const TCaptureFile&) = delete;
    TCaptureFile& operator=(const TCaptureFile&) = delete;

    const std::string& Path() const { return fPath; }
    const TCaptureLayout& Layout() const { return fLayout; }
    std::size_t ChannelCount() const { return fLayout.Channels.size(); }
    // Bytes on disk when last mapped, and the complete scans among them (a scan cut short at the
    // end, while a writer is busy or after a failed write, is left out).
    std::uint64_t Bytes() const { return fBytes; }
    std::uint64_t Scans() const { return fBytes / fLayout.ScanBytes(); }
    // Channel Index (0-based position in the scan) of scan Scan; Scan < Scans().
    std::int16_t Raw(std::uint64_t Scan, std::size_t Index) const {
        const unsigned char* P = fData + (Scan * fLayout.ScanBytes() + 2 * Index);
        return static_cast<std::int16_t>(P[0] | P[1] << 8);
    }
    // Copies up to Count whole scans from scan First on into Out (room for Count * ChannelCount()
    // samples) by reading the file, not through the mapping: a long run costs a copy instead of a
    // page fault per page, and a file cut meanwhile gives a short read instead of a crash. Returns
    // the scans copied: fewer at the end of Scans() or of the file.
    std::size_t ReadScans(std::uint64_t First, std::size_t Count, std::int16_t* Out) const;
    double Seconds(std::uint64_t Scan) const { return static_cast<double>(Scan) / fLayout.RateHz; }
    // While a writer is busy, the last bytes of the file may still be taken back (a write that
    // fails part-way is cut off again, up to one 64 KiB chunk); reading them through the mapping
    // after that would crash, so they are left out until the writer is done.
    static constexpr std::uint64_t KWriterChunk = 64 * 1024;
    void SetGrowing(bool bOn);
    // Lets go of the pages read through the mapping since the last call (they stay in the page
    // cache), so that looking about a large capture does not grow the process.
    void ReleasePages() const;
    // Maps the file as it is now (grown by a writer, or cut); returns whether Scans() changed.
    bool Refresh();

private:
    void Map(std::uint64_t Size);

    std::string fPath;
    TCaptureLayout fLayout;
    int hFile = -1;
    const unsigned char* fData = nullptr;
    std::uint64_t fMapped = 0;
    std::uint64_t fBytes = 0;
    bool bGrowing = false;
};

// A capture file as it is on the disk: its bytes, and the SHA-256 of them.
struct TCaptureDigest {
    std::uint64_t Bytes = 0;
    std::string Sha256;
};
// Reads the whole capture at Path; only a regular file is read (a FIFO or device under the name
// would hold the reader or never end). BetweenReads, when given, is called after every read and
// may throw to stop (Ctrl+C). Throws ECaptureError "Cannot read the capture PATH: REASON.".
TCaptureDigest DigestOfCapture(const std::string& Path,
                               const std::function<void()>& BetweenReads = {});

// A capture measured against its description.
struct TCaptureCheck {
    bool bSizeAgrees = true;
    bool bScansAgree = true;
    bool bSha256Agrees = true; // also when it was not checked
    // A sentence for each that does not agree, in the order size, whole scans, SHA-256.
    std::vector<std::string> Sentences;
    bool Agrees() const { return Sentences.empty(); }
};
// Bytes (and, when given, Sha256) of a capture against what its description D says: exactly its
// bytes, whole scans of its channels and as many as it says, and its SHA-256.
TCaptureCheck CheckCaptureAgainst(const TCaptureDescription& D, std::uint64_t Bytes,
                                  const std::optional<std::string>& Sha256);
