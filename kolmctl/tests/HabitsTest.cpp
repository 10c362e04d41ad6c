// kolmctl as a new user meets it: no arguments, one number rule (options decimal, 0x and 0n
// everywhere, a write echoed in decimal too), one JSON shape for one-shot and polled reads and
// for bad input, a device's error lines as text in run, and the summary's words.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "ConsoleFixture.h"
#include "DeviceFixture.h"
#include <kolmctl/CommandLine.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>
#include <testsupport/ScriptedPeer.h>

using namespace kolmctl;
using namespace kolmctl::test;
using namespace std::chrono_literals;

TEST(KolmctlHabits, NoArgumentsPrintTheUsage) {
    const TRun R = RunCtl({});
    EXPECT_EQ(R.Exit, KExitUsage);
    EXPECT_NE(R.Out.find("read"), std::string::npos);
    EXPECT_NE(R.Out.find("options are decimal"), std::string::npos);
}

TEST(KolmctlHabits, OptionsAreDecimalAndTakeBothPrefixes) {
    const std::pair<const char*, std::uint64_t> KCounts[] = {
        {"10", 10}, {"0x10", 16}, {"0n10", 10}, {"0X1f", 31}};
    for (const auto& [Text, Count] : KCounts) {
        const TParsed P = ParseCommandLine({"read", "17", "--count", Text});
        ASSERT_TRUE(P.Line) << Text << ": " << P.Error;
        EXPECT_EQ(P.Line->Count, Count) << Text;
    }
    const TParsed P =
        ParseCommandLine({"capture", "--rate", "0x10", "--range", "0-1V", "--time", "1"});
    ASSERT_TRUE(P.Line) << P.Error;
    EXPECT_EQ(P.Line->Capture.RateHz, 16);
}

TEST(KolmctlHabits, OneJsonShapeAndBadInputAsJson) {
    auto Sim = StartedSim();
    const std::string Host = HostOf(Sim->Port());
    const TRun Once = RunCtl({"--host", Host, "--json", "read", "17"});
    const TRun Polled = RunCtl({"--host", Host, "--json", "read", "17", "--count", "1"});
    for (const TRun* R : {&Once, &Polled}) {
        ASSERT_EQ(R->Exit, KExitDone);
        const auto Doc = nlohmann::json::parse(R->Out);
        for (const char* Key : {"time", "host", "replies", "errors", "exit"}) {
            EXPECT_TRUE(Doc.contains(Key)) << Key << " in " << R->Out;
        }
    }
    const TRun Bad = RunCtl({"--host", Host, "--json", "write", "5=1FF"});
    EXPECT_EQ(Bad.Exit, KExitUsage);
    ASSERT_EQ(Bad.Err.size(), 1u);
    const auto Doc = nlohmann::json::parse(Bad.Err.front());
    EXPECT_EQ(Doc["exit"], KExitUsage);
    EXPECT_EQ(Doc["errors"][0], "Value 1FF does not fit the 8-bit register 0x05.");
    EXPECT_EQ(Sim->AcceptedCount(), 2u);
}

// A device that answers with "E": run shows its lines as text, and the summary says so.
TEST(KolmctlHabits, ADeviceErrorIsTextAndCountedAsOne) {
    TScriptedPeer Refusing;
    TScriptedPeer Answering;
    TRun R;
    std::thread Ctl([&] {
        R = RunCtl(
            {"--host", HostOf(Refusing.Port()), "--host", HostOf(Answering.Port()), "run", "-"},
            "17>\n");
    });
    const std::string Read = HexBytes("51 05 00 00 00 01 01 01 00 17 90");
    EXPECT_TRUE(Refusing.WaitForReceived(Read.size(), 5s));
    EXPECT_TRUE(Answering.WaitForReceived(Read.size(), 5s));
    Refusing.Send(Frame('E', HexBytes("01 0E 09 00") + "Bad read."));
    Answering.Send(Frame('R', HexBytes("01 01 02 00 17 00")));
    Ctl.join();
    EXPECT_EQ(R.Exit, KExitDevice);
    EXPECT_NE(R.Out.find("MID: E\nDevice error: Bad read.\n"), std::string::npos) << R.Out;
    ASSERT_FALSE(R.Err.empty());
    EXPECT_EQ(R.Err.back(), "2 hosts: 1 done, 1 device error");
}
