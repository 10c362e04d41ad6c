// The package's C++ under the sanitizers, where an interpreter may not load it: the device
// against the emulator and its faults, waits ended by the interrupt check, the stream's samples
// and a capture read back.
#include <python/Captures.h>
#include <python/Device.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <kolmsim/KolmSim.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/HostilePeer.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

using namespace kolmpkg;

namespace {

using namespace std::chrono_literals;

// Port 0 leaves the choice of port to the system, so the tests ask Port() for the real one.
std::unique_ptr<TKolmSim> StartedSim(const std::string& Fault = {}) {
    TKolmSimOptions O;
    O.Port = 0;
    auto Sim = std::make_unique<TKolmSim>(O);
    Sim->Start();
    if (!Fault.empty()) {
        Sim->SetFault(Fault);
    }
    return Sim;
}

const TInterruptCheck KNever = [] { return false; };
const TInterrupt KNoStop{};

TEST(DeviceTest, WritesAndReadsInOneMessageEach) {
    auto Sim = StartedSim();
    TDevice Device("127.0.0.1", Sim->Port(), 5, KNoStop);
    Device.Write({{true, 0x05, 0xA5}, {true, 0xC0, 12345}}, KNoStop);
    EXPECT_EQ(Device.Read({0x05, 0xC0, 0x48}, KNoStop),
              (std::vector<std::uint32_t>{0xA5, 12345, 0xFF}));
    // Two writes and three reads make only two frames: one per call, however many registers it
    // names.
    EXPECT_EQ(Sim->ReceivedFrames().size(), 2u);
    EXPECT_THROW(Device.Read({0x19}, KNoStop), EValueError);
    EXPECT_THROW(Device.Write({{true, 0x05, 0x100}}, KNoStop), EValueError);
    // Still two: both refused calls threw before a frame went out. 0x100 needs nine bits, one more
    // than register 0x05 takes.
    EXPECT_EQ(Sim->ReceivedFrames().size(), 2u);
}

TEST(DeviceTest, FaultsGiveTheirErrors) {
    struct TCase {
        std::string Fault;
        std::string Error;
    };
    const TCase Cases[] = {
        {"silent", "No reply within 0.3 s."},
        {"badsum=1", "Bad checksum."},
        {"othermid=1", "Reply with MID E instead of R."},
        {"close=0", "Connection reset."},
    };
    for (const TCase& C : Cases) {
        // A new emulator per case, so that one case's fault cannot reach the next.
        auto Sim = StartedSim(C.Fault);
        // The 0.3 here is also the 0.3 in the "silent" case's expected text; change them together.
        TDevice Device("127.0.0.1", Sim->Port(), 0.3, KNoStop);
        try {
            Device.Read({0x17}, KNoStop);
            // Marks the test as failed but lets the loop go on to the remaining faults.
            ADD_FAILURE() << C.Fault << ": no error";
        } catch (const EKolmError& E) {
            EXPECT_EQ(E.what(), C.Error) << C.Fault;
        }
    }
}

TEST(DeviceTest, AnInterruptEndsAWaitAndTheLateAnswerIsNotTakenForTheNext) {
    auto Sim = StartedSim("delay=400");
    TDevice Device("127.0.0.1", Sim->Port(), 5, KNoStop);
    TStopSignal Stop;
    const auto Started = std::chrono::steady_clock::now();
    std::thread Stopper([&] {
        // Stops only once the request has reached the emulator, so the interrupt falls into the
        // wait for the reply and not before the sending.
        ASSERT_TRUE(WaitUntil([&] { return Sim->ReceivedFrames().size() == 1; }));
        Stop.Request();
    });
    EXPECT_THROW(Device.Read({0x17}, Stop.Interrupt()), EInterrupted);
    Stopper.join();
    // Less than the emulator's 400 ms delay: the interrupt ended the wait, not the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - Started, 400ms);
    // The same connection is used again while the answer for 0x17 is still due. Getting 10000, the
    // value of 0xC0, shows that the old answer was passed over.
    EXPECT_EQ(Device.Read({0xC0}, KNoStop), std::vector<std::uint32_t>{10000});
}

TEST(DeviceTest, NoThreadsLeftAndThenNoDevice) {
    auto Sim = StartedSim();
    // Counted with the emulator up: the sanitizers' own threads come with the first thread.
    const int Threads = ThreadCount();
    {
        TDevice Device("127.0.0.1", Sim->Port(), 5, KNoStop);
        Device.Read({0x17}, KNoStop);
    }
    // Polled, since the count may take a moment to fall back after the device is destroyed.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == Threads; }, 5000ms));
    // Kept because Sim is gone after the reset; the port then has no listener and connecting must
    // fail.
    const std::uint16_t Port = Sim->Port();
    Sim.reset();
    EXPECT_THROW(TDevice("127.0.0.1", Port, 5, KNoStop), EConnectionError);
}

TEST(DeviceTest, AStreamHandsOverTheDeviceSamples) {
    auto Sim = StartedSim();
    TAcquireArgs Args;
    Args.Port = Sim->Port();
    Args.Seconds = 0.3;
    TSampleStream Stream(Args);
    std::string Got;
    // Each block is the caller's to free; null ends the stream.
    while (void* Block = Stream.Next(KNever)) {
        const auto* Bytes = static_cast<const char*>(Block);
        // The first four bytes hold the length of the samples behind them, so only that many are
        // taken from offset 4.
        Got.append(Bytes + 4, ReadU32(std::string_view(Bytes, 4), 0));
        std::free(Block);
    }
    Stream.Close();
    std::string Expected;
    // A scan is 32 bytes, 16 channels (0 to 15) of two bytes each; 320 bytes received would ask
    // for 10 scans.
    KolmSimAppendSamples(Expected, 0, Got.size() / 32, 0, 15);
    // Without this check an empty stream would equal the empty expectation and pass.
    EXPECT_GT(Got.size(), 0u);
    EXPECT_EQ(Got, Expected);
}

TEST(DeviceTest, ACaptureIsReadBackThroughItsDescription) {
    auto Sim = StartedSim();
    // The process id keeps test runs at the same time out of each other's folder.
    const std::filesystem::path Folder =
        std::filesystem::temp_directory_path() / ("kolmpkg_tests." + std::to_string(getpid()));
    std::filesystem::create_directories(Folder);
    TAcquireArgs Args;
    Args.Port = Sim->Port();
    Args.Seconds = 0.3;
    Args.bScan = false;
    const TCaptureOutcome O = RunCapture(Args, Folder.string(), KNever);
    ASSERT_FALSE(O.Path.empty());
    const TOpenedCapture C = OpenCapture(O.Path, true, KNever);
    EXPECT_EQ(C.Scans, O.Scans);
    EXPECT_EQ(C.Channels, 1u);
    // Ten volts spread over the 32768 counts on one side of zero.
    EXPECT_EQ(C.VoltsPerCount, 10.0 / 32768);
    // Two bytes are one 16-bit sample; even a loss that small must make opening fail.
    std::filesystem::resize_file(O.Path, O.Bytes - 2);
    EXPECT_THROW(OpenCapture(O.Path, false, KNever), EValueError);
    std::filesystem::remove_all(Folder);
}

TEST(DeviceTest, VoltsOfEverySampleAlsoPastTheLastGroupOfEight) {
    // Eleven values make one group of eight and three left over, with both 16-bit limits among
    // them.
    const std::vector<std::int16_t> Raw = {0, 1, -1, 32767, -32768, 100, -100, 7, 8, 9, 10};
    for (std::size_t Count = 0; Count <= Raw.size(); ++Count) {
        // The extra slot holds a marker that no sample here can produce: -1.5 would need a raw
        // value of -7.
        std::vector<double> Out(Count + 1, -1.5);
        ToVolts(Raw.data(), Count, 0.5, 2, Out.data());
        for (std::size_t i = 0; i < Count; ++i) {
            // Exact comparison works because halves are exact in a double: 32767 gives 16385.5.
            EXPECT_EQ(Out[i], Raw[i] * 0.5 + 2) << Count << " " << i;
        }
        EXPECT_EQ(Out[Count], -1.5) << "written past the end";
    }
}

} // namespace

TEST(DeviceTest, AFloodOfUnaskedBlocksLosesNoReply) {
    // Between calls nothing is read (the device's flood waits in the sockets); during a call the
    // blocks are cut and dropped whole as they come, and the reply among them is found intact.
    THostilePeer Flooding;
    Flooding.SetReg(0x17, 0x5A);
    TDevice Device("127.0.0.1", Flooding.Port(), 30, KNoStop);
    constexpr std::size_t KCopies = 2000; // 120 MiB
    Flooding.Flood(SampleFrame({Garbage(60 << 10)}), KCopies);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Device.Read({0x17}, KNoStop), std::vector<std::uint32_t>{0x5A}) << i;
    }
    // Copies were still unsent after the last read, so the replies were found while the flood was
    // running.
    EXPECT_LT(Flooding.FloodSent(), KCopies);
}
