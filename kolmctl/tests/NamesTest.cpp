// kolmctl by name: registers read and written by the names of a map against the emulated device,
// the exact bytes of a 64-bit pair against a scripted peer, the map printed, and every bad map or
// value refused with one line, exit 2 and nothing sent.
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

namespace {

// Covers a float, a scaled integer, a 64-bit pair, labels, bit fields and a read-only register.
// The pair fills offsets 20 and 24, so no other entry may use 24.
constexpr const char* KBenchMap = R"(registers:
  - {name: gain, offset: 0x18, type: f32, unit: V/V}
  - {name: temp, offset: 0x1C, type: i32, scale: 0.01, unit: degC}
  - {name: count, offset: 0x20, type: u64, words: low-first}
  - {name: mode, offset: 0x05, type: u8, enum: {0: idle, 1: run, 2: cal}}
  - {name: flags, offset: 0x06, type: u8, fields: {ready: 0, fault: 3, level: 4-6}}
  - {name: serial, offset: 0x28, type: u32, access: r}
)";

// Gives each test a device of its own and the bench map as a file. The names adc.rate and
// adc.range are not in that map, yet they work alongside it.
class KolmctlNames : public ::testing::Test {
protected:
    std::unique_ptr<TKolmSim> Sim = StartedSim();
    std::string MapFile = TempFile("bench-map.yaml", KBenchMap);

    TRun Ctl(std::vector<std::string> Args, bool bBenchMap = true) {
        // False for a test that passes its own --map. The host is inserted last and so stands
        // first, ahead of the map and the command.
        if (bBenchMap) {
            Args.insert(Args.begin(), {"--map", MapFile});
        }
        Args.insert(Args.begin(), {"--host", HostOf(Sim->Port()), "--timeout", "5"});
        return RunCtl(Args);
    }
};

} // namespace

TEST_F(KolmctlNames, WrittenAndReadByName) {
    TRun R = Ctl({"write", "gain=2.25", "temp=-12.34", "count=0x100000002", "mode=cal",
                  "flags=ready,fault,level=5", "adc.rate=10000", "adc.range=+-5V"});
    ASSERT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    EXPECT_EQ(R.Out, "gain=2.25 V/V\ntemp=-12.34 degC\ncount=4294967298\nmode=cal\n"
                     "flags=ready fault level=5\nadc.rate=10000 Hz\nadc.range=+-5V\n");
    // As a 32-bit float, 2.25 is 1.125 times 2, which is stored as 40100000.
    EXPECT_EQ(Sim->RegValue(0x18), 0x40100000u);
    // The raw value is the value divided by the scale: -12.34 / 0.01 = -1234, held in two's
    // complement as FFFFFB2E.
    EXPECT_EQ(Sim->RegValue(0x1C), static_cast<std::uint32_t>(-1234));
    // With low-first the low word 2 goes to offset 20 and the high word 1 to 24.
    EXPECT_EQ(Sim->RegValue(0x20), 2u);
    EXPECT_EQ(Sim->RegValue(0x24), 1u);
    EXPECT_EQ(Sim->RegValue(0x05), 2u);
    // ready is bit 0 (01), fault is bit 3 (08) and level 5 stands in bits 4-6 (50), together 59.
    EXPECT_EQ(Sim->RegValue(0x06), 0x59u);
    EXPECT_EQ(Sim->RegValue(0xC4), KADCRangeCodes[1]);
    // One message for every write.
    EXPECT_EQ(Sim->ReceivedFrames().size(), 1u);

    R = Ctl({"read", "temp", "count", "mode", "05", "--raw"});
    // --raw shows registers instead of values: the pair falls apart into two lines, and register
    // 5, asked for by name and by offset, is printed twice.
    EXPECT_EQ(R.Out, "1C=FFFFFB2E\n20=00000002\n24=00000001\n05=02\n05=02\n");

    R = Ctl({"--json", "read", "temp", "count", "mode", "17"});
    ASSERT_EQ(R.Exit, KExitDone);
    const auto Doc = nlohmann::json::parse(R.Out);
    const auto& Replies = Doc["replies"];
    ASSERT_EQ(Replies.size(), 4u);
    EXPECT_EQ(Replies[0]["name"], "temp");
    EXPECT_EQ(Replies[0]["unit"], "degC");
    EXPECT_DOUBLE_EQ(Replies[0]["value"].get<double>(), -12.34);
    EXPECT_EQ(Replies[0]["raw"], 0xFFFFFB2Eu);
    EXPECT_EQ(Replies[1]["value"], 4294967298u);
    EXPECT_EQ(Replies[1]["width"], 64);
    EXPECT_EQ(Replies[2]["value"], "cal");
    // Offset 17 has no entry in the map, so its name is null and its value is the raw number.
    EXPECT_TRUE(Replies[3]["name"].is_null());
    EXPECT_EQ(Replies[3]["value"], Replies[3]["raw"]);

    // A range may end at a name; the pair's two registers read as one.
    R = Ctl({"read", "gain..count"});
    EXPECT_EQ(R.Out, "gain=2.25 V/V\ntemp=-12.34 degC\ncount=4294967298\n");
}

TEST_F(KolmctlNames, BadMapsAndValuesSendNothing) {
    const std::string Bad = TempFile("bad-map.yaml", "registers:\n  - {name: g1, offset: 0x19, "
                                                     "type: u32}\n");
    const std::string Folder = ::testing::TempDir();
    // 21474836.48 / 0.01 is 2147483648, one more than an i32 holds. serial is refused by its name
    // and by its offset alike, so the bare number is no way around the access rule.
    struct {
        std::vector<std::string> Args;
        std::string Error;
    } Cases[] = {
        {{"--map", Bad, "read", "17"}, Bad + ":2:24: the device has no register at offset 0x19."},
        {{"--map", Folder, "read", "17"},
         Folder + ":1:1: cannot read the map: it is a folder, not a file."},
        {{"write", "mode=fast"}, "'fast' is not a label of mode: idle, run, cal."},
        {{"write", "mode=256"}, "256 is out of the range of mode (u8: raw 0 to 255)."},
        {{"write", "serial=1"}, "serial is read-only (access r); nothing is written."},
        {{"write", "28=1"}, "serial is read-only (access r); nothing is written."},
        {{"write", "temp=21474836.48"},
         "21474836.48 is out of the range of temp (i32: raw -2147483648 to 2147483647, value "
         "= raw * 0.01 + 0)."},
        {{"read", "nosuch"}, "'nosuch' is not a number: hex as 1F or 0x1F, decimal as 0n31."},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Args.back());
        // The cases that begin with --map bring the map under test and must not get the bench map
        // as well.
        const TRun R = Ctl(C.Args, C.Args.front() != "--map");
        EXPECT_EQ(R.Exit, KExitUsage);
        EXPECT_EQ(R.Err, std::vector<std::string>{C.Error});
    }
    EXPECT_EQ(Sim->AcceptedCount(), 0u);
}

TEST_F(KolmctlNames, TheMapInEffect) {
    const TRun R = Ctl({"map"});
    EXPECT_EQ(R.Exit, KExitDone);
    EXPECT_NE(R.Out.find("05  mode                u8  rw\n"), std::string::npos) << R.Out;
    EXPECT_NE(R.Out.find("18  gain                f32  rw  V/V\n"), std::string::npos);
    EXPECT_NE(R.Out.find("28  serial              u32  r\n"), std::string::npos);
    EXPECT_NE(R.Out.find("C0  adc.rate            u32  rw  Hz\n"), std::string::npos);
    // The row of count at offset 20 stands for both of its registers.
    EXPECT_EQ(R.Out.find("\n24  "), std::string::npos); // the pair's second register
    const TRun J = Ctl({"map", "--json"});
    const auto Doc = nlohmann::json::parse(J.Out);
    EXPECT_EQ(Doc["registers"][5]["name"], "mode");
    // The map file goes from number to label, the JSON from label to number.
    EXPECT_EQ(Doc["registers"][5]["enum"]["cal"], 2);
    // Printing the map needs no device, so no connection is made even though a host is given.
    EXPECT_EQ(Sim->AcceptedCount(), 0u);
}

// The two words of a 64-bit value in one message, in the order of the map.
TEST(KolmctlNamesBytes, APairInItsWordOrder) {
    const std::string MapFile =
        TempFile("pair-map.yaml", "registers:\n  - {name: stamp, offset: 0x20, type: i64, words: "
                                  "high-first}\n");
    TScriptedPeer Peer;
    TRun R;
    std::thread Ctl([&] {
        R = RunCtl({"--host", HostOf(Peer.Port()), "--map", MapFile, "write", "stamp=-2"});
    });
    // -2 is FFFFFFFFFFFFFFFE in 64 bits. With high-first the upper word goes to offset 20 and the
    // lower, FFFFFFFE, to 24; within each word the low byte still comes first, hence FE FF FF FF.
    const std::string Item1 = HexBytes("05 01 05 00 20 FF FF FF FF");
    const std::string Item2 = HexBytes("05 01 05 00 24 FE FF FF FF");
    const std::string Sent = Frame('C', Item1 + Item2);
    EXPECT_TRUE(Peer.WaitForReceived(Sent.size(), 5s));
    EXPECT_EQ(HexText(Peer.Received()), HexText(Sent));
    // The device answers a write with the same items, and the command puts the printed value
    // together from the two of them.
    Peer.Send(Frame('R', Item1 + Item2));
    Ctl.join();
    EXPECT_EQ(R.Exit, KExitDone) << testing::PrintToString(R.Err);
    EXPECT_EQ(R.Out, "stamp=-2\n");
}
