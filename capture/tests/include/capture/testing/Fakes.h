// Test doubles for a capture run: a scripted device library, system services with a stepping
// clock and injectable file faults, a view that records what the window would show, and a
// fixture that runs each test in its own empty working directory.
#pragma once

#include <capture/CaptureRun.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace capture::test {

// A block as the library hands it over: 4-byte little-endian count, then the data.
inline void* MakeBlock(const std::string& Data, std::optional<std::uint32_t> DeclaredCount = {}) {
    const std::uint32_t n = DeclaredCount.value_or(static_cast<std::uint32_t>(Data.size()));
    auto* Block = static_cast<std::uint8_t*>(std::malloc(4 + Data.size()));
    for (int i = 0; i < 4; ++i) {
        Block[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    std::copy(Data.begin(), Data.end(), Block + 4);
    return Block;
}

inline std::string Bytes(std::size_t Count, unsigned Seed) {
    std::string Data(Count, '\0');
    for (std::size_t i = 0; i < Count; ++i) {
        Data[i] = static_cast<char>((i * 131 + Seed * 17 + (i >> 8)) & 0xFF);
    }
    return Data;
}

// What the scripted library does and what it was asked. One script is active at a time.
struct TLibraryScript {
    TVarnKolmHandle Handle = 7;
    int ConnectErrno = 0;                        // errno left by a failing connect
    std::map<std::string, std::uint32_t> Result; // non-zero result of a named function
    double RateBack = 10000;                     // what ADC_GetRate reports
    // One entry per poll: a block (made with MakeBlock) or null; null once they run out.
    std::deque<void*> Polls;
    std::function<void*()> NextBlock; // when set, used instead of Polls
    int PollErrno = 0;                // errno left by a poll that hands no block

    std::vector<std::string> Calls; // names in call order
    std::vector<std::string> Args;  // "name(args)" in call order
    int Handed = 0;

    ~TLibraryScript() {
        for (void* Poll : Polls) {
            std::free(Poll);
        }
    }
};

inline TLibraryScript*& ActiveScript() {
    static TLibraryScript* Script = nullptr;
    return Script;
}

TVarnKolmApi ScriptedLibrary();

// Real files in the working directory; a clock of one tick per second that advances by one at
// each reading, so a duration of K seconds is K polls; optional faults. Created, Writes and the
// write faults concern capture files (*.bin); the disk's size (DiskFree, taken in whole blocks
// of BlockSize) and the flushes concern every file.
class TFakeOs : public TPosixOsApi {
public:
    std::int64_t QueryPerformanceFrequency() override { return 1; }
    std::int64_t QueryPerformanceCounter() override { return fTick++; }
    TLocalTime GetLocalTime() override { return Time; }
    TLocalTime GetSystemTime() override { return UtcTime; }
    THandle CreateFile(const std::string& Name) override {
        const bool bCapture = IsCapture(Name);
        if (bCapture) {
            Created.push_back(Name);
        }
        if (bCapture && CreateErrno != 0) {
            errno = CreateErrno;
            return KInvalidHandleValue;
        }
        const THandle File = TPosixOsApi::CreateFile(Name);
        if (File != KInvalidHandleValue) {
            fOpen[File] = {bCapture, 0};
        }
        return File;
    }
    bool WriteFile(THandle File, const void* Buffer, std::uint32_t Count, std::uint32_t* Written,
                   const TOverlapped& Overlapped) override {
        TOpenFile& Open = fOpen[File];
        if (Open.bCapture) {
            Writes.push_back({Overlapped.Position(), Count});
            if (FailWriteNumber == Writes.size()) {
                errno = WriteErrno;
                return false;
            }
        }
        // Only blocks past the file's last one take space; rewriting its blocks takes none.
        const std::uint64_t End = Overlapped.Position() + Count;
        const std::uint64_t Growth =
            End > Open.Size ? WholeBlocks(End) - WholeBlocks(Open.Size) : 0;
        if (Growth > DiskFree) {
            errno = ENOSPC;
            return false;
        }
        if (bDiscard && Open.bCapture) {
            *Written = Count;
        } else if (!TPosixOsApi::WriteFile(File, Buffer, Count, Written, Overlapped)) {
            return false;
        }
        DiskFree -= Growth;
        Open.Size = std::max(Open.Size, End);
        return true;
    }
    bool CloseHandle(THandle File) override {
        fOpen.erase(File);
        return TPosixOsApi::CloseHandle(File);
    }
    bool FlushFileBuffers(THandle File) override {
        ++Flushes;
        return TPosixOsApi::FlushFileBuffers(File);
    }
    bool MoveFileEx(const std::string& From, const std::string& To) override {
        Moves.push_back(From + " -> " + To);
        if (MoveErrno != 0) {
            errno = MoveErrno;
            return false;
        }
        return TPosixOsApi::MoveFileEx(From, To);
    }
    void LocalFree(void* Block) override {
        ++Released;
        if (!bDiscard) {
            TPosixOsApi::LocalFree(Block);
        }
    }

    struct TWrite {
        std::uint64_t Position;
        std::uint32_t Count;
        bool operator==(const TWrite&) const = default;
    };
    TLocalTime Time{2027, 2, 1, 9, 5, 3};
    TLocalTime UtcTime{2027, 2, 1, 8, 5, 3};
    int CreateErrno = 0;
    std::size_t FailWriteNumber = 0; // 1-based number of the write that fails; 0: none
    int WriteErrno = ENOSPC;
    int MoveErrno = 0;
    std::uint64_t DiskFree = UINT64_MAX; // bytes the disk can still take
    std::uint64_t BlockSize = 1;         // what a file takes at least, and in steps of
    bool bDiscard = false; // count writes without touching the disk; blocks stay the test's
    std::vector<std::string> Created;
    std::vector<TWrite> Writes;
    std::vector<std::string> Moves;
    int Released = 0;
    int Flushes = 0;

private:
    std::uint64_t WholeBlocks(std::uint64_t Size) const {
        return (Size + BlockSize - 1) / BlockSize * BlockSize;
    }
    static bool IsCapture(const std::string& Name) {
        return Name.size() >= 4 && Name.compare(Name.size() - 4, 4, ".bin") == 0;
    }
    struct TOpenFile {
        bool bCapture = true; // also a file this double did not create
        std::uint64_t Size = 0;
    };
    std::map<THandle, TOpenFile> fOpen;
    std::int64_t fTick = 0;
};

class TRecordingView : public TRunView {
public:
    void ClearLog() override { Log.clear(); }
    void AppendLog(const std::string& Line) override { Log.push_back(Line); }
    // The running count as the window shows it; "" when it goes away.
    void ShowProgress(std::uint64_t Bytes) override { Show(WroteText(Bytes)); }
    void ClearProgress() override { Show(""); }
    void ProcessMessages() override {
        ++Polls;
        if (OnProcessMessages) {
            OnProcessMessages(Polls);
        }
    }
    // A plain stand-in: the window's own way of writing numbers is tested with the window.
    std::string FloatToStr(double Value) override {
        char Text[32];
        std::snprintf(Text, sizeof Text, "%.15g", Value);
        return Text;
    }

    std::vector<std::string> Log;
    std::vector<std::string> Progress;
    int Polls = 0;
    std::function<void(int)> OnProcessMessages;
    std::function<void(const std::string&)> OnProgress;

private:
    void Show(const std::string& Text) {
        Progress.push_back(Text);
        if (OnProgress) {
            OnProgress(Text);
        }
    }
};

// Each test in a fresh empty working directory, removed afterwards.
class TTempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        fOld = std::filesystem::current_path();
        std::string Pattern = (std::filesystem::temp_directory_path() / "capture-XXXXXX");
        ASSERT_NE(mkdtemp(Pattern.data()), nullptr);
        fDir = Pattern;
        std::filesystem::current_path(fDir);
    }
    void TearDown() override {
        std::filesystem::current_path(fOld);
        std::filesystem::remove_all(fDir);
    }
    static std::string ReadFile(const std::string& Name) {
        std::ifstream In(Name, std::ios::binary);
        return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> Names;
        for (const auto& Entry : std::filesystem::directory_iterator(fDir)) {
            Names.push_back(Entry.path().filename().string());
        }
        std::sort(Names.begin(), Names.end());
        return Names;
    }

    std::filesystem::path fDir;

private:
    std::filesystem::path fOld;
};

} // namespace capture::test
