#pragma once
// Shared by the soak tests: the run's scale, process resource counts, a link client that
// accounts for every byte it receives, and the request frames the soaks send.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <link/DClientSocks.h>
#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

namespace soak {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// KOLM_SOAK_SCALE multiplies every cycle count and run time (default 1, the CI run).
inline unsigned Scale() {
    const char* Text = std::getenv("KOLM_SOAK_SCALE");
    const long Value = Text != nullptr ? std::strtol(Text, nullptr, 10) : 1;
    return Value > 0 ? static_cast<unsigned>(Value) : 1u;
}

// Soak runs wait longer than unit tests: on a loaded machine under the sanitizers, ended threads
// and sessions take their time to leave the counts. A wait that holds returns as soon as it does.
inline constexpr std::chrono::milliseconds KSoakWait = 60s;

inline bool SoakWaitUntil(const std::function<bool()>& Cond) {
    return WaitUntil(Cond, KSoakWait);
}

// The sanitizers keep freed memory aside, so resident memory says little under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool KMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool KMemoryMeaningful = false;
#else
inline constexpr bool KMemoryMeaningful = true;
#endif
#else
inline constexpr bool KMemoryMeaningful = true;
#endif

struct TResources {
    int Fds = 0;
    int Threads = 0;
    long RssKiB = 0;

    static TResources Now() {
        TResources R;
        R.Fds = OpenFds();
        R.Threads = ThreadCount();
        long Pages = 0;
        long Resident = 0;
        if (FILE* F = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(F, "%ld %ld", &Pages, &Resident) != 2) {
                Resident = 0;
            }
            std::fclose(F);
        }
        R.RssKiB = Resident * (sysconf(_SC_PAGESIZE) / 1024);
        return R;
    }
};

// Highest counts seen while a run goes on.
struct TPeaks {
    int Fds = 0;
    int Threads = 0;
    void Sample() {
        const TResources R = TResources::Now();
        Fds = std::max(Fds, R.Fds);
        Threads = std::max(Threads, R.Threads);
    }
};

// After a run: descriptors and threads back at Base (waited for, since ended threads and the
// emulator's ended sessions go away a moment later); during it at most one connection's socket
// and threads on each side plus sessions not yet reaped; resident memory about the same.
// Prints the figures.
inline TResources ExpectBackToBase(const TResources& Base, const TPeaks& Peaks) {
    EXPECT_TRUE(SoakWaitUntil([&] {
        const TResources R = TResources::Now();
        return R.Fds <= Base.Fds && R.Threads <= Base.Threads;
    }));
    const TResources End = TResources::Now();
    EXPECT_LE(End.Fds, Base.Fds);
    EXPECT_LE(End.Threads, Base.Threads);
    EXPECT_LE(Peaks.Fds, Base.Fds + 8);
    EXPECT_LE(Peaks.Threads, Base.Threads + 8);
    // Loosely: a leak per cycle or per message would show as megabytes.
    if (KMemoryMeaningful) {
        EXPECT_LE(End.RssKiB - Base.RssKiB, 32 * 1024);
    }
    std::printf("[soak] fds %d -> peak %d -> %d, threads %d -> peak %d -> %d, RSS %ld -> %ld KiB\n",
                Base.Fds, Peaks.Fds, End.Fds, Base.Threads, Peaks.Threads, End.Threads, Base.RssKiB,
                End.RssKiB);
    return End;
}

// A link client whose receive handler keeps every byte of the current connection in a queue
// that frames are cut from, and counts all bytes and disconnects.
class TSoakClient {
public:
    TSoakClient() {
        Sock.OnGotData = [this](TDClientSock& C) {
            const std::string Got = C.ReceiveStr();
            std::lock_guard<std::mutex> Lock(hMutex);
            fIn.Append(Got);
            fBytes += Got.size();
        };
        Sock.OnDisconnect = [this](TDClientSock&) {
            std::lock_guard<std::mutex> Lock(hMutex);
            ++fDisconnects;
        };
    }

    // Complete frames received and not yet taken, oldest first.
    std::vector<std::string> TakeFrames() {
        std::vector<std::string> Frames;
        std::lock_guard<std::mutex> Lock(hMutex);
        for (std::string F = ExtractRegisteredMessageItemStr(fIn); !F.empty();
             F = ExtractRegisteredMessageItemStr(fIn)) {
            Frames.push_back(std::move(F));
        }
        return Frames;
    }
    // Bytes of an incomplete frame, dropped (the connection that sent them is gone).
    std::string TakeRest() {
        std::lock_guard<std::mutex> Lock(hMutex);
        std::string Rest = fIn.Str();
        fIn.Clear();
        return Rest;
    }
    std::uint64_t Bytes() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fBytes;
    }
    std::size_t Waiting() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fIn.Size();
    }
    unsigned Disconnects() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fDisconnects;
    }

private:
    mutable std::mutex hMutex;
    TByteQueue fIn;
    std::uint64_t fBytes = 0;
    unsigned fDisconnects = 0;

public:
    // Last, so that its threads are gone before the fields its handlers use.
    TDClientSock Sock;
};

// A message of the given items, MID "C".
template <class... TItems> std::string Request(TItems&&... Build) {
    TMessageItem Msg;
    Msg.MID = 'C';
    (Build(Msg), ...);
    return Msg.SaveToString();
}
inline auto Read(std::uint8_t RegOff) {
    return [RegOff](TMessageItem& Msg) { Msg.AddNewDataItem<TReadRegDataItem>().RegOff = RegOff; };
}
inline auto Write32(std::uint8_t RegOff, std::uint32_t Value) {
    return [RegOff, Value](TMessageItem& Msg) {
        auto& Item = Msg.AddNewDataItem<TWriteRegDataItem>();
        Item.RegOff = RegOff;
        Item.SetRegData32(Value);
    };
}

} // namespace soak
