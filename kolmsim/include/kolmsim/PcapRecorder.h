#pragma once
// Records the connections the emulator serves as a pcap file that packet analysers open, so a
// conversation with the device can be looked at without root rights or a capture interface.
// Each connection becomes a TCP conversation over IPv4 on an Ethernet link like the loopback's:
// the handshake, every byte in both directions as it went through the socket (one segment per
// send or receive call), and the close, with sequence and acknowledgement numbers that follow
// the bytes. Thread safe: the emulator's connection threads call it at the same time.
// A recording that cannot be written on (a full disk, a reader that went away) stops: the
// recorder says so once through its hook and the emulator serves on.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// libpcap's pcap_t and pcap_dumper_t.
struct pcap;
struct pcap_dumper;

// An IPv4 address and TCP port, in host byte order.
struct TPcapEndpoint {
    std::uint32_t Address = 0;
    std::uint16_t Port = 0;
};

class TPcapRecorder {
public:
    // Creates the file, replacing one of that name, without waiting for anything: a FIFO with
    // no reader is refused at once. Raises std::runtime_error with the file's name and the
    // reason when it cannot be opened. OnStop gets the one sentence of a recording that stops.
    explicit TPcapRecorder(const std::string& Path,
                           std::function<void(const std::string&)> OnStop = {});
    TPcapRecorder(const TPcapRecorder&) = delete;
    TPcapRecorder& operator=(const TPcapRecorder&) = delete;
    // Closes the file; a connection still open stays without its close.
    ~TPcapRecorder();

    // Connection Id was accepted: Client connected to Server. Writes the handshake.
    void Opened(unsigned Id, TPcapEndpoint Client, TPcapEndpoint Server);
    // The same, with the addresses read from the accepted socket.
    void Opened(unsigned Id, int hSocket);
    // Bytes the device received from the client, and bytes it sent to the client.
    void Received(unsigned Id, std::string_view Bytes);
    void Sent(unsigned Id, std::string_view Bytes);
    // The device ended the connection: both sides' FIN and the last acknowledgement.
    void Closed(unsigned Id);

    // Packets written so far.
    std::uint64_t PacketCount() const;
    // False once a write failed: nothing more is recorded.
    bool Recording() const;

private:
    struct TFlow {
        TPcapEndpoint Client;
        TPcapEndpoint Server;
        std::uint32_t ClientSeq = 0; // next sequence number of each side
        std::uint32_t ServerSeq = 0;
        std::uint16_t ClientIpId = 0;
        std::uint16_t ServerIpId = 0;
    };
    enum class TSide { Client, Server };

    // One segment from Side, flags as in the TCP header; advances that side's sequence number.
    void WriteSegment(TFlow& Flow, TSide Side, std::uint8_t Flags, std::string_view Payload);
    void Data(unsigned Id, TSide Side, std::string_view Bytes);
    // Hands the file what was written; a failure stops the recording and is said once.
    void Flush();

    mutable std::mutex hMutex; // guards everything below
    pcap* hPcap = nullptr;
    pcap_dumper* hDumper = nullptr;
    std::map<unsigned, TFlow> fFlows;
    std::uint64_t fPackets = 0;
    std::string fPath;
    std::function<void(const std::string&)> fOnStop;
    bool bFailed = false;
    std::string fPacket; // reused buffer of the packet being written
};
