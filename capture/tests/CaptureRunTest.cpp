#include <capture/CaptureDescription.h>
#include <capture/DescriptionWriter.h>
#include <capture/KeptRunView.h>
#include <capture/testing/Fakes.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>

namespace capture::test {
namespace {

using TNames = std::vector<std::string>;

const TNames KConfigure = {"ConnectA",    "ADC_Reset",   "ADC_SetRange",    "ADC_SetChScan",
                           "ADC_SetRate", "ADC_GetRate", "ADC_AcquireBegin"};

TNames Plus(TNames A, const TNames& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

class CaptureRunTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        ActiveScript() = &fLib;
    }
    void TearDown() override {
        ActiveScript() = nullptr;
        TTempDirTest::TearDown();
    }
    void Run() { fRun.Execute(fInput); }
    // The block fetched at each poll, in order; null entries are polls without a block.
    void Script(std::initializer_list<void*> Polls) {
        for (void* Left : fLib.Polls) {
            std::free(Left);
        }
        fLib.Polls.assign(Polls.begin(), Polls.end());
        fInput.Seconds = static_cast<double>(Polls.size());
    }

    TLibraryScript fLib;
    TFakeOs fOs;
    TRecordingView fView;
    TCaptureRun fRun{ScriptedLibrary(), fOs, fView};
    TCaptureRequest fInput;
    const std::string KName = "20270201 090503.bin";
    const std::string KJson = "20270201 090503.json";
};

std::string Sha256Of(const std::string& Data) {
    TSha256 Hash;
    Hash.Add(Data);
    return Hash.HexDigest();
}

TEST_F(CaptureRunTest, WholeRunWritesEveryBlockInArrivalOrder) {
    const std::string First = Bytes(1000, 1), Second = Bytes(70000, 2), Third = Bytes(3, 3);
    Script({MakeBlock(First), nullptr, MakeBlock(Second), MakeBlock(Third), nullptr});
    Run();

    EXPECT_EQ(
        fLib.Args,
        (TNames{"ConnectA(127.0.0.1,0)", "ADC_Reset(7)", "ADC_SetRange(7,-1,3031E142,0)",
                "ADC_SetChScan(7,0,15)", "ADC_SetRate(7,10000)", "ADC_GetRate(7)",
                "ADC_AcquireBegin(7,15)", "ADC_AcquireGetDataPtr(7)", "ADC_AcquireGetDataPtr(7)",
                "ADC_AcquireGetDataPtr(7)", "ADC_AcquireGetDataPtr(7)", "ADC_AcquireGetDataPtr(7)",
                "ADC_AcquireEnd(7)", "Disconnect(7)"}));
    EXPECT_EQ(fView.Log, (TNames{"Rate: 10000 Hz", "File: " + KName, "Wrote 1155B B"}));
    EXPECT_EQ(fView.Progress, (TNames{"Wrote 3E8 B", "Wrote 11558 B", "Wrote 1155B B", ""}));
    EXPECT_EQ(ReadFile(KName), First + Second + Third);
    EXPECT_EQ(fOs.Released, 3);
    EXPECT_EQ(fView.Polls, 5);
    EXPECT_FALSE(fRun.Running());
}

TEST_F(CaptureRunTest, RangeItemAndScanChooseCodeAndFlags) {
    fInput.RangeIndex = 5;
    fInput.bScan = false;
    fInput.Seconds = 0;
    Run();
    EXPECT_EQ(fLib.Args[2], "ADC_SetRange(7,-1,35303055,0)");
    EXPECT_EQ(fLib.Args[6], "ADC_AcquireBegin(7,11)");
}

// Each failing library call: its error line, the calls that still happen, no file; the outcome
// names the step that failed, with its code, and says whether the run was connected.
TEST_F(CaptureRunTest, FailedCallsEndTheRunThroughDisconnect) {
    using enum TCaptureStep;
    const struct {
        const char* Name;
        std::uint32_t Code;
        TNames Calls;
        TNames Log;
        TCaptureStep Step;
    } Cases[] = {
        {"ConnectA", 1, {"ConnectA"}, {"Error 111 from ConnectA."}, ConnectA},
        {"ADC_Reset",
         0xFFFFFFFF,
         {"ConnectA", "ADC_Reset", "Disconnect"},
         {"Error 4294967295 from ADC_Reset."},
         Reset},
        {"ADC_SetRange",
         2,
         {"ConnectA", "ADC_Reset", "ADC_SetRange", "Disconnect"},
         {"Error 2 from ADC_SetRange."},
         SetRange},
        {"ADC_SetChScan",
         0x80000000,
         {"ConnectA", "ADC_Reset", "ADC_SetRange", "ADC_SetChScan", "Disconnect"},
         {"Error 2147483648 from ADC_SetChScan."},
         SetChScan},
        {"ADC_SetRate",
         9,
         {"ConnectA", "ADC_Reset", "ADC_SetRange", "ADC_SetChScan", "ADC_SetRate", "Disconnect"},
         {"Error 9 from ADC_SetRate."},
         SetRate},
        {"ADC_GetRate",
         4294967295,
         Plus(TNames(KConfigure.begin(), KConfigure.end() - 1), {"Disconnect"}),
         {"Error 4294967295 from ADC_GetRate."},
         GetRate},
        {"ADC_AcquireBegin",
         4294967295,
         Plus(KConfigure, {"Disconnect"}),
         {"Rate: 10000 Hz", "Error 4294967295 from ADC_AcquireBegin."},
         AcquireBegin},
        {"ADC_AcquireEnd",
         4294967295,
         Plus(KConfigure, {"ADC_AcquireGetDataPtr", "ADC_AcquireEnd", "Disconnect"}),
         {"Rate: 10000 Hz", "Error 4294967295 from ADC_AcquireEnd.", "Wrote 0 B"},
         AcquireEnd},
        {"Disconnect",
         4294967295,
         Plus(KConfigure, {"ADC_AcquireGetDataPtr", "ADC_AcquireEnd", "Disconnect"}),
         {"Rate: 10000 Hz", "Wrote 0 B", "Error 4294967295 from Disconnect."},
         Disconnect},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        fLib.Calls.clear();
        fLib.Result = {{Case.Name, Case.Code}};
        fLib.ConnectErrno = ECONNREFUSED;
        fInput.Seconds = 0;
        const TCaptureOutcome O = fRun.Execute(fInput);
        EXPECT_EQ(fLib.Calls, Case.Calls);
        EXPECT_EQ(fView.Log, Case.Log);
        EXPECT_TRUE(Files().empty());
        EXPECT_EQ(O.FailedStep, Case.Step);
        EXPECT_EQ(O.FailedCode, Case.Step == ConnectA ? ECONNREFUSED : Case.Code);
        EXPECT_EQ(O.NoConnection(), Case.Step == ConnectA);
        EXPECT_EQ(O.bConnected, Case.Step != ConnectA);
        EXPECT_EQ(O.Errors,
                  TNames{"Error " + std::to_string(O.FailedCode) + " from " + Case.Name + "."});
        EXPECT_TRUE(O.FileName.empty());
        EXPECT_FALSE(O.bComplete);
        EXPECT_EQ(fRun.Outcome().FailedStep, Case.Step);
    }
}

// The outcome names the first step that failed; the later ones are among its error lines.
TEST_F(CaptureRunTest, TheFirstFailedStepIsTheOutcomes) {
    fLib.Result = {{"ADC_AcquireEnd", 5}, {"Disconnect", 6}};
    Script({MakeBlock(Bytes(32, 1))});
    const TCaptureOutcome O = fRun.Execute(fInput);
    EXPECT_EQ(O.FailedStep, TCaptureStep::AcquireEnd);
    EXPECT_EQ(O.FailedCode, 5u);
    EXPECT_EQ(O.Errors, (TNames{"Error 5 from ADC_AcquireEnd.", "Error 6 from Disconnect."}));
    EXPECT_EQ(O.FileName, KName);
    EXPECT_EQ(O.Bytes, 32u);
    EXPECT_FALSE(O.bComplete);
}

TEST_F(CaptureRunTest, ConnectFailureWithoutReasonIsGeneralFailure) {
    fLib.Result = {{"ConnectA", 1}};
    fLib.ConnectErrno = 0;
    Run();
    EXPECT_EQ(fView.Log, TNames{"Error 31 from ConnectA."});
}

TEST_F(CaptureRunTest, EmptyHostIsPassedAsNullAddress) {
    fInput.HostText.clear();
    fLib.Result = {{"ConnectA", 1}};
    fLib.ConnectErrno = EDESTADDRREQ;
    Run();
    EXPECT_EQ(fLib.Args, TNames{"ConnectA(null,0)"});
    EXPECT_EQ(fView.Log, TNames{"Error " + std::to_string(EDESTADDRREQ) + " from ConnectA."});
}

TEST_F(CaptureRunTest, AGivenPortIsConnectedToByItself) {
    fInput.Port = 18768;
    fLib.Result = {{"ConnectPortA", 1}};
    fLib.ConnectErrno = ECONNREFUSED;
    Run();
    EXPECT_EQ(fLib.Args, TNames{"ConnectPortA(127.0.0.1,4950)"});
    EXPECT_EQ(fView.Log, TNames{"Error 111 from ConnectPortA."});

    fLib.Args.clear();
    fLib.Result.clear();
    Script({MakeBlock(Bytes(32, 1))});
    Run();
    EXPECT_EQ(fLib.Args.front(), "ConnectPortA(127.0.0.1,4950)");
    EXPECT_EQ(fLib.Args.back(), "Disconnect(7)");
    EXPECT_EQ(ReadFile(KName), Bytes(32, 1));
}

TEST_F(CaptureRunTest, ARangeOutsideTheTableEndsTheRunBeforeConnecting) {
    fView.Log = {"line of the last run"};
    for (const int Index : {-1, 8}) {
        fInput.RangeIndex = Index;
        const TCaptureOutcome O = fRun.Execute(fInput);
        EXPECT_EQ(fView.Log, TNames{"Invalid range index " + std::to_string(Index) + "."});
        EXPECT_EQ(O.FailedStep, TCaptureStep::Request);
        EXPECT_FALSE(O.bConnected);
        EXPECT_TRUE(O.Errors.empty()); // a line of the log, never one of the run's errors
    }
    EXPECT_TRUE(fLib.Calls.empty());
}

TEST_F(CaptureRunTest, RateLineShowsTheRateReadBack) {
    fLib.RateBack = 9999.5;
    fInput.Seconds = 0;
    Run();
    EXPECT_EQ(fLib.Args[4], "ADC_SetRate(7,10000)");
    EXPECT_EQ(fView.Log.front(), "Rate: 9999.5 Hz");
}

TEST_F(CaptureRunTest, DurationOfZeroOrLessPollsOnceAndWritesThatBlock) {
    for (const double Time : {0.0, -2.5}) {
        SCOPED_TRACE(Time);
        Script({MakeBlock("abc"), MakeBlock("never fetched")});
        fInput.Seconds = Time;
        fOs.Time.Second = fView.Polls; // a new name each run
        fView.Polls = 0;
        Run();
        EXPECT_EQ(fView.Polls, 1);
        EXPECT_EQ(ReadFile(fRun.FileName()), "abc");
        EXPECT_EQ(fView.Log.back(), "Wrote 3 B");
    }
}

TEST_F(CaptureRunTest, NoBlockMeansNoFileAndNothingWritten) {
    Script({nullptr, nullptr, nullptr});
    Run();
    EXPECT_EQ(fView.Log, (TNames{"Rate: 10000 Hz", "Wrote 0 B"}));
    EXPECT_TRUE(fView.Progress.empty() || fView.Progress == TNames{""});
    EXPECT_TRUE(Files().empty());
}

TEST_F(CaptureRunTest, FirstBlockOfNoBytesCreatesAnEmptyFile) {
    Script({MakeBlock("")});
    Run();
    EXPECT_EQ(Files(), (TNames{KName, KJson}));
    EXPECT_EQ(ReadFile(KName), "");
    EXPECT_EQ(fView.Log.back(), "Wrote 0 B");
    EXPECT_EQ(fOs.Released, 1);
}

TEST_F(CaptureRunTest, BlockOneByteOverAChunkIsTwoWrites) {
    const std::string Data = Bytes(65537, 7);
    Script({MakeBlock(Data)});
    Run();
    EXPECT_EQ(fOs.Writes, (std::vector<TFakeOs::TWrite>{{0, 65536}, {65536, 1}}));
    EXPECT_EQ(fView.Progress.front(), "Wrote 10001 B");
    EXPECT_EQ(ReadFile(KName), Data);
}

TEST_F(CaptureRunTest, FailedWriteLeavesNoGapBeforeTheNextBlock) {
    const std::string First = Bytes(3 * 65536, 1), Second = Bytes(500, 2);
    Script({MakeBlock(First), MakeBlock(Second)});
    fOs.FailWriteNumber = 2; // the second chunk of the first block
    Run();
    EXPECT_EQ(fView.Log,
              (TNames{"Rate: 10000 Hz", "File: " + KName,
                      "Error " + std::to_string(ENOSPC) + " from DoWriteFile.", "Wrote 101F4 B"}));
    EXPECT_EQ(ReadFile(KName), First.substr(0, 65536) + Second);
    EXPECT_EQ(fOs.Released, 2);
}

// The file is tried once per run: blocks after a failed creation are fetched and released but
// not written, so no later file can silently lack the first blocks.
TEST_F(CaptureRunTest, FailedCreationStillReleasesEveryBlockAndEndsNormally) {
    Script({MakeBlock("one"), nullptr, MakeBlock("two"), MakeBlock("three")});
    fOs.CreateErrno = EACCES;
    Run();
    EXPECT_EQ(fView.Log,
              (TNames{"Rate: 10000 Hz", "Error " + std::to_string(EACCES) + " from CreateFile.",
                      "Wrote 0 B"}));
    EXPECT_EQ(fOs.Created.size(), 1u);
    EXPECT_TRUE(fOs.Writes.empty());
    EXPECT_EQ(fOs.Released, 3);
    EXPECT_EQ(fLib.Calls.back(), "Disconnect");
    EXPECT_EQ(fLib.Calls[fLib.Calls.size() - 2], "ADC_AcquireEnd");
}

TEST_F(CaptureRunTest, TakenNameGetsTheNextFreeNumberAndTheEarlierFilesStay) {
    std::ofstream(KName) << "first";
    std::ofstream("20270201 090503 (2).bin") << "second";
    Script({MakeBlock("third")});
    Run();
    const std::string Third = "20270201 090503 (3).bin";
    EXPECT_EQ(fRun.FileName(), Third);
    EXPECT_EQ(fView.Log[1], "File: " + Third);
    EXPECT_EQ(ReadFile(KName), "first");
    EXPECT_EQ(ReadFile("20270201 090503 (2).bin"), "second");
    EXPECT_EQ(ReadFile(Third), "third");
}

// An error raised while a block is in hand (here by the window showing the count) still
// releases the block, ends the acquisition, closes the file and disconnects before it goes on.
// A name asked for is taken as the start time's name is: the first free of NAME.bin, "NAME (2).bin"
// and on, none of them replaced; the description carries that name and the host label from its
// first version on, and the outcome says what reached the file.
TEST_F(CaptureRunTest, AWantedNameAndHostLabelAreTheFilesFromTheStart) {
    std::ofstream("bench.bin") << "earlier";
    std::ofstream("bench (2).json") << "a description of another capture";
    fInput.BaseName = "bench";
    fInput.HostLabel = "127.0.0.1:20001";
    const std::string First = Bytes(64, 1), Second = Bytes(32, 2);
    Script({MakeBlock(First), MakeBlock(Second)});
    std::optional<TCaptureDescription> During;
    fView.OnProcessMessages = [&](int Poll) {
        if (Poll == 1) {
            During = DescriptionFromJson(ReadFile("bench (3).json"));
        }
    };
    const TCaptureOutcome O = fRun.Execute(fInput);

    EXPECT_EQ(ReadFile("bench.bin"), "earlier");
    EXPECT_EQ(ReadFile("bench (2).json"), "a description of another capture");
    EXPECT_EQ(Files(), (TNames{"bench (2).json", "bench (3).bin", "bench (3).json", "bench.bin"}));
    ASSERT_TRUE(During);
    EXPECT_EQ(During->DataFile, "bench (3).bin");
    EXPECT_EQ(During->Host, "127.0.0.1:20001");
    const TCaptureDescription D = DescriptionFromJson(ReadFile("bench (3).json"));
    EXPECT_EQ(D.DataFile, "bench (3).bin");
    EXPECT_EQ(D.Host, "127.0.0.1:20001");
    EXPECT_EQ(fView.Log, (TNames{"Rate: 10000 Hz", "File: bench (3).bin", "Wrote 60 B"}));

    EXPECT_EQ(O.FailedStep, TCaptureStep::None);
    EXPECT_TRUE(O.bConnected);
    EXPECT_EQ(O.FileName, "bench (3).bin");
    EXPECT_EQ(O.Bytes, First.size() + Second.size());
    EXPECT_EQ(O.Scans, O.Bytes / 32);
    EXPECT_EQ(O.bComplete, D.bComplete);
    EXPECT_TRUE(O.Errors.empty());
}

// The view learns what each line is: a window shows them all alike, a program words the error
// lines and the bytes written its own way.
TEST_F(CaptureRunTest, EveryLineComesWithItsKind) {
    struct TKinds : TRecordingView {
        void AppendRunLine(const TRunLine& Line) override {
            Lines.push_back(Line);
            TRecordingView::AppendRunLine(Line);
        }
        std::vector<TRunLine> Lines;
    } View;
    TCaptureRun Run(ScriptedLibrary(), fOs, View);
    fLib.Result = {{"ADC_AcquireEnd", 5}};
    Script({MakeBlock(Bytes(40, 1))});
    Run.Execute(fInput);
    using enum TRunLine::TKind;
    ASSERT_EQ(View.Lines.size(), 4u) << ::testing::PrintToString(View.Log);
    EXPECT_EQ(View.Lines[0].Kind, Note);
    EXPECT_EQ(View.Lines[1].Kind, Note);
    EXPECT_EQ(View.Lines[2].Kind, Error);
    EXPECT_EQ(View.Lines[2].Text, "Error 5 from ADC_AcquireEnd.");
    EXPECT_EQ(View.Lines[3].Kind, Wrote);
    EXPECT_EQ(View.Lines[3].Bytes, 40u);
    EXPECT_EQ(View.Log, (TNames{"Rate: 10000 Hz", "File: " + KName, "Error 5 from ADC_AcquireEnd.",
                                "Wrote 28 B"}));
}

TEST_F(CaptureRunTest, ErrorInTheLoopStillEndsAcquisitionClosesTheFileAndDisconnects) {
    Script({MakeBlock("kept"), MakeBlock("released"), nullptr});
    fView.OnProgress = [](const std::string& Text) {
        if (Text == "Wrote C B") {
            throw std::runtime_error("window failed");
        }
    };
    EXPECT_THROW(Run(), std::runtime_error);
    EXPECT_EQ(fLib.Calls, Plus(KConfigure, {"ADC_AcquireGetDataPtr", "ADC_AcquireGetDataPtr",
                                            "ADC_AcquireEnd", "Disconnect"}));
    EXPECT_EQ(ReadFile(KName), "keptreleased");
    EXPECT_EQ(fOs.Released, 2);
    EXPECT_EQ(fView.Progress.back(), "");
    EXPECT_FALSE(fRun.Running());
    // The outcome of the run the error ended is still there to ask.
    EXPECT_EQ(fRun.Outcome().FileName, KName);
    EXPECT_EQ(fRun.Outcome().Bytes, 12u);
    EXPECT_TRUE(fRun.Outcome().bConnected);
    EXPECT_FALSE(fRun.Outcome().bComplete);
}

TEST_F(CaptureRunTest, StopRequestEndsTheRunThroughItsEndSteps) {
    Script({MakeBlock("a"), MakeBlock("b"), MakeBlock("c")});
    fInput.Seconds = 1000;
    fView.OnProcessMessages = [&](int Poll) {
        if (Poll == 2) {
            fRun.RequestStop();
        }
    };
    Run();
    EXPECT_EQ(fView.Polls, 2);
    EXPECT_EQ(ReadFile(KName), "ab");
    EXPECT_EQ(fView.Log.back(), "Wrote 2 B");
    EXPECT_EQ(fLib.Calls.back(), "Disconnect");
}

// 65 blocks of 64 MiB pass 4 GiB; the count and the position go on past it. The disk is left
// out: the writes are only counted.
// A program without a window: it is asked between polls whether to stop, until it says so, and
// gets the running count as numbers, then none when the run is over.
TEST_F(CaptureRunTest, AKeptViewStopsWhenAskedAndKeepsTheLines) {
    Script({MakeBlock("a"), nullptr, MakeBlock("bc"), MakeBlock("never fetched")});
    fInput.Seconds = 1000;
    int Asked = 0;
    std::vector<std::optional<std::uint64_t>> Counts;
    TKeptRunView View([&] { return ++Asked == 3; },
                      [&](std::optional<std::uint64_t> Bytes) { Counts.push_back(Bytes); });
    TCaptureRun Run(ScriptedLibrary(), fOs, View);
    View.SetRun(Run);
    const TCaptureOutcome O = Run.Execute(fInput);

    EXPECT_EQ(Asked, 3);
    EXPECT_EQ(ReadFile(KName), "abc");
    EXPECT_EQ(Counts, (std::vector<std::optional<std::uint64_t>>{1, 3, std::nullopt}));
    EXPECT_EQ(View.Texts(), (TNames{"Rate: 10000 Hz", "File: " + KName, "Wrote 3 B"}));
    ASSERT_EQ(View.Lines().size(), 3u);
    EXPECT_EQ(View.Lines().back().Kind, TRunLine::TKind::Wrote);
    EXPECT_EQ(View.Lines().back().Bytes, 3u);
    EXPECT_EQ(View.FloatToStr(9999.5), "9999.5");
    // Stopped early: the capture is what came, not what was asked for.
    EXPECT_EQ(O.Bytes, 3u);
    EXPECT_FALSE(O.bComplete);
    EXPECT_EQ(DescriptionFromJson(ReadFile(KJson)).Errors,
              TNames{"Stopped before the requested time."});
    EXPECT_TRUE(O.Errors.empty());
    EXPECT_EQ(O.FailedStep, TCaptureStep::None);
}

TEST_F(CaptureRunTest, RunPastFourGibibytesKeepsCountingAndPlacing) {
    constexpr std::uint32_t KBlock = 64u << 20;
    constexpr int KBlocks = 65;
    fOs.bDiscard = true;
    // One buffer handed over again and again: the run only reads its count.
    std::vector<std::uint8_t> Block(4 + std::size_t{KBlock});
    const std::uint32_t n = KBlock;
    std::memcpy(Block.data(), &n, 4); // little-endian host
    fLib.NextBlock = [&]() -> void* { return fLib.Handed < KBlocks ? Block.data() : nullptr; };
    fInput.Seconds = static_cast<double>(KBlocks);
    Run();
    EXPECT_EQ(fView.Log.back(), "Wrote 104000000 B");
    EXPECT_EQ(fOs.Writes.back().Position, std::uint64_t{KBlock} * KBlocks - KMaxChunk);
    EXPECT_EQ(fOs.Released, KBlocks);
}

// --- The description beside the capture ---------------------------------------------------------

// The first description and its flush come before the first poll, the last one after the last:
// the loop itself never waits for the disk.
TEST_F(CaptureRunTest, DescriptionIsWrittenBeforeTheLoopAndReplacedAfterIt) {
    const std::string First = Bytes(64, 1), Second = Bytes(70000 - 70000 % 32, 2);
    Script({MakeBlock(First), nullptr, MakeBlock(Second)});
    fInput.RangeIndex = 4;
    fInput.RateHz = 200;
    fLib.RateBack = 199.5;
    std::optional<TCaptureDescription> During;
    std::vector<int> Flushes;
    fView.OnProcessMessages = [&](int Poll) {
        Flushes.push_back(fOs.Flushes);
        if (Poll == 1) {
            During = DescriptionFromJson(ReadFile(KJson));
            // While the run lasts, the space of the last description is held beside it.
            EXPECT_EQ(Files(), (TNames{KName, KJson, KJson + ".tmp"}));
        }
    };
    Run();

    ASSERT_EQ(Flushes.size(), 3u);
    EXPECT_GT(Flushes.front(), 0);
    EXPECT_EQ(Flushes.back(), Flushes.front());
    EXPECT_GT(fOs.Flushes, Flushes.back());
    ASSERT_TRUE(During);
    EXPECT_FALSE(During->bComplete);
    EXPECT_EQ(During->Bytes, 0u);
    EXPECT_EQ(During->Sha256, Sha256Of(""));

    EXPECT_EQ(Files(), (TNames{KName, KJson}));
    const TCaptureDescription D = DescriptionFromJson(ReadFile(KJson));
    EXPECT_EQ(D.DataFile, KName);
    EXPECT_EQ(D.Host, "127.0.0.1");
    EXPECT_EQ(D.StartedUtc, "2027-02-01T08:05:03Z");
    EXPECT_EQ(D.StartedLocal, "2027-02-01T09:05:03+01:00");
    EXPECT_EQ(D.DurationRequestedS, 3);
    EXPECT_EQ(D.RateRequestedHz, 200);
    EXPECT_EQ(D.RateHz, 199.5);
    EXPECT_EQ(D.Channels, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(D.Range.Item, "0-10V");
    EXPECT_EQ(D.Range.Code, KADCRangeCodes[4]);
    EXPECT_TRUE(D.bComplete);
    EXPECT_TRUE(D.Errors.empty());
    EXPECT_EQ(D.Bytes, First.size() + Second.size());
    EXPECT_EQ(D.Scans, D.Bytes / 32);
    EXPECT_EQ(D.Sha256, Sha256Of(ReadFile(KName)));
    EXPECT_EQ(fRun.Description().Sha256, D.Sha256);
    // The description changes nothing of the capture or of the log.
    EXPECT_EQ(ReadFile(KName), First + Second);
    EXPECT_EQ(fView.Log, (TNames{"Rate: 199.5 Hz", "File: " + KName, "Wrote 111A0 B"}));
}

TEST_F(CaptureRunTest, DescriptionUsesTheLocalOffsetAndTheSingleChannel) {
    const struct {
        TLocalTime Local, Utc;
        const char* Text;
    } Cases[] = {
        {{2027, 1, 1, 0, 30, 0}, {2026, 12, 31, 23, 30, 0}, "2027-01-01T00:30:00+01:00"},
        {{2027, 3, 1, 19, 59, 59}, {2027, 3, 2, 0, 30, 0}, "2027-03-01T19:59:59-04:30"},
        {{2027, 2, 1, 8, 5, 3}, {2027, 2, 1, 8, 5, 3}, "2027-02-01T08:05:03+00:00"},
    };
    fInput.bScan = false;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        Script({MakeBlock("abcd")});
        fOs.Time = Case.Local;
        fOs.UtcTime = Case.Utc;
        Run();
        const auto D = DescriptionFromJson(ReadFile(DescriptionPathFor(fRun.FileName())));
        EXPECT_EQ(D.StartedLocal, Case.Text);
        EXPECT_EQ(D.Channels, std::vector<int>{0});
        EXPECT_EQ(D.Scans, 2u);
    }
}

// However a run ends early, its description says so, with the run's error lines, and still
// counts and hashes exactly the bytes in the file.
TEST_F(CaptureRunTest, RunsThatDoNotEndAsPlannedLeaveAnIncompleteTruthfulDescription) {
    const std::string Big = Bytes(3 * 65536, 1), Small = Bytes(64, 2);
    const std::string NoSpace = "Error " + std::to_string(ENOSPC) + " from DoWriteFile.";
    const struct {
        const char* Name;
        std::function<void()> Arrange;
        TNames Errors;
        bool bThrows;
    } Cases[] = {
        {"failed write and end",
         [&] {
             fOs.FailWriteNumber = 2;
             fLib.Result = {{"ADC_AcquireEnd", 5}};
         },
         {NoSpace, "Error 5 from ADC_AcquireEnd."},
         false},
        {"device gone after the blocks",
         [&] {
             fLib.PollErrno = ENOTCONN;
             fInput.Seconds = 10; // polls on past the blocks until the device is missed
         },
         {"Error " + std::to_string(ENOTCONN) + " from ADC_AcquireGetDataPtr."},
         false},
        {"stopped",
         [&] { fView.OnProcessMessages = [&](int) { fRun.RequestStop(); }; },
         {"Stopped before the requested time."},
         false},
        {"error raised in the loop",
         [&] {
             fView.OnProgress = [](const std::string& Text) {
                 if (Text == "Wrote 30040 B") {
                     throw std::runtime_error("The window failed.");
                 }
             };
         },
         {"The window failed."},
         true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Script({MakeBlock(Big), MakeBlock(Small), MakeBlock(Small)});
        fOs = TFakeOs{};
        fLib.Result.clear();
        fLib.PollErrno = 0;
        fView.OnProcessMessages = nullptr;
        fView.OnProgress = nullptr;
        std::filesystem::remove(KName);
        std::filesystem::remove(KJson);
        Case.Arrange();
        if (Case.bThrows) {
            EXPECT_THROW(Run(), std::runtime_error);
        } else {
            Run();
        }
        const TCaptureDescription D = DescriptionFromJson(ReadFile(KJson));
        const std::string File = ReadFile(KName);
        EXPECT_FALSE(D.bComplete);
        EXPECT_EQ(D.Errors, Case.Errors);
        EXPECT_EQ(D.Bytes, File.size());
        EXPECT_EQ(D.Sha256, Sha256Of(File));
        EXPECT_EQ(Files(), (TNames{KName, KJson}));
    }
}

// The disk fills up during the run: every later block fails, yet the last description fits in
// the space taken at the start, and keeps the first error lines and how many more there were.
TEST_F(CaptureRunTest, DiskFullRunStillLeavesATruthfulDescription) {
    constexpr int KBlocks = 150;
    const std::string Block = Bytes(4096, 3);
    fLib.NextBlock = [&]() -> void* { return MakeBlock(Block); };
    fInput.Seconds = static_cast<double>(KBlocks);
    fOs.DiskFree = KDescriptionReserve + 2000 + 3 * Block.size();
    Run();

    const std::string File = ReadFile(KName);
    const TCaptureDescription D = DescriptionFromJson(ReadFile(KJson));
    EXPECT_EQ(File.size(), 3 * Block.size());
    EXPECT_FALSE(D.bComplete);
    EXPECT_EQ(D.Bytes, File.size());
    EXPECT_EQ(D.Scans, File.size() / 32);
    EXPECT_EQ(D.Sha256, Sha256Of(File));
    ASSERT_EQ(D.Errors.size(), KMaxDescriptionErrors + 1);
    EXPECT_EQ(D.Errors.front(), "Error " + std::to_string(ENOSPC) + " from DoWriteFile.");
    EXPECT_EQ(D.Errors.back(), "... and " + std::to_string(KBlocks - 3 - KMaxDescriptionErrors) +
                                   " more error lines.");
    EXPECT_EQ(Files(), (TNames{KName, KJson}));
}

// A description whose last version cannot be put in place is one line in the log; the capture
// is untouched, no temporary file is left, and the first version stays: not complete.
TEST_F(CaptureRunTest, FailedDescriptionWriteIsOneLogLineAndLosesNoData) {
    const std::string Data = Bytes(640, 4);
    const std::string Line =
        "Error " + std::to_string(EACCES) + " from MoveFileEx for " + KJson + ".";
    Script({MakeBlock(Data)});
    fLib.RateBack = 100;
    fOs.MoveErrno = EACCES;
    Run();
    EXPECT_EQ(fView.Log, (TNames{"Rate: 100 Hz", "File: " + KName, Line, "Wrote 280 B"}));
    EXPECT_EQ(ReadFile(KName), Data);
    EXPECT_EQ(Files(), (TNames{KName, KJson}));
    const TCaptureDescription D = DescriptionFromJson(ReadFile(KJson));
    EXPECT_FALSE(D.bComplete);
    EXPECT_EQ(D.Bytes, 0u);
}

// Files of an earlier run are never replaced: a description whose capture is gone, or a
// temporary file left by a run that never ended, takes its number as a capture file does.
TEST_F(CaptureRunTest, LeftoverFilesOfTheSameNameAreNeverReplaced) {
    std::ofstream(KJson) << "orphan";
    std::ofstream("20270201 090503 (2).json.tmp") << "left over";
    Script({MakeBlock("abcd")});
    fLib.RateBack = 100;
    Run();
    const std::string Third = "20270201 090503 (3).bin";
    EXPECT_EQ(fRun.FileName(), Third);
    EXPECT_TRUE(DescriptionFromJson(ReadFile(DescriptionPathFor(Third))).bComplete);
    EXPECT_EQ(ReadFile(KJson), "orphan");
    EXPECT_EQ(ReadFile("20270201 090503 (2).json.tmp"), "left over");
    EXPECT_EQ(Files(),
              (TNames{"20270201 090503 (2).json.tmp", Third, DescriptionPathFor(Third), KJson}));
}

// A folder with a few blocks free, from none to enough: whatever fails, the description beside
// the capture never claims more than is true. It holds no more bytes than the file and their
// hash; it says complete only of a run without error lines; errors in the log are never a
// description without errors; and no temporary file stays.
TEST_F(CaptureRunTest, NearlyFullFolderNeverGetsAnUntruthfulDescription) {
    constexpr std::uint64_t KBlockSize = 4096;
    const std::string Block = Bytes(1024, 5);
    for (std::uint64_t Free = 0; Free <= 24; ++Free) {
        SCOPED_TRACE(Free);
        for (const std::string& Name : Files()) {
            std::filesystem::remove(Name);
        }
        fOs = TFakeOs{};
        fOs.BlockSize = KBlockSize;
        fOs.DiskFree = Free * KBlockSize;
        fLib.RateBack = 100;
        fLib.Handed = 0;
        fLib.NextBlock = [&]() -> void* { return fLib.Handed < 12 ? MakeBlock(Block) : nullptr; };
        fInput.Seconds = 14;
        Run();

        const bool bLoggedErrors =
            std::any_of(fView.Log.begin(), fView.Log.end(),
                        [](const std::string& Line) { return Line.rfind("Error ", 0) == 0; });
        const std::string File = ReadFile(KName);
        const TNames Left = Files();
        EXPECT_TRUE(Left == (TNames{KName, KJson}) || Left == TNames{KName})
            << ::testing::PrintToString(Left);
        if (std::filesystem::exists(KJson)) {
            const TCaptureDescription D = DescriptionFromJson(ReadFile(KJson));
            ASSERT_LE(D.Bytes, File.size());
            EXPECT_EQ(D.Sha256, Sha256Of(File.substr(0, D.Bytes)));
            EXPECT_EQ(D.bComplete, !bLoggedErrors);
            EXPECT_EQ(D.Errors.empty(), !bLoggedErrors);
            if (D.bComplete) {
                EXPECT_EQ(D.Bytes, File.size());
            }
        }
        if (Free == 24) {
            EXPECT_FALSE(bLoggedErrors);
            EXPECT_EQ(File.size(), 12 * Block.size());
        }
    }
}

// A device that keeps its connection open but sends nothing ends the run within the silence
// bound, with an error line; without the bound the run polls until its time is up.
TEST_F(CaptureRunTest, SilentDeviceIsReportedWithinTheBound) {
    for (const std::optional<double> Silence :
         {std::optional<double>(3), std::optional<double>()}) {
        SCOPED_TRACE(Silence.value_or(-1));
        Script({MakeBlock(Bytes(64, 1)), MakeBlock(Bytes(64, 2)), nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr});
        fOs = TFakeOs{};
        fOs.Time.Second = Silence ? 1 : 2;
        fLib.RateBack = 1;
        fInput.SilenceS = Silence;
        fView.Polls = 0;
        Run();
        const TCaptureDescription D =
            DescriptionFromJson(ReadFile(DescriptionPathFor(fRun.FileName())));
        if (Silence) {
            const std::string Line =
                "Error " + std::to_string(ETIMEDOUT) + " from ADC_AcquireGetDataPtr.";
            EXPECT_EQ(fView.Polls, 5); // two blocks, then three ticks of silence
            EXPECT_EQ(fView.Log[2], Line);
            EXPECT_FALSE(D.bComplete);
            EXPECT_EQ(D.Errors, TNames{Line});
        } else {
            EXPECT_EQ(fView.Polls, 10);
            EXPECT_TRUE(D.bComplete);
        }
        EXPECT_EQ(D.Bytes, 128u);
    }
}

// A device that answers but streams clearly less than its rate and time promise leaves a
// description that says so; one that falls short by no more than the stream's start and end
// is complete.
TEST_F(CaptureRunTest, RunThatReceivedClearlyLessThanPromisedIsNotComplete) {
    const struct {
        int Blocks;
        bool bComplete;
    } Cases[] = {{10, true}, {9, true}, {8, false}, {1, false}, {0, false}};
    const std::string Second = Bytes(320000, 6); // a second's worth at 10000 Hz, 16 channels
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Blocks);
        fOs = TFakeOs{};
        fOs.bDiscard = true;
        fOs.Time.Second = Case.Blocks;
        fLib.Handed = 0;
        // A discarding system keeps the blocks the test's: one block, handed over again and again.
        const std::unique_ptr<void, decltype(&std::free)> Block(
            MakeBlock(Case.Blocks ? Second : "x"), &std::free);
        fLib.NextBlock = [&]() -> void* {
            return fLib.Handed < std::max(Case.Blocks, 1) ? Block.get() : nullptr;
        };
        fInput.Seconds = 10;
        Run();
        const TCaptureDescription D = fRun.Description();
        EXPECT_EQ(D.bComplete, Case.bComplete);
        if (!Case.bComplete) {
            EXPECT_EQ(D.Errors, TNames{"Received " + std::to_string(D.Bytes) +
                                       " of the 3200000 bytes that the rate and time promise."});
        }
    }
}

} // namespace
} // namespace capture::test
