// Streamgrab capturing from the emulator through the real device library while the file layer
// fails: the disk fills up mid-run and stays full, the file hits the process's size limit (real
// short writes through the real file layer), or the file is refused. Every time the run says so
// in clear log lines, releases every block it was handed, keeps the bytes written before the
// fault intact and runs its end steps.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

#include "SoakSupport.h"
#include <capture/DUtils.h>
#include <capture/testing/Fakes.h>
#include <kolmsim/KolmSim.h>

namespace capture::test {
namespace {

// Blocks the device library handed out; the run must give each one back.
std::atomic<int> gHanded{0};
decltype(&::ADC_AcquireGetDataPtr) gRealGetDataPtr = nullptr;

TVarnKolmApi CountingLibrary() {
    TVarnKolmApi Lib = LinkedVarnKolmApi();
    gRealGetDataPtr = Lib.ADC_AcquireGetDataPtr;
    Lib.ADC_AcquireGetDataPtr = [](TVarnKolmHandle Handle) -> void* {
        void* Block = gRealGetDataPtr(Handle);
        if (Block != nullptr) {
            ++gHanded;
        }
        return Block;
    };
    return Lib;
}

// Real files and the real clock, with a disk that is full once DiskBytes have been written; the
// test doubles' file layer counts released blocks and can refuse the file.
class TFaultyDisk : public TFakeOs {
public:
    std::int64_t QueryPerformanceFrequency() override {
        return TPosixOsApi::QueryPerformanceFrequency();
    }
    std::int64_t QueryPerformanceCounter() override {
        return TPosixOsApi::QueryPerformanceCounter();
    }
    bool WriteFile(THandle File, const void* Buffer, std::uint32_t Count, std::uint32_t* Written,
                   const TOverlapped& Overlapped) override {
        if (Overlapped.Position() + Count > DiskBytes) {
            errno = ENOSPC;
            return false;
        }
        return TFakeOs::WriteFile(File, Buffer, Count, Written, Overlapped);
    }

    std::uint64_t DiskBytes = UINT64_MAX;
};

// Limits the size of files this process writes, as a quota would; writes past it fail with
// EFBIG (the signal that would end the process is ignored meanwhile).
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t Bytes) {
        getrlimit(RLIMIT_FSIZE, &fOld);
        fOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit Limit = fOld;
        Limit.rlim_cur = Bytes;
        bActive = setrlimit(RLIMIT_FSIZE, &Limit) == 0;
    }
    ~TFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &fOld);
        std::signal(SIGXFSZ, fOldHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    bool bActive = false;

private:
    rlimit fOld{};
    void (*fOldHandler)(int) = nullptr;
};

class CaptureFaultSoak : public TTempDirTest {
protected:
    void SetUp() override {
        TTempDirTest::SetUp();
        fSim.Start();
        ::setenv("VARNKOLM_PORT", std::to_string(fSim.Port()).c_str(), 1);
        gHanded = 0;
    }
    void TearDown() override {
        fSim.Stop();
        ::unsetenv("VARNKOLM_PORT");
        TTempDirTest::TearDown();
    }
    static TKolmSimOptions AnyPort() {
        TKolmSimOptions Options;
        Options.Port = 0;
        return Options;
    }

    // One second's run; afterwards the device was told to stop and let go.
    void Run() {
        TCaptureRequest Input;
        Input.Seconds = Scale();
        fRun.Execute(Input);
        EXPECT_FALSE(fRun.Running());
        EXPECT_TRUE(soak::SoakWaitUntil([&] { return fSim.ClientCount() == 0; }));
        EXPECT_GT(gHanded.load(), 0);
        EXPECT_EQ(fOs.Released, gHanded.load());
    }
    static unsigned Scale() { return soak::Scale(); }

    // The log of a run whose writes failed with Code from some block on: the rate, the file,
    // one error line per block that could not be written, and the bytes that were.
    void ExpectWriteFaultRun(int Code, std::uint64_t MaxBytes) {
        const std::string File = ReadFile(fRun.FileName());
        ASSERT_GE(fView.Log.size(), 4u) << ::testing::PrintToString(fView.Log);
        EXPECT_EQ(fView.Log[0], "Rate: 10000 Hz");
        EXPECT_EQ(fView.Log[1], "File: " + fRun.FileName());
        const std::string Error = "Error " + std::to_string(Code) + " from DoWriteFile.";
        for (std::size_t i = 2; i + 1 < fView.Log.size(); ++i) {
            EXPECT_EQ(fView.Log[i], Error);
        }
        EXPECT_EQ(fView.Log.back(),
                  "Wrote " + Int64AsHex(static_cast<std::int64_t>(File.size())) + " B");
        // What reached the file is the stream from its first scan on, in whole scans: the
        // write that failed left nothing of itself behind.
        EXPECT_GT(File.size(), 0u);
        EXPECT_LE(File.size(), MaxBytes);
        EXPECT_EQ(File.size() % 32, 0u);
        std::string Device;
        KolmSimAppendSamples(Device, 0, File.size() / 32, 0, 15);
        EXPECT_TRUE(File == Device);
        std::printf(
            "[soak] capture fault %d: %zu bytes kept, %zu error lines, %d blocks released\n", Code,
            File.size(), fView.Log.size() - 3, fOs.Released);
    }

    TKolmSim fSim{AnyPort()};
    TFaultyDisk fOs;
    TRecordingView fView;
    TCaptureRun fRun{CountingLibrary(), fOs, fView};
};

TEST_F(CaptureFaultSoak, DiskFillsUpMidRunAndStaysFull) {
    fOs.DiskBytes = 150000;
    Run();
    ExpectWriteFaultRun(ENOSPC, fOs.DiskBytes);
}

TEST_F(CaptureFaultSoak, FileSizeLimitCutsARealWriteShort) {
    constexpr rlim_t KLimit = 100000;
    {
        TFileSizeLimit Limit(KLimit);
        ASSERT_TRUE(Limit.bActive);
        Run();
    }
    ExpectWriteFaultRun(EFBIG, KLimit);
}

TEST_F(CaptureFaultSoak, RefusedFileStillReleasesEveryBlock) {
    fOs.CreateErrno = EACCES;
    Run();
    EXPECT_EQ(fView.Log,
              (std::vector<std::string>{"Rate: 10000 Hz",
                                        "Error " + std::to_string(EACCES) + " from CreateFile.",
                                        "Wrote 0 B"}));
    EXPECT_TRUE(Files().empty());
}

} // namespace
} // namespace capture::test
