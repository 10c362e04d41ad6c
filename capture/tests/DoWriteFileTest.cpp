#include <capture/DUtils.h>
#include <capture/testing/Fakes.h>

#include <csignal>
#include <sys/resource.h>

namespace capture::test {
namespace {

class DoWriteFileTest : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        hFile = fOs.CreateFile("out.bin");
        ASSERT_NE(hFile, KInvalidHandleValue);
    }
    void TearDown() override {
        fOs.CloseHandle(hFile);
        TTempDirTest::TearDown();
    }

    TFakeOs fOs;
    THandle hFile = KInvalidHandleValue;
    TOverlapped fRecord{};
};

TEST_F(DoWriteFileTest, ChunksOfAtMost64KiBBackToBack) {
    using TWrite = TFakeOs::TWrite;
    const struct {
        std::uint32_t Count;
        std::vector<TWrite> Writes;
    } Cases[] = {
        {0, {}},
        {1, {{0, 1}}},
        {65536, {{0, 65536}}},
        {65537, {{0, 65536}, {65536, 1}}},
        {200000, {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 3392}}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Count);
        fOs.Writes.clear();
        fRecord = {};
        ASSERT_EQ(ftruncate(static_cast<int>(hFile), 0), 0);
        const std::string Data = Bytes(Case.Count, 1);
        EXPECT_EQ(DoWriteFile(fOs, hFile, Data.data(), Case.Count, fRecord), 0u);
        EXPECT_EQ(fOs.Writes, Case.Writes);
        EXPECT_EQ(fRecord.Position(), Case.Count);
        EXPECT_EQ(ReadFile("out.bin"), Data);
    }
}

TEST_F(DoWriteFileTest, FailedChunkStopsTheBufferAndKeepsThePositionAfterTheLastGoodChunk) {
    fOs.FailWriteNumber = 2;
    const std::string Data = Bytes(3 * 65536, 2);
    EXPECT_EQ(
        DoWriteFile(fOs, hFile, Data.data(), static_cast<std::uint32_t>(Data.size()), fRecord),
        static_cast<std::uint32_t>(ENOSPC));
    EXPECT_EQ(fOs.Writes.size(), 2u);
    EXPECT_EQ(fRecord.Position(), 65536u);
    EXPECT_EQ(ReadFile("out.bin"), Data.substr(0, 65536));

    fOs.WriteErrno = 0; // a failure without a reason still reports one
    fOs.FailWriteNumber = fOs.Writes.size() + 1;
    EXPECT_EQ(DoWriteFile(fOs, hFile, Data.data(), 10, fRecord), 31u);
}

// A short write by the system is continued within the chunk; a write that hits the file size
// limit part-way fails, and its partly written bytes are taken back so that the file ends at the
// position of the last completed chunk.
TEST_F(DoWriteFileTest, PartlyWrittenChunkIsTakenBackFromTheFile) {
    rlimit Old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
    rlimit Limited = Old;
    Limited.rlim_cur = 100000;
    const auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Limited), 0);
    const std::string Data = Bytes(2 * 65536, 3);
    const std::uint32_t Code =
        DoWriteFile(fOs, hFile, Data.data(), static_cast<std::uint32_t>(Data.size()), fRecord);
    setrlimit(RLIMIT_FSIZE, &Old);
    std::signal(SIGXFSZ, OldHandler);
    EXPECT_EQ(Code, static_cast<std::uint32_t>(EFBIG));
    EXPECT_EQ(fRecord.Position(), 65536u);
    EXPECT_EQ(ReadFile("out.bin"), Data.substr(0, 65536));
}

// The pending path: the write is started, reported in flight, and its result is collected by the
// wait; a failed wait ends the buffer with the wait's code.
class TPendingOs : public TFakeOs {
public:
    bool WriteFile(THandle File, const void* Buffer, std::uint32_t Count, std::uint32_t*,
                   const TOverlapped& Overlapped) override {
        fPending = TFakeOs::WriteFile(File, Buffer, Count, &fTransferred, Overlapped);
        fError = errno;
        errno = KErrorIoPending;
        return false;
    }
    bool GetOverlappedResult(THandle, const TOverlapped&, std::uint32_t* Transferred) override {
        ++Waits;
        if (WaitErrno != 0) {
            errno = WaitErrno;
            return false;
        }
        errno = fError;
        *Transferred = fTransferred;
        return fPending;
    }
    int Waits = 0;
    int WaitErrno = 0;

private:
    bool fPending = false;
    int fError = 0;
    std::uint32_t fTransferred = 0;
};

TEST_F(DoWriteFileTest, PendingWritesAreWaitedForOneAtATime) {
    TPendingOs Os;
    const std::string Data = Bytes(65537, 4);
    EXPECT_EQ(DoWriteFile(Os, hFile, Data.data(), 65537, fRecord), 0u);
    EXPECT_EQ(Os.Waits, 2);
    EXPECT_EQ(ReadFile("out.bin"), Data);

    Os.WaitErrno = EIO;
    EXPECT_EQ(DoWriteFile(Os, hFile, Data.data(), 1, fRecord), static_cast<std::uint32_t>(EIO));
    EXPECT_EQ(fRecord.Position(), 65537u);
}

// A write that reports fewer bytes than asked: the rest of the chunk is written next, so nothing
// is skipped; one that reports none is a failure, not an endless loop.
class TShortOs : public TFakeOs {
public:
    bool WriteFile(THandle File, const void* Buffer, std::uint32_t Count, std::uint32_t* Written,
                   const TOverlapped& Overlapped) override {
        return TFakeOs::WriteFile(File, Buffer, std::min(Count, Limit), Written, Overlapped);
    }
    std::uint32_t Limit = 1000;
};

TEST_F(DoWriteFileTest, ShortWritesContinueAndZeroProgressFails) {
    TShortOs Os;
    const std::string Data = Bytes(2500, 5);
    EXPECT_EQ(DoWriteFile(Os, hFile, Data.data(), 2500, fRecord), 0u);
    EXPECT_EQ(Os.Writes, (std::vector<TFakeOs::TWrite>{{0, 1000}, {1000, 1000}, {2000, 500}}));
    EXPECT_EQ(ReadFile("out.bin"), Data);

    Os.Limit = 0;
    EXPECT_EQ(DoWriteFile(Os, hFile, Data.data(), 1, fRecord), 31u);
    EXPECT_EQ(fRecord.Position(), 2500u);
}

TEST(TOverlapped, PositionCarriesIntoTheHighHalf) {
    TOverlapped Record{};
    Record.Offset = 0xFFFFFFF0;
    Record.Advance(0x20);
    EXPECT_EQ(Record.Offset, 0x10u);
    EXPECT_EQ(Record.OffsetHigh, 1u);
    EXPECT_EQ(Record.Position(), 0x100000010u);
}

} // namespace
} // namespace capture::test
