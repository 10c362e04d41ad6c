// The link against the emulator's fault modes, many times over: connections that come and go
// with traffic in flight, peers that close or reset in the middle of a frame, answers written a
// byte at a time or with bad checksums, and a long poll. Afterwards no descriptor, thread or
// memory is left over, and every byte the peer sent is accounted for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "SoakSupport.h"
#include <kolmsim/KolmSim.h>
#include <testsupport/LoopbackListener.h>

namespace {

using namespace soak;

// Answer to a read of the 8-bit register 0x17: MID, L, item header, offset, value, checksum.
constexpr std::size_t KRead8AnswerSize = 12;

class LinkSoak : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterRegAccessDIDs(fTables);
        RegisterADCStreamDIDs(fTables);
        StartSim(fSim);
        // One connection first, so that threads the runtime starts once are not counted.
        {
            TSoakClient Warm;
            ASSERT_EQ(Warm.Sock.ConnectTo("127.0.0.1", fSim->Port()), ERROR_SUCCESS);
            Warm.Sock.Disconnect();
            ASSERT_TRUE(SoakWaitUntil([&] { return Warm.Disconnects() == 1; }));
        }
        ASSERT_TRUE(SoakWaitUntil([&] { return fSim->ClientCount() == 0; }));
        fBase = TResources::Now();
    }

    static void StartSim(std::unique_ptr<TKolmSim>& Sim) {
        TKolmSimOptions O;
        O.Port = 0;
        Sim = std::make_unique<TKolmSim>(O);
        Sim->Start();
    }

    // After the run: every connection ended, and descriptors and threads back at the base.
    void ExpectNothingLeft(const TPeaks& Peaks) {
        EXPECT_TRUE(SoakWaitUntil([&] { return fSim == nullptr || fSim->ClientCount() == 0; }));
        ExpectBackToBase(fBase, Peaks);
    }

    std::unique_ptr<TMessageItem> Decode(const std::string& Frame) {
        return TMessageItem::CreateFromString(Frame, fTables.MISO);
    }

    TDIDTables fTables;
    std::unique_ptr<TKolmSim> fSim;
    TResources fBase;
};

TEST_F(LinkSoak, ConnectionsComeAndGoWithTrafficInFlight) {
    // Answers go out a little late, so that most connections end with some still on the way.
    fSim->SetFault("delay=1");
    const unsigned Cycles = 1000 * Scale();
    const std::string Req = Request(Read(0x17));
    TPeaks Peaks;
    std::uint64_t Accounted = 0;
    std::size_t Answers = 0;
    {
        TSoakClient C;
        for (unsigned i = 0; i < Cycles; ++i) {
            ASSERT_EQ(C.Sock.ConnectTo("127.0.0.1", fSim->Port()), ERROR_SUCCESS) << "cycle " << i;
            const unsigned Posted = 1 + i % 8;
            for (unsigned k = 0; k < Posted; ++k) {
                C.Sock.PostSendStr(Req);
            }
            // Some cycles wait for an answer or two before hanging up.
            const std::size_t Wanted = std::min(i % 3, Posted) * KRead8AnswerSize;
            ASSERT_TRUE(SoakWaitUntil([&] { return C.Waiting() >= Wanted; })) << "cycle " << i;
            C.Sock.Disconnect();
            ASSERT_TRUE(SoakWaitUntil([&] { return C.Disconnects() == i + 1; })) << "cycle " << i;
            // What came is whole answers and at most the start of one more.
            for (const std::string& F : C.TakeFrames()) {
                ASSERT_EQ(F.size(), KRead8AnswerSize);
                ASSERT_EQ(Decode(F)->MID, MIDReply);
                Accounted += F.size();
                ++Answers;
            }
            const std::string Rest = C.TakeRest();
            ASSERT_LT(Rest.size(), KRead8AnswerSize);
            Accounted += Rest.size();
            if (i % 50 == 0) {
                Peaks.Sample();
            }
        }
        EXPECT_EQ(Accounted, C.Bytes());
    }
    std::printf("[soak] %u connect/disconnect cycles, %zu answers, %llu bytes\n", Cycles, Answers,
                static_cast<unsigned long long>(Accounted));
    ExpectNothingLeft(Peaks);
}

TEST_F(LinkSoak, PeerClosesAfterAnsweringEveryByteArrives) {
    fSim->SetFault("close=3");
    const unsigned Cycles = 300 * Scale();
    const std::string Req = Request(Read(0x17));
    TPeaks Peaks;
    {
        TSoakClient C;
        for (unsigned i = 0; i < Cycles; ++i) {
            ASSERT_EQ(C.Sock.ConnectTo("127.0.0.1", fSim->Port()), ERROR_SUCCESS) << "cycle " << i;
            for (int k = 0; k < 5; ++k) {
                C.Sock.PostSendStr(Req);
            }
            ASSERT_TRUE(SoakWaitUntil([&] { return C.Disconnects() == i + 1; })) << "cycle " << i;
            // The device answered three messages before it hung up: all of them arrived.
            const std::vector<std::string> Frames = C.TakeFrames();
            ASSERT_EQ(Frames.size(), 3u) << "cycle " << i;
            ASSERT_TRUE(C.TakeRest().empty());
            if (i % 50 == 0) {
                Peaks.Sample();
            }
        }
        EXPECT_EQ(C.Bytes(), std::uint64_t{Cycles} * 3 * KRead8AnswerSize);
    }
    ExpectNothingLeft(Peaks);
}

TEST_F(LinkSoak, SingleByteWritesLoseNothing) {
    fSim->SetFault("split");
    const unsigned Count = 200 * Scale();
    const std::string Requests[] = {Request(Read(0x17)), Request(Read(0x48), Read(0x4C)),
                                    Request(Write32(0x20, 0x12345678), Read(0x20))};
    TPeaks Peaks;
    {
        TSoakClient C;
        ASSERT_EQ(C.Sock.ConnectTo("127.0.0.1", fSim->Port()), ERROR_SUCCESS);
        const std::uint64_t CallsBefore = fSim->SendCalls();
        for (unsigned i = 0; i < Count; ++i) {
            C.Sock.PostSendStr(Requests[i % 3]);
        }
        std::vector<std::string> Frames;
        ASSERT_TRUE(SoakWaitUntil([&] {
            for (std::string& F : C.TakeFrames()) {
                Frames.push_back(std::move(F));
            }
            Peaks.Sample();
            return Frames.size() == Count;
        }));
        // One write call per byte: the calls the device made are exactly the bytes received.
        EXPECT_EQ(fSim->SendCalls() - CallsBefore, C.Bytes());
        EXPECT_EQ(C.Waiting(), 0u);
        for (unsigned i = 0; i < Count; ++i) {
            const auto Msg = Decode(Frames[i]);
            ASSERT_EQ(Msg->MID, MIDReply);
            ASSERT_EQ(Msg->DataItemCount(), i % 3 == 0 ? 1u : 2u);
        }
        std::printf("[soak] %u answers written byte by byte, %llu bytes\n", Count,
                    static_cast<unsigned long long>(C.Bytes()));
    }
    ExpectNothingLeft(Peaks);
}

TEST_F(LinkSoak, BadChecksumsAndForeignMidsAreReportedNotLost) {
    fSim->SetFault("badsum=3");
    fSim->SetFault("othermid=4");
    const unsigned Count = 300 * Scale();
    const std::string Req = Request(Read(0x17));
    TSoakClient C;
    ASSERT_EQ(C.Sock.ConnectTo("127.0.0.1", fSim->Port()), ERROR_SUCCESS);
    for (unsigned i = 0; i < Count; ++i) {
        C.Sock.PostSendStr(Req);
    }
    std::vector<std::string> Frames;
    ASSERT_TRUE(SoakWaitUntil([&] {
        for (std::string& F : C.TakeFrames()) {
            Frames.push_back(std::move(F));
        }
        return Frames.size() == Count;
    }));
    unsigned Bad = 0;
    unsigned Foreign = 0;
    unsigned ExpectedBad = 0;
    unsigned ExpectedForeign = 0;
    for (unsigned n = 1; n <= Count; ++n) {
        const std::string& F = Frames[n - 1];
        ASSERT_EQ(F.size(), KRead8AnswerSize);
        ExpectedBad += n % 3 == 0;
        ExpectedForeign += n % 4 == 0 && n % 3 != 0;
        try {
            Foreign += Decode(F)->MID == MIDError;
        } catch (const EGeneralError& E) {
            EXPECT_STREQ(E.what(), "Bad checksum.");
            ++Bad;
        }
    }
    EXPECT_EQ(Bad, ExpectedBad);
    EXPECT_EQ(Foreign, ExpectedForeign);
    EXPECT_EQ(C.Bytes(), std::uint64_t{Count} * KRead8AnswerSize);
    EXPECT_EQ(C.Waiting(), 0u);
}

// A bare listening socket on 127.0.0.1: the emulator cannot reset a connection, this can.
class TResetPeer {
public:
    TResetPeer() { fFd = ListenOnLoopback(4, fPort); }
    ~TResetPeer() { close(fFd); }
    TResetPeer(const TResetPeer&) = delete;
    TResetPeer& operator=(const TResetPeer&) = delete;

    std::uint16_t Port() const { return fPort; }
    int Accept() const {
        pollfd P{fFd, POLLIN, 0};
        return poll(&P, 1, 20000) == 1 ? accept4(fFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
    // Closes with a reset instead of an orderly end.
    static void Reset(int Fd) {
        const linger L{1, 0};
        setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L));
        close(Fd);
    }

private:
    int fFd = -1;
    std::uint16_t fPort = 0;
};

TEST_F(LinkSoak, PeerResetsMidFrame) {
    TResetPeer Peer;
    const unsigned Cycles = 200 * Scale();
    TMessageItem Answer;
    Answer.MID = MIDReply;
    Answer.AddNewDataItem<TReadRegReplyDataItem>().RegOff = 0x48;
    static_cast<TReadRegReplyDataItem&>(Answer.DataItem(0)).SetRegData32(0xFF);
    const std::string Whole = Answer.SaveToString();
    TPeaks Peaks;
    {
        TSoakClient C;
        for (unsigned i = 0; i < Cycles; ++i) {
            ASSERT_EQ(C.Sock.ConnectTo("127.0.0.1", Peer.Port()), ERROR_SUCCESS);
            const int Fd = Peer.Accept();
            ASSERT_GE(Fd, 0);
            // A whole answer, then the first part of the next one, cut anywhere.
            const std::string Sent = Whole + Whole.substr(0, 1 + i % (Whole.size() - 1));
            ASSERT_EQ(send(Fd, Sent.data(), Sent.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(Sent.size()));
            ASSERT_TRUE(SoakWaitUntil([&] { return C.Waiting() == Sent.size(); }));
            TResetPeer::Reset(Fd);
            ASSERT_TRUE(SoakWaitUntil([&] { return C.Disconnects() == i + 1; })) << "cycle " << i;
            const std::vector<std::string> Frames = C.TakeFrames();
            ASSERT_EQ(Frames.size(), 1u);
            ASSERT_EQ(Frames[0], Whole);
            ASSERT_EQ(C.TakeRest(), Sent.substr(Whole.size()));
            if (i % 20 == 0) {
                Peaks.Sample();
            }
        }
    }
    ExpectNothingLeft(Peaks);
}

TEST_F(LinkSoak, EmulatorStopsMidStream) {
    // Each cycle the device streams one channel byte by byte and is stopped mid-block: the
    // bytes that came are the stream's bytes, in order, and the link ends cleanly.
    const unsigned Cycles = 20 * Scale();
    const std::string Setup = Request(Write32(RegOffADCRate, 2000), Write32(RegOffADCScan, 0x0303));
    TMessageItem Start;
    Start.MID = 'C';
    Start.AddNewDataItem<TADCStreamStartDataItem>().StartValue = ADCStartStream | ADCStart16Bit;
    const std::string StartFrame = Start.SaveToString();
    fSim.reset();
    TPeaks Peaks;
    std::uint64_t Samples = 0;
    {
        TSoakClient C;
        for (unsigned i = 0; i < Cycles; ++i) {
            std::unique_ptr<TKolmSim> Sim;
            StartSim(Sim);
            const std::uint64_t BytesBefore = C.Bytes();
            Sim->SetFault("split");
            ASSERT_EQ(C.Sock.ConnectTo("127.0.0.1", Sim->Port()), ERROR_SUCCESS);
            C.Sock.PostSendStr(Setup);
            C.Sock.PostSendStr(StartFrame);
            // Stop somewhere inside the second sample block.
            std::string Stream;
            std::size_t Blocks = 0;
            std::vector<std::string> Frames;
            ASSERT_TRUE(SoakWaitUntil([&] {
                for (std::string& F : C.TakeFrames()) {
                    Frames.push_back(std::move(F));
                }
                return Frames.size() >= 3 && C.Waiting() > i % 7;
            }));
            Sim->Stop();
            ASSERT_TRUE(SoakWaitUntil([&] { return C.Disconnects() == i + 1; }));
            for (std::string& F : C.TakeFrames()) {
                Frames.push_back(std::move(F));
            }
            C.TakeRest();
            // Two answers, then blocks whose samples continue one another.
            ASSERT_GE(Frames.size(), 3u);
            EXPECT_EQ(Decode(Frames[0])->MID, MIDReply);
            EXPECT_EQ(Decode(Frames[1])->MID, MIDReply);
            for (std::size_t k = 2; k < Frames.size(); ++k) {
                const auto Msg = Decode(Frames[k]);
                ASSERT_EQ(Msg->MID, MIDStream);
                Stream += static_cast<const TRawDataItem&>(Msg->DataItem(0)).Payload();
                ++Blocks;
            }
            std::string Expected;
            KolmSimAppendSamples(Expected, 0, Stream.size() / 2, 3, 3);
            ASSERT_EQ(Stream, Expected) << "cycle " << i;
            Samples += Stream.size() / 2;
            // One write call per byte that arrived, and possibly one that failed when the
            // device stopped.
            const std::uint64_t Received = C.Bytes() - BytesBefore;
            EXPECT_GE(Sim->SendCalls(), Received);
            EXPECT_LE(Sim->SendCalls(), Received + 1);
            Peaks.Sample();
        }
    }
    std::printf("[soak] %u emulator stops mid-stream, %llu samples checked\n", Cycles,
                static_cast<unsigned long long>(Samples));
    ExpectNothingLeft(Peaks);
}

} // namespace
