// A capture from the emulated device through the device library, then verify and convert on it:
// the file holds exactly the device's stream and its description says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ConsoleFixture.h"
#include <kolmctl/CommandLine.h>
#include <kolmsim/KolmSim.h>
#include <testsupport/LoopbackListener.h>

using namespace kolmctl;
using namespace kolmctl::test;
namespace fs = std::filesystem;

namespace {

std::string HostOf(const TKolmSim& Sim) {
    return "127.0.0.1:" + std::to_string(Sim.Port());
}

std::string ReadAll(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class KolmctlCapture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string Template = ::testing::TempDir() + "kolmctl-capture-XXXXXX";
        ASSERT_NE(::mkdtemp(Template.data()), nullptr);
        Folder = Template;
        TKolmSimOptions O;
        O.Port = 0;
        Sim = std::make_unique<TKolmSim>(O);
        Sim->Start();
    }
    void TearDown() override { fs::remove_all(Folder); }

    // The capture files in the folder, sorted.
    std::vector<fs::path> Captures() const {
        std::vector<fs::path> Files;
        for (const auto& E : fs::directory_iterator(Folder)) {
            if (E.path().extension() == ".bin") {
                Files.push_back(E.path());
            }
        }
        std::sort(Files.begin(), Files.end());
        return Files;
    }

    TRun Capture(const std::vector<std::string>& Hosts, const std::string& Scan = "--scan") {
        std::vector<std::string> Args = {"--json"};
        for (const std::string& H : Hosts) {
            Args.insert(Args.end(), {"--host", H});
        }
        Args.insert(Args.end(), {"capture", "--rate", "2000", "--range", "+-5V", "--time", "0.3",
                                 "--out", Folder.string()});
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
    ASSERT_GT(Bytes.size(), 0u);
    std::string Expected;
    KolmSimAppendSamples(Expected, 0, Bytes.size() / 2, 0, 0);
    EXPECT_TRUE(Bytes == Expected);
    const nlohmann::json Description = nlohmann::json::parse(ReadAll(Doc["description"]));
    EXPECT_EQ(Description["bytes"], Bytes.size());
    EXPECT_EQ(Description["channels"], nlohmann::json::array({0}));
    EXPECT_EQ(Description["range"]["item"], "\u00B15V");

    TRun V = RunCtl({"verify", Bin.string()});
    EXPECT_EQ(V.Exit, KExitDone) << testing::PrintToString(V.Err);
    EXPECT_EQ(V.Out, Bin.string() + ": " + std::to_string(Bytes.size()) + " bytes, " +
                         std::to_string(Bytes.size() / 2) +
                         " scans of 1 channels at 2000 Hz, SHA-256 as described.\n");

    const fs::path Csv = Folder / "out.csv";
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
    Bytes[Bytes.size() / 2] ^= 1;
    std::ofstream(Bin, std::ios::binary | std::ios::trunc) << Bytes;
    TRun V = RunCtl({"verify", Bin.string()});
    EXPECT_EQ(V.Exit, KExitDevice);
    ASSERT_EQ(V.Err.size(), 1u);
    EXPECT_EQ(V.Err[0].rfind("The capture's SHA-256 is ", 0), 0u) << V.Err[0];

    fs::resize_file(Bin, Bytes.size() - 1);
    V = RunCtl({"verify", Bin.string()});
    EXPECT_EQ(V.Exit, KExitDevice);
    EXPECT_EQ(V.Err.size(), 3u) << testing::PrintToString(V.Err); // size, scans, SHA-256

    V = RunCtl({"verify", (Folder / "none.bin").string()});
    EXPECT_EQ(V.Exit, KExitUsage);
}

TEST_F(KolmctlCapture, VerifyAndConvertSayWhatIsWrongWithTheDescription) {
    const fs::path Bin = Folder / "run.bin";
    const fs::path Json = Folder / "run.json";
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
        fs::remove(Json);
        if (Case.Text != nullptr) {
            std::ofstream(Json, std::ios::binary) << Case.Text;
        }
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
    const TRun R = Capture({HostOf(*Sim), HostOf(Other)});
    ASSERT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    // Same second, same name: the second file is numbered, neither replaces the other.
    ASSERT_EQ(Captures().size(), 2u);
    for (const fs::path& Bin : Captures()) {
        EXPECT_EQ(RunCtl({"verify", Bin.string()}).Exit, KExitDone) << Bin;
    }
    EXPECT_EQ(Sim->AcceptedCount(), 1u);
    EXPECT_EQ(Other.AcceptedCount(), 1u);
}

TEST_F(KolmctlCapture, NoFolderNoDeviceNoFile) {
    TRun R = RunCtl({"--host", HostOf(*Sim), "capture", "--rate", "100", "--range", "0-10V",
                     "--time", "0.1", "--out", (Folder / "missing").string()});
    EXPECT_EQ(R.Exit, KExitUsage);
    EXPECT_EQ(R.Err, std::vector<std::string>{"The folder " + (Folder / "missing").string() +
                                              " does not exist."});
    EXPECT_EQ(Sim->AcceptedCount(), 0u);

    std::uint16_t Dead = 0;
    ::close(ListenOnLoopback(1, Dead));
    R = Capture({"127.0.0.1:" + std::to_string(Dead)});
    EXPECT_EQ(R.Exit, KExitNoConnection);
    ASSERT_EQ(R.Err.size(), 1u);
    EXPECT_EQ(R.Err[0], "Error 111 from ConnectPortA.");
    EXPECT_TRUE(Captures().empty());
}
