#include <kolmsim/PcapRecorder.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int KSnapLength = 262144;
constexpr std::size_t KIpHeaderSize = 20;
constexpr std::size_t KTcpHeaderSize = 20;
// An IPv4 packet holds at most 65535 bytes; a longer socket read goes out as several segments.
constexpr std::size_t KMaxSegmentPayload = 0xFFFF - KIpHeaderSize - KTcpHeaderSize;
constexpr std::uint16_t KEtherTypeIPv4 = 0x0800;
constexpr std::uint8_t KProtocolTcp = 6;
constexpr std::uint8_t KTtl = 64;
constexpr std::uint16_t KDontFragment = 0x4000;
constexpr std::uint16_t KWindow = 0xFFFF;

constexpr std::uint8_t KFin = 0x01;
constexpr std::uint8_t KSyn = 0x02;
constexpr std::uint8_t KPsh = 0x08;
constexpr std::uint8_t KAck = 0x10;

// Where each side's sequence numbers start: fixed, so two recordings of one conversation are
// alike; apart per connection so that several in one file are told apart at a glance.
constexpr std::uint32_t KClientStart = 0x10000000;
constexpr std::uint32_t KServerStart = 0x60000000;
constexpr std::uint32_t KStartStep = 0x00100000;

void AppendBE16(std::string& S, std::uint16_t V) {
    S.push_back(static_cast<char>(V >> 8));
    S.push_back(static_cast<char>(V & 0xFF));
}

void AppendBE32(std::string& S, std::uint32_t V) {
    AppendBE16(S, static_cast<std::uint16_t>(V >> 16));
    AppendBE16(S, static_cast<std::uint16_t>(V & 0xFFFF));
}

// The Internet checksum's running sum of big-endian 16-bit words; an odd last byte is padded.
std::uint32_t SumWords(std::string_view Bytes, std::uint32_t Sum = 0) {
    for (std::size_t i = 0; i + 1 < Bytes.size(); i += 2) {
        Sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(Bytes[i]) << 8 |
                                          static_cast<std::uint8_t>(Bytes[i + 1]));
    }
    if (Bytes.size() % 2 != 0) {
        Sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(Bytes.back()) << 8);
    }
    return Sum;
}

std::uint16_t FoldChecksum(std::uint32_t Sum) {
    while (Sum >> 16) {
        Sum = (Sum & 0xFFFF) + (Sum >> 16);
    }
    return static_cast<std::uint16_t>(~Sum & 0xFFFF);
}

void PutBE16(std::string& S, std::size_t Offset, std::uint16_t V) {
    S[Offset] = static_cast<char>(V >> 8);
    S[Offset + 1] = static_cast<char>(V & 0xFF);
}

TPcapEndpoint Endpoint(const sockaddr_in& A) {
    return {ntohl(A.sin_addr.s_addr), ntohs(A.sin_port)};
}

} // namespace

TPcapRecorder::TPcapRecorder(const std::string& Path,
                             std::function<void(const std::string&)> OnStop)
    : fPath(Path), fOnStop(std::move(OnStop)) {
    // Opened here rather than by libpcap: without O_NONBLOCK, a FIFO that nobody reads would
    // hold the open, and the emulator's start, for ever.
    const int hFile =
        ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (hFile < 0) {
        throw std::runtime_error("Cannot write the pcap file: " + Path + ": " +
                                 std::strerror(errno) + ".");
    }
    // Once open, writes wait for a slow reader rather than fail.
    ::fcntl(hFile, F_SETFL, ::fcntl(hFile, F_GETFL) & ~O_NONBLOCK);
    std::FILE* File = ::fdopen(hFile, "wb");
    hPcap = pcap_open_dead(DLT_EN10MB, KSnapLength);
    hDumper = File != nullptr && hPcap != nullptr ? pcap_dump_fopen(hPcap, File) : nullptr;
    if (hDumper == nullptr) {
        if (hPcap != nullptr) {
            pcap_close(hPcap);
        }
        File != nullptr ? std::fclose(File) : ::close(hFile);
        throw std::runtime_error("Cannot start the pcap file " + Path + ".");
    }
    // The file's header: a disk that is full already says so now.
    std::lock_guard Lock(hMutex);
    Flush();
}

TPcapRecorder::~TPcapRecorder() {
    pcap_dump_close(hDumper);
    pcap_close(hPcap);
}

void TPcapRecorder::Opened(unsigned Id, TPcapEndpoint Client, TPcapEndpoint Server) {
    std::lock_guard Lock(hMutex);
    TFlow Flow;
    Flow.Client = Client;
    Flow.Server = Server;
    Flow.ClientSeq = KClientStart + Id * KStartStep;
    Flow.ServerSeq = KServerStart + Id * KStartStep;
    WriteSegment(Flow, TSide::Client, KSyn, {});
    WriteSegment(Flow, TSide::Server, KSyn | KAck, {});
    WriteSegment(Flow, TSide::Client, KAck, {});
    fFlows[Id] = Flow;
}

void TPcapRecorder::Opened(unsigned Id, int hSocket) {
    sockaddr_in Peer{};
    sockaddr_in Local{};
    socklen_t PeerLen = sizeof Peer;
    socklen_t LocalLen = sizeof Local;
    getpeername(hSocket, reinterpret_cast<sockaddr*>(&Peer), &PeerLen);
    getsockname(hSocket, reinterpret_cast<sockaddr*>(&Local), &LocalLen);
    Opened(Id, Endpoint(Peer), Endpoint(Local));
}

void TPcapRecorder::Received(unsigned Id, std::string_view Bytes) {
    Data(Id, TSide::Client, Bytes);
}

void TPcapRecorder::Sent(unsigned Id, std::string_view Bytes) {
    Data(Id, TSide::Server, Bytes);
}

void TPcapRecorder::Closed(unsigned Id) {
    std::lock_guard Lock(hMutex);
    auto It = fFlows.find(Id);
    if (It == fFlows.end()) {
        return;
    }
    WriteSegment(It->second, TSide::Server, KFin | KAck, {});
    WriteSegment(It->second, TSide::Client, KFin | KAck, {});
    WriteSegment(It->second, TSide::Server, KAck, {});
    fFlows.erase(It);
}

std::uint64_t TPcapRecorder::PacketCount() const {
    std::lock_guard Lock(hMutex);
    return fPackets;
}

bool TPcapRecorder::Recording() const {
    std::lock_guard Lock(hMutex);
    return !bFailed;
}

void TPcapRecorder::Flush() {
    if (bFailed || pcap_dump_flush(hDumper) == 0) {
        return;
    }
    const int Error = errno;
    bFailed = true;
    if (fOnStop) {
        fOnStop("The recording in " + fPath + " stopped after " + std::to_string(fPackets) +
                " packets: " + std::strerror(Error) + ". The device serves on.");
    }
}

void TPcapRecorder::Data(unsigned Id, TSide Side, std::string_view Bytes) {
    std::lock_guard Lock(hMutex);
    auto It = fFlows.find(Id);
    if (It == fFlows.end()) {
        return;
    }
    while (!Bytes.empty()) {
        std::string_view Segment = Bytes.substr(0, KMaxSegmentPayload);
        WriteSegment(It->second, Side, KPsh | KAck, Segment);
        Bytes.remove_prefix(Segment.size());
    }
}

void TPcapRecorder::WriteSegment(TFlow& Flow, TSide Side, std::uint8_t Flags,
                                 std::string_view Payload) {
    const bool bFromClient = Side == TSide::Client;
    const TPcapEndpoint& From = bFromClient ? Flow.Client : Flow.Server;
    const TPcapEndpoint& To = bFromClient ? Flow.Server : Flow.Client;
    std::uint32_t& Seq = bFromClient ? Flow.ClientSeq : Flow.ServerSeq;
    std::uint32_t Ack = bFromClient ? Flow.ServerSeq : Flow.ClientSeq;
    std::uint16_t& IpId = bFromClient ? Flow.ClientIpId : Flow.ServerIpId;

    std::string& P = fPacket;
    P.clear();
    // Ethernet as on the loopback interface: both addresses zero.
    P.append(12, '\0');
    AppendBE16(P, KEtherTypeIPv4);

    const std::size_t Ip = P.size();
    const auto TotalLength =
        static_cast<std::uint16_t>(KIpHeaderSize + KTcpHeaderSize + Payload.size());
    P.push_back(0x45); // version 4, 5 words of header
    P.push_back(0);
    AppendBE16(P, TotalLength);
    AppendBE16(P, IpId++);
    AppendBE16(P, KDontFragment);
    P.push_back(static_cast<char>(KTtl));
    P.push_back(static_cast<char>(KProtocolTcp));
    AppendBE16(P, 0); // header checksum, below
    AppendBE32(P, From.Address);
    AppendBE32(P, To.Address);
    PutBE16(P, Ip + 10, FoldChecksum(SumWords(std::string_view(P).substr(Ip, KIpHeaderSize))));

    const std::size_t Tcp = P.size();
    AppendBE16(P, From.Port);
    AppendBE16(P, To.Port);
    AppendBE32(P, Seq);
    AppendBE32(P, (Flags & KAck) != 0 ? Ack : 0);
    P.push_back(static_cast<char>((KTcpHeaderSize / 4) << 4));
    P.push_back(static_cast<char>(Flags));
    AppendBE16(P, KWindow);
    AppendBE16(P, 0); // checksum, below
    AppendBE16(P, 0); // urgent pointer
    P.append(Payload);

    // The TCP checksum covers a pseudo header of the addresses, the protocol and the length.
    std::string Pseudo;
    AppendBE32(Pseudo, From.Address);
    AppendBE32(Pseudo, To.Address);
    AppendBE16(Pseudo, KProtocolTcp);
    AppendBE16(Pseudo, static_cast<std::uint16_t>(KTcpHeaderSize + Payload.size()));
    PutBE16(P, Tcp + 16, FoldChecksum(SumWords(std::string_view(P).substr(Tcp), SumWords(Pseudo))));

    Seq += static_cast<std::uint32_t>(Payload.size());
    if ((Flags & (KSyn | KFin)) != 0) {
        ++Seq;
    }

    if (bFailed) {
        return;
    }
    timeval Now{};
    gettimeofday(&Now, nullptr);
    pcap_pkthdr Header{};
    Header.ts = Now;
    Header.caplen = static_cast<bpf_u_int32>(P.size());
    Header.len = Header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(hDumper), &Header,
              reinterpret_cast<const u_char*>(P.data()));
    // Flushed at once, so that the file can be read while the emulator runs and survives a kill.
    Flush();
    fPackets += bFailed ? 0 : 1;
}
