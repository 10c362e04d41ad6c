#include <streamview/Summary.h>

#include <streamgrab/CaptureDescription.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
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

void TSummary::Push(std::size_t Level, const TPending& P) {
    auto& L = fLevels[Level];
    // Grow by a quarter, not by doubling, so that spare capacity stays small against the file.
    auto Grow = [](auto& V, std::size_t Add) {
        if (V.size() + Add > V.capacity()) {
            V.reserve(V.size() + V.size() / 4 + 4096);
        }
    };
    Grow(L.Min, fChannels);
    L.Min.insert(L.Min.end(), P.Min.begin(), P.Min.end());
    Grow(L.Max, fChannels);
    L.Max.insert(L.Max.end(), P.Max.begin(), P.Max.end());
    if (Level > 0) {
        Grow(L.Sum, fChannels);
        L.Sum.insert(L.Sum.end(), P.Sum.begin(), P.Sum.end());
        Grow(L.SumSq, fChannels);
        L.SumSq.insert(L.SumSq.end(), P.SumSq.begin(), P.SumSq.end());
    }
    ++L.Blocks;
    if (Level + 1 == KLevels) {
        return;
    }
    auto& Up = fPending[Level + 1];
    for (std::size_t c = 0; c < fChannels; ++c) {
        Up.Min[c] = std::min(Up.Min[c], P.Min[c]);
        Up.Max[c] = std::max(Up.Max[c], P.Max[c]);
        Up.Sum[c] += P.Sum[c];
        Up.SumSq[c] += P.SumSq[c];
    }
    if (++Up.Parts == KFanOut) {
        Push(Level + 1, Up);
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
            Push(0, Base);
            ResetPending(Base);
        }
    }
}

void TSummary::Accumulate(const TCaptureFile& File, std::size_t Index, std::uint64_t From,
                          std::uint64_t To, bool bSums, TRawStats& Out) const {
    To = std::min({To, fScans, File.Scans()});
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
        // Raw samples up to the next block of the lowest usable level.
        const std::uint64_t B = BlockScans(Lowest);
        const std::uint64_t End = std::min(To, (Pos / B + 1) * B);
        for (; Pos < End; ++Pos) {
            const std::int16_t V = File.Raw(Pos, Index);
            Merge(Out, V, V);
            Out.Sum += V;
            Out.SumSq += static_cast<std::uint32_t>(V * V);
            ++Out.Count;
        }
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
        const std::uint64_t Z = std::max(Edge(c + 1), A + B);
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

TSummaryBuilder::TSummaryBuilder(const std::string& Path, std::size_t ScanBytes, TSummary& Summary,
                                 bool bTailAtStart, bool bHashBytes)
    : fPath(Path), fScanBytes(ScanBytes), fSummary(Summary), bTail(bTailAtStart),
      bHash(bHashBytes) {
    hFile = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (hFile < 0) {
        throw ECaptureError("Cannot open '" + Path + "': " + std::strerror(errno) + ".");
    }
    struct stat St {};
    if (::fstat(hFile, &St) == 0) {
        fStartBytes = static_cast<std::uint64_t>(St.st_size);
    }
    ::posix_fadvise(hFile, 0, 0, POSIX_FADV_SEQUENTIAL);
    fSummary.Reserve(fStartBytes / fScanBytes);
    // Pieces of whole scans, about 512 KiB each, in one allocation that is let go at the end.
    fPieceScans = std::max<std::size_t>(1, (512 * 1024) / fScanBytes);
    fPieces.resize(KPieces * fPieceScans * fScanBytes / 2);
    fThread = std::thread([this] { Run(); });
    fReader = std::thread([this] { Read(); });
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
    if (fReader.joinable()) {
        fReader.join();
    }
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TSummaryBuilder::Read() {
    // A piece's bytes are the reader's from the moment it is free until it is handed over, and
    // the summer's from then until it hands it back; the hand-overs go through hMutex.
    const std::size_t PieceBytes = fPieceScans * fScanBytes;
    // Bytes of a scan cut short by the end of the file, put at the start of the next piece.
    std::vector<char> Carry;
    std::uint64_t Offset = 0;
    std::optional<streamgrab::TSha256> Hash;
    if (bHash) {
        Hash.emplace();
    }
    for (;;) {
        std::size_t Slot = 0;
        {
            std::unique_lock Lock(hMutex);
            fWake.wait(Lock, [this] { return bStop || fFull < KPieces; });
            if (bStop) {
                return;
            }
            Slot = (fFirstFull + fFull) % KPieces;
        }
        auto* Bytes = reinterpret_cast<char*>(&fPieces[Slot * PieceBytes / 2]);
        std::copy(Carry.begin(), Carry.end(), Bytes);
        const std::size_t Held = Carry.size();
        const ssize_t Got =
            ::pread(hFile, Bytes + Held, PieceBytes - Held, static_cast<off_t>(Offset + Held));
        if (Got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::lock_guard Lock(hMutex);
            fError = "Cannot read '" + fPath + "': " + std::strerror(errno) + ".";
            bReadEnd = true;
            fWake.notify_all();
            return;
        }
        if (Hash) {
            Hash->Add(Bytes + Held, static_cast<std::size_t>(Got));
        }
        const std::size_t Have = Held + static_cast<std::size_t>(Got);
        const std::size_t Whole = Have / fScanBytes;
        Carry.assign(Bytes + Whole * fScanBytes, Bytes + Have);
        std::unique_lock Lock(hMutex);
        if (Whole > 0) {
            fPieceSize[Slot] = Whole;
            ++fFull;
            Offset += Whole * fScanBytes;
            WakeAtHalf();
        }
        if (Got == 0) {
            if (!bTail) {
                if (Hash) {
                    fSha256 = Hash->HexDigest();
                }
                bReadEnd = true;
                fWake.notify_all();
                return;
            }
            // At the end of a file that is still being written: hand over what there is and look
            // again shortly.
            fWake.notify_all();
            fWake.wait_for(Lock, std::chrono::milliseconds(20), [this] { return bStop; });
        }
    }
}

void TSummaryBuilder::Run() {
    for (;;) {
        std::size_t Slot = 0;
        std::size_t Scans = 0;
        {
            std::unique_lock Lock(hMutex);
            fWake.wait(Lock, [this] { return bStop || fFull > 0 || bReadEnd; });
            if (bStop) {
                return;
            }
            if (fFull == 0) {
                // The reader is done (it no longer touches the pieces); it finished the file
                // unless it stopped on an error.
                decltype(fPieces)().swap(fPieces);
                bFinished.store(fError.empty());
                return;
            }
            Slot = fFirstFull;
            Scans = fPieceSize[Slot];
        }
        fSummary.Append(&fPieces[Slot * fPieceScans * fScanBytes / 2], Scans);
        fDone.fetch_add(Scans * fScanBytes);
        std::lock_guard Lock(hMutex);
        fFirstFull = (fFirstFull + 1) % KPieces;
        --fFull;
        WakeAtHalf();
    }
}

void TSummaryBuilder::WakeAtHalf() {
    // Each thread sleeps only on an empty or a full ring and is woken when it is half full again,
    // so that the two hand over several pieces per wake-up (on a virtual machine a wake-up costs
    // about as much as summing a piece).
    if (fFull == KPieces / 2) {
        fWake.notify_all();
    }
}

} // namespace streamview
