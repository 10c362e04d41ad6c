/*
 * Folds interleaved 16-bit samples into a minimum, maximum, sum and sum of squares per channel, in
 * plain, SSE2 and AVX2 forms. The result arrays hold one entry per channel and are input as well
 * as output: each call merges into what they hold, so the caller sets their start values and may
 * feed a long capture in parts. ScanStats and ScanMinMax first let Usable lower the requested
 * kernel to one that suits the CPU and the channel count, then dispatch. ScanStats also cuts its
 * input into runs short enough for the 32-bit sums inside the kernels.
 */
#include <streamview/ScanKernel.h>

#include <algorithm>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards everything that uses intrinsics. Without it KernelRuns accepts only Plain, so Usable
// never yields a kernel that was not built.
#define STREAMVIEW_X86 1
#endif

namespace streamview {

namespace {

// The sums of a run are kept in 32 bits per channel inside a kernel; a run of this many scans
// cannot overflow them (4096 * 32768 < 2^31), so longer runs are taken in pieces of it.
constexpr std::size_t KSumRun = 4096;

// Templated on the channel count so that the compiler keeps one lane per channel in registers.
template <std::size_t C>
void StatsFixed(const std::int16_t* S, std::size_t Scans, std::int16_t* Min, std::int16_t* Max,
                std::int64_t* Sum, std::uint64_t* SumSq) {
    // Min and Max have the same element type as S, so writes through them could alias the samples;
    // local arrays spare the compiler that reload. The sums start from zero and not from the
    // caller's totals, so 32 bits need to hold one run only.
    std::int16_t Mn[C], Mx[C];
    std::int32_t Sm[C] = {};
    std::uint64_t Sq[C] = {};
    for (std::size_t c = 0; c < C; ++c) {
        Mn[c] = Min[c];
        Mx[c] = Max[c];
    }
    for (std::size_t s = 0; s < Scans; ++s) {
        for (std::size_t c = 0; c < C; ++c) {
            const std::int16_t V = S[s * C + c];
            Mn[c] = std::min(Mn[c], V);
            Mx[c] = std::max(Mx[c], V);
            Sm[c] += V;
            // The product is computed as int and is at most 32768 * 32768 = 2^30, so it fits.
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

// Adds straight into the caller's 64-bit totals, so it has no limit on the run length. The vector
// kernels also call it for a single leftover scan with C set to their group width; that works
// because with one scan the stride s * C is always 0.
void StatsAny(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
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

// Turns the run-time C into a template argument. The fold compares C with 1, 2, 3 and so on, and
// the || stops at the first match, whose comma expression yields true after running the kernel.
// With sixteen indices, C = 3 runs StatsFixed<3>, while C = 20 matches none and goes to StatsAny.
template <std::size_t... N>
void StatsPlain(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
                std::int16_t* Max, std::int64_t* Sum, std::uint64_t* SumSq,
                std::index_sequence<N...>) {
    const bool bDone =
        ((C == N + 1 ? (StatsFixed<N + 1>(S, Scans, Min, Max, Sum, SumSq), true) : false) || ...);
    if (!bDone) {
        StatsAny(C, S, Scans, Min, Max, Sum, SumSq);
    }
}

void MinMaxAny(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
               std::int16_t* Max) {
    for (std::size_t s = 0; s < Scans; ++s) {
        for (std::size_t c = 0; c < C; ++c) {
            Min[c] = std::min(Min[c], S[s * C + c]);
            Max[c] = std::max(Max[c], S[s * C + c]);
        }
    }
}

#if defined(STREAMVIEW_X86)
// Eight channels at a time, two scans per step: the two scans' samples of a channel are paired
// by an unpack, so that one multiply-add gives a channel's sum (against ones) or its sum of two
// squares (at most 2^31, 32 unsigned bits), which is widened to 64 bits.
void StatsSse2(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
               std::int16_t* Max, std::int64_t* Sum, std::uint64_t* SumSq) {
    const __m128i Ones = _mm_set1_epi16(1);
    const __m128i Zero = _mm_setzero_si128();
    // Each group of eight channels makes its own pass over the whole run, stepping by the full
    // scan width C. C must be a multiple of 8, or the last group would load and store past the end
    // of the result arrays.
    for (std::size_t g = 0; g < C; g += 8) {
        __m128i Mn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Min + g));
        __m128i Mx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Max + g));
        __m128i SumLo = Zero, SumHi = Zero;
        __m128i Sq[4] = {Zero, Zero, Zero, Zero};
        std::size_t s = 0;
        // Written as s + 1 < Scans because Scans - 1 would wrap around for zero scans. An odd last
        // scan is left for the loop at the end.
        for (; s + 1 < Scans; s += 2) {
            const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + s * C + g));
            const __m128i B =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + (s + 1) * C + g));
            Mn = _mm_min_epi16(Mn, _mm_min_epi16(A, B));
            Mx = _mm_max_epi16(Mx, _mm_max_epi16(A, B));
            // Lo becomes A0 B0 A1 B1 A2 B2 A3 B3, and Hi the same for channels 4 to 7. For A0 = 3
            // and B0 = -5 the multiply-add gives -2 against ones and 9 + 25 = 34 against itself.
            const __m128i Lo = _mm_unpacklo_epi16(A, B);
            const __m128i Hi = _mm_unpackhi_epi16(A, B);
            SumLo = _mm_add_epi32(SumLo, _mm_madd_epi16(Lo, Ones));
            SumHi = _mm_add_epi32(SumHi, _mm_madd_epi16(Hi, Ones));
            const __m128i QLo = _mm_madd_epi16(Lo, Lo);
            const __m128i QHi = _mm_madd_epi16(Hi, Hi);
            // Interleaving with zero extends without sign. Two samples of -32768 give exactly
            // 2^31, which would count as negative if it were sign-extended.
            Sq[0] = _mm_add_epi64(Sq[0], _mm_unpacklo_epi32(QLo, Zero));
            Sq[1] = _mm_add_epi64(Sq[1], _mm_unpackhi_epi32(QLo, Zero));
            Sq[2] = _mm_add_epi64(Sq[2], _mm_unpacklo_epi32(QHi, Zero));
            Sq[3] = _mm_add_epi64(Sq[3], _mm_unpackhi_epi32(QHi, Zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Min + g), Mn);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Max + g), Mx);
        // SumLo holds channels 0 to 3 and SumHi 4 to 7, and Sq[q] holds channels 2q and 2q + 1, so
        // storing them back to back gives channel order.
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
        // Has to come after the stores above: StatsAny updates Min and Max in memory, and a later
        // store of Mn and Mx would overwrite its result.
        for (; s < Scans; ++s) {
            StatsAny(8, S + s * C + g, 1, Min + g, Max + g, Sum + g, SumSq + g);
        }
    }
}

// Takes one scan per step, as there is no multiply-add to pair samples for. Needs C to be a
// multiple of 8, like StatsSse2, but keeps no sums and so takes a run of any length.
void MinMaxSse2(std::size_t C, const std::int16_t* S, std::size_t Scans, std::int16_t* Min,
                std::int16_t* Max) {
    for (std::size_t g = 0; g < C; g += 8) {
        __m128i Mn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Min + g));
        __m128i Mx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Max + g));
        for (std::size_t s = 0; s < Scans; ++s) {
            const __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + s * C + g));
            Mn = _mm_min_epi16(Mn, A);
            Mx = _mm_max_epi16(Mx, A);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Min + g), Mn);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Max + g), Mx);
    }
}

// As StatsSse2 with sixteen channels to a vector. The unpacks work within each 128-bit half, so
// the sums come out as channels 0-3 and 8-11 (low pairs) and 4-7 and 12-15 (high pairs), and the
// widened squares as 0,1,8,9 / 2,3,10,11 / 4,5,12,13 / 6,7,14,15.
__attribute__((target("avx2"))) void StatsAvx2(std::size_t C, const std::int16_t* S,
                                               std::size_t Scans, std::int16_t* Min,
                                               std::int16_t* Max, std::int64_t* Sum,
                                               std::uint64_t* SumSq) {
    const __m256i Ones = _mm256_set1_epi16(1);
    const __m256i Zero = _mm256_setzero_si256();
    // C must be a multiple of 16 here, for the same reason as the 8 in StatsSse2.
    for (std::size_t g = 0; g < C; g += 16) {
        __m256i Mn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Min + g));
        __m256i Mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Max + g));
        __m256i SumLo = Zero, SumHi = Zero;
        __m256i Sq0 = Zero, Sq1 = Zero, Sq2 = Zero, Sq3 = Zero;
        std::size_t s = 0;
        for (; s + 1 < Scans; s += 2) {
            const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S + s * C + g));
            const __m256i B =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S + (s + 1) * C + g));
            Mn = _mm256_min_epi16(Mn, _mm256_min_epi16(A, B));
            Mx = _mm256_max_epi16(Mx, _mm256_max_epi16(A, B));
            const __m256i Lo = _mm256_unpacklo_epi16(A, B);
            const __m256i Hi = _mm256_unpackhi_epi16(A, B);
            SumLo = _mm256_add_epi32(SumLo, _mm256_madd_epi16(Lo, Ones));
            SumHi = _mm256_add_epi32(SumHi, _mm256_madd_epi16(Hi, Ones));
            const __m256i QLo = _mm256_madd_epi16(Lo, Lo);
            const __m256i QHi = _mm256_madd_epi16(Hi, Hi);
            Sq0 = _mm256_add_epi64(Sq0, _mm256_unpacklo_epi32(QLo, Zero));
            Sq1 = _mm256_add_epi64(Sq1, _mm256_unpackhi_epi32(QLo, Zero));
            Sq2 = _mm256_add_epi64(Sq2, _mm256_unpacklo_epi32(QHi, Zero));
            Sq3 = _mm256_add_epi64(Sq3, _mm256_unpackhi_epi32(QHi, Zero));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Min + g), Mn);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Max + g), Mx);
        std::int32_t Lo[8], Hi[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Lo), SumLo);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Hi), SumHi);
        std::uint64_t Q[4][4];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q[0]), Sq0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q[1]), Sq1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q[2]), Sq2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Q[3]), Sq3);
        for (std::size_t i = 0; i < 4; ++i) {
            Sum[g + i] += Lo[i];
            Sum[g + 8 + i] += Lo[4 + i];
            Sum[g + 4 + i] += Hi[i];
            Sum[g + 12 + i] += Hi[4 + i];
        }
        // Q[q] holds channels 2q, 2q + 1, 2q + 8 and 2q + 9 of the group; q = 1 gives 2, 3, 10 and
        // 11.
        for (std::size_t q = 0; q < 4; ++q) {
            SumSq[g + 2 * q] += Q[q][0];
            SumSq[g + 2 * q + 1] += Q[q][1];
            SumSq[g + 8 + 2 * q] += Q[q][2];
            SumSq[g + 8 + 2 * q + 1] += Q[q][3];
        }
        for (; s < Scans; ++s) {
            StatsAny(16, S + s * C + g, 1, Min + g, Max + g, Sum + g, SumSq + g);
        }
    }
}

// The target attribute allows AVX2 instructions in this function without requiring them of the
// whole file. Calling it on a CPU that lacks them would raise an illegal instruction, so it must
// be reached through Usable.
__attribute__((target("avx2"))) void MinMaxAvx2(std::size_t C, const std::int16_t* S,
                                                std::size_t Scans, std::int16_t* Min,
                                                std::int16_t* Max) {
    for (std::size_t g = 0; g < C; g += 16) {
        __m256i Mn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Min + g));
        __m256i Mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Max + g));
        for (std::size_t s = 0; s < Scans; ++s) {
            const __m256i A = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S + s * C + g));
            Mn = _mm256_min_epi16(Mn, A);
            Mx = _mm256_max_epi16(Mx, A);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Min + g), Mn);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Max + g), Mx);
    }
}
#endif

// The kind that runs for C channels when Kernel is asked for.
TScanKernel Usable(TScanKernel Kernel, std::size_t C) {
    // The order matters: a request lowered to Sse2 here is tested again below. On a CPU with AVX2,
    // 32 channels keep Avx2, 24 fall to Sse2 (24 % 16 is 8, 24 % 8 is 0), and 4 fall through both
    // tests to Plain.
    if (Kernel == TScanKernel::Avx2 && (C % 16 != 0 || !KernelRuns(Kernel))) {
        Kernel = TScanKernel::Sse2;
    }
    if (Kernel == TScanKernel::Sse2 && (C % 8 != 0 || !KernelRuns(Kernel))) {
        Kernel = TScanKernel::Plain;
    }
    return Kernel;
}

} // namespace

bool KernelRuns(TScanKernel Kernel) {
    switch (Kernel) {
    case TScanKernel::Plain:
        return true;
#if defined(STREAMVIEW_X86)
    case TScanKernel::Sse2:
        return __builtin_cpu_supports("sse2");
    case TScanKernel::Avx2:
        return __builtin_cpu_supports("avx2");
#else
    default:
        return false;
#endif
    }
    return false;
}

TScanKernel FastestKernel() {
    // Worked out once, on the first call; initialization of a local static is thread-safe. It
    // reflects the CPU only, so Usable may still choose a slower kernel for a given channel count.
    static const TScanKernel Fastest = KernelRuns(TScanKernel::Avx2)   ? TScanKernel::Avx2
                                       : KernelRuns(TScanKernel::Sse2) ? TScanKernel::Sse2
                                                                       : TScanKernel::Plain;
    return Fastest;
}

const char* KernelName(TScanKernel Kernel) {
    switch (Kernel) {
    case TScanKernel::Sse2:
        return "Sse2";
    case TScanKernel::Avx2:
        return "Avx2";
    case TScanKernel::Plain:
        break;
    }
    // A value outside the enumeration is also named Plain, which matches the default branches of
    // ScanStats and ScanMinMax.
    return "Plain";
}

void ScanStats(TScanKernel Kernel, std::size_t C, const std::int16_t* S, std::size_t Scans,
               std::int16_t* Min, std::int16_t* Max, std::int64_t* Sum, std::uint64_t* SumSq) {
    Kernel = Usable(Kernel, C);
    // 10000 scans are taken as 4096, 4096 and 1808. KSumRun is even, so only the last run can
    // leave an unpaired scan to the vector kernels. With no scans the loop does not run and the
    // results stay as the caller set them.
    for (std::size_t Done = 0; Done < Scans; Done += KSumRun) {
        const std::size_t N = std::min(KSumRun, Scans - Done);
        const std::int16_t* Run = S + Done * C;
        switch (Kernel) {
#if defined(STREAMVIEW_X86)
        case TScanKernel::Avx2:
            StatsAvx2(C, Run, N, Min, Max, Sum, SumSq);
            break;
        case TScanKernel::Sse2:
            StatsSse2(C, Run, N, Min, Max, Sum, SumSq);
            break;
#endif
        default:
            StatsPlain(C, Run, N, Min, Max, Sum, SumSq, std::make_index_sequence<16>{});
            break;
        }
    }
}

void ScanMinMax(TScanKernel Kernel, std::size_t C, const std::int16_t* S, std::size_t Scans,
                std::int16_t* Min, std::int16_t* Max) {
    // The whole input goes to the kernel in one call, since without sums nothing can overflow.
    switch (Usable(Kernel, C)) {
#if defined(STREAMVIEW_X86)
    case TScanKernel::Avx2:
        MinMaxAvx2(C, S, Scans, Min, Max);
        break;
    case TScanKernel::Sse2:
        MinMaxSse2(C, S, Scans, Min, Max);
        break;
#endif
    default:
        MinMaxAny(C, S, Scans, Min, Max);
        break;
    }
}

} // namespace streamview
