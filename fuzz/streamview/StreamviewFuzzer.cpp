// Opening a capture as the viewer does: the input is a description (JSON), a NUL byte, then the
// capture's bytes. The description is read into a layout; the capture is put in a file in memory
// (made once, rewritten for each input, so no input waits on a disk), mapped, summarised in the
// background and read back. A bad description is refused with an exception; anything it lets
// through must map, summarise every whole scan and agree with the file, its ragged ends and its
// deep views included.
#include <capture/CaptureFile.h>
#include <streamview/Summary.h>

#include <fuzz/FuzzChecks.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A file in memory, kept open for the life of the process; its path opens it again as any
// other program would open a capture.
struct TMemoryFile {
    TMemoryFile() : hFile(::memfd_create("streamview-fuzz.bin", MFD_CLOEXEC)) {
        KOLM_FUZZ_CHECK(hFile >= 0);
        Path = "/proc/self/fd/" + std::to_string(hFile);
    }
    ~TMemoryFile() { ::close(hFile); }
    void Write(std::string_view Bytes) const {
        KOLM_FUZZ_CHECK(::ftruncate(hFile, 0) == 0);
        KOLM_FUZZ_CHECK(::pwrite(hFile, Bytes.data(), Bytes.size(), 0) ==
                        static_cast<ssize_t>(Bytes.size()));
    }
    int hFile;
    std::string Path;
};

const TMemoryFile& Capture() {
    static const TMemoryFile Made;
    return Made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
    const std::size_t Split = Input.find('\0');
    if (Split == std::string_view::npos) {
        // No description: the viewer asks the user, which the window's tests cover.
        return 0;
    }
    TCaptureLayout Layout;
    try {
        Layout = LayoutOf(DescriptionFromJson(Input.substr(0, Split)));
    } catch (const EKolmError&) {
        return 0;
    }
    const std::string_view Bytes = Input.substr(Split + 1);
    Capture().Write(Bytes);
    const std::string& Bin = Capture().Path;

    TCaptureFile File(Bin, Layout);
    KOLM_FUZZ_CHECK(File.Bytes() == Bytes.size());
    KOLM_FUZZ_CHECK(File.Scans() == Bytes.size() / Layout.ScanBytes());
    streamview::TSummary Summary(File.ChannelCount());
    {
        streamview::TSummaryBuilder Builder(Bin, Layout.ScanBytes(), Summary, false);
        Builder.Wait();
        KOLM_FUZZ_CHECK(Builder.Finished() && Builder.Error().empty());
    }
    const std::uint64_t Scans = File.Scans();
    KOLM_FUZZ_CHECK(Summary.Scans() == Scans);
    const std::size_t C = File.ChannelCount();
    std::vector<std::int16_t> First(C);
    KOLM_FUZZ_CHECK(File.ReadScans(0, 1, First.data()) == (Scans > 0 ? 1u : 0u));
    const auto Stats = streamview::SpanStats(Summary, File, 0, Scans);
    for (std::size_t i = 0; i < Stats.size(); ++i) {
        KOLM_FUZZ_CHECK(Stats[i].Count == Scans);
        const streamview::TRawStats Raw = Summary.MinMax(File, i, 0, Scans);
        if (Raw.Count > 0) {
            KOLM_FUZZ_CHECK(Raw.Min <= Raw.Max);
            KOLM_FUZZ_CHECK(Raw.Min <= First[i] && First[i] <= Raw.Max);
        }
        // A span with ragged ends on both sides, read partly from the file.
        if (Scans > 2) {
            KOLM_FUZZ_CHECK(Summary.Stats(File, i, 1, Scans - 1).Count == Scans - 2);
        }
    }
    // The overview, and a deep view of raw samples.
    std::vector<streamview::TRawStats> Columns;
    for (const std::size_t Width : {std::size_t{64}, std::size_t{3}}) {
        Summary.Envelope(File, 0, static_cast<double>(Scans), Width, Columns);
        std::uint64_t Counted = 0;
        for (std::size_t c = 0; c < Width; ++c) {
            Counted += Columns[c * C].Count;
        }
        KOLM_FUZZ_CHECK(Counted == Scans);
    }
    return 0;
}
