// Exports read back value by value: CSV parsed as text, WAV parsed chunk by chunk here (not
// through the library that wrote it).
#include <capture/testing/CaptureFixture.h>

#include <capture/Export.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace capture::test {
namespace {

// Reads until end of file, which for a FIFO means until the writer closes it. A file that cannot
// be opened gives an empty string, so the checks on the content fail instead.
std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
}

// Reads four little-endian bytes, starting with the highest: 10 27 00 00 gives 0x2710. A read past
// the end throws through at().
std::uint32_t U32(const std::string& S, std::size_t At) {
    std::uint32_t V = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to an unsigned byte comes first; where char is signed, a byte such as 0xFF
        // would otherwise widen to -1 and set all higher bits.
        V = V << 8 | static_cast<std::uint8_t>(S.at(At + i));
    }
    return V;
}

std::uint16_t U16(const std::string& S, std::size_t At) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(S.at(At)) |
                                      static_cast<std::uint8_t>(S.at(At + 1)) << 8);
}

struct TWav {
    std::uint16_t Format = 0, Channels = 0, Bits = 0;
    std::uint32_t Rate = 0;
    std::string Data;
};

// Walks the chunks by their sizes and passes over those it does not know, so neither their order
// nor extra ones matter. It uses EXPECT because the ASSERT macros cannot be used in a function
// that returns a value.
TWav ParseWav(const std::string& S) {
    TWav W;
    EXPECT_EQ(S.substr(0, 4), "RIFF");
    EXPECT_EQ(S.substr(8, 4), "WAVE");
    // The RIFF size does not count the 8 bytes of its own tag and size field.
    EXPECT_EQ(U32(S, 4), S.size() - 8);
    // The first chunk follows the 12 bytes of "RIFF", size and "WAVE". The condition makes sure
    // that a whole 8-byte chunk header is left to read.
    for (std::size_t At = 12; At + 8 <= S.size();) {
        const std::string Id = S.substr(At, 4);
        const std::uint32_t Size = U32(S, At + 4);
        if (Id == "fmt ") {
            W.Format = U16(S, At + 8);
            W.Channels = U16(S, At + 10);
            W.Rate = U32(S, At + 12);
            W.Bits = U16(S, At + 22);
        } else if (Id == "data") {
            W.Data = S.substr(At + 8, Size);
        }
        // Chunks start at even offsets, so one of odd size is followed by a pad byte that its size
        // leaves out.
        At += 8 + Size + (Size & 1);
    }
    return W;
}

class ExportTest : public TCaptureDirTest {};

// A time span and the scans it must select, First included and End excluded. Both times are
// inclusive: 0.1 to 0.2 s takes scans 100 to 200, so End is 201, and 0.5 to 0.5 s takes scan 500
// alone. Between scans the span shrinks inwards, so 0.1005 to 0.1015 s holds only scan 101. Times
// outside the capture are cut to its ends.
struct TSpanCase {
    double FromS, ToS;
    std::uint64_t First, End;
};
// 1000 scans at 1 kHz: scan s is at s ms.
const TSpanCase KSpans[] = {{0, 10, 0, 1000},     {0.1, 0.2, 100, 201}, {0.1005, 0.1015, 101, 102},
                            {0.5, 0.5, 500, 501}, {-3, 0.002, 0, 3},    {0.998, 50, 998, 1000}};

TEST_F(ExportTest, CsvHoldsTimeAndVoltsOfEveryScan) {
    const std::string Path = WriteCapture("c.bin", 3, 1000, 3);
    TCaptureFile File(Path, Layout(3));
    for (const auto& Span : KSpans) {
        SCOPED_TRACE(Span.FromS);
        // Every span writes to the same path, so rows left over from a longer export before it
        // would be found.
        const std::string Out = PathOf("out.csv");
        ExportCsv(File, Span.FromS, Span.ToS, Out);
        std::istringstream In(ReadAll(Out));
        std::string Line;
        ASSERT_TRUE(std::getline(In, Line));
        EXPECT_EQ(Line, "time_s,ch1_V,ch3_V,ch5_V");
        std::uint64_t Scan = Span.First;
        while (std::getline(In, Line)) {
            std::istringstream Fields(Line);
            std::string Field;
            ASSERT_TRUE(std::getline(Fields, Field, ','));
            // Exact equality: the printed time has to read back as the very double that scan /
            // rate gives.
            EXPECT_EQ(std::stod(Field), static_cast<double>(Scan) / 1000) << Line;
            for (std::size_t c = 0; c < 3; ++c) {
                ASSERT_TRUE(std::getline(Fields, Field, ','));
                // One count is 20 V / 65536, the step of a range from -10 V to 10 V.
                EXPECT_EQ(std::stod(Field), SampleAt(Scan, c) * (20.0 / 65536)) << Line;
            }
            EXPECT_FALSE(std::getline(Fields, Field, ','));
            ++Scan;
        }
        // Scan started at First and rose by one per row, so this checks the number of rows.
        EXPECT_EQ(Scan, Span.End);
    }
}

TEST_F(ExportTest, WavHoldsTheRawSamples) {
    const std::string Path = WriteCapture("w.bin", 16, 1000);
    TCaptureFile File(Path, Layout(16, 200000));
    // The same spans at 200 kHz.
    for (const auto& Span : KSpans) {
        SCOPED_TRACE(Span.FromS);
        const std::string Out = PathOf("out.wav");
        // The rate is 200 times higher, so times divided by 200 select the same scans: 0.1 s
        // becomes 0.0005 s, which at 200000 Hz is scan 100.
        ExportWav(File, Span.FromS / 200, Span.ToS / 200, Out);
        const TWav W = ParseWav(ReadAll(Out));
        EXPECT_EQ(W.Channels, 16);
        EXPECT_EQ(W.Rate, 200000u);
        EXPECT_EQ(W.Bits, 16);
        // A scan is 16 channels of 2 bytes, 32 in all. The test stops here on a wrong size, since
        // the loop below would read past the end of shorter data.
        ASSERT_EQ(W.Data.size(), (Span.End - Span.First) * 32);
        for (std::uint64_t s = 0; s < Span.End - Span.First; ++s) {
            for (std::size_t c = 0; c < 16; ++c) {
                // Samples are interleaved, so channel c of scan s starts at byte (s * 16 + c) * 2.
                // U16 gives an unsigned value, and the cast restores the sign.
                ASSERT_EQ(static_cast<std::int16_t>(U16(W.Data, (s * 16 + c) * 2)),
                          SampleAt(Span.First + s, c))
                    << s << " " << c;
            }
        }
    }
}

TEST_F(ExportTest, FailuresSayWhyAndLeaveNothing) {
    const std::string Path = WriteCapture("f.bin", 2, 100);
    TCaptureFile File(Path, Layout(2));
    const std::string Earlier = PathOf("earlier.csv");
    std::ofstream(Earlier) << "kept\n";
    // The 100 scans at 1 kHz end before 0.1 s, so 5 to 6 s is a valid span without a scan,
    // reported differently from one whose end lies before its start.
    const struct {
        double FromS, ToS;
        std::string Out;
        std::string Says;
    } Cases[] = {{0.05, 0.01, PathOf("a.csv"), "empty"},
                 {5, 6, PathOf("b.csv"), "holds no scan"},
                 {0, 1, PathOf("no/such/dir/c.csv"), "c.csv': No such file"},
                 {0, 1, fDir, "Cannot write"}};
    for (const auto& Case : Cases) {
        for (auto* Export : {&ExportCsv, &ExportWav}) {
            try {
                Export(File, Case.FromS, Case.ToS, Case.Out);
                ADD_FAILURE() << Case.Says;
            } catch (const EExportError& E) {
                // Looks for a part of the message only, as the full text includes the path.
                EXPECT_NE(std::string(E.what()).find(Case.Says), std::string::npos) << E.what();
            }
        }
    }
    // Counts every entry in the folder, so a temporary file under whatever name would show.
    std::size_t Files = 0;
    for (const auto& Entry : std::filesystem::directory_iterator(fDir)) {
        (void)Entry;
        ++Files;
    }
    EXPECT_EQ(Files, 2u); // the capture and the earlier export, nothing half written
    EXPECT_EQ(ReadAll(Earlier), "kept\n");
}

// What an export may write over: a regular file (through a link, the link stays), a FIFO or a
// character device in place; never the capture, its description, a folder or a file it did not
// make. All in the test's own folder, with /dev/null as the one device.
TEST_F(ExportTest, WritesOnlyWhereItMayAndReplacesNothingElse) {
    const std::string Bin = WriteCapture("s.bin", 1, 10);
    std::ofstream(PathOf("s.json")) << "{}";
    TCaptureFile File(Bin, Layout(1));
    std::ofstream(PathOf("real.csv")) << "earlier\n";
    ASSERT_EQ(::symlink(PathOf("real.csv").c_str(), PathOf("link.csv").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", PathOf("stdout").c_str()), 0);
    ASSERT_EQ(::symlink(PathOf("gone").c_str(), PathOf("dangling.csv").c_str()), 0);
    // Opening a FIFO for writing normally blocks until somebody reads; the export has to refuse
    // instead of hanging.
    ASSERT_EQ(::mkfifo(PathOf("unread.fifo").c_str(), 0600), 0);
    // A stranger's file beside the target: exporting to taken.csv must succeed and leave this one
    // as it is.
    std::ofstream(PathOf("taken.csv.part")) << "someone's\n";
    const struct {
        const char* Out;
        const char* Refused; // null: written
    } Cases[] = {
        {"link.csv", nullptr},
        {"stdout", nullptr},
        {"taken.csv", nullptr},
        {"s.bin", "it is the capture being exported"},
        {"s.json", "it is the description of the capture being exported"},
        {".", "it is a folder"},
        {"dangling.csv", "it is a link to nothing"},
        {"unread.fifo", "no program reads from it"},
    };
    for (const auto& Case : Cases) {
        // Both formats go to the same path in turn, so the WAV also has to replace an export that
        // is already there.
        for (auto* Export : {&ExportCsv, &ExportWav}) {
            SCOPED_TRACE(Case.Out);
            try {
                Export(File, 0, 1, PathOf(Case.Out));
                EXPECT_EQ(Case.Refused, nullptr);
            } catch (const EExportError& E) {
                // Must end the test when no refusal was expected, because the null Refused would
                // otherwise be appended to a string below.
                ASSERT_NE(Case.Refused, nullptr) << E.what();
                EXPECT_EQ(E.what(),
                          "Cannot write '" + PathOf(Case.Out) + "': " + Case.Refused + ".");
            }
        }
    }
    struct stat St {};
    // lstat looks at the link itself, where stat would follow it and report the file behind it.
    ASSERT_EQ(::lstat(PathOf("link.csv").c_str(), &St), 0);
    EXPECT_TRUE(S_ISLNK(St.st_mode));
    EXPECT_EQ(ReadAll(PathOf("real.csv")).substr(0, 4), "RIFF"); // the WAV went last
    ASSERT_EQ(::lstat(PathOf("stdout").c_str(), &St), 0);
    EXPECT_TRUE(S_ISLNK(St.st_mode));
    ASSERT_EQ(::lstat(PathOf("unread.fifo").c_str(), &St), 0);
    EXPECT_TRUE(S_ISFIFO(St.st_mode));
    EXPECT_EQ(ReadAll(PathOf("taken.csv.part")), "someone's\n");
    // One channel of 10 scans at 2 bytes each: the capture still has its full length.
    EXPECT_EQ(ReadAll(Bin).size(), 20u);
    EXPECT_EQ(ReadAll(PathOf("s.json")), "{}");
}

// A FIFO with a reader is written in place, WAV included (made aside, then copied).
TEST_F(ExportTest, AFifoWithAReaderGetsTheWholeExport) {
    const std::string Bin = WriteCapture("p.bin", 2, 100);
    TCaptureFile File(Bin, Layout(2));
    const std::string Fifo = PathOf("pipe");
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    for (auto* Export : {&ExportCsv, &ExportWav}) {
        std::string Got;
        // The reader needs its own thread, since opening a FIFO for reading blocks until a writer
        // opens it too.
        std::thread Reader([&] { Got = ReadAll(Fifo); });
        // The reader opens the FIFO first; until then the export would find nobody reading.
        for (int i = 0; i < 500; ++i) {
            try {
                Export(File, 0, 1, Fifo);
                break;
            } catch (const EExportError&) {
                // Up to 500 tries 10 ms apart give the reader about 5 seconds to open its end.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Got belongs to the reader thread until the join; reading it earlier would be a data
        // race.
        Reader.join();
        if (Export == &ExportWav) {
            // 100 scans of 2 channels at 2 bytes make 400 bytes.
            EXPECT_EQ(ParseWav(Got).Data.size(), 400u);
        } else {
            // One header line and 100 rows, each ended by a newline, the last one too.
            EXPECT_EQ(std::count(Got.begin(), Got.end(), '\n'), 101);
        }
    }
}

} // namespace
} // namespace capture::test
