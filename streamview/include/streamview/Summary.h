#pragma once
// The min/max summary pyramid of a capture: per channel, the minimum and maximum of every block
// of 256 scans, then of every 16 such blocks, and so on, with sums and sums of squares from the
// 4096-scan level up for the mean and RMS. It is built in the background while the window shows
// what is ready, and takes about 1/100 of the file's size. Queries are exact: the ragged ends of a
// span are read from the file itself.

#include <capture/CaptureFile.h>
#include <streamview/ScanKernel.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TSha256;

namespace streamview {

// Storage for the pyramid's large arrays: from 2 MiB up it is mapped on its own, aligned to and
// marked for huge pages, so that filling it faults once per 2 MiB instead of once per 4 KiB (on a
// virtual machine a fault costs tens of microseconds). Throws std::bad_alloc.
void* AllocateLarge(std::size_t Bytes);
void FreeLarge(void* Data, std::size_t Bytes);

template <class T> struct TLargeAllocator {
    using value_type = T;
    TLargeAllocator() = default;
    template <class U> TLargeAllocator(const TLargeAllocator<U>&) {}
    T* allocate(std::size_t N) { return static_cast<T*>(AllocateLarge(N * sizeof(T))); }
    void deallocate(T* Data, std::size_t N) { FreeLarge(Data, N * sizeof(T)); }
    friend bool operator==(const TLargeAllocator&, const TLargeAllocator&) { return true; }
};

// Raw counts over a span of one channel; Count 0 means the span held no summarised scan.
struct TRawStats {
    std::int16_t Min = INT16_MAX;
    std::int16_t Max = INT16_MIN;
    std::int64_t Sum = 0;
    std::uint64_t SumSq = 0;
    std::uint64_t Count = 0;
};

class TSummary {
public:
    static constexpr std::uint64_t KBaseBlock = 256;
    static constexpr std::uint64_t KFanOut = 16;
    static constexpr std::size_t KLevels = 6;

    // Kernel: the loop that reads the samples (tests compare the kinds).
    explicit TSummary(std::size_t Channels, TScanKernel Kernel = FastestKernel());
    TSummary(const TSummary&) = delete;
    TSummary& operator=(const TSummary&) = delete;

    std::size_t Channels() const { return fChannels; }
    // Scans taken in so far (the builder's progress).
    std::uint64_t Scans() const;
    // Memory held by the pyramid, in bytes.
    std::size_t MemoryBytes() const;
    // Room for a file of Scans scans, so that the pyramid never holds spare capacity beyond it.
    void Reserve(std::uint64_t Scans);
    // Takes in Count whole scans of raw little-endian samples that follow the ones before.
    void Append(const std::int16_t* Samples, std::size_t Count);

    // The figures of whole base blocks of scans, made apart from the summary (by any thread,
    // without its lock) and taken in later, in file order.
    struct TBlocks {
        std::size_t Count = 0;
        std::vector<std::int16_t> Min, Max; // [Block * Channels + Index]
        std::vector<std::int64_t> Sum;
        std::vector<std::uint64_t> SumSq;
    };
    // The figures of Count blocks of KBaseBlock scans each from Samples.
    void MakeBlocks(const std::int16_t* Samples, std::size_t Count, TBlocks& Out) const;
    // Takes in blocks that follow the scans before; those must end on a block's edge.
    void AppendBlocks(const TBlocks& Blocks);

    // Min and max of channel Index over scans [From, To); the sums are left 0. Scans not yet
    // summarised or beyond the file's mapped end are left out.
    TRawStats MinMax(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                     std::uint64_t To) const;
    // Min, max, sum and sum of squares over [From, To), as MinMax.
    TRawStats Stats(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                    std::uint64_t To) const;
    // The min/max envelope of every channel over Columns equal columns of scans [From, To):
    // Out[Column * Channels() + Index], Count 0 where a column holds no summarised scan. The
    // columns are read from the coarsest level whose blocks are no wider than a column, their
    // edges moved to whole blocks of it (less than a column), so a call costs the same at any
    // zoom: at most 16 blocks or 256 scans per column.
    void Envelope(const TCaptureFile& File, double From, double To, std::size_t Columns,
                  std::vector<TRawStats>& Out) const;

private:
    template <class T> using TLargeVector = std::vector<T, TLargeAllocator<T>>;
    struct TLevel {
        TLargeVector<std::int16_t> Min, Max; // [Block * Channels + Index]
        TLargeVector<std::int64_t> Sum;      // empty on the base level
        TLargeVector<std::uint64_t> SumSq;
        std::uint64_t Blocks = 0;
    };
    // One block's figures, for Push.
    struct TBlockView {
        const std::int16_t* Min;
        const std::int16_t* Max;
        const std::int64_t* Sum;
        const std::uint64_t* SumSq;
    };
    // The block being filled on each level.
    struct TPending {
        std::vector<std::int16_t> Min, Max;
        std::vector<std::int64_t> Sum;
        std::vector<std::uint64_t> SumSq;
        std::uint64_t Parts = 0; // scans on the base level, blocks of the level below above it
    };

    static std::uint64_t BlockScans(std::size_t Level);
    void ResetPending(TPending& P) const;
    static TBlockView View(const TPending& P) {
        return {P.Min.data(), P.Max.data(), P.Sum.data(), P.SumSq.data()};
    }
    void Push(std::size_t Level, TBlockView P);
    void Accumulate(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                    std::uint64_t To, bool bSums, TRawStats& Out) const;

    void RawEnvelope(const TCaptureFile& File, double From, double Step, std::size_t Columns,
                     std::uint64_t End, std::vector<TRawStats>& Out) const;

    const std::size_t fChannels;
    const TScanKernel fKernel;
    mutable std::mutex hMutex;
    std::array<TLevel, KLevels> fLevels;    // guarded by hMutex
    std::array<TPending, KLevels> fPending; // guarded by hMutex
    std::uint64_t fScans = 0;               // guarded by hMutex
    // Samples read for an envelope of raw samples or the ragged ends of a span, and their
    // per-channel min and max; guarded by hMutex.
    mutable std::vector<std::int16_t> fRaw, fRawMin, fRawMax;
};

// One channel's figures over a span, in volts; Count 0 when the span held no summarised scan.
struct TChannelStats {
    double Min = 0, Max = 0, Mean = 0, Rms = 0;
    std::uint64_t Count = 0;
};
// Min, max, mean and RMS of every channel over scans [From, To).
std::vector<TChannelStats> SpanStats(const TSummary& Summary, const TCaptureFile& File,
                                     std::uint64_t From, std::uint64_t To);

// Builds a summary from a capture file in two threads of its own. The file as long as it was at
// the start is taken in pieces of whole blocks: each thread reads a piece with pread (not through
// a mapping: on a virtual machine mapping the pages costs several times what copying them does)
// and makes its blocks' figures while the bytes are still in its own cache, and whichever thread
// finds the next piece in file order ready takes it into the summary. What the file holds beyond
// (a ragged end, a file still being written) is then read and taken in by one thread. While
// Tail() is set that thread waits at the end of the file for a writer to add more. A file
// shorter than a piece that no writer adds to is read in the constructor.
class TSummaryBuilder {
public:
    // With bHash it also takes the SHA-256 of every byte it reads (for a description written
    // afterwards).
    TSummaryBuilder(const std::string& Path, std::size_t ScanBytes, TSummary& Summary, bool bTail,
                    bool bHash = false);
    ~TSummaryBuilder();
    TSummaryBuilder(const TSummaryBuilder&) = delete;
    TSummaryBuilder& operator=(const TSummaryBuilder&) = delete;

    // Bytes of the file when the build started (what the progress bar runs to).
    std::uint64_t StartBytes() const { return fStartBytes; }
    std::uint64_t DoneBytes() const { return fDone.load(); }
    // Reached the end of the file and stopped (never while tailing).
    bool Finished() const { return bFinished.load(); }
    // The SHA-256 of the file's bytes once Finished() (with bHash), else empty.
    std::string Sha256() const;
    // The reason the build stopped early, or empty.
    std::string Error() const;
    // Waits until the build has finished, stopped or failed (while tailing, until it stops or
    // fails).
    void Wait();
    void SetTail(bool bOn);
    // Ends the threads; the summary keeps what was built.
    void Stop();

private:
    static constexpr std::size_t KSlots = 6;
    static constexpr std::size_t KThreads = 2;
    enum class TSlotState { Free, Reading, Ready };
    struct TSlot {
        TSlotState State = TSlotState::Free; // guarded by hMutex
        std::uint64_t Piece = 0;             // guarded by hMutex
        bool bWhole = false;                 // guarded by hMutex
        // The piece's bytes and figures belong to the thread that reads it until it is Ready,
        // then to the one that takes it in.
        TSummary::TBlocks Blocks;
    };
    void Work(std::size_t Thread);
    // Takes in the Ready pieces that come next in file order; called and returns with Lock held.
    void TakeInReady(std::unique_lock<std::mutex>& Lock);
    // Reads and takes in the file from Offset to its end, or on while tailing.
    void ReadOn(std::uint64_t Offset);
    char* SlotBytes(std::size_t Slot) { return fBytes.data() + Slot * fPieceBytes; }

    const std::string fPath;
    const std::size_t fScanBytes;
    TSummary& fSummary;
    int hFile = -1;
    std::uint64_t fStartBytes = 0;
    std::atomic<std::uint64_t> fDone{0};
    std::atomic<bool> bFinished{false};
    mutable std::mutex hMutex;
    std::condition_variable fWake;
    bool bStop = false;  // guarded by hMutex
    bool bTail = false;  // guarded by hMutex
    std::string fError;  // guarded by hMutex
    std::string fSha256; // guarded by hMutex
    const bool bHash;
    std::unique_ptr<TSha256> fHash; // used by the thread taking pieces in, then ReadOn
    // The file is read in whole pieces of fPieceBytes from its start.
    std::size_t fPieceBytes = 0;
    std::vector<char, TLargeAllocator<char>> fBytes;
    std::array<TSlot, KSlots> fSlots;
    std::uint64_t fNextRead = 0; // guarded by hMutex: the next piece a thread may take
    std::uint64_t fNextTake = 0; // guarded by hMutex: the next piece to take in
    // Guarded by hMutex: the pieces the file held at the start, fewer once one came short; pieces
    // from this one on are not taken in.
    std::uint64_t fPiecesEnd = 0;
    bool bTaking = false; // guarded by hMutex: a thread is taking pieces in
    std::array<std::thread, KThreads> fThreads;
};

} // namespace streamview
