// A capture from the emulator through VarnKolm, the way Streamgrab polls it: every block is
// checked against the device's sample function, and the CPU time spent in the library's calls
// on the caller's thread is set against the wall time.
// KOLMSIM_BENCH_SECONDS sets the capture length (default 5; the capture target is 30).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>

#include <kolmsim/KolmSim.h>
#include <varnkolm/VarnKolm.h>

namespace {

// Reads the calling thread's processor clock, so the difference of two readings leaves out time
// spent blocked and work done on other threads.
double ThreadCpu() {
    timespec T{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T);
    return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// Sums user and system time over every thread of the process, so the emulator's threads count as
// well.
double ProcessCpu() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    return double(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
           double(U.ru_utime.tv_usec + U.ru_stime.tv_usec) * 1e-6;
}

// An unset, non-numeric, zero or negative value falls back to 5, because atof returns 0 for text
// it cannot parse.
double Seconds() {
    const char* Text = std::getenv("KOLMSIM_BENCH_SECONDS");
    double S = Text ? std::atof(Text) : 0.0;
    return S > 0 ? S : 5.0;
}

void BM_CaptureThroughVarnKolm(benchmark::State& State) {
    const auto Channels = static_cast<unsigned>(State.range(0));
    const auto Rate = static_cast<double>(State.range(1));
    const double Duration = Seconds();
    for (auto _ : State) {
        TKolmSimOptions O;
        O.Port = 0;
        TKolmSim Sim(O);
        Sim.Start();
        // The emulator's threads run already: the port goes with the connect, not through the
        // environment.
        TVarnKolmHandle H = ConnectPortA("127.0.0.1", Sim.Port());
        // The null check comes first and || stops at the first non-zero result, so no later call
        // runs on a failed handle or a half-configured device.
        if (H == 0 || ADC_Reset(H) || ADC_SetRange(H, -1, 0x3031E142, 0) ||
            ADC_SetChScan(H, 0, Channels - 1) || ADC_SetRate(H, Rate) ||
            ADC_AcquireBegin(H, 0x15)) {
            State.SkipWithError("device set-up failed");
            return;
        }
        // Each sample takes 2 bytes, so a scan of 16 channels is 32 bytes.
        const std::size_t ScanBytes = 2u * Channels;
        // Scans is both the total received and the index of the next scan expected from the sample
        // function.
        std::uint64_t Scans = 0, Blocks = 0, Mismatches = 0;
        double CallCpu = 0;
        std::string Want;
        const double Cpu0 = ProcessCpu();
        const auto T0 = std::chrono::steady_clock::now();
        double Elapsed = 0;
        while (Elapsed < Duration) {
            double C0 = ThreadCpu();
            auto* Block = static_cast<std::uint8_t*>(ADC_AcquireGetDataPtr(H));
            CallCpu += ThreadCpu() - C0;
            if (Block) {
                std::uint32_t N;
                // A block starts with a 4-byte count of the sample bytes that follow it.
                std::memcpy(&N, Block, 4);
                Want.clear();
                KolmSimAppendSamples(Want, Scans, N / ScanBytes, 0, Channels - 1);
                // The remainder test must come first: with 16 channels and N = 100, Want holds 3
                // scans or 96 bytes, and memcmp over 100 would read past its end.
                if (N % ScanBytes != 0 || std::memcmp(Block + 4, Want.data(), N) != 0) {
                    ++Mismatches;
                }
                // The index advances by what arrived, even for a bad block, so scans lost earlier
                // shift every later comparison.
                Scans += N / ScanBytes;
                ++Blocks;
                // The caller owns each returned block and releases it with free.
                std::free(Block);
            }
            // Updated on empty polls too, or the loop would not end without data. A call can
            // overrun Duration, so the rates below divide by Elapsed.
            Elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
        }
        // Read before the teardown, so stopping the capture and the emulator is not charged to it.
        const double Cpu = ProcessCpu() - Cpu0;
        ADC_AcquireEnd(H);
        Disconnect(H);
        Sim.Stop();

        // Derived from the nominal rate and the measured time: 100000 S/s for 5 s gives 500000
        // scans.
        const double Expected = Rate * Elapsed;
        State.counters["MB_per_s"] = double(Scans * ScanBytes) / Elapsed / 1e6;
        State.counters["blocks"] = double(Blocks);
        State.counters["bad_blocks"] = double(Mismatches);
        State.counters["received_ratio"] = double(Scans) / Expected;
        State.counters["caller_cpu_pct"] = 100.0 * CallCpu / Elapsed;
        // Can exceed 100, since several threads may run at once.
        State.counters["process_cpu_pct"] = 100.0 * Cpu / Elapsed;
        std::printf("%u ch x %.0f S/s for %.1f s: %llu scans received of %.0f generated "
                    "(ratio %.4f), %llu blocks, %llu bad; library calls on the caller's thread "
                    "%.2f %% of a core; whole process (emulator included) %.1f %%\n",
                    Channels, Rate, Elapsed, static_cast<unsigned long long>(Scans), Expected,
                    double(Scans) / Expected, static_cast<unsigned long long>(Blocks),
                    static_cast<unsigned long long>(Mismatches), 100.0 * CallCpu / Elapsed,
                    100.0 * Cpu / Elapsed);
        std::printf("RESULT|kolmsim|%u ch x %.0f S/s through VarnKolm, %.0f s|%.1f MB/s, %llu "
                    "blocks, %llu bad|scans the emulator generated: %.0f|%.4f|1 less the blocks in "
                    "flight, 0 bad\n",
                    Channels, Rate, Elapsed, double(Scans * ScanBytes) / Elapsed / 1e6,
                    static_cast<unsigned long long>(Blocks),
                    static_cast<unsigned long long>(Mismatches), Expected,
                    double(Scans) / Expected);
        std::printf(
            "RESULT|kolmsim|library calls on the caller's thread, %u ch x %.0f S/s|%.2f %% of "
            "a core|whole process, emulator included: %.1f %%|-|-\n",
            Channels, Rate, 100.0 * CallCpu / Elapsed, 100.0 * Cpu / Elapsed);
    }
}

} // namespace

// One iteration is already a whole timed capture, so the count is fixed to keep the framework from
// repeating it.
BENCHMARK(BM_CaptureThroughVarnKolm)
    ->Args({16, 100000})
    ->Args({16, 200000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
