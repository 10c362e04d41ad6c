#include <streamview/Summary.h>

#include <streamgrab/CaptureDescription.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace streamview {

static_assert(std::endian::native == std::endian::little,
              "capture samples are read in place as little-endian 16-bit integers");

namespace {

// Min, max, sum and sum of squares of Scans scans of C channels into the pending base block.
// Templated on the channel count so that the compiler keeps one lane per channel in registers.
template <std::size_t C>
void ScanBlockFixed(const std::int16_t* S, std::size_t Scans, std::int16_t* Min, std::int16_t* Max,
                    std::int64_t* Sum, std::uint64_t* SumSq) {
    std::int16_t Mn[C], Mx[C];
    std::int32_t Sm[C] = {};
    std::uint64_t Sq[C] = {};
    for (std::size_t c = 0; c < C; ++c) {
        Mn[c] = Min[c];
        Mx[c] = Max[c];
    }
    // At most 256 scans per call: 256 * 32768 fits in 32 bits.
    for (std::size_t s = 0; s < Scans; ++s) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::int16_t V = S[s * C + c];
            Mn[c] = std::min(Mn[c], V);
            Mx[c] = std::max(Mx[c], V);
            Sm[c] += V;
            Sq[c] += static_cast<std::uint32_t>(V * V);
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        Min[c] = Mn[c];
        Max[c] = Mx[c];
        Sum[c] += Sm[c];
        SumSq[c] += Sq[c];
    }
}

void ScanBlockAny(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
                  std::int16_t* Max, std::int64_t* Sum, std::uint64_t* SumSq) {
    for (std::size_t s = 0; s < Scans; ++s) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::int16_t V = S[s * C + c];
            Min[c] = std::min(Min[c], V);
            Max[c] = std::max(Max[c], V);
            Sum[c] += V;
            SumSq[c] += static_cast<std::uint32_t>(V * V);
        }
    }
}

#if defined(__SSE2__)
// The same for a multiple of 8 channels, eight at a time, two scans per step: the squares of a
// channel's two samples are summed by one multiply-add (the sum of two squares of 16-bit values
// fits in 32 unsigned bits) and widened to 64 bits.
void ScanBlockSse2(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
                   std::int16_t* Max, std::int64_t* Sum, std::uint64_t* SumSq) {
    const __m128i Ones = _mm_set1_epi16(1);
    const __m128i Zero = _mm_setzero_si128();
    for (std::size_t g = 0; g < C; g += 8) {
        __m128i Mn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Min + g));
        __m128i Mx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Max + g));
        __m128i SumLo = Zero, SumHi = Zero;
        __m128i Sq[4] = {Zero, Zero, Zero, Zero};
        std::size_t s = 0;
        for (; s + 1 < Scans; s += 2) {
            const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + s * C + g));
            const __m128i B =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + (s + 1) * C + g));
            Mn = _mm_min_epi16(Mn, _mm_min_epi16(A, B));
            Mx = _mm_max_epi16(Mx, _mm_max_epi16(A, B));
            const __m128i Lo = _mm_unpacklo_epi16(A, B);
            const __m128i Hi = _mm_unpackhi_epi16(A, B);
            SumLo = _mm_add_epi32(SumLo, _mm_madd_epi16(Lo, Ones));
            SumHi = _mm_add_epi32(SumHi, _mm_madd_epi16(Hi, Ones));
            const __m128i QLo = _mm_madd_epi16(Lo, Lo);
            const __m128i QHi = _mm_madd_epi16(Hi, Hi);
            Sq[0] = _mm_add_epi64(Sq[0], _mm_unpacklo_epi32(QLo, Zero));
            Sq[1] = _mm_add_epi64(Sq[1], _mm_unpackhi_epi32(QLo, Zero));
            Sq[2] = _mm_add_epi64(Sq[2], _mm_unpacklo_epi32(QHi, Zero));
            Sq[3] = _mm_add_epi64(Sq[3], _mm_unpackhi_epi32(QHi, Zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Min + g), Mn);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Max + g), Mx);
        std::int32_t Sums[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Sums), SumLo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Sums + 4), SumHi);
        std::uint64_t Squares[8];
        for (std::size_t q = 0; q < 4; ++q) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Squares + 2 * q), Sq[q]);
        }
        for (std::size_t i = 0; i < 8; ++i) {
            Sum[g + i] += Sums[i];
            SumSq[g + i] += Squares[i];
        }
        if (s < Scans) {
            ScanBlockAny(8, S + s * C + g, 1, Min + g, Max + g, Sum + g, SumSq + g);
        }
    }
}
#endif

template <std::size_t... N>
void ScanBlock(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
               std::int16_t* Max, std::int64_t* Sum, std::uint64_t* SumSq,
               std::index_sequence<N...>) {
#if defined(__SSE2__)
    if (C % 8 == 0) {
        ScanBlockSse2(C, S, Scans, Min, Max, Sum, SumSq);
        return;
    }
#endif
    const bool bDone =
        ((C == N + 1 ? (ScanBlockFixed<N + 1>(S, Scans, Min, Max, Sum, SumSq), true) : false) ||
         ...);
    if (!bDone) {
        ScanBlockAny(C, S, Scans, Min, Max, Sum, SumSq);
    }
}

void Merge(TRawStats& Out, std::int16_t Min, std::int16_t Max) {
    Out.Min = std::min(Out.Min, Min);
    Out.Max = std::max(Out.Max, Max);
}

} // namespace

TSummary::TSummary(std::size_t Channels) : fChannels(Channels) {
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
        ScanBlock(fChannels, Samples, N, Base.Min.data(), Base.Max.data(), Base.Sum.data(),
                  Base.SumSq.data(), std::make_index_sequence<16>{});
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
    auto Edge = [&](std::size_t c) -> std::uint64_t {
        const double X = std::floor((From + Step * static_cast<double>(c)) / B) * B;
        return X <= 0 ? 0 : static_cast<std::uint64_t>(X);
    };
    std::lock_guard Lock(hMutex);
    const std::uint64_t End = std::min(fScans, File.Scans());
    std::uint64_t A = Edge(0);
    for (std::size_t c = 0; c < Columns && A < End; ++c) {
        const std::uint64_t Z = std::max(Edge(c + 1), A + B);
        TRawStats* Row = &Out[c * C];
        std::uint64_t Pos = A;
        if (Level < KLevels) {
            const TLevel& L = fLevels[Level];
            const std::uint64_t Last = std::min(Z / B, L.Blocks);
            for (std::uint64_t Block = A / B; Block < Last; ++Block) {
                const std::int16_t* Min = &L.Min[Block * C];
                const std::int16_t* Max = &L.Max[Block * C];
                for (std::size_t i = 0; i < C; ++i) {
                    Merge(Row[i], Min[i], Max[i]);
                    Row[i].Count += B;
                }
            }
            Pos = std::max(Pos, Last * B);
        }
        const std::uint64_t Stop = std::min(Z, End);
        if (Level == KLevels) {
            for (std::uint64_t s = Pos; s < Stop; ++s) {
                for (std::size_t i = 0; i < C; ++i) {
                    const std::int16_t V = File.Raw(s, i);
                    Merge(Row[i], V, V);
                    ++Row[i].Count;
                }
            }
        } else if (Pos < Stop) {
            // The end of the summary, where the level's last block is not complete yet.
            for (std::size_t i = 0; i < C; ++i) {
                Accumulate(File, i, Pos, Stop, false, Row[i]);
            }
        }
        A = Z;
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
    fThread = std::thread([this] { Run(); });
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
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TSummaryBuilder::Run() {
    // About 1 MiB of whole scans per read.
    const std::size_t ChunkScans = std::max<std::size_t>(1, (1u << 20) / fScanBytes);
    std::vector<std::int16_t> Buffer(ChunkScans * fScanBytes / 2);
    auto* Bytes = reinterpret_cast<char*>(Buffer.data());
    std::uint64_t Offset = 0;
    // Bytes of a scan cut short by the end of the file, kept for the next read.
    std::size_t Held = 0;
    std::optional<streamgrab::TSha256> Hash;
    if (bHash) {
        Hash.emplace();
    }
    for (;;) {
        {
            std::lock_guard Lock(hMutex);
            if (bStop) {
                return;
            }
        }
        const ssize_t Got = ::pread(hFile, Bytes + Held, Buffer.size() * 2 - Held,
                                    static_cast<off_t>(Offset + Held));
        if (Got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::lock_guard Lock(hMutex);
            fError = "Cannot read '" + fPath + "': " + std::strerror(errno) + ".";
            return;
        }
        if (Hash) {
            Hash->Add(Bytes + Held, static_cast<std::size_t>(Got));
        }
        const std::size_t Have = Held + static_cast<std::size_t>(Got);
        const std::size_t Whole = Have / fScanBytes;
        if (Whole > 0) {
            fSummary.Append(Buffer.data(), Whole);
            Offset += Whole * fScanBytes;
            fDone.store(Offset);
        }
        Held = Have - Whole * fScanBytes;
        if (Held > 0 && Whole > 0) {
            std::memmove(Bytes, Bytes + Whole * fScanBytes, Held);
        }
        if (Got == 0) {
            std::unique_lock Lock(hMutex);
            if (!bTail) {
                if (Hash) {
                    fSha256 = Hash->HexDigest();
                }
                bFinished.store(true);
                return;
            }
            // At the end of a file that is still being written: look again shortly.
            fWake.wait_for(Lock, std::chrono::milliseconds(20), [this] { return bStop; });
        }
    }
}

} // namespace streamview
