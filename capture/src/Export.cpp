#include <capture/Export.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t KChunkScans = 4096;

// Writes to a file beside the target and renames it at the end, so that a failure half way
// leaves neither a short file nor a damaged earlier one.
class TPartFile {
public:
    explicit TPartFile(const std::string& Path) : fPath(Path), fPart(Path + ".part") {}
    ~TPartFile() {
        if (!bKept) {
            std::remove(fPart.c_str());
        }
    }
    TPartFile(const TPartFile&) = delete;
    TPartFile& operator=(const TPartFile&) = delete;

    const std::string& Part() const { return fPart; }
    void Keep() {
        if (std::rename(fPart.c_str(), fPath.c_str()) != 0) {
            throw EExportError("Cannot write '" + fPath + "': " + std::strerror(errno) + ".");
        }
        bKept = true;
    }
    [[noreturn]] void Fail(const std::string& Reason) const {
        throw EExportError("Cannot write '" + fPath + "': " + Reason + ".");
    }

private:
    std::string fPath;
    std::string fPart;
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
    TPartFile Out(OutPath);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> hOut(std::fopen(Out.Part().c_str(), "wb"),
                                                         &std::fclose);
    if (!hOut) {
        Out.Fail(std::strerror(errno));
    }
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
            if (std::fwrite(Text.data(), 1, Text.size(), hOut.get()) != Text.size()) {
                Out.Fail(std::strerror(errno));
            }
            Text.clear();
        }
    }
    if (std::fclose(hOut.release()) != 0) {
        Out.Fail(std::strerror(errno));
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
    // The WAV header counts the data in 32 bits.
    if ((Span.End - Span.First) * Layout.ScanBytes() > 0xFFFFFF00ull) {
        throw EExportError("The span is too long for a WAV file (4 GiB at most); export a shorter "
                           "one or use CSV.");
    }
    TPartFile Out(OutPath);
    SF_INFO Info{};
    Info.samplerate = static_cast<int>(Rate);
    Info.channels = static_cast<int>(Layout.Channels.size());
    Info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Opened here so that a failure names the system's reason.
    const int hPart = ::open(Out.Part().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (hPart < 0) {
        Out.Fail(std::strerror(errno));
    }
    SNDFILE* hWav = sf_open_fd(hPart, SFM_WRITE, &Info, SF_TRUE);
    if (hWav == nullptr) {
        ::close(hPart);
        Out.Fail(sf_strerror(nullptr));
    }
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
            const std::string Reason = sf_strerror(hWav);
            sf_close(hWav);
            Out.Fail(Reason);
        }
    }
    if (sf_close(hWav) != 0) {
        Out.Fail("the file could not be completed");
    }
    Out.Keep();
}
