// The capture file and the description beside it: what cannot be opened or read says why.
#include <capture/testing/CaptureFixture.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace capture::test {
namespace {

using CaptureFileTest = TCaptureDirTest;

// A description that agrees with itself, which the tests copy and then spoil one field at a time.
// Both start times name the same instant: 08:05:03 UTC is 09:05:03 at +01:00.
TCaptureDescription DescriptionOf(const std::string& DataFile) {
    TCaptureDescription D;
    D.DataFile = DataFile;
    D.StartedUtc = "2027-02-01T08:05:03Z";
    D.StartedLocal = "2027-02-01T09:05:03+01:00";
    D.RateRequestedHz = 1000;
    D.RateHz = 1000;
    D.Channels = {2, 5};
    // The first test expects this entry to read back as "0-10V", so reordering the range table
    // would break it.
    D.Range = RangeCodingOf(RangeTable()[4].Code);
    // 10 scans of 2 channels at 2 bytes a sample make 40; change Channels, Bytes or Scans alone
    // and the description contradicts itself.
    D.Bytes = 40;
    D.Scans = 10;
    D.bComplete = true;
    D.Sha256 = std::string(64, '0');
    return D;
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next read
// sees the whole text.
void WriteText(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

TEST_F(CaptureFileTest, TheDescriptionBesideIsReadAndCheckedOrSaysWhyNot) {
    const std::string Bin = WriteCapture("run.bin", 2, 10);
    const std::string Json = PathOf("run.json");
    // This has to run before run.json is written below, while the capture still stands alone.
    EXPECT_EQ(ReadDescriptionBeside(Bin), std::nullopt) << "none beside it is no error";

    WriteText(Json, DescriptionToJson(DescriptionOf("run.bin")));
    const auto Read = ReadDescriptionBeside(Bin);
    ASSERT_TRUE(Read.has_value());
    EXPECT_EQ(Read->Channels, (std::vector<int>{2, 5}));
    EXPECT_EQ(Read->Range.Item, "0-10V");
    const TCaptureLayout Layout = LayoutOf(*Read);
    EXPECT_EQ(Layout.Channels, Read->Channels);
    // The lowest 16-bit count stands for the bottom of the range, which is 0 V here because the
    // range does not go below zero.
    EXPECT_DOUBLE_EQ(Layout.Volts(-32768), 0.0);

    TCaptureDescription NoRate = DescriptionOf("run.bin");
    NoRate.RateHz = 0;
    // bUnreadable separates a file that could not be read from one whose content was refused. Each
    // Make returns void, as ASSERT_EQ requires, and a failed assertion there leaves only the
    // lambda, not the test.
    const struct {
        const char* What;
        std::function<void()> Make;
        bool bUnreadable;
        std::string Reason;
    } Cases[] = {
        {"a link to itself", [&] { ASSERT_EQ(::symlink(Json.c_str(), Json.c_str()), 0); }, true,
         "Too many levels of symbolic links"},
        {"not JSON", [&] { WriteText(Json, "{"); }, false,
         "The description is not JSON (syntax error at byte 2)."},
        {"no format", [&] { WriteText(Json, "{}"); }, false, "The description has no \"format\"."},
        {"a rate of 0", [&] { WriteText(Json, DescriptionToJson(NoRate)); }, false,
         "The description's \"rate_hz\" is 0.0, not a rate the device runs at (1 to 200000 Hz)."},
        {"a folder", [&] { ASSERT_EQ(::mkdir(Json.c_str(), 0700), 0); }, true,
         "it is a folder, not a file"},
        {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(Json.c_str(), 0600), 0); }, true,
         "it is a FIFO, not a regular file"},
        {"a link to an endless device", [&] { ASSERT_EQ(::symlink("/dev/zero", Json.c_str()), 0); },
         true, "it is a device, not a regular file"},
        {"larger than a description",
         [&] {
             // truncate does not create a file, so an empty one is made first and then stretched
             // to one byte past the limit, without writing a megabyte.
             WriteText(Json, "");
             ASSERT_EQ(::truncate(Json.c_str(), KMaxDescriptionBytes + 1), 0);
         },
         true, "it is larger than 1048576 bytes, the most such a file holds"},
    };
    // Every case starts with the name free, or mkdir, mkfifo and symlink would fail with EEXIST.
    // unlink takes away files, FIFOs and links (the link itself, never /dev/zero), and rmdir takes
    // the folder that unlink leaves.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        ::unlink(Json.c_str());
        ::rmdir(Json.c_str());
        Case.Make();
        try {
            ReadDescriptionBeside(Bin);
            ADD_FAILURE() << "read";
        } catch (const EDescriptionFileError& E) {
            // The error names the description, not the capture that was passed in.
            EXPECT_EQ(E.Path(), Json);
            EXPECT_EQ(E.Unreadable(), Case.bUnreadable);
            EXPECT_EQ(E.Reason(), Case.Reason);
            // An unreadable file's reason is a fragment that the message closes with a full stop;
            // a refused content's reason is already a full sentence and gets none added.
            EXPECT_EQ(std::string(E.what()),
                      Case.bUnreadable
                          ? "Cannot read the description '" + Json + "': " + Case.Reason + "."
                          : "The description '" + Json + "' cannot be used: " + Case.Reason);
        }
    }
}

TEST_F(CaptureFileTest, BadFilesAndLayoutsSayWhy) {
    const std::string Good = WriteCapture("good.bin", 1, 10);
    TCaptureLayout NoChannels = Layout(1);
    NoChannels.Channels.clear();
    TCaptureLayout NoRate = Layout(1);
    NoRate.RateHz = 0;
    TCaptureLayout NoRange = Layout(1);
    // NaN makes every ordered comparison false, so a check written only as "less than or equal to
    // 0" would let it through.
    NoRange.VoltsPerCount = std::nan("");
    // Nobody writes to it: opening it must not wait for a writer.
    ASSERT_EQ(::mkfifo(PathOf("fifo.bin").c_str(), 0600), 0);
    // The first three cases pair a bad path with a good layout, the last three a good file with
    // one bad layout field, so each failure has a single cause. Says is only a part of the
    // message.
    const struct {
        std::string Path;
        TCaptureLayout Layout;
        std::string Says;
    } Cases[] = {{PathOf("missing.bin"), Layout(1), "missing.bin': No such file"},
                 {fDir, Layout(1), "is not a capture file"},
                 {PathOf("fifo.bin"), Layout(1), "is not a capture file"},
                 {Good, NoChannels, "no channel"},
                 {Good, NoRate, "rate"},
                 {Good, NoRange, "volts per count"}};
    for (const auto& Case : Cases) {
        try {
            // The constructor itself must throw; reaching the next line means the bad input was
            // accepted.
            TCaptureFile File(Case.Path, Case.Layout);
            ADD_FAILURE() << Case.Says;
        } catch (const ECaptureError& E) {
            EXPECT_NE(std::string(E.what()).find(Case.Says), std::string::npos) << E.what();
        }
    }
}

// A capture against its description: every disagreement is its own sentence, in the order size,
// whole scans, SHA-256; the SHA-256 only when it was taken.
TEST_F(CaptureFileTest, ACaptureIsCheckedAgainstItsDescription) {
    const std::string Zeros(64, '0'), Ones(64, '1');
    TCaptureDescription NoChannel = DescriptionOf("run.bin");
    NoChannel.Channels.clear();
    // The 40 here and the 10 in Scans below are the values DescriptionOf sets, so they must change
    // together.
    const auto Size = [](std::uint64_t Bytes) {
        return "The capture has " + std::to_string(Bytes) + " bytes, its description says 40.";
    };
    const auto Scans = [](std::uint64_t Bytes, std::size_t Channels) {
        return "The capture's " + std::to_string(Bytes) + " bytes are not the 10 whole scans of " +
               std::to_string(Channels) + " channels its description says.";
    };
    const std::string Sha =
        "The capture's SHA-256 is " + Ones + ", its description says " + Zeros + ".";
    // Whole scans alone are not enough: 44 bytes are exactly 11 scans of 4 bytes and 36 are 9, yet
    // both draw the scans sentence because the description says 10. With no channels the size
    // still agrees at 40, but no number of scans can account for the bytes, so only that sentence
    // appears.
    const struct {
        TCaptureDescription D;
        std::uint64_t Bytes;
        std::optional<std::string> Sha256;
        std::vector<std::string> Sentences;
    } Cases[] = {
        {DescriptionOf("run.bin"), 40, std::nullopt, {}},
        {DescriptionOf("run.bin"), 40, Zeros, {}},
        {DescriptionOf("run.bin"), 40, Ones, {Sha}},
        {DescriptionOf("run.bin"), 44, std::nullopt, {Size(44), Scans(44, 2)}},
        {DescriptionOf("run.bin"), 41, Ones, {Size(41), Scans(41, 2), Sha}},
        {DescriptionOf("run.bin"), 36, Zeros, {Size(36), Scans(36, 2)}},
        {DescriptionOf("run.bin"), 0, std::nullopt, {Size(0), Scans(0, 2)}},
        {NoChannel, 40, Zeros, {Scans(40, 0)}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Bytes);
        const TCaptureCheck Check = CheckCaptureAgainst(Case.D, Case.Bytes, Case.Sha256);
        // Comparing the whole vector checks the order and the absence of extra sentences, not just
        // the wording.
        EXPECT_EQ(Check.Sentences, Case.Sentences);
        EXPECT_EQ(Check.Agrees(), Case.Sentences.empty());
        EXPECT_EQ(Check.bSizeAgrees, Case.Bytes == Case.D.Bytes);
        // A digest that was not taken counts as agreeing, so leaving it out never makes a check
        // fail.
        EXPECT_EQ(Check.bSha256Agrees, !Case.Sha256 || *Case.Sha256 == Zeros);
    }
    // 10 scans of 2 channels are 40 bytes: a description that says 11 scans is never met.
    TCaptureDescription Eleven = DescriptionOf("run.bin");
    // Bytes stays 40, so the size check passes and the scans sentence stands alone: 11 scans would
    // need 44 bytes.
    Eleven.Scans = 11;
    EXPECT_EQ(CheckCaptureAgainst(Eleven, 40, std::nullopt).Sentences,
              (std::vector<std::string>{"The capture's 40 bytes are not the 11 whole scans of 2 "
                                        "channels its description says."}));
}

// The digest is of the bytes on the disk; only a regular file is read, and whoever reads may stop.
TEST_F(CaptureFileTest, ACaptureIsDigestedOrSaysWhyNot) {
    // 300000 scans of 2 channels at 2 bytes are 1,200,000 bytes, enough to need more than one
    // read.
    const std::string Bin = WriteCapture("run.bin", 2, 300000);
    std::ifstream In(Bin, std::ios::binary);
    // istreambuf_iterator hands over the raw bytes, whereas istream_iterator would skip those that
    // look like white space.
    const std::string Bytes{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
    TSha256 Hash;
    // The expected digest is taken over all the bytes in one call, so a match shows that splitting
    // the file into reads changes nothing.
    Hash.Add(Bytes);
    int Reads = 0;
    const TCaptureDigest Digest = DigestOfCapture(Bin, [&] { ++Reads; });
    EXPECT_EQ(Digest.Bytes, Bytes.size());
    EXPECT_EQ(Digest.Sha256, Hash.HexDigest());
    EXPECT_GE(Reads, 2); // 1.2 MB: asked between reads, not once at the end
    // An empty capture is no error: its digest is that of a hash to which nothing was added.
    EXPECT_EQ(DigestOfCapture(WriteCapture("empty.bin", 2, 0)).Sha256, TSha256().HexDigest());

    // EStop derives from nothing, so it reaches the caller only if the digest lets foreign
    // exceptions through instead of turning them into its own error.
    struct EStop {};
    EXPECT_THROW(DigestOfCapture(Bin, [] { throw EStop(); }), EStop);

    // Nobody writes to it: it must be refused, not waited on.
    ASSERT_EQ(::mkfifo(PathOf("fifo.bin").c_str(), 0600), 0);
    // A missing file gives the system's own reason, while a FIFO and a folder share one sentence
    // because the test is for a regular file.
    const std::pair<std::string, std::string> Cases[] = {
        {PathOf("missing.bin"),
         "Cannot read the capture " + PathOf("missing.bin") + ": No such file or directory."},
        {PathOf("fifo.bin"),
         "Cannot read the capture " + PathOf("fifo.bin") + ": it is not a regular file."},
        {fDir, "Cannot read the capture " + fDir + ": it is not a regular file."},
    };
    for (const auto& [Path, Says] : Cases) {
        try {
            DigestOfCapture(Path);
            ADD_FAILURE() << Path;
        } catch (const ECaptureError& E) {
            EXPECT_EQ(std::string(E.what()), Says);
        }
    }
}

} // namespace
} // namespace capture::test
