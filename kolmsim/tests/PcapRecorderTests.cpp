// The pcap recorder, read back byte by byte: the file's headers, IPv4 and TCP headers with valid
// checksums, sequence and acknowledgement numbers that follow the bytes of both sides, and the
// bytes of a conversation with the emulator exactly as they went over the socket.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <kolmsim/KolmSim.h>
#include <kolmsim/PcapRecorder.h>
#include <testsupport/HexBytes.h>
#include <testsupport/Wait.h>

namespace fs = std::filesystem;

namespace {

struct TSegment {
    std::uint32_t From = 0;
    std::uint16_t FromPort = 0;
    std::uint16_t ToPort = 0;
    std::uint32_t Seq = 0;
    std::uint32_t Ack = 0;
    std::uint8_t Flags = 0;
    std::string Payload;
};

constexpr std::uint8_t KFin = 0x01, KSyn = 0x02, KPsh = 0x08, KAck = 0x10;

std::uint32_t BE(std::string_view S, std::size_t Off, int Bytes) {
    std::uint32_t V = 0;
    for (int i = 0; i < Bytes; ++i) {
        V = V << 8 | static_cast<std::uint8_t>(S[Off + static_cast<std::size_t>(i)]);
    }
    return V;
}

// The one's complement sum over 16-bit words, as a receiver checks it: 0xFFFF when valid.
std::uint16_t OnesSum(std::string_view S) {
    std::uint32_t Sum = 0;
    for (std::size_t i = 0; i < S.size(); i += 2) {
        Sum += i + 1 < S.size() ? BE(S, i, 2) : BE(S, i, 1) << 8;
    }
    while (Sum >> 16) {
        Sum = (Sum & 0xFFFF) + (Sum >> 16);
    }
    return static_cast<std::uint16_t>(Sum);
}

// The TCP segments of a pcap file of Ethernet frames, each header checked on the way.
std::vector<TSegment> ReadSegments(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::string File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    EXPECT_GE(File.size(), 24u);
    EXPECT_EQ(HexText(File.substr(0, 4)), "D4 C3 B2 A1"); // microsecond pcap, little-endian
    EXPECT_EQ(static_cast<std::uint8_t>(File[20]), 1);    // Ethernet
    std::vector<TSegment> Segments;
    std::size_t Pos = 24;
    while (Pos + 16 <= File.size()) {
        std::uint32_t Captured = 0;
        for (int i = 3; i >= 0; --i) {
            Captured = Captured << 8 | static_cast<std::uint8_t>(File[Pos + 8 + i]);
        }
        std::string_view P = std::string_view(File).substr(Pos + 16, Captured);
        Pos += 16 + Captured;
        EXPECT_EQ(BE(P, 12, 2), 0x0800u);
        std::string_view Ip = P.substr(14);
        EXPECT_EQ(BE(Ip, 2, 2), Ip.size());
        EXPECT_EQ(OnesSum(Ip.substr(0, 20)), 0xFFFF);
        std::string_view Tcp = Ip.substr(20);
        std::string Pseudo = std::string(Ip.substr(12, 8)) + HexBytes("00 06") +
                             static_cast<char>(Tcp.size() >> 8) + static_cast<char>(Tcp.size());
        EXPECT_EQ(OnesSum(Pseudo + std::string(Tcp)), 0xFFFF);
        Segments.push_back({BE(Ip, 12, 4), static_cast<std::uint16_t>(BE(Tcp, 0, 2)),
                            static_cast<std::uint16_t>(BE(Tcp, 2, 2)), BE(Tcp, 4, 4), BE(Tcp, 8, 4),
                            static_cast<std::uint8_t>(Tcp[13]), std::string(Tcp.substr(20))});
    }
    EXPECT_EQ(Pos, File.size());
    return Segments;
}

// Each side's segments continue where its previous one ended and acknowledge all the other side
// sent; gives the bytes each side sent, client first.
std::pair<std::string, std::string> CheckNumbers(const std::vector<TSegment>& Segments,
                                                 std::uint16_t ClientPort) {
    std::uint32_t Next[2] = {0, 0};
    bool bStarted[2] = {false, false};
    std::string Bytes[2];
    for (const TSegment& S : Segments) {
        int Side = S.FromPort == ClientPort ? 0 : 1;
        if (bStarted[Side]) {
            EXPECT_EQ(S.Seq, Next[Side]);
        }
        if (S.Flags & KAck) {
            EXPECT_EQ(S.Ack, Next[1 - Side]);
        }
        bStarted[Side] = true;
        Next[Side] = S.Seq + static_cast<std::uint32_t>(S.Payload.size()) +
                     ((S.Flags & (KSyn | KFin)) ? 1 : 0);
        Bytes[Side] += S.Payload;
    }
    return {Bytes[0], Bytes[1]};
}

class PcapRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fPath = (fs::temp_directory_path() /
                 ("kolm-pcap-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap"))
                    .string();
    }
    void TearDown() override { fs::remove(fPath); }

    std::string fPath;
};

// A handshake, a request, an answer longer than one IPv4 packet holds, and the close.
TEST_F(PcapRecorderTest, ConnectionBecomesOneTcpConversation) {
    const TPcapEndpoint Client{0x7F000001, 40000};
    const TPcapEndpoint Server{0x7F000001, 18767};
    const std::string Request = HexBytes("51 05 00 00 00 01 01 01 00 17 90");
    std::string Answer(70000, 'x');
    for (std::size_t i = 0; i < Answer.size(); ++i) {
        Answer[i] = static_cast<char>(i * 7);
    }
    {
        TPcapRecorder Recorder(fPath);
        Recorder.Opened(1, Client, Server);
        Recorder.Received(1, Request);
        Recorder.Sent(1, Answer);
        Recorder.Received(2, "never opened: not recorded");
        Recorder.Closed(1);
        EXPECT_EQ(Recorder.PacketCount(), 9u);
    }
    std::vector<TSegment> S = ReadSegments(fPath);
    ASSERT_EQ(S.size(), 9u);
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> KFlow = {
        {40000, KSyn},        {18767, KSyn | KAck}, {40000, KAck},
        {40000, KPsh | KAck}, {18767, KPsh | KAck}, {18767, KPsh | KAck},
        {18767, KFin | KAck}, {40000, KFin | KAck}, {18767, KAck},
    };
    for (std::size_t i = 0; i < S.size(); ++i) {
        EXPECT_EQ(S[i].FromPort, KFlow[i].first) << "segment " << i;
        EXPECT_EQ(S[i].Flags, KFlow[i].second) << "segment " << i;
        EXPECT_EQ(S[i].From, Client.Address);
    }
    EXPECT_EQ(S[4].Payload.size() + 40, 0xFFFFu); // the first part of the answer fills a packet
    auto [FromClient, FromServer] = CheckNumbers(S, Client.Port);
    EXPECT_EQ(FromClient, Request);
    EXPECT_EQ(FromServer, Answer);
}

TEST_F(PcapRecorderTest, UnwritableFileIsRefusedWithItsName) {
    try {
        TPcapRecorder Recorder("/nonexistent-folder/x.pcap");
        FAIL() << "no error";
    } catch (const std::runtime_error& E) {
        EXPECT_NE(std::string(E.what()).find("/nonexistent-folder/x.pcap"), std::string::npos);
    }
}

// A FIFO that nobody reads is refused at once instead of holding the open for ever.
TEST_F(PcapRecorderTest, FifoWithoutReaderIsRefusedWithoutWaiting) {
    const std::string Fifo = fPath + ".fifo";
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    try {
        TPcapRecorder Recorder(Fifo);
        FAIL() << "no error";
    } catch (const std::runtime_error& E) {
        EXPECT_NE(std::string(E.what()).find(Fifo), std::string::npos) << E.what();
    }
    unlink(Fifo.c_str());
}

// A disk that is full, from the start or later: the recording stops, says so once, and what
// the device does goes on being taken without a word more.
TEST_F(PcapRecorderTest, FullDiskStopsTheRecordingAndSaysSoOnce) {
    std::vector<std::string> Said;
    TPcapRecorder Recorder("/dev/full", [&](const std::string& Why) { Said.push_back(Why); });
    Recorder.Opened(1, TPcapEndpoint{0x7F000001, 40000}, TPcapEndpoint{0x7F000001, 18767});
    Recorder.Sent(1, "answer");
    Recorder.Closed(1);
    EXPECT_FALSE(Recorder.Recording());
    EXPECT_EQ(Recorder.PacketCount(), 0u);
    ASSERT_EQ(Said.size(), 1u);
    EXPECT_EQ(Said[0], "The recording in /dev/full stopped after 0 packets: " +
                           std::string(std::strerror(ENOSPC)) + ". The device serves on.");
}

// The emulator's hooks: the recording holds what the client sent and received, byte for byte,
// also when the answers go out one byte per write.
TEST_F(PcapRecorderTest, EmulatorRecordsBothDirectionsOfEachConnection) {
    std::string Sent;
    std::string Got;
    std::uint16_t ClientPort = 0;
    {
        TPcapRecorder Recorder(fPath);
        TKolmSimOptions Options;
        Options.Port = 0;
        Options.Recorder = &Recorder;
        Options.Faults = {ParseKolmFault("split")};
        TKolmSim Sim(Options);
        Sim.Start();
        int hSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(Sim.Port());
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(hSocket, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
        socklen_t Len = sizeof A;
        getsockname(hSocket, reinterpret_cast<sockaddr*>(&A), &Len);
        ClientPort = ntohs(A.sin_port);
        Sent = HexBytes("51 05 00 00 00 01 01 01 00 17 90 51 00 00 00 00 AF");
        ASSERT_EQ(send(hSocket, Sent.data(), Sent.size(), 0), static_cast<ssize_t>(Sent.size()));
        // The answers: a read reply (12 bytes) and an empty reply (6).
        while (Got.size() < 18) {
            char Buf[64];
            ssize_t n = recv(hSocket, Buf, sizeof Buf, 0);
            ASSERT_GT(n, 0);
            Got.append(Buf, static_cast<std::size_t>(n));
        }
        close(hSocket);
        EXPECT_TRUE(WaitUntil([&] { return Sim.ClientCount() == 0; }));
        Sim.Stop();
    }
    std::vector<TSegment> S = ReadSegments(fPath);
    auto [FromClient, FromServer] = CheckNumbers(S, ClientPort);
    EXPECT_EQ(FromClient, Sent);
    EXPECT_EQ(FromServer, Got);
    ASSERT_GE(S.size(), 3u + 18u + 3u);
    EXPECT_EQ(S.back().Flags, KAck); // the close was recorded
}

} // namespace
