// The library against the emulator on an ephemeral port of 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <kolmsim/KolmSim.h>
#include <testsupport/Wait.h>
#include <varnkolm/VarnKolm.h>

using namespace std::chrono_literals;

namespace {

// The codes the tests use as valid input for ADC_SetRange. ChecksArguments writes each one and
// expects it unchanged in the range register. It also sends the first code plus one, 0x3031E143,
// as an unknown code that must be refused.
constexpr std::uint32_t KRangeCodes[] = {0x3031E142, 0x3530E142, 0x3230E142, 0x3130E142,
                                         0x30313055, 0x35303055, 0x32303055, 0x31303055};

// The environment belongs to the whole process, and ConnectA follows a change made between two
// calls. A test may therefore point the library elsewhere at any moment, and TearDown removes the
// variable again.
void SetPort(std::uint16_t Port) {
    setenv("VARNKOLM_PORT", std::to_string(Port).c_str(), 1);
}

// Gives each test an emulator of its own and points VARNKOLM_PORT at it, so that ConnectA finds it
// without being told a port. Tests drive the library through Handle and check the effect on the
// other side through Sim: its registers, its connection counts or the samples it must have
// produced. Handle is 0 while there is nothing to release; a test that disconnects by itself sets
// it back to 0.
class VarnKolmTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sim = std::make_unique<TKolmSim>(TKolmSimOptions{.Port = 0});
        // Port 0 lets the system choose a free port, so Start comes before the port is read and
        // published.
        Sim->Start();
        SetPort(Sim->Port());
    }
    void TearDown() override {
        if (Handle != 0) {
            Disconnect(Handle);
        }
        Sim->Stop();
        unsetenv("VARNKOLM_PORT");
    }
    TVarnKolmHandle Connect() {
        Handle = ConnectA("127.0.0.1", 0);
        // EXPECT rather than ASSERT, because a fatal check cannot return from a function that has
        // a result. After a failure the test goes on with handle 0.
        EXPECT_NE(Handle, 0u) << std::strerror(errno);
        return Handle;
    }
    // Fetches blocks until at least Bytes data bytes came, checking each block's layout.
    std::string Capture(std::size_t Bytes, std::size_t ScanBytes) {
        std::string Data;
        auto Deadline = std::chrono::steady_clock::now() + 10s;
        // On a timeout the data gathered so far is returned, so callers judge by its size. Asking
        // for 0 bytes returns at once without fetching.
        while (Data.size() < Bytes && std::chrono::steady_clock::now() < Deadline) {
            auto* Block = static_cast<std::uint8_t*>(ADC_AcquireGetDataPtr(Handle));
            if (!Block) {
                // No block counts as a pause here whatever errno says; if the stream has ended,
                // the loop runs on to the deadline.
                continue;
            }
            // A block starts with its data length in four bytes, lowest first: E8 03 00 00 is 232
            // + 3 * 256 = 1000. The last byte is widened to unsigned before the shift, since 24
            // places could push it into the sign bit of an int.
            std::uint32_t N =
                Block[0] | Block[1] << 8 | Block[2] << 16 | std::uint32_t(Block[3]) << 24;
            EXPECT_EQ(N % ScanBytes, 0u) << "a block holds whole scans";
            EXPECT_LE(N, KADCMaxBlockBytes);
            Data.append(reinterpret_cast<const char*>(Block) + 4, N);
            // The block belongs to the caller, who releases it with free.
            std::free(Block);
        }
        return Data;
    }

    std::unique_ptr<TKolmSim> Sim;
    TVarnKolmHandle Handle = 0;
};

// A port on 127.0.0.1 where nothing listens: bound, never listening.
class TDeadPort {
public:
    TDeadPort() {
        // The address below keeps port 0, so bind picks a free port and getsockname tells which.
        // The socket stays open as long as the object lives, which keeps the port taken while
        // connections to it are refused.
        hSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(hSocket, reinterpret_cast<sockaddr*>(&A), sizeof A);
        socklen_t Len = sizeof A;
        getsockname(hSocket, reinterpret_cast<sockaddr*>(&A), &Len);
        Port = ntohs(A.sin_port);
    }
    ~TDeadPort() { close(hSocket); }
    std::uint16_t Port = 0;

private:
    int hSocket = -1;
};

} // namespace

TEST_F(VarnKolmTest, ConnectFailsWithReason) {
    TDeadPort Dead;
    struct TCase {
        const char* Name;
        const char* Host;
        std::uint32_t Reserved;
        std::string Port;
        int Errno;
    };
    // The bad-argument rows use the port of a running emulator, so a refusal there can only come
    // from the argument.
    const std::string Live = std::to_string(Sim->Port());
    const TCase Cases[] = {
        {"null host", nullptr, 0, Live, EINVAL},
        {"empty host", "", 0, Live, EINVAL},
        {"second argument not 0", "127.0.0.1", 1, Live, EINVAL},
        {"no device there", "127.0.0.1", 0, std::to_string(Dead.Port), ECONNREFUSED},
        {"port variable not a number", "127.0.0.1", 0, "18x", EINVAL},
        {"port variable out of range", "127.0.0.1", 0, "65536", EINVAL},
    };
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Name);
        setenv("VARNKOLM_PORT", T.Port.c_str(), 1);
        // Cleared for every case: several rows expect the same value, and one left over from the
        // row before would pass for a fresh error.
        errno = 0;
        EXPECT_EQ(ConnectA(T.Host, T.Reserved), 0u);
        EXPECT_EQ(errno, T.Errno);
    }
    // The largest port is one: it is tried (whatever is there), never refused as a number.
    setenv("VARNKOLM_PORT", "65535", 1);
    errno = 0;
    if (const TVarnKolmHandle Largest = ConnectA("127.0.0.1", 0); Largest != 0) {
        Disconnect(Largest);
    } else {
        EXPECT_NE(errno, EINVAL);
    }
}

TEST_F(VarnKolmTest, ConnectPortATakesItsPortNotTheVariables) {
    // VARNKOLM_PORT names the fixture's emulator; the port given names another.
    TKolmSim Other(TKolmSimOptions{.Port = 0});
    Other.Start();
    // Other is a local and is gone before TearDown runs, so this handle is disconnected after its
    // device has stopped.
    Handle = ConnectPortA("127.0.0.1", Other.Port());
    ASSERT_NE(Handle, 0u) << std::strerror(errno);
    EXPECT_EQ(ADC_SetRate(Handle, 1234), 0u);
    EXPECT_EQ(Other.RegValue(RegOffADCRate), 1234u);
    EXPECT_EQ(Other.AcceptedCount(), 1u);
    EXPECT_EQ(Sim->AcceptedCount(), 0u);

    TDeadPort Dead;
    struct TCase {
        const char* Name;
        const char* Host;
        std::uint16_t Port;
        int Errno;
    };
    // VARNKOLM_PORT still names the running emulator during these cases. A library that fell back
    // to the variable for port 0 would connect and fail the check.
    const TCase Cases[] = {
        {"null host", nullptr, Other.Port(), EINVAL},
        {"empty host", "", Other.Port(), EINVAL},
        {"port 0", "127.0.0.1", 0, EINVAL},
        {"no device there", "127.0.0.1", Dead.Port, ECONNREFUSED},
    };
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Name);
        errno = 0;
        EXPECT_EQ(ConnectPortA(T.Host, T.Port), 0u);
        EXPECT_EQ(errno, T.Errno);
    }
}

// In these cases a listening port is not enough: ConnectA must also get a sensible answer from the
// peer before it gives out a handle.
TEST_F(VarnKolmTest, ConnectFailsWhenPeerIsNoDevice) {
    struct TCase {
        const char* Fault;
        int Errno;
    };
    const TCase Cases[] = {
        {"silent", ETIMEDOUT}, // accepts, never answers
        {"othermid", EPROTO},  // answers with something else
        {"badsum", EPROTO},    // answers garbage: the library hangs up
        {"close=0", ENOTCONN}, // hangs up at once
    };
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Fault);
        // Faults can be active together, so the last case's fault is removed first; otherwise
        // "silent" would also mute the cases after it.
        Sim->ClearFaults();
        Sim->SetFault(T.Fault);
        errno = 0;
        EXPECT_EQ(ConnectA("127.0.0.1", 0), 0u);
        EXPECT_EQ(errno, T.Errno);
    }
}

TEST_F(VarnKolmTest, ChecksArguments) {
    Connect();
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const double Inf = std::numeric_limits<double>::infinity();
    struct TCase {
        const char* Name;
        std::uint32_t Result;
    };
    // The calls run while this table is being filled, in order, so all of them are over before the
    // first result is checked. The last row, 0x95, is the valid 0x15 with bit 7 added.
    const TCase Cases[] = {
        {"range for channel 0", ADC_SetRange(Handle, 0, KRangeCodes[0], 0)},
        {"range unknown code", ADC_SetRange(Handle, -1, 0x3031E143, 0)},
        {"range third argument", ADC_SetRange(Handle, -1, KRangeCodes[0], 1)},
        {"scan first above last", ADC_SetChScan(Handle, 3, 2)},
        {"scan past channel 15", ADC_SetChScan(Handle, 0, 16)},
        {"rate 0", ADC_SetRate(Handle, 0.0)},
        {"rate negative", ADC_SetRate(Handle, -10000.0)},
        {"rate not a number", ADC_SetRate(Handle, NaN)},
        {"rate infinite", ADC_SetRate(Handle, Inf)},
        {"rate above the maximum", ADC_SetRate(Handle, KADCMaxRate + 1.0)},
        {"rate to nowhere", ADC_GetRate(Handle, nullptr)},
        {"flags without bit 4", ADC_AcquireBegin(Handle, 0x05)},
        {"flags 0", ADC_AcquireBegin(Handle, 0x00)},
        {"flags with an unknown bit", ADC_AcquireBegin(Handle, 0x95)},
    };
    for (const auto& T : Cases) {
        EXPECT_NE(T.Result, 0u) << T.Name;
    }
    // Nothing reached the device's ADC registers.
    EXPECT_EQ(Sim->RegValue(RegOffADCRange), KADCDefaultRange);
    EXPECT_EQ(Sim->RegValue(RegOffADCScan), KADCDefaultScan);
    EXPECT_EQ(Sim->RegValue(RegOffADCRate), KADCDefaultRate);

    for (std::uint32_t Code : KRangeCodes) {
        EXPECT_EQ(ADC_SetRange(Handle, -1, Code, 0), 0u);
        EXPECT_EQ(Sim->RegValue(RegOffADCRange), Code);
    }
    EXPECT_EQ(ADC_SetChScan(Handle, 0, 15), 0u);
    // The last channel goes into the high byte: 15 << 8 | 0 is 0x0F00.
    EXPECT_EQ(Sim->RegValue(RegOffADCScan), 0x0F00u);
    double Rate = 0;
    // Half a hertz is rounded up to 10000, not cut to 9999.
    EXPECT_EQ(ADC_SetRate(Handle, 9999.5), 0u);
    EXPECT_EQ(ADC_GetRate(Handle, &Rate), 0u);
    EXPECT_EQ(Rate, 10000.0) << "the device runs at whole hertz";
    EXPECT_EQ(ADC_Reset(Handle), 0u);
}

// The other arguments are valid, so EBADF can only be about the handle.
TEST_F(VarnKolmTest, UnknownHandleIsRefused) {
    const TVarnKolmHandle Bad = 12345;
    double Rate = 0;
    EXPECT_EQ(Disconnect(Bad), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_Reset(Bad), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_SetRange(Bad, -1, KRangeCodes[0], 0), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_SetChScan(Bad, 0, 15), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_SetRate(Bad, 1000), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_GetRate(Bad, &Rate), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_AcquireBegin(Bad, 0x15), std::uint32_t(EBADF));
    EXPECT_EQ(ADC_AcquireGetDataPtr(Bad), nullptr);
    EXPECT_EQ(ADC_AcquireEnd(Bad), std::uint32_t(EBADF));
}

TEST_F(VarnKolmTest, CapturesExactlyTheDeviceSamples) {
    struct TCase {
        const char* Name;
        std::uint32_t First, Last;
        std::uint8_t Flags;
        unsigned WantFirst, WantLast;
    };
    const TCase Cases[] = {
        {"scan 0 to 15", 0, 15, 0x15, 0, 15},
        {"scan 2 to 5", 2, 5, 0x15, 2, 5},
        {"no scan: first channel only", 2, 5, 0x11, 2, 2},
    };
    Connect();
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Name);
        ASSERT_EQ(ADC_Reset(Handle), 0u);
        ASSERT_EQ(ADC_SetRange(Handle, -1, KRangeCodes[4], 0), 0u);
        ASSERT_EQ(ADC_SetChScan(Handle, T.First, T.Last), 0u);
        ASSERT_EQ(ADC_SetRate(Handle, 20000), 0u);
        double Rate = 0;
        ASSERT_EQ(ADC_GetRate(Handle, &Rate), 0u);
        EXPECT_EQ(Rate, 20000.0);
        ASSERT_EQ(ADC_AcquireBegin(Handle, T.Flags), 0u);
        // Two bytes per channel: channels 2 to 5 make scans of 8 bytes, a single channel scans of
        // 2.
        std::size_t ScanBytes = 2u * (T.WantLast - T.WantFirst + 1);
        std::string Data = Capture(ScanBytes * 4000, ScanBytes); // a fifth of a second
        EXPECT_EQ(ADC_AcquireEnd(Handle), 0u);
        std::string Want;
        // The expected bytes start at scan 0 and cover as many whole scans as came, because
        // Capture may return more than it was asked for. A leftover part of a scan shows up as a
        // difference in size.
        KolmSimAppendSamples(Want, 0, Data.size() / ScanBytes, T.WantFirst, T.WantLast);
        ASSERT_EQ(Data.size(), Want.size());
        EXPECT_TRUE(Data == Want) << "the samples differ from the device's";
        // After the end no block is handed over.
        EXPECT_EQ(ADC_AcquireGetDataPtr(Handle), nullptr);
    }
    EXPECT_EQ(Disconnect(Handle), 0u);
    EXPECT_EQ(ADC_Reset(Handle), std::uint32_t(EBADF)) << "the handle is not used again";
    Handle = 0;
}

TEST_F(VarnKolmTest, DisconnectWhileAcquiringStopsTheStream) {
    Connect();
    ASSERT_EQ(ADC_AcquireBegin(Handle, 0x15), 0u);
    EXPECT_EQ(Disconnect(Handle), 0u);
    Handle = 0;
    // The emulator notices the closed connection in its own time, so the count is waited for.
    EXPECT_TRUE(WaitUntil([&] { return Sim->ClientCount() == 0; }));
}

TEST_F(VarnKolmTest, DeviceGoneGivesErrorsNotCrashes) {
    Connect();
    ASSERT_EQ(ADC_AcquireBegin(Handle, 0x11), 0u);
    // TearDown stops the emulator a second time, so Stop has to bear being called twice.
    Sim->Stop();
    double Rate = 0;
    EXPECT_EQ(ADC_GetRate(Handle, &Rate), std::uint32_t(ENOTCONN));
    // Blocks that arrived before the end are still handed over; then the end is reported at
    // once, not taken for a pause of the stream. A library that handed blocks on for ever fails
    // here instead of holding the suite.
    constexpr int KMaxBlocksLeft = 100000;
    void* Block = nullptr;
    // If the limit ends the loop, Block still holds the address of the last block, already freed.
    // The check below compares that pointer with null and never reads through it.
    for (int i = 0; i < KMaxBlocksLeft && (Block = ADC_AcquireGetDataPtr(Handle)) != nullptr; ++i) {
        std::free(Block);
    }
    ASSERT_EQ(Block, nullptr) << "blocks without end from a device that is gone";
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(ADC_AcquireEnd(Handle), std::uint32_t(ENOTCONN));
    // Releasing the handle succeeds although the device is gone; only the calls that need the
    // device report ENOTCONN.
    EXPECT_EQ(Disconnect(Handle), 0u);
    Handle = 0;
}

TEST_F(VarnKolmTest, CallsRacingDisconnectGetEBADFNotACrash) {
    for (int Round = 0; Round < 20; ++Round) {
        SCOPED_TRACE(Round);
        const TVarnKolmHandle H = Connect();
        // The last fatal check of a round. Once the threads run, checks must not return early,
        // because destroying a thread that was not joined ends the process.
        ASSERT_EQ(ADC_AcquireBegin(H, 0x15), 0u);
        std::atomic<int> Calls{0};
        std::atomic<int> SawEnd{0};
        std::vector<std::thread> Callers;
        // Each caller stops at EBADF, or at the deadline when the handle never goes: then the
        // check below fails instead of the suite hanging.
        const auto Deadline = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; i < 4; ++i) {
            // The loop variable is copied, since it changes while the threads run. Everything else
            // is shared by reference and outlives them thanks to the joins below.
            Callers.emplace_back([&, i] {
                while (std::chrono::steady_clock::now() < Deadline) {
                    double Rate = 0;
                    void* Block = ADC_AcquireGetDataPtr(H);
                    // errno is separate for each thread and is saved before free or another call
                    // can change it.
                    int Error = errno;
                    std::free(Block);
                    // One caller also sends commands, so Disconnect races with a wait for an
                    // answer as well as with fetches. Its error is then the result of ADC_GetRate.
                    if (i == 0) {
                        Error = static_cast<int>(ADC_GetRate(H, &Rate));
                    }
                    ++Calls;
                    // After a successful fetch errno means nothing, so EBADF counts only when no
                    // block came.
                    if (!Block && Error == EBADF) {
                        ++SawEnd;
                        return;
                    }
                }
            });
        }
        // Waits until the four callers together have made more than 20 calls, so that the handle
        // goes away in the middle of their work.
        EXPECT_TRUE(WaitUntil([&] { return Calls > 20; }));
        EXPECT_EQ(Disconnect(H), 0u);
        for (auto& T : Callers) {
            T.join();
        }
        EXPECT_EQ(SawEnd, 4) << "a caller never saw the handle go";
        Handle = 0;
    }
}

TEST_F(VarnKolmTest, ARestartedStreamStartsAtItsFirstScan) {
    // At the top rate blocks of the old stream are still on their way when the new start goes
    // out; none of them may pass for the new stream's first.
    Connect();
    ASSERT_EQ(ADC_SetRate(Handle, KADCMaxRate), 0u);
    constexpr std::size_t KScanBytes = 32;
    for (int Round = 0; Round < 30; ++Round) {
        SCOPED_TRACE(Round);
        // From the second round on this starts the stream again without ending the running one.
        ASSERT_EQ(ADC_AcquireBegin(Handle, 0x15), 0u);
        // Asking for one byte returns after the first block that holds data. That block must match
        // the samples counted from scan 0.
        std::string First = Capture(1, KScanBytes);
        std::string Want;
        KolmSimAppendSamples(Want, 0, First.size() / KScanBytes, 0, 15);
        ASSERT_TRUE(First == Want) << "the first block is not the stream's first scans";
        // Let the stream run a moment, a different one every round.
        Capture(KScanBytes * static_cast<std::size_t>(Round % 5) * 1000, KScanBytes);
    }
    EXPECT_EQ(ADC_AcquireEnd(Handle), 0u);
}

TEST_F(VarnKolmTest, TwoHandlesAreIndependent) {
    // Both handles are locals and are released here, so the fixture's Handle stays 0.
    TVarnKolmHandle A = ConnectA("127.0.0.1", 0);
    TVarnKolmHandle B = ConnectA("localhost", 0);
    ASSERT_NE(A, 0u);
    ASSERT_NE(B, 0u);
    EXPECT_NE(A, B);
    EXPECT_EQ(Disconnect(A), 0u);
    double Rate = 0;
    // Reading the rate through B shows that its connection outlived the end of A.
    EXPECT_EQ(ADC_GetRate(B, &Rate), 0u);
    EXPECT_EQ(Disconnect(B), 0u);
}
