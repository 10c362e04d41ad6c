// The dissector on real recordings: a client talks to the emulator on 127.0.0.1 while it records
// the connection as pcap; tshark reads the file back with kolm.lua and its fields are compared
// with what the device said. Skipped where tshark is not installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include <kolmsim/KolmSim.h>
#include <kolmsim/PcapRecorder.h>
#include <kolmsim/testing/FrameClient.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDevice.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>
#include <testsupport/Wait.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view KTshark = KOLM_TSHARK;
constexpr std::string_view KEditcap = KOLM_EDITCAP;

// A data item frame, for requests the worked examples lack (testsupport's Frame wraps items in
// a message).
std::string Item(std::uint16_t DID, std::string_view Payload) {
    return IntAsStr(DID) + StrToLStr16(Payload);
}

// One frame as tshark shows it: the fields below, several occurrences joined by ",".
struct TRow {
    std::string Info;
    std::string Names;
    std::string Offsets;
    std::string Data;
    std::string Status;
    std::string ErrorText;
    std::string Samples;
    std::string Experts;
    // Not compared: the frame's MID (empty: no message ends in it) and TCP segment.
    std::string MID = {};
    std::string SrcPort = {};
    std::string TcpLength = {};

    bool operator==(const TRow& O) const {
        return std::tie(Info, Names, Offsets, Data, Status, ErrorText, Samples, Experts) ==
               std::tie(O.Info, O.Names, O.Offsets, O.Data, O.Status, O.ErrorText, O.Samples,
                        O.Experts);
    }
};

std::ostream& operator<<(std::ostream& Out, const TRow& R) {
    return Out << "{" << R.Info << " | " << R.Names << " | " << R.Offsets << " | " << R.Data
               << " | " << R.Status << " | " << R.ErrorText << "}";
}

constexpr std::array KRowFields = {"_ws.col.Info",
                                   "kolm.item.name",
                                   "kolm.reg.offset",
                                   "kolm.reg.data",
                                   "kolm.checksum.status",
                                   "kolm.error.text",
                                   "kolm.samples.count",
                                   "_ws.expert.message",
                                   "kolm.mid",
                                   "tcp.srcport",
                                   "tcp.len"};

std::string Shell(const std::string& Command) {
    std::string Out;
    std::unique_ptr<FILE, int (*)(FILE*)> Pipe(popen(Command.c_str(), "r"), pclose);
    if (!Pipe) {
        throw std::runtime_error("cannot run " + Command);
    }
    char Buf[4096];
    while (std::size_t Got = fread(Buf, 1, sizeof Buf, Pipe.get())) {
        Out.append(Buf, Got);
    }
    return Out;
}

std::vector<std::string> Split(const std::string& Text, char By) {
    std::vector<std::string> Parts;
    std::size_t Start = 0;
    while (true) {
        std::size_t End = Text.find(By, Start);
        Parts.push_back(Text.substr(Start, End - Start));
        if (End == std::string::npos) {
            return Parts;
        }
        Start = End + 1;
    }
}

// Each test records its own conversations into its own folder.
class DissectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (KTshark.empty()) {
            GTEST_SKIP() << "tshark is not installed";
        }
        fDir = fs::temp_directory_path() /
               ("kolm-dissector-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(fDir);
    }
    void TearDown() override {
        if (!fDir.empty()) {
            fs::remove_all(fDir);
        }
    }

    // Runs Talk against an emulator with Faults that records into Name; waits for the close to
    // be recorded.
    std::string Record(const std::string& Name, const std::vector<std::string>& Faults,
                       const std::function<void(TFrameClient&, TKolmSim&)>& Talk) {
        std::string Path = (fDir / Name).string();
        TPcapRecorder Recorder(Path);
        TKolmSimOptions Options;
        Options.Port = 0;
        Options.Recorder = &Recorder;
        TKolmSim Sim(Options);
        for (const auto& F : Faults) {
            Sim.SetFault(F);
        }
        Sim.SetInputPattern(0x3C);
        Sim.Start();
        fPort = Sim.Port();
        {
            TFrameClient Client(fPort);
            Talk(Client, Sim);
        }
        EXPECT_TRUE(WaitUntil([&] { return Sim.AcceptedCount() == 1 && Sim.ClientCount() == 0; }));
        Sim.Stop();
        return Path;
    }

    // tshark with the source tree's kolm.lua. It fails to load when another copy (an installed
    // package's) already took the protocol's name: the tests would then read that copy.
    std::string Tshark(const std::string& Pcap, const std::string& Args) const {
        std::string Out =
            Shell(std::string(KTshark) + " -X lua_script:" + KOLM_LUA_DISSECTOR + " -r " + Pcap +
                  " -d tcp.port==" + std::to_string(fPort) + ",kolm " + Args + " 2>&1");
        if (Out.find("Lua: Error during loading") != std::string::npos) {
            ADD_FAILURE() << "kolm.lua did not load:\n" << Out.substr(0, 2000);
        }
        return Out;
    }

    // The frames of the recording that Filter lets through (all by default), in order, as rows
    // of fields: one run of tshark.
    std::vector<TRow> Rows(const std::string& Pcap, const std::string& Options = "",
                           const std::string& Filter = "frame") const {
        std::string Args = Options + " -Y '" + Filter +
                           "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
        for (const char* Field : KRowFields) {
            Args += std::string(" -e ") + Field;
        }
        std::vector<TRow> Result;
        for (const std::string& Line : Split(Tshark(Pcap, Args), '\n')) {
            auto F = Split(Line, '\t');
            if (F.size() != KRowFields.size()) {
                continue; // tshark's own remarks, e.g. about running as root
            }
            Result.push_back({F[0], F[1], F[2], F[3], F[4], F[5], F[6], F[7], F[8], F[9], F[10]});
        }
        return Result;
    }

    fs::path fDir;
    std::uint16_t fPort = 0;
};

// The frames in which a message ends, and among them those with MID.
std::vector<TRow> Messages(const std::vector<TRow>& Rows, const std::string& MID = "") {
    std::vector<TRow> Result;
    std::copy_if(Rows.begin(), Rows.end(), std::back_inserter(Result),
                 [&](const TRow& R) { return !R.MID.empty() && (MID.empty() || R.MID == MID); });
    return Result;
}

// What is compared of a row: the experts only where a case names one.
TRow Shown(TRow R, bool bExperts) {
    if (!bExperts) {
        R.Experts.clear();
    }
    R.Samples.clear();
    return R;
}

struct TExchange {
    std::string Request;
    TRow Sent;
    TRow Answer;
};

// The worked examples of the tools and the device's answers to them, in one conversation.
TEST_F(DissectorTest, WorkedExamplesShowTheirItemsBothWays) {
    const std::vector<TExchange> KCases = {
        // Pokebench's queue: one read, one 32-bit write, a write and a read in one message, empty.
        {"51 05 00 00 00 01 01 01 00 17 90",
         {"Q Read 17", "TReadRegDataItem", "0x17", "", "Good", "", "", ""},
         {"R Read 17=00", "TReadRegReplyDataItem", "0x17", "0x00000000", "Good", "", "", ""}},
        {"43 09 00 00 00 05 01 05 00 18 78 56 34 12 7D",
         {"C Write 18=12345678", "TWriteRegDataItem", "0x18", "0x12345678", "Good", "", "", ""},
         {"R Write 18=12345678", "TWriteRegReplyDataItem", "0x18", "0x12345678", "Good", "", "",
          ""}},
        {"51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7",
         {"Q Write 05=A5; Read 18", "TWriteRegDataItem,TReadRegDataItem", "0x05,0x18", "0x000000a5",
          "Good", "", "", ""},
         {"R Write 05=A5; Read 18=12345678", "TWriteRegReplyDataItem,TReadRegReplyDataItem",
          "0x05,0x18", "0x000000a5,0x12345678", "Good", "", "", ""}},
        {"51 00 00 00 00 AF",
         {"Q", "", "", "", "Good", "", "", ""},
         {"R", "", "", "", "Good", "", "", ""}},
        // Bitpanel: read both port registers, write both, write the levels.
        {"4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F",
         {"M Read 48; Read 4C", "TReadRegDataItem,TReadRegDataItem", "0x48,0x4c", "", "Good", "",
          "", ""},
         {"R Read 48=000000FF; Read 4C=0000003C", "TReadRegReplyDataItem,TReadRegReplyDataItem",
          "0x48,0x4c", "0x000000ff,0x0000003c", "Good", "", "", ""}},
        {"4D 12 00 00 00 05 01 05 00 48 FE 00 00 00 05 01 05 00 4C 01 00 00 00 F8",
         {"M Write 48=000000FE; Write 4C=00000001", "TWriteRegDataItem,TWriteRegDataItem",
          "0x48,0x4c", "0x000000fe,0x00000001", "Good", "", "", ""},
         {"R Write 48=000000FE; Write 4C=00000001", "TWriteRegReplyDataItem,TWriteRegReplyDataItem",
          "0x48,0x4c", "0x000000fe,0x00000001", "Good", "", "", ""}},
        {"4D 09 00 00 00 05 01 05 00 4C 01 00 00 00 52",
         {"M Write 4C=00000001", "TWriteRegDataItem", "0x4c", "0x00000001", "Good", "", "", ""},
         {"R Write 4C=00000001", "TWriteRegReplyDataItem", "0x4c", "0x00000001", "Good", "", "",
          ""}},
        // Pokebench's "ADC Start": an empty start payload, answered with StartValue 0.
        {"43 04 00 00 00 01 11 00 00 A7",
         {"C Start", "TADCStreamStartDataItem", "", "", "Good", "", "", ""},
         {"R Start 00000000", "TADCStreamStartDataItem", "", "", "Good", "", "", ""}},
        // Error messages: a hole in the register map, an unknown DID (a raw item), a bad sum.
        {HexText(Frame('Q', Item(0x0101, "\x19"))),
         {"Q Read 19", "TReadRegDataItem", "0x19", "", "Good", "", "", ""},
         {"E Error \"Item 1: no register at offset 19.\"", "TRawDataItem", "", "", "Good",
          "Item 1: no register at offset 19.", "", ""}},
        {HexText(Frame('Q', Item(0x0777, "\x01\x02"))),
         {"Q 0777=0102", "TRawDataItem", "", "", "Good", "", "", ""},
         {"E Error \"Item 1: unknown DID 0777.\"", "TRawDataItem", "", "", "Good",
          "Item 1: unknown DID 0777.", "", ""}},
        {"51 05 00 00 00 01 01 01 00 17 91",
         {"Q Read 17 [bad checksum]", "TReadRegDataItem", "0x17", "", "Bad", "", "", ""},
         {"E Error \"Bad checksum.\"", "TRawDataItem", "", "", "Good", "Bad checksum.", "", ""}},
    };
    std::string Pcap = Record("worked.pcap", {}, [&](TFrameClient& C, TKolmSim&) {
        for (const auto& Case : KCases) {
            C.Send(HexBytes(Case.Request));
            ASSERT_FALSE(C.ReadFrame().empty()) << Case.Request;
        }
    });
    std::vector<TRow> Expected;
    for (const auto& Case : KCases) {
        Expected.push_back(Case.Sent);
        Expected.push_back(Case.Answer);
    }
    std::vector<TRow> Got;
    for (const TRow& R : Messages(Rows(Pcap))) {
        Got.push_back(Shown(R, false));
    }
    EXPECT_EQ(Got, Expected);
}

// The stream's sample blocks are raw items; a tool that registers only the register access items
// (Pokebench) names the start item TRawDataItem too.
TEST_F(DissectorTest, SampleBlocksAndRawItems) {
    std::string Pcap = Record("stream.pcap", {}, [](TFrameClient& C, TKolmSim&) {
        C.Send(Frame('C', Item(0x1101, HexBytes("11 00 00 00"))));
        ASSERT_TRUE(C.ReadUntilMID('R'));
        ASSERT_TRUE(C.ReadUntilMID('S'));
        C.Send(Frame('C', Item(0x1102, "")));
        ASSERT_TRUE(C.ReadUntilMID('R'));
    });
    std::vector<TRow> All = Rows(Pcap);
    std::vector<TRow> Blocks = Messages(All, "S");
    ASSERT_FALSE(Blocks.empty());
    for (const TRow& B : Blocks) {
        EXPECT_EQ(B.Names, "TRawDataItem");
        EXPECT_NE(B.Samples, "");
        EXPECT_EQ(B.Info, "S Samples " + B.Samples);
        EXPECT_EQ(B.Status, "Good");
    }
    // The start and stop items and their answers, as Bitpanel's tables and Pokebench's name them.
    auto Infos = [](const std::vector<TRow>& Frames) {
        std::vector<std::string> Result;
        for (const TRow& R : Messages(Frames)) {
            if (R.MID != "S") {
                Result.push_back(R.Info);
            }
        }
        return Result;
    };
    EXPECT_EQ(Infos(All), (std::vector<std::string>{"C Start 00000011", "R Start 00000011",
                                                    "C Stop", "R Stop"}));
    EXPECT_EQ(Infos(Rows(Pcap, "-o kolm.reg_access_only:TRUE")),
              (std::vector<std::string>{"C 1101=11000000", "R 1101=11000000", "C 1102", "R 1102"}));
}

// The faults split, badsum and othermid together: every answer is written byte by byte, the
// second one has a bad checksum and the third goes out as "E".
TEST_F(DissectorTest, FaultyAnswersAreReassembledAndTheBadSumFlagged) {
    const std::string Read = "51 05 00 00 00 01 01 01 00 17 90";
    std::string Pcap =
        Record("faults.pcap", {"split", "badsum=2", "othermid=3"}, [&](TFrameClient& C, TKolmSim&) {
            for (int i = 0; i < 3; ++i) {
                C.Send(HexBytes(Read));
                ASSERT_FALSE(C.ReadFrame().empty());
            }
        });
    const std::string Device = std::to_string(fPort);
    std::vector<TRow> All = Rows(Pcap);
    std::vector<std::string> Answers;
    for (const TRow& R : Messages(All)) {
        if (R.SrcPort == Device) {
            Answers.push_back(R.Info + " " + R.Status);
        }
    }
    EXPECT_EQ(Answers,
              (std::vector<std::string>{"R Read 17=00 Good", "R Read 17=00 [bad checksum] Bad",
                                        "E Read 17=00 Good"}));
    // Each 12-byte answer came in 12 one-byte segments: 11 wait, the last ends the frame.
    EXPECT_EQ(
        std::count_if(All.begin(), All.end(),
                      [&](const TRow& R) { return R.SrcPort == Device && R.TcpLength == "1"; }),
        36);
    // Without TCP reassembly every byte is a cut frame of its own, shown as such.
    std::string Unreassembled = Tshark(Pcap, "-o tcp.desegment_tcp_streams:FALSE -V");
    EXPECT_NE(Unreassembled.find("Only 1 of the 5 bytes of a frame header."), std::string::npos);
    EXPECT_EQ(Unreassembled.find("Lua Error"), std::string::npos);
    std::vector<TRow> Bad = Rows(Pcap, "", "kolm.checksum.status == \"Bad\"");
    ASSERT_EQ(Bad.size(), 1u);
    EXPECT_EQ(Bad[0].Info, "R Read 17=00 [bad checksum]");
    EXPECT_NE(Bad[0].Experts.find("Bad checksum"), std::string::npos);
}

// Frames no tool sends: each gets an expert error on its own frame, and what follows is still
// dissected.
TEST_F(DissectorTest, HostileFramesGetExpertErrors) {
    struct TCase {
        std::string Request;
        std::string Info;
        std::string Expert;
    };
    const std::vector<TCase> KCases = {
        {Frame('Q', HexBytes("01 01 05 00 17 00")), "Q 0101 [cut]",
         "Item 1 announces 5 payload bytes; the message holds 2 more."},
        {Frame('Q', HexBytes("01 01 01 00 17 AA BB")), "Q Read 17; [cut]",
         "2 bytes after the last item are too few for an item header."},
        {Frame('Q', HexBytes("01 01 00 00")), "Q Read ?",
         "Attempted to set TReadRegDataItem payload with empty string."},
        {Frame('C', HexBytes("05 01 01 00 05")), "C Write ?",
         "Attempted to set TWriteRegDataItem payload with too-small string."},
        {Frame('C', HexBytes("05 01 05 00 05 A5 00 00 00")), "C Write 05=A5",
         "Register 05 is 8-bit: a 2-byte payload, not 5."},
        {HexBytes("51 FF FF FF FF 00"), "Q [length 4294967295]",
         "Message of 4294967295B is longer than the device accepts (1048576 B)."},
    };
    std::string Pcap = Record("hostile.pcap", {}, [&](TFrameClient& C, TKolmSim&) {
        for (const auto& Case : KCases) {
            C.Send(Case.Request);
            ASSERT_FALSE(C.ReadFrame().empty()) << HexText(Case.Request);
        }
    });
    std::vector<TRow> Got = Messages(Rows(Pcap));
    ASSERT_EQ(Got.size(), 2 * KCases.size());
    for (std::size_t i = 0; i < KCases.size(); ++i) {
        const TRow& Sent = Got[2 * i];
        EXPECT_EQ(Sent.Info, KCases[i].Info);
        EXPECT_NE(Sent.Experts.find(KCases[i].Expert), std::string::npos) << Sent.Experts;
    }
    EXPECT_EQ(Got.back().ErrorText, "Message of 4294967295B is longer than the device accepts.");
}

// A segment holding two frames shows both; Wireshark's own corruption of that recording is
// reported through fields and experts whatever the bytes, never with a Lua error.
TEST_F(DissectorTest, TwoFramesInOneSegmentAndCorruptedCopies) {
    if (KEditcap.empty()) {
        GTEST_SKIP() << "editcap is not installed";
    }
    std::string Pcap = Record("clean.pcap", {}, [](TFrameClient& C, TKolmSim&) {
        C.Send(HexBytes("51 0B 00 00 00 05 01 02 00 05 A5 01 01 01 00 18 D7"
                        "4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F"));
        ASSERT_FALSE(C.ReadFrame().empty());
        ASSERT_FALSE(C.ReadFrame().empty());
        C.Send(Frame('C', Item(0x1101, HexBytes("11 00 00 00"))));
        ASSERT_TRUE(C.ReadUntilMID('S'));
        C.Send(Frame('C', Item(0x1102, "") + Item(0x0777, "xyz")));
        ASSERT_TRUE(C.ReadUntilMID('E'));
    });
    // Two frames sent in one segment: both dissected, both in the Info column.
    std::vector<TRow> Clean = Messages(Rows(Pcap));
    ASSERT_FALSE(Clean.empty());
    EXPECT_EQ(Clean[0].Info, "Q Write 05=A5; Read 18 | M Read 48; Read 4C");
    EXPECT_EQ(Clean[0].Names,
              "TWriteRegDataItem,TReadRegDataItem,TReadRegDataItem,TReadRegDataItem");
    for (int Seed = 1; Seed <= 2; ++Seed) {
        std::string Fuzzed = (fDir / ("fuzzed" + std::to_string(Seed) + ".pcap")).string();
        Shell(std::string(KEditcap) + " -E 0.02 --seed " + std::to_string(Seed) + " " + Pcap + " " +
              Fuzzed + " 2>&1");
        std::string Tree = Tshark(Fuzzed, "-V");
        EXPECT_NE(Tree.find("Kolm device protocol"), std::string::npos) << "seed " << Seed;
        EXPECT_EQ(Tree.find("Lua Error"), std::string::npos) << "seed " << Seed;
    }
}

// Replies paired with their requests in order, as Wireshark's request/reply dissectors pair
// them: the request points at its reply, the reply at its request with the time between; a
// request never answered points nowhere. The same on a port of no meaning, found by the
// heuristic. A request points at its reply only where the reply was seen before the request is
// shown: in Wireshark's window, or in tshark's two passes (-2).
// The device map's names beside the offsets, and kolm.register_name to filter on.
TEST_F(DissectorTest, RegistersCarryTheirNames) {
    // A read of 17 and C0, and a write of C4.
    const std::string Read = "51 0A 00 00 00 01 01 01 00 17 01 01 01 00 C0 C8";
    std::string Pcap = Record("names.pcap", {}, [&](TFrameClient& C, TKolmSim&) {
        C.Send(HexBytes(Read));
        ASSERT_FALSE(C.ReadFrame().empty());
    });
    const std::string Names = Tshark(Pcap, "-Y 'kolm.register_name == \"adc.rate\"' -T fields "
                                           "-E occurrence=a -e kolm.register_name");
    // The request and its reply; tshark's own remarks (running as root) aside.
    const std::vector<std::string> Lines = Split(Names, '\n');
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "adc.rate"), 2) << Names;
    EXPECT_EQ(Names.find("porta"), std::string::npos);
    const std::string Tree = Tshark(Pcap, "-V");
    EXPECT_NE(Tree.find("Register offset: 0xc0 (adc.rate)"), std::string::npos) << Tree;
    EXPECT_NE(Tree.find("Register offset: 0x17\n"), std::string::npos);
}

TEST_F(DissectorTest, RequestsAndRepliesArePaired) {
    const std::string Read = "51 05 00 00 00 01 01 01 00 17 90";
    std::string Pcap = Record("pairs.pcap", {}, [&](TFrameClient& C, TKolmSim& Sim) {
        for (int i = 0; i < 2; ++i) {
            C.Send(HexBytes(Read));
            ASSERT_FALSE(C.ReadFrame().empty());
        }
        Sim.SetFault("delay=1000");
        C.Send(HexBytes(Read));
        ASSERT_FALSE(C.ReadFrame().empty());
        Sim.SetFault("silent");
        C.Send(HexBytes(Read));
        EXPECT_TRUE(C.ReadFrame(100ms).empty());
    });
    const std::string Fields =
        " -T fields -E separator=/t -e frame.number -e kolm.mid -e kolm.response_in"
        " -e kolm.request_in -e kolm.response_time -e kolm.checksum.status_code";
    for (const bool bHeuristic : {false, true}) {
        SCOPED_TRACE(bHeuristic ? "found by the heuristic" : "on its port");
        const std::string Out =
            bHeuristic ? Shell(std::string(KTshark) + " -X lua_script:" + KOLM_LUA_DISSECTOR +
                               " -r " + Pcap + " -2 -Y kolm" + Fields + " 2>/dev/null")
                       : Tshark(Pcap, "-2 -Y kolm" + Fields);
        std::vector<std::vector<std::string>> Messages;
        for (const std::string& Line : Split(Out, '\n')) {
            auto F = Split(Line, '\t');
            if (F.size() == 6 && !F[1].empty()) {
                Messages.push_back(F);
            }
        }
        ASSERT_EQ(Messages.size(), 7u) << Out;
        for (std::size_t i = 0; i < 6; i += 2) {
            const auto& Request = Messages[i];
            const auto& Reply = Messages[i + 1];
            EXPECT_EQ(Request[1], "Q");
            EXPECT_EQ(Reply[1], "R");
            EXPECT_EQ(Request[2], Reply[0]);
            EXPECT_EQ(Reply[3], Request[0]);
            EXPECT_EQ(Request[3], "");
            EXPECT_GE(std::stod(Reply[4]), 0.0);
            EXPECT_EQ(Reply[5], "1");
        }
        EXPECT_GE(std::stod(Messages[5][4]), 1.0);
        EXPECT_EQ(Messages[6][2], ""); // never answered
        EXPECT_EQ(Messages[6][4], "");
    }
    // The pairing filter finds the slow reply and nothing else: a second late, where a busy
    // machine may well make a quick reply take some milliseconds.
    std::vector<TRow> Slow = Rows(Pcap, "", "kolm.response_time >= 1");
    ASSERT_EQ(Slow.size(), 1u);
    EXPECT_EQ(Slow[0].Info, "R Read 17=00");
}

// Pairing with a stream running and a second request sent before the first reply: sample blocks
// answer nothing, and each reply answers the oldest request still waiting. The conversation is
// written to the recording by hand, so that blocks fall between the requests and their replies.
TEST_F(DissectorTest, BlocksAnswerNothingAndRepliesTakeTheOldestRequest) {
    const std::string Pcap = (fDir / "waiting.pcap").string();
    fPort = KDevicePort;
    const std::string Block = SampleFrame({std::string(8, '\x01')});
    {
        TPcapRecorder Recorder(Pcap);
        Recorder.Opened(1, {INADDR_LOOPBACK, 40000}, {INADDR_LOOPBACK, fPort});
        Recorder.Received(1, HexBytes("51 05000000 0101 0100 17 90"));
        Recorder.Sent(1, Block);
        Recorder.Received(1, HexBytes("51 05000000 0101 0100 C0 E7"));
        Recorder.Sent(1, Block);
        Recorder.Sent(1, HexBytes("52 06000000 0101 0200 17 00 8D"));
        Recorder.Sent(1, Block);
        Recorder.Sent(1, HexBytes("52 09000000 0101 0500 C0 10270000 A7"));
        Recorder.Closed(1);
    }
    const std::string Out = Tshark(Pcap, "-2 -Y kolm -T fields -E separator=/t -e frame.number "
                                         "-e kolm.mid -e kolm.response_in -e kolm.request_in");
    std::vector<std::vector<std::string>> Messages;
    for (const std::string& Line : Split(Out, '\n')) {
        auto F = Split(Line, '\t');
        if (F.size() == 4 && !F[1].empty()) {
            Messages.push_back(F);
        }
    }
    // Each message's MID and the messages its reply and its request are, by their place.
    const struct {
        const char* MID;
        int ResponseIn;
        int RequestIn;
    } Expected[] = {{"Q", 4, -1}, {"S", -1, -1}, {"Q", 6, -1}, {"S", -1, -1},
                    {"R", -1, 0}, {"S", -1, -1}, {"R", -1, 2}};
    ASSERT_EQ(Messages.size(), std::size(Expected)) << Out;
    const auto FrameOf = [&](int At) { return At < 0 ? std::string() : Messages[At][0]; };
    for (std::size_t i = 0; i < Messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Messages[i][1], Expected[i].MID);
        EXPECT_EQ(Messages[i][2], FrameOf(Expected[i].ResponseIn));
        EXPECT_EQ(Messages[i][3], FrameOf(Expected[i].RequestIn));
    }
}

// The checksum of a frame past 4096 bytes covers every byte: a good one is Good, one with a byte
// changed past the 4096th is Bad.
TEST_F(DissectorTest, ChecksumOfFramesPastFourKilobytes) {
    std::string Reads;
    for (int i = 0; i < 1000; ++i) {
        Reads += Item(0x0101, "\x17");
    }
    const std::string Good = Frame('Q', Reads);
    ASSERT_GT(Good.size(), 4097u);
    ASSERT_NE(Good[4096], '\0');
    std::string Bad = Good;
    Bad[4100] = '\x18'; // an offset of a read, past the first 4096 bytes
    std::string Pcap = Record("long.pcap", {}, [&](TFrameClient& C, TKolmSim&) {
        C.Send(Good);
        ASSERT_FALSE(C.ReadFrame().empty());
        C.Send(Bad);
        ASSERT_FALSE(C.ReadFrame().empty());
    });
    std::vector<std::string> Status;
    for (const TRow& R : Messages(Rows(Pcap))) {
        Status.push_back(R.MID + " " + R.Status);
    }
    EXPECT_EQ(Status, (std::vector<std::string>{"Q Good", "R Good", "Q Bad", "E Good"}));
}

// A message of 170,000 reads (the emulator's answer as large) shows its first 1000 items and says
// how many it left out, instead of taking tshark down.
TEST_F(DissectorTest, AHugeMessageShowsAThousandItemsAndCountsTheRest) {
    std::string Reads;
    for (int i = 0; i < 170000; ++i) {
        Reads += Item(0x0101, "\x17");
    }
    std::string Pcap = Record("huge.pcap", {}, [&](TFrameClient& C, TKolmSim&) {
        C.Send(Frame('Q', Reads));
        ASSERT_FALSE(C.ReadFrame(10s).empty());
    });
    const std::string Tree = Tshark(Pcap, "-V");
    EXPECT_EQ(Tree.find("Lua Error"), std::string::npos);
    std::size_t Notes = 0;
    for (std::size_t At = 0;
         (At = Tree.find("169000 more items are left out: a frame shows at most 1000.", At)) !=
         std::string::npos;
         ++At) {
        ++Notes;
    }
    EXPECT_EQ(Notes, 4u); // the request and its reply, each in the item and the expert summary
    const std::vector<TRow> Rows2 = Messages(Rows(Pcap));
    ASSERT_EQ(Rows2.size(), 2u);
    EXPECT_EQ(Rows2[0].Status, "Good");
    EXPECT_NE(Rows2[0].Info.find("; Read 17; ... 169950 more"), std::string::npos) << Rows2[0].Info;
}

} // namespace
