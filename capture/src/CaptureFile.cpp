/*
 * Opens a recording of interleaved int16 samples, maps it for reading and hands out whole scans;
 * it also hashes a capture and compares it with its description. LayoutOf turns a description into
 * the checked layout that a TCaptureFile is built with. The object owns the descriptor and the
 * mapping: fMapped is the length mapped, fBytes the length in use, and Refresh moves both when the
 * file's size changes. DigestOfCapture opens the path for itself and CheckCaptureAgainst works on
 * the values passed in, so neither needs a TCaptureFile.
 */
#include <capture/CaptureFile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Call this right after the call that failed, before another one can overwrite errno.
std::string Reason() {
    return std::strerror(errno);
}

} // namespace

void TCaptureLayout::Check() const {
    if (Channels.empty()) {
        throw ECaptureError("The capture names no channel.");
    }
    // Negated so that NaN, for which the comparison is false, is refused along with 0 and negative
    // rates.
    if (!(RateHz > 0)) {
        throw ECaptureError("The capture's rate must be above 0 Hz.");
    }
    // A value that differs from itself is NaN, which the test against 0 would let through. A
    // negative VoltsPerCount is accepted.
    if (!(VoltsPerCount != 0) || VoltsPerCount != VoltsPerCount || VoltsOffset != VoltsOffset) {
        throw ECaptureError("The capture's range gives no volts per count.");
    }
}

// ReadScans copies samples byte for byte, without swapping or reordering, so any other coding has
// to be refused here.
TCaptureLayout LayoutOf(const TCaptureDescription& Description) {
    const auto& Sample = Description.Sample;
    if (Sample.Type != "int16" || Sample.Endian != "little" || !Sample.bInterleaved) {
        throw ECaptureError("Samples coded as " + Sample.Endian + "-endian " + Sample.Type +
                            (Sample.bInterleaved ? "" : ", not interleaved,") +
                            " cannot be shown; only interleaved little-endian int16 can.");
    }
    TCaptureLayout Layout;
    Layout.Channels = Description.Channels;
    Layout.RateHz = Description.RateHz;
    Layout.VoltsPerCount = Description.Range.VoltsPerCount;
    Layout.VoltsOffset = Description.Range.VoltsOffset;
    Layout.Check();
    return Layout;
}

TCaptureFile::TCaptureFile(const std::string& Path, TCaptureLayout Layout)
    : fPath(Path), fLayout(std::move(Layout)) {
    // Checked before the open, so that a throw here leaves no descriptor to close.
    fLayout.Check();
    // Opened without waiting, so that a FIFO under the name cannot hold the program; only a
    // regular file is kept.
    hFile = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (hFile < 0) {
        throw ECaptureError("Cannot open '" + Path + "': " + Reason() + ".");
    }
    struct stat St {};
    if (::fstat(hFile, &St) != 0 || !S_ISREG(St.st_mode)) {
        ::close(hFile);
        throw ECaptureError("'" + Path + "' is not a capture file: only a regular file can be.");
    }
    ::fcntl(hFile, F_SETFL, ::fcntl(hFile, F_GETFL) & ~O_NONBLOCK);
    // The destructor does not run for a constructor that throws, so the descriptor must be closed
    // by hand.
    try {
        Map(static_cast<std::uint64_t>(St.st_size));
        fBytes = fMapped;
    } catch (...) {
        ::close(hFile);
        throw;
    }
}

TCaptureFile::~TCaptureFile() {
    if (fData != nullptr) {
        ::munmap(const_cast<unsigned char*>(fData), fMapped);
    }
    ::close(hFile);
}

// The new mapping is made before the old one is dropped, so a failed mmap throws with the old one
// still in place. After a successful change, pointers into the old mapping are no longer valid.
void TCaptureFile::Map(std::uint64_t Size) {
    if (Size == fMapped) {
        return;
    }
    void* P = nullptr;
    // mmap refuses a length of 0, so an empty file has no mapping and fData stays null.
    if (Size > 0) {
        P = ::mmap(nullptr, Size, PROT_READ, MAP_SHARED, hFile, 0);
        if (P == MAP_FAILED) {
            throw ECaptureError("Cannot map '" + fPath + "': " + Reason() + ".");
        }
        // Drawing jumps about the file; read-ahead would only fill memory.
        ::madvise(P, Size, MADV_RANDOM);
    }
    if (fData != nullptr) {
        ::munmap(const_cast<unsigned char*>(fData), fMapped);
    }
    fData = static_cast<const unsigned char*>(P);
    fMapped = Size;
}

// Reads through the descriptor, not the mapping: if the file was cut meanwhile, pread just returns
// less, where touching a mapped page past the end would raise SIGBUS. Out must have room for Count
// whole scans.
std::size_t TCaptureFile::ReadScans(std::uint64_t First, std::size_t Count,
                                    std::int16_t* Out) const {
    if (First >= Scans()) {
        return 0;
    }
    const std::size_t ScanBytes = fLayout.ScanBytes();
    // Limited to the scans that are left: with 100 scans, First 90 and Count 20, only 10 are read.
    const std::size_t Want = std::min<std::uint64_t>(Count, Scans() - First) * ScanBytes;
    auto* Bytes = reinterpret_cast<char*>(Out);
    std::size_t Got = 0;
    while (Got < Want) {
        const ssize_t N =
            ::pread(hFile, Bytes + Got, Want - Got, static_cast<off_t>(First * ScanBytes + Got));
        if (N < 0 && errno == EINTR) {
            continue;
        }
        // An error ends the read just as the end of the file does; the caller sees only a smaller
        // count.
        if (N <= 0) {
            break;
        }
        Got += static_cast<std::size_t>(N);
    }
    // A scan read in part is not counted: 10 bytes of 4-byte scans give 2, and the 2 bytes left
    // over in Out mean nothing.
    return Got / ScanBytes;
}

// Changes nothing by itself; the usable length follows at the next Refresh.
void TCaptureFile::SetGrowing(bool bOn) {
    bGrowing = bOn;
}

// The mapping stays valid; pages dropped here are read from the file again when next touched.
void TCaptureFile::ReleasePages() const {
    if (fData != nullptr) {
        ::madvise(const_cast<unsigned char*>(fData), fMapped, MADV_DONTNEED);
    }
}

// True means that the number of scans changed. The mapping can have moved even when this returns
// false, so don't keep pointers into it across a call.
bool TCaptureFile::Refresh() {
    struct stat St {};
    if (::fstat(hFile, &St) != 0) {
        return false;
    }
    const auto Size = static_cast<std::uint64_t>(St.st_size);
    // While the file grows, its last KWriterChunk bytes are held back: three chunks on disk give
    // two to use. A file of one chunk or less gives 0, as the unsigned subtraction would otherwise
    // wrap.
    const std::uint64_t Usable = !bGrowing ? Size : Size > KWriterChunk ? Size - KWriterChunk : 0;
    if (Usable == fBytes) {
        return false;
    }
    // A file that shrank was cut by someone else: map only what is left, so that nothing reads
    // past its end.
    const std::uint64_t Before = Scans();
    // May throw; fBytes is set only afterwards, so it still matches the old mapping then.
    Map(Usable);
    fBytes = Usable;
    return Scans() != Before;
}

// BetweenReads may be empty. It runs after each block of at most 1 MiB, and an exception from it
// ends the digest.
TCaptureDigest DigestOfCapture(const std::string& Path, const std::function<void()>& BetweenReads) {
    const auto Unreadable = [&Path](const std::string& Reason) {
        return ECaptureError("Cannot read the capture " + Path + ": " + Reason + ".");
    };
    // Opened without waiting and read only when a regular file.
    const int hCapture = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (hCapture < 0) {
        throw Unreadable(std::strerror(errno));
    }
    // Closes the descriptor on every way out, including a throw from BetweenReads.
    struct TCloser {
        int hFile;
        ~TCloser() { ::close(hFile); }
    } Closer{hCapture};
    struct stat St {};
    if (::fstat(hCapture, &St) != 0 || !S_ISREG(St.st_mode)) {
        throw Unreadable("it is not a regular file");
    }
    TSha256 Hash;
    TCaptureDigest Digest;
    std::vector<char> Buffer(std::size_t{1} << 20);
    for (;;) {
        const ssize_t N = ::read(hCapture, Buffer.data(), Buffer.size());
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0) {
            throw Unreadable(std::strerror(errno));
        }
        if (N == 0) {
            break;
        }
        Hash.Add(Buffer.data(), static_cast<std::size_t>(N));
        // Counts what was hashed instead of taking st_size, so size and hash cover the same bytes
        // even if the file grows meanwhile.
        Digest.Bytes += static_cast<std::uint64_t>(N);
        if (BetweenReads) {
            BetweenReads();
        }
    }
    Digest.Sha256 = Hash.HexDigest();
    return Digest;
}

// Mismatches are collected, not thrown, so one call can report several. Without a Sha256 the hash
// is not compared and its flag keeps its default.
TCaptureCheck CheckCaptureAgainst(const TCaptureDescription& D, std::uint64_t Bytes,
                                  const std::optional<std::string>& Sha256) {
    TCaptureCheck Check;
    const std::uint64_t ScanBytes = 2 * D.Channels.size();
    if (Bytes != D.Bytes) {
        Check.bSizeAgrees = false;
        Check.Sentences.push_back("The capture has " + std::to_string(Bytes) +
                                  " bytes, its description says " + std::to_string(D.Bytes) + ".");
    }
    // The test for 0 comes first because a description without channels would make the divisions
    // fail. With 2 channels a scan is 4 bytes: 4000 bytes are 1000 scans, while 4002 are no whole
    // number of them.
    if (ScanBytes == 0 || Bytes % ScanBytes != 0 || Bytes / ScanBytes != D.Scans) {
        Check.bScansAgree = false;
        Check.Sentences.push_back("The capture's " + std::to_string(Bytes) + " bytes are not the " +
                                  std::to_string(D.Scans) + " whole scans of " +
                                  std::to_string(D.Channels.size()) +
                                  " channels its description says.");
    }
    // Compared as text, so the case of the hex digits matters.
    if (Sha256 && *Sha256 != D.Sha256) {
        Check.bSha256Agrees = false;
        Check.Sentences.push_back("The capture's SHA-256 is " + *Sha256 +
                                  ", its description says " + D.Sha256 + ".");
    }
    return Check;
}
