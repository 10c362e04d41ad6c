#include <streamview/Summary.h>

#include <capture/CaptureDescription.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>

namespace streamview {

static_assert(std::endian::native == std::endian::little,
              "capture samples are read in place as little-endian 16-bit integers");

namespace {

// The first scan of column c of Step scans from From, moved down to a whole block of B scans.
std::uint64_t ColumnEdge(double From, double Step, std::uint64_t B, std::size_t c) {
    const double X = std::floor((From + Step * static_cast<double>(c)) / B) * B;
    return X <= 0 ? 0 : static_cast<std::uint64_t>(X);
}

// Pieces of the file read at once for an envelope of raw samples.
constexpr std::size_t KRawChunkBytes = 256 * 1024;

void Merge(TRawStats& Out, std::int16_t Min, std::int16_t Max) {
    Out.Min = std::min(Out.Min, Min);
    Out.Max = std::max(Out.Max, Max);
}

} // namespace

void* AllocateLarge(std::size_t Bytes) {
    constexpr std::size_t KHuge = 2 << 20;
    if (Bytes < KHuge) {
        return ::operator new(Bytes);
    }
    const std::size_t Length = (Bytes + 4095) / 4096 * 4096;
    void* Map =
        ::mmap(nullptr, Length + KHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Map == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Keep the 2 MiB-aligned part of the mapping.
    const auto Start = reinterpret_cast<std::uintptr_t>(Map);
    const std::uintptr_t Aligned = (Start + KHuge - 1) / KHuge * KHuge;
    if (Aligned > Start) {
        ::munmap(Map, Aligned - Start);
    }
    ::munmap(reinterpret_cast<void*>(Aligned + Length), Start + KHuge - Aligned);
    ::madvise(reinterpret_cast<void*>(Aligned), Length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(Aligned);
}

void FreeLarge(void* Data, std::size_t Bytes) {
    if (Bytes < (2 << 20)) {
        ::operator delete(Data);
        return;
    }
    ::munmap(Data, (Bytes + 4095) / 4096 * 4096);
}

TSummary::TSummary(std::size_t Channels, TScanKernel Kernel)
    : fChannels(Channels), fKernel(Kernel) {
    if (Channels == 0) {
        throw ECaptureError("The capture names no channel.");
    }
    for (auto& P : fPending) {
        ResetPending(P);
    }
}

std::uint64_t TSummary::BlockScans(std::size_t Level) {
    std::uint64_t B = KBaseBlock;
    for (std::size_t i = 0; i < Level; ++i) {
        B *= KFanOut;
    }
    return B;
}

void TSummary::ResetPending(TPending& P) const {
    P.Min.assign(fChannels, INT16_MAX);
    P.Max.assign(fChannels, INT16_MIN);
    P.Sum.assign(fChannels, 0);
    P.SumSq.assign(fChannels, 0);
    P.Parts = 0;
}

std::uint64_t TSummary::Scans() const {
    std::lock_guard Lock(hMutex);
    return fScans;
}

std::size_t TSummary::MemoryBytes() const {
    std::lock_guard Lock(hMutex);
    std::size_t Bytes = 0;
    for (const auto& L : fLevels) {
        Bytes += (L.Min.capacity() + L.Max.capacity()) * sizeof(std::int16_t) +
                 (L.Sum.capacity() + L.SumSq.capacity()) * sizeof(std::int64_t);
    }
    return Bytes;
}

void TSummary::Reserve(std::uint64_t Scans) {
    std::lock_guard Lock(hMutex);
    for (std::size_t l = 0; l < KLevels; ++l) {
        const std::size_t N = Scans / BlockScans(l) * fChannels;
        auto& L = fLevels[l];
        L.Min.reserve(N);
        L.Max.reserve(N);
        if (l > 0) {
            L.Sum.reserve(N);
            L.SumSq.reserve(N);
        }
    }
}

void TSummary::Push(std::size_t Level, TBlockView P) {
    auto& L = fLevels[Level];
    const std::size_t C = fChannels;
    // Grow by a quarter, not by doubling, so that spare capacity stays small against the file.
    auto Add = [C](auto& V, const auto* From) {
        if (V.size() + C > V.capacity()) {
            V.reserve(V.size() + V.size() / 4 + 4096);
        }
        V.insert(V.end(), From, From + C);
    };
    Add(L.Min, P.Min);
    Add(L.Max, P.Max);
    if (Level > 0) {
        Add(L.Sum, P.Sum);
        Add(L.SumSq, P.SumSq);
    }
    ++L.Blocks;
    if (Level + 1 == KLevels) {
        return;
    }
    auto& Up = fPending[Level + 1];
    for (std::size_t c = 0; c < C; ++c) {
        Up.Min[c] = std::min(Up.Min[c], P.Min[c]);
        Up.Max[c] = std::max(Up.Max[c], P.Max[c]);
        Up.Sum[c] += P.Sum[c];
        Up.SumSq[c] += P.SumSq[c];
    }
    if (++Up.Parts == KFanOut) {
        Push(Level + 1, View(Up));
        ResetPending(Up);
    }
}

void TSummary::Append(const std::int16_t* Samples, std::size_t Count) {
    std::lock_guard Lock(hMutex);
    auto& Base = fPending[0];
    while (Count > 0) {
        const std::size_t N = std::min<std::uint64_t>(Count, KBaseBlock - Base.Parts);
        ScanStats(fKernel, fChannels, Samples, N, Base.Min.data(), Base.Max.data(), Base.Sum.data(),
                  Base.SumSq.data());
        Samples += N * fChannels;
        Count -= N;
        fScans += N;
        Base.Parts += N;
        if (Base.Parts == KBaseBlock) {
            Push(0, View(Base));
            ResetPending(Base);
        }
    }
}

void TSummary::MakeBlocks(const std::int16_t* Samples, std::size_t Count, TBlocks& Out) const {
    const std::size_t C = fChannels;
    Out.Count = Count;
    Out.Min.assign(Count * C, INT16_MAX);
    Out.Max.assign(Count * C, INT16_MIN);
    Out.Sum.assign(Count * C, 0);
    Out.SumSq.assign(Count * C, 0);
    for (std::size_t b = 0; b < Count; ++b) {
        const std::size_t At = b * C;
        ScanStats(fKernel, C, Samples + b * KBaseBlock * C, KBaseBlock, &Out.Min[At], &Out.Max[At],
                  &Out.Sum[At], &Out.SumSq[At]);
    }
}

void TSummary::AppendBlocks(const TBlocks& Blocks) {
    const std::size_t C = fChannels;
    std::lock_guard Lock(hMutex);
    if (fPending[0].Parts != 0 || Blocks.Min.size() != Blocks.Count * C) {
        throw std::logic_error("whole blocks taken in after a part of one");
    }
    for (std::size_t b = 0; b < Blocks.Count; ++b) {
        const std::size_t At = b * C;
        Push(0, {&Blocks.Min[At], &Blocks.Max[At], &Blocks.Sum[At], &Blocks.SumSq[At]});
    }
    fScans += Blocks.Count * KBaseBlock;
}

void TSummary::Accumulate(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                          std::uint64_t To, bool bSums, TRawStats& Out) const {
    To = std::min({To, fScans, File.Scans()});
    if (Index >= File.ChannelCount()) {
        return;
    }
    const std::size_t Lowest = bSums ? 1 : 0;
    std::uint64_t Pos = From;
    while (Pos < To) {
        bool bFound = false;
        for (std::size_t l = KLevels; l-- > Lowest;) {
            const std::uint64_t B = BlockScans(l);
            const auto& L = fLevels[l];
            if (Pos % B != 0 || To - Pos < B || Pos / B >= L.Blocks) {
                continue;
            }
            const std::size_t At = Pos / B * fChannels + Index;
            Merge(Out, L.Min[At], L.Max[At]);
            if (bSums) {
                Out.Sum += L.Sum[At];
                Out.SumSq += L.SumSq[At];
            }
            Out.Count += B;
            Pos += B;
            bFound = true;
            break;
        }
        if (bFound) {
            continue;
        }
        // Raw samples up to the next block of the lowest usable level, read from the file, not
        // through its mapping: a file cut since it was mapped gives a short read, not SIGBUS.
        const std::uint64_t B = BlockScans(Lowest);
        const std::uint64_t End = std::min(To, (Pos / B + 1) * B);
        const std::size_t C = File.ChannelCount();
        fRaw.resize(static_cast<std::size_t>(End - Pos) * C);
        const std::size_t Got =
            File.ReadScans(Pos, static_cast<std::size_t>(End - Pos), fRaw.data());
        for (std::size_t s = 0; s < Got; ++s) {
            const std::int16_t V = fRaw[s * C + Index];
            Merge(Out, V, V);
            Out.Sum += V;
            Out.SumSq += static_cast<std::uint32_t>(V * V);
            ++Out.Count;
        }
        if (Got < End - Pos) {
            return;
        }
        Pos = End;
    }
}

TRawStats TSummary::MinMax(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                           std::uint64_t To) const {
    std::lock_guard Lock(hMutex);
    TRawStats Out;
    Accumulate(File, Index, From, To, false, Out);
    Out.Sum = 0;
    Out.SumSq = 0;
    return Out;
}

TRawStats TSummary::Stats(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                          std::uint64_t To) const {
    std::lock_guard Lock(hMutex);
    TRawStats Out;
    Accumulate(File, Index, From, To, true, Out);
    return Out;
}

void TSummary::Envelope(const TCaptureFile& File, double From, double To, std::size_t Columns,
                        std::vector<TRawStats>& Out) const {
    const std::size_t C = fChannels;
    Out.assign(Columns * C, TRawStats{});
    if (Columns == 0 || !(To > From) || File.ChannelCount() != C) {
        return;
    }
    const double Step = (To - From) / static_cast<double>(Columns);
    std::size_t Level = KLevels; // KLevels: raw samples
    std::uint64_t B = 1;
    for (std::size_t l = 0; l < KLevels && static_cast<double>(BlockScans(l)) <= Step; ++l) {
        Level = l;
        B = BlockScans(l);
    }
    auto Edge = [&](std::size_t c) { return ColumnEdge(From, Step, B, c); };
    std::lock_guard Lock(hMutex);
    const std::uint64_t End = std::min(fScans, File.Scans());
    if (Level == KLevels) {
        RawEnvelope(File, From, Step, Columns, End, Out);
        return;
    }
    const TLevel& L = fLevels[Level];
    std::uint64_t A = Edge(0);
    for (std::size_t c = 0; c < Columns && A < End; ++c) {
        std::uint64_t Z = std::max(Edge(c + 1), A + B);
        if (c + 1 == Columns) {
            // The last column reaches the end of the span, not the whole block before it.
            Z = std::max(Z, static_cast<std::uint64_t>(std::ceil(To)));
        }
        TRawStats* Row = &Out[c * C];
        const std::uint64_t Last = std::min(Z / B, L.Blocks);
        for (std::uint64_t Block = A / B; Block < Last; ++Block) {
            const std::int16_t* Min = &L.Min[Block * C];
            const std::int16_t* Max = &L.Max[Block * C];
            for (std::size_t i = 0; i < C; ++i) {
                Merge(Row[i], Min[i], Max[i]);
                Row[i].Count += B;
            }
        }
        const std::uint64_t Pos = std::max(A, Last * B);
        const std::uint64_t Stop = std::min(Z, End);
        if (Pos < Stop) {
            // The end of the summary, where the level's last block is not complete yet.
            for (std::size_t i = 0; i < C; ++i) {
                Accumulate(File, i, Pos, Stop, false, Row[i]);
            }
        }
        A = Z;
    }
}

void TSummary::RawEnvelope(const TCaptureFile& File, double From, double Step, std::size_t Columns,
                           std::uint64_t End, std::vector<TRawStats>& Out) const {
    // A deep view reads up to 256 scans per column: the span is read from the file once for all
    // channels, in pieces of whole scans, and each column's scans are taken a vector at a time.
    const std::size_t C = fChannels;
    const std::size_t ChunkScans = std::max<std::size_t>(1, KRawChunkBytes / (2 * C));
    fRaw.resize(ChunkScans * C);
    fRawMin.resize(C);
    fRawMax.resize(C);
    auto Edge = [&](std::size_t c) { return ColumnEdge(From, Step, 1, c); };
    std::uint64_t HeldFrom = 0, HeldTo = 0; // the scans in fRaw
    std::uint64_t A = Edge(0);
    for (std::size_t c = 0; c < Columns && A < End; ++c) {
        const std::uint64_t Stop = std::min(std::max(Edge(c + 1), A + 1), End);
        std::fill(fRawMin.begin(), fRawMin.end(), INT16_MAX);
        std::fill(fRawMax.begin(), fRawMax.end(), INT16_MIN);
        std::uint64_t Pos = A;
        bool bShort = false;
        while (Pos < Stop) {
            if (Pos < HeldFrom || Pos >= HeldTo) {
                HeldFrom = Pos;
                HeldTo = Pos + File.ReadScans(Pos, std::min<std::uint64_t>(ChunkScans, End - Pos),
                                              fRaw.data());
                if (HeldTo == HeldFrom) {
                    // The file was cut since it was mapped.
                    bShort = true;
                    break;
                }
            }
            const std::uint64_t N = std::min(Stop, HeldTo) - Pos;
            ScanMinMax(fKernel, C, &fRaw[(Pos - HeldFrom) * C], N, fRawMin.data(), fRawMax.data());
            Pos += N;
        }
        TRawStats* Row = &Out[c * C];
        for (std::size_t i = 0; i < C && Pos > A; ++i) {
            Row[i].Min = fRawMin[i];
            Row[i].Max = fRawMax[i];
            Row[i].Count = Pos - A;
        }
        if (bShort) {
            return;
        }
        A = Stop;
    }
}

std::vector<TChannelStats> SpanStats(const TSummary& Summary, const TCaptureFile& File,
                                     std::uint64_t From, std::uint64_t To) {
    const TCaptureLayout& Layout = File.Layout();
    std::vector<TChannelStats> Out(File.ChannelCount());
    for (std::size_t i = 0; i < Out.size(); ++i) {
        const TRawStats Raw = Summary.Stats(File, i, From, To);
        if (Raw.Count == 0) {
            continue;
        }
        const double N = static_cast<double>(Raw.Count);
        const double A = Layout.VoltsPerCount;
        const double B = Layout.VoltsOffset;
        const double MeanRaw = static_cast<double>(Raw.Sum) / N;
        const double MeanSqRaw = static_cast<double>(Raw.SumSq) / N;
        auto& S = Out[i];
        S.Count = Raw.Count;
        S.Min = Layout.Volts(A >= 0 ? Raw.Min : Raw.Max);
        S.Max = Layout.Volts(A >= 0 ? Raw.Max : Raw.Min);
        S.Mean = A * MeanRaw + B;
        // The mean of (a r + b)^2 from the raw sums.
        S.Rms = std::sqrt(std::max(0.0, A * A * MeanSqRaw + 2 * A * B * MeanRaw + B * B));
    }
    return Out;
}

namespace {

// A piece is read at once: whole blocks of the base level, about 256 KiB, so that its bytes are
// still in the reading core's cache while their figures are made.
constexpr std::size_t KPieceBytes = 256 * 1024;

// Reads Size bytes at Offset, fewer only at the end of the file; -1 with errno on an error.
ssize_t ReadFully(int hFile, char* To, std::size_t Size, std::uint64_t Offset) {
    std::size_t Got = 0;
    while (Got < Size) {
        const ssize_t N = ::pread(hFile, To + Got, Size - Got, static_cast<off_t>(Offset + Got));
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N < 0) {
            return -1;
        }
        if (N == 0) {
            break;
        }
        Got += static_cast<std::size_t>(N);
    }
    return static_cast<ssize_t>(Got);
}

} // namespace

TSummaryBuilder::TSummaryBuilder(const std::string& Path, std::size_t ScanBytes, TSummary& Summary,
                                 bool bTailAtStart, bool bHashBytes)
    : fPath(Path), fScanBytes(ScanBytes), fSummary(Summary), bTail(bTailAtStart),
      bHash(bHashBytes) {
    // Without blocking: a FIFO put in the capture's place must not hang the window.
    hFile = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (hFile < 0) {
        throw ECaptureError("Cannot open '" + Path + "': " + std::strerror(errno) + ".");
    }
    struct stat St {};
    if (::fstat(hFile, &St) != 0 || !S_ISREG(St.st_mode)) {
        ::close(hFile);
        throw ECaptureError("'" + Path + "' is not a capture file.");
    }
    fStartBytes = static_cast<std::uint64_t>(St.st_size);
    ::posix_fadvise(hFile, 0, 0, POSIX_FADV_SEQUENTIAL);
    fSummary.Reserve(fStartBytes / fScanBytes);
    if (bHash) {
        fHash = std::make_unique<TSha256>();
    }
    const std::size_t BlockBytes = TSummary::KBaseBlock * fScanBytes;
    fPieceBytes = std::max<std::size_t>(1, KPieceBytes / BlockBytes) * BlockBytes;
    fPiecesEnd = fStartBytes / fPieceBytes;
    // A file shorter than a piece is read on by one thread, into a slot no larger than the
    // file unless a writer may add more.
    const bool bSmall = fPiecesEnd == 0;
    const std::uint64_t Room =
        bTail ? fPieceBytes : std::min<std::uint64_t>(fPieceBytes, fStartBytes + fScanBytes);
    fBytes.resize(bSmall ? static_cast<std::size_t>(Room) : KSlots * fPieceBytes);
    if (bSmall && !bTail) {
        // Reading it costs less than starting a thread to read it.
        ReadOn(0);
        return;
    }
    for (std::size_t t = 0; t < (bSmall ? 1 : KThreads); ++t) {
        fThreads[t] = std::thread([this, t] { Work(t); });
    }
}

TSummaryBuilder::~TSummaryBuilder() {
    Stop();
    ::close(hFile);
}

std::string TSummaryBuilder::Sha256() const {
    std::lock_guard Lock(hMutex);
    return fSha256;
}

std::string TSummaryBuilder::Error() const {
    std::lock_guard Lock(hMutex);
    return fError;
}

void TSummaryBuilder::Wait() {
    std::unique_lock Lock(hMutex);
    fWake.wait(Lock, [this] { return bFinished.load() || bStop || !fError.empty(); });
}

void TSummaryBuilder::SetTail(bool bOn) {
    {
        std::lock_guard Lock(hMutex);
        bTail = bOn;
    }
    fWake.notify_all();
}

void TSummaryBuilder::Stop() {
    {
        std::lock_guard Lock(hMutex);
        bStop = true;
    }
    fWake.notify_all();
    for (auto& T : fThreads) {
        if (T.joinable()) {
            T.join();
        }
    }
}

void TSummaryBuilder::Work(std::size_t Thread) {
    std::unique_lock Lock(hMutex);
    for (;;) {
        fWake.wait(Lock, [this] {
            return bStop || fNextRead >= fPiecesEnd ||
                   fSlots[fNextRead % KSlots].State == TSlotState::Free;
        });
        if (bStop) {
            return;
        }
        if (fNextRead >= fPiecesEnd) {
            break;
        }
        const std::uint64_t Piece = fNextRead++;
        const std::size_t S = Piece % KSlots;
        TSlot& Slot = fSlots[S];
        Slot.State = TSlotState::Reading;
        Slot.Piece = Piece;
        Lock.unlock();
        char* Bytes = SlotBytes(S);
        const bool bWhole = ReadFully(hFile, Bytes, fPieceBytes, Piece * fPieceBytes) ==
                            static_cast<ssize_t>(fPieceBytes);
        if (bWhole) {
            fSummary.MakeBlocks(reinterpret_cast<const std::int16_t*>(Bytes),
                                fPieceBytes / (TSummary::KBaseBlock * fScanBytes), Slot.Blocks);
        }
        Lock.lock();
        Slot.bWhole = bWhole;
        Slot.State = TSlotState::Ready;
        TakeInReady(Lock);
    }
    // The rest of the file is read by one thread, once every piece before it is in and no
    // thread reads into a slot any more.
    fWake.wait(Lock, [this] {
        return bStop || (fNextTake >= fPiecesEnd &&
                         std::all_of(fSlots.begin(), fSlots.end(), [](const TSlot& Slot) {
                             return Slot.State == TSlotState::Free;
                         }));
    });
    if (bStop || Thread != 0) {
        return;
    }
    const std::uint64_t Offset = fPiecesEnd * fPieceBytes;
    Lock.unlock();
    ReadOn(Offset);
}

void TSummaryBuilder::TakeInReady(std::unique_lock<std::mutex>& Lock) {
    if (bTaking) {
        return; // the thread taking pieces in looks at this one before it stops
    }
    bTaking = true;
    for (;;) {
        // Pieces read past a piece that came short are read again by ReadOn.
        for (auto& Slot : fSlots) {
            if (Slot.State == TSlotState::Ready && Slot.Piece >= fPiecesEnd) {
                Slot.State = TSlotState::Free;
            }
        }
        TSlot& Slot = fSlots[fNextTake % KSlots];
        if (fNextTake >= fPiecesEnd || Slot.State != TSlotState::Ready || Slot.Piece != fNextTake) {
            break;
        }
        if (!Slot.bWhole) {
            // The file was cut since the start, or a read failed: the rest is read on from here,
            // where a failure is told.
            fPiecesEnd = fNextTake;
            continue;
        }
        Lock.unlock();
        if (fHash) {
            fHash->Add(SlotBytes(fNextTake % KSlots), fPieceBytes);
        }
        fSummary.AppendBlocks(Slot.Blocks);
        fDone.fetch_add(fPieceBytes);
        Lock.lock();
        Slot.State = TSlotState::Free;
        ++fNextTake;
    }
    bTaking = false;
    fWake.notify_all();
}

void TSummaryBuilder::ReadOn(std::uint64_t Offset) {
    char* Bytes = SlotBytes(0);
    const std::size_t Room = std::min(fBytes.size(), fPieceBytes);
    // Bytes of a scan cut short by the end of the file, kept at the start of Bytes.
    std::size_t Held = 0;
    for (;;) {
        {
            std::lock_guard Lock(hMutex);
            if (bStop) {
                return;
            }
        }
        const ssize_t Got =
            ::pread(hFile, Bytes + Held, Room - Held, static_cast<off_t>(Offset + Held));
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got < 0) {
            {
                std::lock_guard Lock(hMutex);
                fError = "Cannot read '" + fPath + "': " + std::strerror(errno) + ".";
            }
            fWake.notify_all();
            return;
        }
        if (fHash) {
            fHash->Add(Bytes + Held, static_cast<std::size_t>(Got));
        }
        const std::size_t Have = Held + static_cast<std::size_t>(Got);
        const std::size_t Whole = Have / fScanBytes;
        if (Whole > 0) {
            fSummary.Append(reinterpret_cast<const std::int16_t*>(Bytes), Whole);
            fDone.fetch_add(Whole * fScanBytes);
            Offset += Whole * fScanBytes;
        }
        Held = Have - Whole * fScanBytes;
        std::memmove(Bytes, Bytes + Whole * fScanBytes, Held);
        if (Got > 0) {
            continue;
        }
        std::unique_lock Lock(hMutex);
        if (!bTail) {
            if (fHash) {
                fSha256 = fHash->HexDigest();
            }
            // Nothing reads the pieces any more.
            decltype(fBytes)().swap(fBytes);
            for (auto& Slot : fSlots) {
                Slot.Blocks = {};
            }
            bFinished.store(true);
            Lock.unlock();
            fWake.notify_all();
            return;
        }
        // At the end of a file that is still being written: look again shortly.
        fWake.wait_for(Lock, std::chrono::milliseconds(20), [this] { return bStop; });
    }
}

} // namespace streamview
