// A raw TCP peer on 127.0.0.1 for the panel's tests and benchmark: it accepts one connection at a
// time on an ephemeral port, records every byte it receives, sends whatever the test hands it and,
// when asked, answers port-register queries like a device would.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <testsupport/HexBytes.h>

// V as 4 bytes, little-endian.
std::string Le32(std::uint32_t V);
// A message frame with the given MID and body, length and checksum filled in.
std::string Frame(char MID, const std::string& Body);
// A read-reply item frame for a 32-bit register.
std::string ReadReply32(std::uint8_t RegOff, std::uint32_t Value);
// An "R" message answering a port query with the direction and level registers.
std::string PortReply(std::uint32_t Dir, std::uint32_t Level);
// The frames found in a byte stream, cut by their length fields; an incomplete tail is dropped.
std::vector<std::string> CutFrames(const std::string& Stream);

class TPortPeer {
public:
    TPortPeer();
    ~TPortPeer();
    TPortPeer(const TPortPeer&) = delete;
    TPortPeer& operator=(const TPortPeer&) = delete;

    std::uint16_t Port() const { return fPort; }

    // All bytes received since the start or the last ClearReceived, over every connection.
    std::string Received() const;
    void ClearReceived();
    // Bytes received on the current (or last) connection only.
    std::string ReceivedOnConnection() const;
    int Connections() const { return fConnections.load(); }
    bool Connected() const;

    // Sends bytes on the current connection; false when none is up.
    bool Send(const std::string& Bytes);
    // Ends the current connection from the peer's side.
    void CloseConnection();

    // While on, every complete port query received is answered with PortReply(Dir, Level).
    void SetAutoReply(bool bOn) { bAutoReply = bOn; }
    void SetPort(std::uint32_t Dir, std::uint32_t Level) {
        fDir = Dir;
        fLevel = Level;
    }
    std::uint64_t RepliesSent() const { return fRepliesSent.load(); }

private:
    void Run();
    void Serve(int Fd);

    int fListenFd = -1;
    std::uint16_t fPort = 0;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bAutoReply{false};
    std::atomic<std::uint32_t> fDir{0xFF};
    std::atomic<std::uint32_t> fLevel{0};
    std::atomic<int> fConnections{0};
    std::atomic<std::uint64_t> fRepliesSent{0};
    mutable std::mutex fMutex; // guards the fields below
    int fConnFd = -1;
    std::string fReceived;
    std::string fReceivedOnConn;
    std::mutex fSendMutex; // one writer at a time on the connection
    std::thread fThread;
};
