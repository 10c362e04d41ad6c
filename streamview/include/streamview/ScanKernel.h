#pragma once
// The loops that read every sample of a capture: min and max (and for the summary, the sum and
// sum of squares) of each channel over a run of interleaved scans. They come as plain C++, as SSE2
// (the x86-64 baseline, for a multiple of 8 channels) and as AVX2 (16 channels of 16 bits are one
// 256-bit vector, for a multiple of 16 channels), the last only on a processor that has it. Every
// kind gives the same figures; a kind that cannot take the channel count hands the run to the next
// simpler one.

#include <cstddef>
#include <cstdint>

namespace streamview {

enum class TScanKernel { Plain, Sse2, Avx2 };

// Whether this build and this processor run Kernel.
bool KernelRuns(TScanKernel Kernel);
// The fastest kind this machine runs.
TScanKernel FastestKernel();
// "Plain", "Sse2" or "Avx2".
const char* KernelName(TScanKernel Kernel);

// Merges the min and max of every channel over Scans scans of Channels interleaved samples at
// Samples into Min and Max, and adds their sums and sums of squares to Sum and SumSq (one entry
// per channel each).
void ScanStats(TScanKernel Kernel, std::size_t Channels, const std::int16_t* Samples,
               std::size_t Scans, std::int16_t* Min, std::int16_t* Max, std::int64_t* Sum,
               std::uint64_t* SumSq);
// The same for the min and max only.
void ScanMinMax(TScanKernel Kernel, std::size_t Channels, const std::int16_t* Samples,
                std::size_t Scans, std::int16_t* Min, std::int16_t* Max);

} // namespace streamview
