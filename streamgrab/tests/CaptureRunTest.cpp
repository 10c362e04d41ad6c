/*
 * Runs whole captures without a device and checks what each leaves behind: library calls, log
 * lines, progress texts, writes and files. Script() queues what each poll returns and sets the
 * matching run time; Run() then executes fInput through TCaptureRun against a scripted library, a
 * fake system and a recording view, whose records the tests compare. The script is reached through
 * the global ActiveScript(), which must point at the test's fLib before a run starts. Byte counts
 * in the expected texts are hexadecimal.
 */
#include <streamgrab/testing/Fakes.h>

namespace streamgrab::test {
namespace {

using Names = std::vector<std::string>;

// The calls of a run that gets as far as streaming, in order. ADC_AcquireBegin comes last, so
// dropping the final entry gives the calls of a run that fails at ADC_GetRate.
const Names kConfigure = {"ConnectA",    "ADC_Reset",   "ADC_SetRange",    "ADC_SetChScan",
                          "ADC_SetRate", "ADC_GetRate", "ADC_AcquireBegin"};

// Takes A by value, so the shared kConfigure stays unchanged while the copy grows.
Names Plus(Names A, const Names& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

class CaptureRunTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        // The library is a table of plain function pointers without a context argument, so the
        // fakes find their script through this pointer.
        ActiveScript() = &fLib;
    }
    void TearDown() override {
        ActiveScript() = nullptr;
        TTempDirTest::TearDown();
    }
    void Run() { fRun.Execute(fInput); }
    // The block fetched at each poll, in order; null entries are polls without a block.
    void Script(std::initializer_list<void*> Polls) {
        // Blocks that an earlier script left unfetched would be lost in the assign below. Null
        // entries need no check, as free ignores them.
        for (void* left : fLib.Polls) {
            std::free(left);
        }
        fLib.Polls.assign(Polls.begin(), Polls.end());
        // With the fake clock a run of N seconds polls N times, so five entries need a time of 5.
        // A test that wants another duration sets TimeText after calling Script().
        fInput.TimeText = std::to_string(Polls.size());
    }

    TLibraryScript fLib;
    TFakeOs fOs;
    TRecordingView fView;
    // Members are built in the order they are declared, so fOs and fView must stay above the run
    // that is given them.
    TCaptureRun fRun{ScriptedLibrary(), fOs, fView};
    TRunInput fInput;
    // Built from the time that fOs reports by default; a test that changes fOs.Time gets another
    // name.
    const std::string kName = "20270201 090503.bin";
};

TEST_F(CaptureRunTest, WholeRunWritesEveryBlockInArrivalOrder) {
    const std::string a = Bytes(1000, 1), b = Bytes(70000, 2), c = Bytes(3, 3);
    Script({MakeBlock(a), nullptr, MakeBlock(b), MakeBlock(c), nullptr});
    Run();

    // The fake prints the range code and the flags in hexadecimal but channels and rate in
    // decimal: the 15 of ADC_SetChScan is channel 15, the 15 of ADC_AcquireBegin is 0x15. The five
    // fetches are the five scripted polls, empty ones included.
    EXPECT_EQ(fLib.Args, (Names{"ConnectA(127.0.0.1,0)", "ADC_Reset(7)",
                                "ADC_SetRange(7,-1,3031E142,0)", "ADC_SetChScan(7,0,15)",
                                "ADC_SetRate(7,10000)", "ADC_GetRate(7)", "ADC_AcquireBegin(7,15)",
                                "ADC_AcquireGetDataPtr(7)", "ADC_AcquireGetDataPtr(7)",
                                "ADC_AcquireGetDataPtr(7)", "ADC_AcquireGetDataPtr(7)",
                                "ADC_AcquireGetDataPtr(7)", "ADC_AcquireEnd(7)", "Disconnect(7)"}));
    EXPECT_EQ(fView.Log, (Names{"Rate: 10000 Hz", "File: " + kName, "Wrote 1155B B"}));
    // Running totals after each block: 1000 is 3E8, 71000 is 11558 and 71003 is 1155B. Polls
    // without a block add no text, and the closing empty text clears the count.
    EXPECT_EQ(fView.Progress, (Names{"Wrote 3E8 B", "Wrote 11558 B", "Wrote 1155B B", ""}));
    EXPECT_EQ(ReadFile(kName), a + b + c);
    EXPECT_EQ(fOs.Released, 3);
    EXPECT_EQ(fView.Polls, 5);
    EXPECT_FALSE(fRun.Running());
}

TEST_F(CaptureRunTest, RangeItemAndScanChooseCodeAndFlags) {
    fInput.RangeIndex = 5;
    fInput.bScan = false;
    fInput.TimeText = "0";
    Run();
    EXPECT_EQ(fLib.Args[2], "ADC_SetRange(7,-1,35303055,0)");
    EXPECT_EQ(fLib.Args[6], "ADC_AcquireBegin(7,11)");
}

// Each failing library call: its error line, the calls that still happen, no file.
TEST_F(CaptureRunTest, FailedCallsEndTheRunThroughDisconnect) {
    // Code is what the fake returns, except for ConnectA, where it only triggers the failure and
    // the error line shows errno, 111 being ECONNREFUSED on Linux. A failed connection leaves
    // nothing to disconnect. A failed ADC_AcquireEnd is logged before the byte total, a failed
    // Disconnect after it.
    const struct {
        const char* Name;
        uint32_t Code;
        Names Calls;
        Names Log;
    } cases[] = {
        {"ConnectA", 1, {"ConnectA"}, {"Error 111 from ConnectA."}},
        {"ADC_Reset",
         0xFFFFFFFF,
         {"ConnectA", "ADC_Reset", "Disconnect"},
         {"Error 4294967295 from ADC_Reset."}},
        {"ADC_SetRange",
         2,
         {"ConnectA", "ADC_Reset", "ADC_SetRange", "Disconnect"},
         {"Error 2 from ADC_SetRange."}},
        {"ADC_SetChScan",
         0x80000000,
         {"ConnectA", "ADC_Reset", "ADC_SetRange", "ADC_SetChScan", "Disconnect"},
         {"Error 2147483648 from ADC_SetChScan."}},
        {"ADC_SetRate",
         9,
         {"ConnectA", "ADC_Reset", "ADC_SetRange", "ADC_SetChScan", "ADC_SetRate", "Disconnect"},
         {"Error 9 from ADC_SetRate."}},
        {"ADC_GetRate",
         4294967295,
         Plus(Names(kConfigure.begin(), kConfigure.end() - 1), {"Disconnect"}),
         {"Error 4294967295 from ADC_GetRate."}},
        {"ADC_AcquireBegin",
         4294967295,
         Plus(kConfigure, {"Disconnect"}),
         {"Rate: 10000 Hz", "Error 4294967295 from ADC_AcquireBegin."}},
        {"ADC_AcquireEnd",
         4294967295,
         Plus(kConfigure, {"ADC_AcquireGetDataPtr", "ADC_AcquireEnd", "Disconnect"}),
         {"Rate: 10000 Hz", "Error 4294967295 from ADC_AcquireEnd.", "Wrote 0 B"}},
        {"Disconnect",
         4294967295,
         Plus(kConfigure, {"ADC_AcquireGetDataPtr", "ADC_AcquireEnd", "Disconnect"}),
         {"Rate: 10000 Hz", "Wrote 0 B", "Error 4294967295 from Disconnect."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fixture serves every case, so the recorded calls are emptied here; the run itself
        // clears the view's log.
        fLib.Calls.clear();
        fLib.Result = {{c.Name, c.Code}};
        fLib.ConnectErrno = ECONNREFUSED;
        // A time of 0 still polls once, hence the single ADC_AcquireGetDataPtr in the last two
        // cases. No block is scripted, so that poll creates no file.
        fInput.TimeText = "0";
        Run();
        EXPECT_EQ(fLib.Calls, c.Calls);
        EXPECT_EQ(fView.Log, c.Log);
        EXPECT_TRUE(Files().empty());
    }
}

TEST_F(CaptureRunTest, ConnectFailureWithoutReasonIsGeneralFailure) {
    fLib.Result = {{"ConnectA", 1}};
    // With errno at 0 there is no reason to report, and the line falls back to 31 instead of
    // saying "Error 0".
    fLib.ConnectErrno = 0;
    Run();
    EXPECT_EQ(fView.Log, Names{"Error 31 from ConnectA."});
}

TEST_F(CaptureRunTest, EmptyHostIsPassedAsNullAddress) {
    fInput.HostText.clear();
    fLib.Result = {{"ConnectA", 1}};
    fLib.ConnectErrno = EDESTADDRREQ;
    Run();
    EXPECT_EQ(fLib.Args, Names{"ConnectA(null,0)"});
    EXPECT_EQ(fView.Log, Names{"Error " + std::to_string(EDESTADDRREQ) + " from ConnectA."});
}

TEST_F(CaptureRunTest, BadTypedValuesEndTheRunBeforeConnecting) {
    // The leftover line shows that a run clears the log before it checks its input.
    fView.Log = {"line of the last run"};
    // Valid indexes are 0 to 7, so these are the nearest values outside on either side.
    for (const int index : {-1, 8}) {
        fInput.RangeIndex = index;
        Run();
        EXPECT_EQ(fView.Log, Names{"Invalid range index " + std::to_string(index) + "."});
    }
    fInput.RangeIndex = 0;
    fInput.RateText = "12.5";
    // Text that does not parse is thrown to the caller, whereas a bad range index ends the run
    // with a log line.
    EXPECT_THROW(Run(), std::invalid_argument);
    fInput.RateText = "10000";
    fInput.TimeText = "three";
    EXPECT_THROW(Run(), std::invalid_argument);
    EXPECT_TRUE(fLib.Calls.empty());
    EXPECT_TRUE(fView.Log.empty());
}

TEST_F(CaptureRunTest, RateLineShowsTheRateReadBack) {
    // Differs from the 10000 asked for, so the log line can only have come from ADC_GetRate.
    fLib.RateBack = 9999.5;
    fInput.TimeText = "0";
    Run();
    EXPECT_EQ(fLib.Args[4], "ADC_SetRate(7,10000)");
    EXPECT_EQ(fView.Log.front(), "Rate: 9999.5 Hz");
}

TEST_F(CaptureRunTest, DurationOfZeroOrLessPollsOnceAndWritesThatBlock) {
    for (const char* time : {"0", "-2.5"}) {
        SCOPED_TRACE(time);
        // The second block proves that the loop polls before it looks at the time: one block is
        // fetched and written even when the time is already up.
        Script({MakeBlock("abc"), MakeBlock("never fetched")});
        fInput.TimeText = time;
        // Gives 0 on the first pass and 1 on the second, because the count is read before the
        // reset below.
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
    EXPECT_EQ(fView.Log, (Names{"Rate: 10000 Hz", "Wrote 0 B"}));
    EXPECT_TRUE(fView.Progress.empty() || fView.Progress == Names{""});
    EXPECT_TRUE(fOs.Created.empty());
    EXPECT_TRUE(Files().empty());
}

TEST_F(CaptureRunTest, FirstBlockOfNoBytesCreatesAnEmptyFile) {
    // The block is not null but its count is 0: the arrival of a block creates the file, not its
    // bytes.
    Script({MakeBlock("")});
    Run();
    EXPECT_EQ(Files(), Names{kName});
    EXPECT_EQ(ReadFile(kName), "");
    EXPECT_EQ(fView.Log.back(), "Wrote 0 B");
    EXPECT_EQ(fOs.Released, 1);
}

TEST_F(CaptureRunTest, BlockOneByteOverAChunkIsTwoWrites) {
    const std::string data = Bytes(65537, 7);
    Script({MakeBlock(data)});
    Run();
    // Each entry is a position and a size. Progress is reported once the whole block is through,
    // so its first text already shows 10001, which is 65537.
    EXPECT_EQ(fOs.Writes, (std::vector<TFakeOs::TWrite>{{0, 65536}, {65536, 1}}));
    EXPECT_EQ(fView.Progress.front(), "Wrote 10001 B");
    EXPECT_EQ(ReadFile(kName), data);
}

TEST_F(CaptureRunTest, FailedWriteLeavesNoGapBeforeTheNextBlock) {
    const std::string a = Bytes(3 * 65536, 1), b = Bytes(500, 2);
    Script({MakeBlock(a), MakeBlock(b)});
    fOs.FailWriteNumber = 2; // the second chunk of the first block
    Run();
    // The rest of the failing block is dropped, third chunk included, and the position stays at
    // 65536, where b then goes. The total is 65536 + 500 = 66036, or 101F4.
    EXPECT_EQ(fView.Log,
              (Names{"Rate: 10000 Hz", "File: " + kName,
                     "Error " + std::to_string(ENOSPC) + " from DoWriteFile.", "Wrote 101F4 B"}));
    EXPECT_EQ(ReadFile(kName), a.substr(0, 65536) + b);
    EXPECT_EQ(fOs.Released, 2);
}

// The file is tried once per run: blocks after a failed creation are fetched and released but
// not written, so no later file can silently lack the first blocks.
TEST_F(CaptureRunTest, FailedCreationStillReleasesEveryBlockAndEndsNormally) {
    Script({MakeBlock("one"), nullptr, MakeBlock("two"), MakeBlock("three")});
    fOs.CreateErrno = EACCES;
    Run();
    EXPECT_EQ(fView.Log,
              (Names{"Rate: 10000 Hz", "Error " + std::to_string(EACCES) + " from CreateFile.",
                     "Wrote 0 B"}));
    // The failed attempt is recorded as well, so 1 means that no second one was made.
    EXPECT_EQ(fOs.Created.size(), 1u);
    EXPECT_TRUE(fOs.Writes.empty());
    EXPECT_EQ(fOs.Released, 3);
    EXPECT_EQ(fLib.Calls.back(), "Disconnect");
    EXPECT_EQ(fLib.Calls[fLib.Calls.size() - 2], "ADC_AcquireEnd");
}

TEST_F(CaptureRunTest, TakenNameGetsTheNextFreeNumberAndTheEarlierFilesStay) {
    std::ofstream(kName) << "first";
    std::ofstream("20270201 090503 (2).bin") << "second";
    Script({MakeBlock("third")});
    Run();
    const std::string third = "20270201 090503 (3).bin";
    EXPECT_EQ(fRun.FileName(), third);
    EXPECT_EQ(fView.Log[1], "File: " + third);
    EXPECT_EQ(ReadFile(kName), "first");
    EXPECT_EQ(ReadFile("20270201 090503 (2).bin"), "second");
    EXPECT_EQ(ReadFile(third), "third");
}

// An error raised while a block is in hand (here by the window showing the count) still
// releases the block, ends the acquisition, closes the file and disconnects before it goes on.
TEST_F(CaptureRunTest, ErrorInTheLoopStillEndsAcquisitionClosesTheFileAndDisconnects) {
    Script({MakeBlock("kept"), MakeBlock("released"), nullptr});
    fView.OnProgress = [](const std::string& Text) {
        // The 4 bytes of "kept" and the 8 of "released" make 12, or C, so the throw comes after
        // the second write and before the third poll.
        if (Text == "Wrote C B") {
            throw std::runtime_error("window failed");
        }
    };
    EXPECT_THROW(Run(), std::runtime_error);
    EXPECT_EQ(fLib.Calls, Plus(kConfigure, {"ADC_AcquireGetDataPtr", "ADC_AcquireGetDataPtr",
                                            "ADC_AcquireEnd", "Disconnect"}));
    EXPECT_EQ(ReadFile(kName), "keptreleased");
    EXPECT_EQ(fOs.Released, 2);
    EXPECT_EQ(fView.Progress.back(), "");
    EXPECT_FALSE(fRun.Running());
}

TEST_F(CaptureRunTest, StopRequestEndsTheRunThroughItsEndSteps) {
    Script({MakeBlock("a"), MakeBlock("b"), MakeBlock("c")});
    // Replaces the 3 that Script() set, so only the stop request can end the run this early. The
    // block of the second poll is still written.
    fInput.TimeText = "1000";
    fView.OnProcessMessages = [&](int Poll) {
        if (Poll == 2) {
            fRun.RequestStop();
        }
    };
    Run();
    EXPECT_EQ(fView.Polls, 2);
    EXPECT_EQ(ReadFile(kName), "ab");
    EXPECT_EQ(fView.Log.back(), "Wrote 2 B");
    EXPECT_EQ(fLib.Calls.back(), "Disconnect");
}

// 65 blocks of 64 MiB pass 4 GiB; the count and the position go on past it. The disk is left
// out: the writes are only counted.
TEST_F(CaptureRunTest, RunPastFourGibibytesKeepsCountingAndPlacing) {
    constexpr uint32_t kBlock = 64u << 20;
    constexpr int kBlocks = 65;
    // Without this the test would write more than 4 GiB to the disk.
    fOs.bDiscard = true;
    // One buffer handed over again and again: the run only reads its count.
    std::vector<uint8_t> block(4 + size_t{kBlock});
    const uint32_t n = kBlock;
    std::memcpy(block.data(), &n, 4); // little-endian host
    fLib.NextBlock = [&]() -> void* { return fLib.Handed < kBlocks ? block.data() : nullptr; };
    fInput.TimeText = std::to_string(kBlocks);
    Run();
    // 65 times 67108864 is 4362076160, or 104000000; a 32-bit count would have wrapped to 4000000.
    EXPECT_EQ(fView.Log.back(), "Wrote 104000000 B");
    // A block is a whole number of chunks, so the last write is a full chunk that ends at the
    // total. The product needs 64 bits.
    EXPECT_EQ(fOs.Writes.back().Position, uint64_t{kBlock} * kBlocks - kMaxChunk);
    EXPECT_EQ(fOs.Released, kBlocks);
}

} // namespace
} // namespace streamgrab::test
