// The library in front of a device that misbehaves on purpose: floods, broken blocks, stale
// blocks, garbage and hang-ups. Whatever it sends, the caller gets whole scans or an error, and
// the library holds no more than its bound.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <testsupport/DeviceFrames.h>
#include <testsupport/HexBytes.h>
#include <testsupport/HostilePeer.h>
#include <testsupport/Wait.h>
#include <varnkolm/VarnInbox.h>
#include <varnkolm/VarnKolm.h>

using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t KOneChannel = 0x11; // 2-byte scans
constexpr std::uint8_t KScan = 0x15;       // channels 0-15: 32-byte scans

// Count bytes of a recognisable pattern, different for every Seed.
std::string Samples(std::size_t Count, unsigned Seed) {
    std::string S(Count, '\0');
    for (std::size_t i = 0; i < Count; ++i) {
        S[i] = static_cast<char>(i * 7 + Seed * 31);
    }
    return S;
}

// An "R" frame of the given length made of error-line items of 65,000 bytes, as a device repeating
// an unasked reply sends it.
std::string LongReply() {
    std::string Body;
    for (int i = 0; i < 16; ++i) {
        Body += DataItem(0x0E01, std::string(65000, 'A'));
    }
    return Frame('R', Body);
}

// One "S" frame whose 262,143 sample items are all empty.
std::string EmptyItems() {
    std::string Body;
    for (int i = 0; i < 262143; ++i) {
        Body += HexBytes("03 11 00 00");
    }
    return Frame('S', Body);
}

std::string Repeat(const std::string& S, std::size_t Count) {
    std::string Out;
    Out.reserve(S.size() * Count);
    for (std::size_t i = 0; i < Count; ++i) {
        Out += S;
    }
    return Out;
}

struct TFetched {
    std::string Data;
    std::vector<std::size_t> Sizes;
    int Errno = 0;
};

class HostileDeviceTest : public ::testing::Test {
protected:
    void TearDown() override {
        Disconnect(Handle);
        unsetenv("VARNKOLM_PORT");
    }
    void Open(const THostilePeer& Device) {
        setenv("VARNKOLM_PORT", std::to_string(Device.Port()).c_str(), 1);
        Handle = ConnectA("127.0.0.1", 0);
        ASSERT_NE(Handle, 0u);
    }
    // Fetches blocks until WantBytes came, the library reports an error, or nothing came for
    // KQuiet once the device sent all it had (2 minutes at most): a library that drops what it
    // should hand over, or misses an error, fails its checks at once instead of timing out.
    TFetched Fetch(std::size_t WantBytes, const THostilePeer& Device) {
        constexpr auto KQuiet = 5s;
        TFetched F;
        using TClock = std::chrono::steady_clock;
        const auto Deadline = TClock::now() + 120s;
        auto LastBlock = TClock::now();
        while (F.Data.size() < WantBytes && TClock::now() < Deadline) {
            auto* Block = static_cast<std::uint8_t*>(ADC_AcquireGetDataPtr(Handle));
            if (!Block) {
                F.Errno = errno;
                if (F.Errno != 0) {
                    break;
                }
                if (!Device.FloodDone()) {
                    LastBlock = TClock::now();
                } else if (TClock::now() - LastBlock > KQuiet) {
                    break;
                }
                continue;
            }
            LastBlock = TClock::now();
            std::uint32_t N =
                Block[0] | Block[1] << 8 | Block[2] << 16 | std::uint32_t(Block[3]) << 24;
            F.Sizes.push_back(N);
            F.Data.append(reinterpret_cast<const char*>(Block) + 4, N);
            std::free(Block);
        }
        return F;
    }
    varnkolm::THeldBytes Held() {
        auto H = varnkolm::HeldBytesOf(Handle);
        EXPECT_TRUE(H.has_value());
        return H.value_or(varnkolm::THeldBytes{});
    }

    THostilePeer Peer;
    TVarnKolmHandle Handle = 0;
};

TEST_F(HostileDeviceTest, WhateverTheDeviceSendsTheCallerGetsWholeScansOrAnError) {
    const std::string Good = Samples(64, 1); // two scans of 16 channels, 32 of one channel
    const std::string Good2 = Samples(96, 2);
    const std::size_t Small = varnkolm::KMaxBufferBytes + 4096; // what answers and frames cost
    struct TCase {
        const char* Name;
        std::uint8_t Flags;
        std::string BeforeStartReply; // sent right before the start's answer
        std::string Flood;            // sent after the start, Count times
        std::size_t Count;
        std::string Tail; // then this
        bool bThenClose;
        std::string WantData;
        int WantErrno;         // of the fetch that found no block: 0 when the stream goes on
        std::uint32_t WantEnd; // ADC_AcquireEnd afterwards
        std::size_t MaxPeak;   // bytes the library may have held at any time
    };
    const TCase Cases[] = {
        {"unasked empty replies", KScan, "", HexBytes("52 00 00 00 00 AE"), 50000,
         SampleFrame({Good}), false, Good, 0, 0, Small},
        {"unasked replies of a megabyte", KScan, "", LongReply(), 40, SampleFrame({Good}), false,
         Good, 0, 0, Small},
        {"a block just before the start's answer", KScan, SampleFrame({Good2}), "", 0,
         SampleFrame({Good}), false, Good, 0, 0, Small},
        {"sample items all empty", KOneChannel, "", EmptyItems(), 3, "", false, "", EPROTO, 0,
         Small},
        {"a block of 3 bytes", KOneChannel, "", HexBytes("53 07 00 00 00 03 11 03 00 01 02 03 89"),
         1, "", false, "", EPROTO, 0, Small},
        {"a scan and 2 bytes", KScan, "", SampleFrame({Samples(34, 3)}), 1, "", false, "", EPROTO,
         0, Small},
        {"whole blocks, then a broken one", KScan, "", SampleFrame({Good, Good2}), 1,
         SampleFrame({Samples(33, 4), Good}), false, Good + Good2, EPROTO, 0, Small},
        {"the device hangs up mid-acquisition", KScan, "", SampleFrame({Good}), 3, "", true,
         Good + Good + Good, ENOTCONN, ENOTCONN, Small},
        {"a frame with a bad checksum", KScan, "", SampleFrame({Good}), 1,
         HexBytes("52 00 00 00 00 AF"), false, Good, EPROTO, EPROTO, Small},
        {"a frame announcing 4 GiB", KScan, "", SampleFrame({Good}), 1,
         HexBytes("53 FF FF FF FF 00"), false, Good, EPROTO, EPROTO, Small},
        {"a message that does not split into items", KScan, "", SampleFrame({Good}), 1,
         Frame('S', HexBytes("03 11 05")), false, Good, EPROTO, EPROTO, Small},
    };
    for (const auto& T : Cases) {
        SCOPED_TRACE(T.Name);
        THostilePeer Fresh; // a device of its own for every case: some end the connection
        Open(Fresh);
        const std::string Before = T.BeforeStartReply;
        Fresh.SetScript([Before](const std::string& Command, const std::string& Answer) {
            bool bStart = Command.size() > 6 && Command[5] == 0x01 && Command[6] == 0x11;
            return bStart ? Before + Answer : Answer;
        });
        ASSERT_EQ(ADC_AcquireBegin(Handle, T.Flags), 0u);
        Fresh.Flood(T.Flood, T.Count, T.Tail, T.bThenClose);

        TFetched F = Fetch(T.WantErrno != 0 ? std::string::npos : T.WantData.size(), Fresh);
        EXPECT_TRUE(F.Data == T.WantData) << F.Data.size() << " bytes fetched";
        EXPECT_EQ(F.Errno, T.WantErrno);
        if (T.WantErrno == 0) {
            // Nothing else came: a fetch now finds nothing and says so with errno 0.
            ASSERT_TRUE(WaitUntil([&] { return Fresh.FloodDone(); }));
            errno = 1;
            EXPECT_EQ(ADC_AcquireGetDataPtr(Handle), nullptr);
            EXPECT_EQ(errno, 0);
        } else {
            // The error stays until the acquisition ends.
            EXPECT_EQ(ADC_AcquireGetDataPtr(Handle), nullptr);
            EXPECT_EQ(errno, T.WantErrno);
        }
        EXPECT_LE(Held().Peak, T.MaxPeak);
        EXPECT_EQ(ADC_AcquireEnd(Handle), T.WantEnd);
        EXPECT_EQ(Disconnect(Handle), 0u);
        Handle = 0;
    }
}

TEST_F(HostileDeviceTest, AFloodOfBlocksStopsAtTheBoundAndLosesNothing) {
#if defined(__SANITIZE_THREAD__)
    // 80 MB through instrumented copies takes minutes there; its threads are those of the tests
    // above, and the plain and address-sanitizer runs check the bound.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    Open(Peer);
    // Blocks of one channel, so that a frame of tiny blocks is possible: their overhead counts.
    Peer.SetReg(0xC8, 0x0000);
    ASSERT_EQ(ADC_AcquireBegin(Handle, KOneChannel), 0u);
    const std::string BigBlock = Samples(61440, 5);
    const std::string TinyBlock = Samples(2, 6);
    const std::string Big = SampleFrame(std::vector<std::string>(16, BigBlock));
    const std::string Tiny = SampleFrame(std::vector<std::string>(20000, TinyBlock));
    // After the queue's bound, more than the kernel's buffers on both sides can take (a receive
    // buffer may grow to tens of MiB), so that the device is still sending when the library
    // stops reading.
    constexpr std::size_t KBigFrames = 60 + 80;
    const std::string Stream = Repeat(Big, 60) + Tiny + Repeat(Big, KBigFrames - 60);
    const std::size_t WantBytes = KBigFrames * 16 * 61440 + 20000 * 2;
    Peer.Flood(Stream, 1);

    // Nobody fetches: the library fills its queue up to the bound and stops reading.
    ASSERT_TRUE(WaitUntil([&] { return Held().bFull; }, 120s));
    varnkolm::THeldBytes Full = Held();
    EXPECT_LE(Full.Now, varnkolm::KMaxHeldBytes);
    EXPECT_GE(Full.Now, varnkolm::KMaxQueuedBytes - 16 * (61444 + varnkolm::KBlockOverhead))
        << "the queue stopped short of its bound";
    EXPECT_FALSE(Peer.FloodDone());

    TFetched F = Fetch(WantBytes, Peer);
    EXPECT_EQ(F.Errno, 0);
    ASSERT_EQ(F.Data.size(), WantBytes);
    ASSERT_EQ(F.Sizes.size(), KBigFrames * 16 + 20000);
    // Every block as sent, in order: 60 frames of big ones, the tiny ones, the rest.
    std::size_t At = 0;
    std::size_t Wrong = 0;
    for (std::size_t i = 0; i < F.Sizes.size(); ++i) {
        const bool bTiny = i >= 60 * 16 && i < 60 * 16 + 20000;
        Wrong += F.Data.compare(At, F.Sizes[i], bTiny ? TinyBlock : BigBlock) != 0 ? 1 : 0;
        At += F.Sizes[i];
    }
    EXPECT_EQ(Wrong, 0u) << "blocks differ from what the device sent";
    EXPECT_LE(Held().Peak, varnkolm::KMaxHeldBytes);
    EXPECT_EQ(ADC_AcquireEnd(Handle), 0u);
}

} // namespace
