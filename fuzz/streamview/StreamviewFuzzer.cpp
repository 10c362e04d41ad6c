// Opening a capture as the viewer does: the input is a description (JSON), a NUL byte, then the
// capture's bytes. Both are written beside each other in a private folder, the description read
// into a layout, the capture mapped and summarised. A bad description is refused with an
// exception; anything it lets through must map, summarise every whole scan and agree with the
// file.
#include <capture/CaptureFile.h>
#include <streamview/Summary.h>

#include <fuzz/FuzzChecks.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

// Made on first use, removed when the process ends.
struct TFolder {
    TFolder() { KOLM_FUZZ_CHECK(::mkdtemp(Path.data()) != nullptr); }
    ~TFolder() { std::filesystem::remove_all(Path); }
    std::string Path = "/tmp/streamview-fuzz-XXXXXX";
};

const std::string& Folder() {
    static const TFolder Made;
    return Made.Path;
}

void WriteFile(const std::string& Path, std::string_view Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    KOLM_FUZZ_CHECK(Out.good());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
    const std::size_t Split = Input.find('\0');
    const std::string Bin = Folder() + "/capture.bin";
    const std::string Json = Folder() + "/capture.json";
    ::unlink(Json.c_str());
    if (Split == std::string_view::npos) {
        WriteFile(Bin, Input);
    } else {
        WriteFile(Json, Input.substr(0, Split));
        WriteFile(Bin, Input.substr(Split + 1));
    }
    const std::uint64_t Bytes = Split == std::string_view::npos ? Size : Size - Split - 1;

    TCaptureLayout Layout;
    try {
        const auto Description = ReadDescriptionBeside(Bin);
        if (!Description) {
            KOLM_FUZZ_CHECK(Split == std::string_view::npos);
            return 0;
        }
        Layout = LayoutOf(*Description);
    } catch (const EKolmError&) {
        return 0;
    }
    TCaptureFile File(Bin, Layout);
    KOLM_FUZZ_CHECK(File.Bytes() == Bytes);
    KOLM_FUZZ_CHECK(File.Scans() == Bytes / Layout.ScanBytes());
    streamview::TSummary Summary(File.ChannelCount());
    {
        streamview::TSummaryBuilder Builder(Bin, Layout.ScanBytes(), Summary, false);
        while (!Builder.Finished()) {
            std::this_thread::yield();
        }
        KOLM_FUZZ_CHECK(Builder.Error().empty());
    }
    KOLM_FUZZ_CHECK(Summary.Scans() == File.Scans());
    const auto Stats = streamview::SpanStats(Summary, File, 0, File.Scans());
    for (std::size_t i = 0; i < Stats.size(); ++i) {
        KOLM_FUZZ_CHECK(Stats[i].Count == File.Scans());
        const streamview::TRawStats Raw = Summary.MinMax(File, i, 0, File.Scans());
        if (Raw.Count > 0) {
            KOLM_FUZZ_CHECK(Raw.Min <= Raw.Max);
            KOLM_FUZZ_CHECK(Raw.Min <= File.Raw(0, i) && File.Raw(0, i) <= Raw.Max);
        }
    }
    std::vector<streamview::TRawStats> Columns;
    Summary.Envelope(File, 0, static_cast<double>(File.Scans()), 64, Columns);
    std::uint64_t Counted = 0;
    for (std::size_t c = 0; c < 64; ++c) {
        Counted += Columns[c * File.ChannelCount()].Count;
    }
    KOLM_FUZZ_CHECK(Counted == File.Scans());
    return 0;
}
