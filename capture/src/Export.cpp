#include <capture/Export.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t KChunkScans = 4096;
// The most data a plain WAV file's 32-bit sizes can count; beyond it the file is RF64.
constexpr std::uint64_t KMaxPlainWavData = 0xFFFFFF00ull;

std::string Reason() {
    return std::strerror(errno);
}

bool SameFile(const struct stat& A, const std::string& Path) {
    struct stat B {};
    return ::stat(Path.c_str(), &B) == 0 && A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

bool WriteAll(int hFile, const char* Data, std::size_t Count) {
    while (Count > 0) {
        const ssize_t N = ::write(hFile, Data, Count);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N <= 0) {
            return false;
        }
        Data += N;
        Count -= static_cast<std::size_t>(N);
    }
    return true;
}

// Where an export goes. A regular file, or a name not taken yet, is written under a name of its
// own beside it and renamed over it at the end, so that a failure half way leaves neither a short
// file nor a damaged earlier one; a link to a regular file is followed, so that the link stays.
// Standard output ("-"), a FIFO or a character device (or a link to one) is written in place:
// never renamed over, never removed. A folder, a block device, a socket, the capture itself or
// its description is refused before anything is written. The only file ever removed is the one
// this export created.
class TOutput {
public:
    TOutput(const std::string& Path, const TCaptureFile& Input) : fPath(Path) {
        if (Path == "-") {
            hFile = STDOUT_FILENO;
            bInPlace = true;
            return;
        }
        struct stat Target {};
        if (::stat(Path.c_str(), &Target) != 0) {
            if (errno != ENOENT) {
                Fail(Reason());
            }
            struct stat Link {};
            if (::lstat(Path.c_str(), &Link) == 0) {
                Fail("it is a link to nothing");
            }
            fFinal = Path;
            CreatePart();
            return;
        }
        if (SameFile(Target, Input.Path())) {
            Fail("it is the capture being exported");
        }
        if (SameFile(Target, DescriptionPathFor(Input.Path()))) {
            Fail("it is the description of the capture being exported");
        }
        if (S_ISDIR(Target.st_mode)) {
            Fail("it is a folder");
        }
        if (S_ISFIFO(Target.st_mode) || S_ISCHR(Target.st_mode)) {
            // Opened without waiting: a FIFO nobody reads would otherwise hold the export (and
            // Ctrl+C) for ever.
            hFile = ::open(Path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (hFile < 0) {
                Fail(errno == ENXIO ? "no program reads from it" : Reason());
            }
            ::fcntl(hFile, F_SETFL, ::fcntl(hFile, F_GETFL) & ~O_NONBLOCK);
            bInPlace = true;
            bOwnFile = true;
            return;
        }
        if (!S_ISREG(Target.st_mode)) {
            Fail("it is neither a file nor a stream to write to");
        }
        char* Real = ::realpath(Path.c_str(), nullptr);
        if (Real == nullptr) {
            Fail(Reason());
        }
        fFinal = Real;
        std::free(Real);
        CreatePart();
    }
    ~TOutput() {
        if (bOwnFile) {
            ::close(hFile);
        }
        if (!fPart.empty() && !bKept) {
            ::unlink(fPart.c_str());
        }
    }
    TOutput(const TOutput&) = delete;
    TOutput& operator=(const TOutput&) = delete;

    int Handle() const { return hFile; }
    // Standard output, a FIFO or a device: written from the start, never sought in.
    bool InPlace() const { return bInPlace; }

    void Write(const char* Data, std::size_t Count) {
        if (!WriteAll(hFile, Data, Count)) {
            Fail(Reason());
        }
    }
    void Keep() {
        if (bOwnFile) {
            bOwnFile = false;
            if (::close(hFile) != 0 && !bInPlace) {
                Fail(Reason());
            }
        }
        if (!bInPlace) {
            if (::rename(fPart.c_str(), fFinal.c_str()) != 0) {
                Fail(Reason());
            }
            bKept = true;
        }
    }
    [[noreturn]] void Fail(const std::string& Why) const {
        throw EExportError("Cannot write '" + fPath + "': " + Why + ".");
    }

private:
    // A name of its own beside the target, taken only when free.
    void CreatePart() {
        for (int n = 1; n <= 100; ++n) {
            const std::string Part =
                fFinal + (n == 1 ? std::string() : "." + std::to_string(n)) + ".part";
            hFile = ::open(Part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (hFile >= 0) {
                fPart = Part;
                bOwnFile = true;
                return;
            }
            if (errno != EEXIST) {
                Fail(Reason());
            }
        }
        Fail("no free name beside it for the file being written");
    }

    std::string fPath;
    std::string fFinal;
    std::string fPart; // the file this export created; empty when written in place
    int hFile = -1;
    bool bOwnFile = false;
    bool bInPlace = false;
    bool bKept = false;
};

void AppendNumber(std::string& Out, double V) {
    char Buf[32];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, V);
    Out.append(Buf, R.ptr);
}

TScanSpan CheckedSpan(const TCaptureFile& File, double FromS, double ToS) {
    if (std::isnan(FromS) || std::isnan(ToS) || ToS < FromS) {
        throw EExportError("The span to export is empty.");
    }
    const TScanSpan Span = ScansBetween(File, FromS, ToS);
    if (Span.End <= Span.First) {
        throw EExportError("The span to export holds no scan.");
    }
    return Span;
}

// An unnamed file in the temporary folder, gone when closed: libsndfile seeks back to finish a
// WAV header, which a stream cannot do, so a WAV for a stream is made here and then copied.
int AnonymousFile(const TOutput& Out) {
    const char* Folder = std::getenv("TMPDIR");
    const std::string Dir = Folder != nullptr && *Folder != '\0' ? Folder : "/tmp";
    int hFile = ::open(Dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (hFile < 0) {
        std::string Template = Dir + "/kolm-wav-XXXXXX";
        hFile = ::mkstemp(Template.data());
        if (hFile >= 0) {
            ::unlink(Template.c_str());
        }
    }
    if (hFile < 0) {
        Out.Fail("no temporary file for the WAV in " + Dir + ": " + Reason());
    }
    return hFile;
}

void CopyToStream(int hFrom, TOutput& Out) {
    if (::lseek(hFrom, 0, SEEK_SET) != 0) {
        Out.Fail(Reason());
    }
    std::vector<char> Buffer(1 << 16);
    for (;;) {
        const ssize_t N = ::read(hFrom, Buffer.data(), Buffer.size());
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0) {
            Out.Fail(Reason());
        }
        if (N == 0) {
            return;
        }
        Out.Write(Buffer.data(), static_cast<std::size_t>(N));
    }
}

} // namespace

TScanSpan ScansBetween(const TCaptureFile& File, double FromS, double ToS) {
    const double Rate = File.Layout().RateHz;
    const auto Clip = [&](double Scan) -> std::uint64_t {
        if (!(Scan > 0)) {
            return 0;
        }
        return static_cast<std::uint64_t>(std::min(Scan, static_cast<double>(File.Scans())));
    };
    TScanSpan Span;
    Span.First = Clip(std::ceil(FromS * Rate));
    Span.End = std::max(Span.First, Clip(std::floor(ToS * Rate) + 1));
    return Span;
}

void ExportCsv(const TCaptureFile& File, double FromS, double ToS, const std::string& OutPath) {
    const TScanSpan Span = CheckedSpan(File, FromS, ToS);
    TOutput Out(OutPath, File);
    const TCaptureLayout& Layout = File.Layout();
    std::string Text = "time_s";
    for (int Channel : Layout.Channels) {
        Text += ",ch" + std::to_string(Channel) + "_V";
    }
    Text += '\n';
    for (std::uint64_t Scan = Span.First; Scan < Span.End; ++Scan) {
        AppendNumber(Text, File.Seconds(Scan));
        for (std::size_t i = 0; i < Layout.Channels.size(); ++i) {
            Text += ',';
            AppendNumber(Text, Layout.Volts(File.Raw(Scan, i)));
        }
        Text += '\n';
        if (Text.size() >= (1u << 20) || Scan + 1 == Span.End) {
            Out.Write(Text.data(), Text.size());
            Text.clear();
        }
    }
    Out.Keep();
}

void ExportWav(const TCaptureFile& File, double FromS, double ToS, const std::string& OutPath) {
    const TScanSpan Span = CheckedSpan(File, FromS, ToS);
    const TCaptureLayout& Layout = File.Layout();
    const double Rate = std::round(Layout.RateHz);
    if (Rate < 1 || Rate > 2147483647.0) {
        throw EExportError("A WAV file cannot carry a rate of " + std::to_string(Layout.RateHz) +
                           " Hz.");
    }
    TOutput Out(OutPath, File);
    SF_INFO Info{};
    Info.samplerate = static_cast<int>(Rate);
    Info.channels = static_cast<int>(Layout.Channels.size());
    // A plain WAV file counts its data in 32 bits; a longer one is RF64, its 64-bit sibling.
    const bool bLong = (Span.End - Span.First) * Layout.ScanBytes() > KMaxPlainWavData;
    Info.format = (bLong ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    const int hWavFile = Out.InPlace() ? AnonymousFile(Out) : Out.Handle();
    // The file stays this export's to close (SF_FALSE).
    SNDFILE* hWav = sf_open_fd(hWavFile, SFM_WRITE, &Info, SF_FALSE);
    if (hWav == nullptr) {
        if (Out.InPlace()) {
            ::close(hWavFile);
        }
        Out.Fail(sf_strerror(nullptr));
    }
    const auto CloseWav = [&] {
        const bool bClosed = sf_close(hWav) == 0;
        hWav = nullptr;
        return bClosed;
    };
    try {
        std::vector<short> Chunk;
        for (std::uint64_t Scan = Span.First; Scan < Span.End; Scan += KChunkScans) {
            const std::uint64_t N = std::min(KChunkScans, Span.End - Scan);
            Chunk.clear();
            for (std::uint64_t s = Scan; s < Scan + N; ++s) {
                for (std::size_t i = 0; i < Layout.Channels.size(); ++i) {
                    Chunk.push_back(File.Raw(s, i));
                }
            }
            if (sf_writef_short(hWav, Chunk.data(), static_cast<sf_count_t>(N)) !=
                static_cast<sf_count_t>(N)) {
                Out.Fail(sf_strerror(hWav));
            }
        }
        if (!CloseWav()) {
            Out.Fail("the file could not be completed");
        }
        if (Out.InPlace()) {
            CopyToStream(hWavFile, Out);
        }
    } catch (...) {
        if (hWav != nullptr) {
            sf_close(hWav);
        }
        if (Out.InPlace()) {
            ::close(hWavFile);
        }
        throw;
    }
    if (Out.InPlace()) {
        ::close(hWavFile);
    }
    Out.Keep();
}
