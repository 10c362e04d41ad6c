// A capture from the emulated device through the device library, then verify and convert on it:
// the file holds exactly the device's stream and its description says so.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ConsoleFixture.h"
#include <kolmctl/CommandLine.h>
#include <kolmsim/KolmSim.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/Wait.h>

using namespace kolmctl;
using namespace kolmctl::test;
namespace fs = std::filesystem;

namespace {

// The port must be read from the running simulator: the tests ask for port 0, so the number is
// known only once Start has bound one.
std::string HostOf(const TKolmSim& Sim) {
    return "127.0.0.1:" + std::to_string(Sim.Port());
}

// Binary mode keeps the bytes unchanged for the size and content comparisons. A file that cannot
// be opened gives an empty string, not an error, so callers check the size or the content.
std::string ReadAll(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Each test gets a temporary folder and a simulated device of its own, so file counts and
// connection counts start from zero and tests can run side by side.
class KolmctlCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place and creates the folder, so it needs a writable
        // buffer, and Folder may be set only after the call succeeded.
        std::string Template = ::testing::TempDir() + "kolmctl-capture-XXXXXX";
        ASSERT_NE(::mkdtemp(Template.data()), nullptr);
        Folder = Template;
        TKolmSimOptions O;
        O.Port = 0;
        Sim = std::make_unique<TKolmSim>(O);
        Sim->Start();
    }
    // The folder goes first; the simulator is a member and stops existing later, with the fixture.
    void TearDown() override { fs::remove_all(Folder); }

    // The capture files in the folder, sorted.
    std::vector<fs::path> Captures() const {
        std::vector<fs::path> Files;
        for (const auto& E : fs::directory_iterator(Folder)) {
            // Descriptions (.json) and exports (.csv, .wav) lie in the same folder and must not
            // count as captures. Only the extension decides, so a .bin file that a test writes
            // itself is counted too.
            if (E.path().extension() == ".bin") {
                Files.push_back(E.path());
            }
        }
        // directory_iterator gives no particular order; sorting makes an index such as
        // Captures()[0] repeatable.
        std::sort(Files.begin(), Files.end());
        return Files;
    }

    // Runs one short capture over all given hosts into Folder, with a JSON reply. The default
    // --scan takes sixteen channels, ch0 to ch15; an empty Scan leaves the option out and captures
    // channel 0 alone.
    TRun Capture(const std::vector<std::string>& Hosts, const std::string& Scan = "--scan") {
        std::vector<std::string> Args = {"--json"};
        for (const std::string& H : Hosts) {
            Args.insert(Args.end(), {"--host", H});
        }
        Args.insert(Args.end(), {"capture", "--rate", "2000", "--range", "+-5V", "--time", "0.3",
                                 "--out", Folder.string()});
        // An empty string must not be passed on, as it would reach the parser as an argument of
        // its own.
        if (!Scan.empty()) {
            Args.push_back(Scan);
        }
        return RunCtl(Args);
    }

    fs::path Folder;
    std::unique_ptr<TKolmSim> Sim;
};

} // namespace

TEST_F(KolmctlCapture, CaptureVerifyConvert) {
    const TRun R = Capture({HostOf(*Sim)}, "");
    ASSERT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    const nlohmann::json Doc = nlohmann::json::parse(R.Out);
    ASSERT_EQ(Captures().size(), 1u);
    const fs::path Bin = Captures()[0];
    EXPECT_EQ(Doc["file"], Bin.string());
    EXPECT_TRUE(Doc["complete"]);

    // The file is the device's stream of channel 0, byte for byte, and described as such.
    const std::string Bytes = ReadAll(Bin);
    // Without this check an empty capture would equal an empty expected stream and the comparison
    // below would pass.
    ASSERT_GT(Bytes.size(), 0u);
    std::string Expected;
    // A sample takes two bytes, so half the file's size is the number of samples to generate. The
    // length comes from the file itself; the test fixes the content, not how many samples were
    // captured.
    KolmSimAppendSamples(Expected, 0, Bytes.size() / 2, 0, 0);
    EXPECT_TRUE(Bytes == Expected);
    const nlohmann::json Description = nlohmann::json::parse(ReadAll(Doc["description"]));
    EXPECT_EQ(Description["bytes"], Bytes.size());
    EXPECT_EQ(Description["channels"], nlohmann::json::array({0}));
    EXPECT_EQ(Description["range"]["item"], "\u00B15V");
    EXPECT_EQ(Description["host"], HostOf(*Sim)); // on a port of its own: named with it
    // The document's log is the run's, as the window shows it: the count in hex.
    char Hex[32];
    // The count is upper-case hex without a prefix: 1200 bytes, for example, would read "Wrote 4B0
    // B". The verify line further down gives the same size in decimal.
    std::snprintf(Hex, sizeof Hex, "%zX", Bytes.size());
    EXPECT_EQ(Doc["log"],
              nlohmann::json::array({"Rate: 2000 Hz", "File: " + Bin.filename().string(),
                                     std::string("Wrote ") + Hex + " B"}));

    // No --host is given, because verify works from the capture and its description alone. With
    // one channel, the number of scans equals the number of two-byte samples.
    TRun V = RunCtl({"verify", Bin.string()});
    EXPECT_EQ(V.Exit, KExitDone) << testing::PrintToString(V.Err);
    EXPECT_EQ(V.Out, Bin.string() + ": " + std::to_string(Bytes.size()) + " bytes, " +
                         std::to_string(Bytes.size() / 2) +
                         " scans of 1 channels at 2000 Hz, SHA-256 as described.\n");

    const fs::path Csv = Folder / "out.csv";
    // At 2000 Hz, 0.01 s falls on scan 20, and the end is included: 21 rows after the header line.
    TRun C = RunCtl({"convert", Bin.string(), "--csv", Csv.string(), "--to", "0.01"});
    EXPECT_EQ(C.Exit, KExitDone) << testing::PrintToString(C.Err);
    const std::string CsvText = ReadAll(Csv);
    EXPECT_EQ(CsvText.substr(0, CsvText.find('\n')), "time_s,ch0_V");
    EXPECT_EQ(std::count(CsvText.begin(), CsvText.end(), '\n'), 1 + 21); // scans 0 ... 20
    const fs::path Wav = Folder / "out.wav";
    C = RunCtl({"convert", Bin.string(), "--wav", Wav.string()});
    EXPECT_EQ(C.Exit, KExitDone) << testing::PrintToString(C.Err);
    EXPECT_EQ(ReadAll(Wav).substr(0, 4), "RIFF");
}

TEST_F(KolmctlCapture, VerifyFindsAChangedOrCutFile) {
    ASSERT_EQ(Capture({HostOf(*Sim)}).Exit, KExitDone);
    const fs::path Bin = Captures().at(0);
    std::string Bytes = ReadAll(Bin);
    // Flipping one bit in the middle keeps the size and the scan count right, so the checksum is
    // the only thing left to complain about and exactly one error line is expected.
    Bytes[Bytes.size() / 2] ^= 1;
    // The stream is a temporary, closed at the end of this statement, so the changed bytes are in
    // the file before verify opens it.
    std::ofstream(Bin, std::ios::binary | std::ios::trunc) << Bytes;
    TRun V = RunCtl({"verify", Bin.string()});
    EXPECT_EQ(V.Exit, KExitDevice);
    ASSERT_EQ(V.Err.size(), 1u);
    EXPECT_EQ(V.Err[0].rfind("The capture's SHA-256 is ", 0), 0u) << V.Err[0];

    // One byte less breaks three things at once: the size, the whole number of scans (16 channels
    // of two bytes make 32 bytes each) and the checksum. Each gets a line of its own.
    fs::resize_file(Bin, Bytes.size() - 1);
    V = RunCtl({"verify", Bin.string()});
    EXPECT_EQ(V.Exit, KExitDevice);
    EXPECT_EQ(V.Err.size(), 3u) << testing::PrintToString(V.Err); // size, scans, SHA-256

    // A file that is not there is a usage error; a file that contradicts its description, as
    // above, ends with the device exit code.
    V = RunCtl({"verify", (Folder / "none.bin").string()});
    EXPECT_EQ(V.Exit, KExitUsage);
}

TEST_F(KolmctlCapture, VerifyAndConvertSayWhatIsWrongWithTheDescription) {
    const fs::path Bin = Folder / "run.bin";
    const fs::path Json = Folder / "run.json";
    // The data file exists and is readable, so whatever is refused below is due to the
    // description.
    std::ofstream(Bin, std::ios::binary) << std::string(8, '\0');
    const struct {
        const char* Text; // the description's text; null: none
        std::string Says;
    } Cases[] = {
        {nullptr, "Cannot read the description " + Json.string() + ": No such file or directory."},
        {"{}", Json.string() + ": The description has no \"format\"."},
        {"[1]", Json.string() + ": The description is not a JSON object."},
    };
    for (const auto& Case : Cases) {
        // Every case starts without a description, so the null case really has none and no text is
        // left from the case before. Removing a file that is not there is no error.
        fs::remove(Json);
        if (Case.Text != nullptr) {
            std::ofstream(Json, std::ios::binary) << Case.Text;
        }
        // Both commands must give the same single line for the same bad description, and convert
        // must fail before it creates its output.
        for (const std::vector<std::string>& Args :
             {std::vector<std::string>{"verify", Bin.string()},
              std::vector<std::string>{"convert", Bin.string(), "--csv",
                                       (Folder / "out.csv").string()}}) {
            SCOPED_TRACE(Args[0] + " with " + (Case.Text ? Case.Text : "no description"));
            const TRun R = RunCtl(Args);
            EXPECT_EQ(R.Exit, KExitUsage);
            EXPECT_EQ(R.Err, std::vector<std::string>{Case.Says});
            EXPECT_FALSE(fs::exists(Folder / "out.csv"));
        }
    }
}

TEST_F(KolmctlCapture, TwoDevicesOnTheirOwnPortsAtOnce) {
    TKolmSimOptions O;
    O.Port = 0;
    TKolmSim Other(O);
    Other.Start();
    // One call serves both devices and writes into one folder, which is what brings the file names
    // into conflict.
    const TRun R = Capture({HostOf(*Sim), HostOf(Other)});
    ASSERT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    // Same second, same name: the second file is numbered, neither replaces the other.
    ASSERT_EQ(Captures().size(), 2u);
    for (const fs::path& Bin : Captures()) {
        EXPECT_EQ(RunCtl({"verify", Bin.string()}).Exit, KExitDone) << Bin;
    }
    // Checked after both verify runs: one connection for each device means the capture connected
    // once and verify did not connect at all.
    EXPECT_EQ(Sim->AcceptedCount(), 1u);
    EXPECT_EQ(Other.AcceptedCount(), 1u);
}

// Ctrl+C ends a capture with 130; the file and its description say how far it got. The output
// speaks decimal, progress goes to standard error, and --name names the files without replacing
// one; the description names the host with its port.
TEST_F(KolmctlCapture, NamedInterruptedCaptureSaysSoInDecimal) {
    // Takes the name before the run, so that the capture has to move on to "bench (2)" and the old
    // content can be checked afterwards.
    std::ofstream(Folder / "bench.bin") << "earlier";
    TStringConsole Console;
    int Exit = -1;
    // RunKolmctl returns only when the capture ends, so it runs in a thread while the test plays
    // the user. Exit is written there and read only after join, which orders the two accesses.
    std::thread Run([&] {
        Exit = RunKolmctl({"--host", HostOf(*Sim), "capture", "--rate", "2000", "--range", "+-5V",
                           "--time", "60", "--out", Folder.string(), "--name", "bench"},
                          Console);
    });
    // Two progress lines show that the capture is under way, so the stop interrupts a running
    // capture and not its start. With --time 60 the run would not end by itself in the meantime.
    ASSERT_TRUE(WaitUntil([&] { return Console.ProgressLines().size() >= 2; }));
    Console.Stop.Request();
    Run.join();
    EXPECT_EQ(Exit, KExitInterrupted) << testing::PrintToString(Console.ErrLines());
    EXPECT_EQ(ReadAll(Folder / "bench.bin"), "earlier");
    const fs::path Bin = Folder / "bench (2).bin";
    ASSERT_TRUE(fs::exists(Bin)) << Console.OutText();
    EXPECT_EQ(Captures().size(), 2u);
    const std::string Bytes = std::to_string(fs::file_size(Bin));
    EXPECT_NE(Console.OutText().find("File: bench (2).bin\n"), std::string::npos)
        << Console.OutText();
    // The size is taken from the file and written in decimal, and the leading newline pins the
    // message to the start of a line.
    EXPECT_NE(Console.OutText().find("\nwrote " + Bytes + " bytes\n"), std::string::npos)
        << Console.OutText();
    const std::string First = Console.ProgressLines().front();
    EXPECT_EQ(First.rfind("capturing: ", 0), 0u) << First;
    EXPECT_NE(First.find(" bytes"), std::string::npos) << First;

    const nlohmann::json D = nlohmann::json::parse(ReadAll(Folder / "bench (2).json"));
    EXPECT_EQ(D["data_file"], "bench (2).bin");
    EXPECT_EQ(D["host"], HostOf(*Sim));
    EXPECT_FALSE(D["complete"]);
    // An interrupted capture is still consistent: its description records what was written, with
    // "complete" false, so verify accepts it.
    EXPECT_EQ(RunCtl({"verify", Bin.string()}).Exit, KExitDone);
}

// Files that are not what their names promise: a clear line and exit 2, never a hang or abort.
TEST_F(KolmctlCapture, HostileFilesAreRefusedWithTheRuleThatRefusedThem) {
    ASSERT_EQ(Capture({HostOf(*Sim)}).Exit, KExitDone);
    const fs::path Bin = Captures().at(0);
    // replace_extension changes the path it is called on, so it works on a copy and Bin keeps
    // naming the capture.
    const fs::path Json = fs::path(Bin).replace_extension(".json");
    const fs::path Other = Folder / "other.bin";
    const fs::path OtherJson = Folder / "other.json";
    // The pipe gets a good description, so the refusal can only concern the pipe. Opening a FIFO
    // for reading blocks while it has no writer, so a command that simply opened it would hang
    // here.
    fs::copy_file(Json, OtherJson);
    ASSERT_EQ(::mkfifo(Other.c_str(), 0600), 0);
    const fs::path Dir = Folder / "dir.bin";
    // Here the description is the folder; dir.bin itself is an ordinary empty file.
    fs::create_directory(Folder / "dir.json");
    std::ofstream(Dir) << "";
    const struct {
        std::vector<std::string> Args;
        std::string Error;
    } Cases[] = {
        {{"verify", Dir.string()},
         "Cannot read the description " + (Folder / "dir.json").string() +
             ": it is a folder, not a file."},
        {{"convert", Dir.string(), "--csv", "-"},
         "Cannot read the description " + (Folder / "dir.json").string() +
             ": it is a folder, not a file."},
        {{"verify", Other.string()},
         "Cannot read the capture " + Other.string() + ": it is not a regular file."},
        {{"convert", Other.string(), "--csv", (Folder / "o.csv").string()},
         "'" + Other.string() + "' is not a capture file: only a regular file can be."},
    };
    for (const auto& C : Cases) {
        const TRun R = RunCtl(C.Args);
        EXPECT_EQ(R.Exit, KExitUsage) << C.Args[1];
        EXPECT_EQ(R.Err, std::vector<std::string>{C.Error}) << C.Args[1];
    }
    // The capture and its description are never an export's output.
    const std::string Before = ReadAll(Bin);
    // The export is aimed first at the capture and then at its description. The capture is
    // compared byte for byte afterwards, and the verify run shows that the description survived as
    // well.
    for (const fs::path& Out : {Bin, Json}) {
        const TRun R = RunCtl({"convert", Bin.string(), "--wav", Out.string()});
        EXPECT_EQ(R.Exit, KExitDevice);
        ASSERT_EQ(R.Err.size(), 1u);
        EXPECT_NE(R.Err[0].find("it is the "), std::string::npos) << R.Err[0];
    }
    EXPECT_EQ(ReadAll(Bin), Before);
    EXPECT_EQ(RunCtl({"verify", Bin.string()}).Exit, KExitDone);

    // A capture cut short is exported as it is, and said to be so.
    fs::resize_file(Bin, Before.size() - 64);
    const TRun R = RunCtl({"convert", Bin.string(), "--csv", (Folder / "cut.csv").string()});
    // The exit code reports the mismatch although the export was written; both have to hold.
    EXPECT_EQ(R.Exit, KExitDevice);
    EXPECT_EQ(R.Err, std::vector<std::string>{
                         "The capture has " + std::to_string(Before.size() - 64) +
                         " bytes, its description says " + std::to_string(Before.size()) +
                         "; exported the shorter file as it is."});
    EXPECT_TRUE(fs::exists(Folder / "cut.csv"));
}

// "-" is standard output: the CSV itself and nothing else goes there.
TEST_F(KolmctlCapture, ConvertToStandardOutput) {
    ASSERT_EQ(Capture({HostOf(*Sim)}).Exit, KExitDone);
    const fs::path Bin = Captures().at(0);
    const fs::path Caught = Folder / "stdout.txt";
    // Anything the test program has buffered must leave before descriptor 1 is redirected, or it
    // would end up in the caught file among the CSV lines.
    std::fflush(stdout);
    // A second descriptor keeps the real standard output open, so it can be put back after the
    // run.
    const int hSaved = ::dup(STDOUT_FILENO);
    const int hCaught = ::open(Caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(hCaught, STDOUT_FILENO);
    const TRun R = RunCtl({"convert", Bin.string(), "--csv", "-", "--to", "0.001"});
    ::dup2(hSaved, STDOUT_FILENO);
    ::close(hSaved);
    ::close(hCaught);
    // Checks start only once standard output is restored, so a failure message reaches the
    // terminal and not the caught file.
    EXPECT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    // The CSV is written to descriptor 1 and does not pass through the console object, whose text
    // stays empty.
    EXPECT_EQ(R.Out, "");
    const std::string Csv = ReadAll(Caught);
    EXPECT_EQ(Csv.substr(0, Csv.find('\n')), "time_s,ch0_V,ch1_V,ch2_V,ch3_V,ch4_V,ch5_V,ch6_V,"
                                             "ch7_V,ch8_V,ch9_V,ch10_V,ch11_V,ch12_V,ch13_V,"
                                             "ch14_V,ch15_V");
    // 0.001 s at 2000 Hz is scan 2: scans 0, 1 and 2, after the header.
    EXPECT_EQ(std::count(Csv.begin(), Csv.end(), '\n'), 1 + 3);
}

TEST_F(KolmctlCapture, NoFolderNoDeviceNoFile) {
    TRun R = RunCtl({"--host", HostOf(*Sim), "capture", "--rate", "100", "--range", "0-10V",
                     "--time", "0.1", "--out", (Folder / "missing").string()});
    EXPECT_EQ(R.Exit, KExitUsage);
    EXPECT_EQ(R.Err, std::vector<std::string>{"The folder " + (Folder / "missing").string() +
                                              " does not exist."});
    // The folder is checked before any connection is made, so a wrong --out never reaches the
    // device.
    EXPECT_EQ(Sim->AcceptedCount(), 0u);

    // Listening gives a free port number and closing at once leaves nobody behind it, so the
    // connection attempt below fails.
    std::uint16_t Dead = 0;
    ::close(ListenOnLoopback(1, Dead));
    R = Capture({"127.0.0.1:" + std::to_string(Dead)});
    EXPECT_EQ(R.Exit, KExitNoConnection);
    ASSERT_EQ(R.Err.size(), 1u);
    EXPECT_EQ(R.Err[0], "Error 111 from ConnectPortA.");
    // A failed connection must leave no empty capture behind.
    EXPECT_TRUE(Captures().empty());
}
