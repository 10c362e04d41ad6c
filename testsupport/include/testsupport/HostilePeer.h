#pragma once
// A device stand-in on 127.0.0.1 with an ephemeral port, for attacks on the device library: it
// answers every command the way the device does, unless a test's script sends something else
// before, after or instead of the answer, and it can flood the connection from a thread of its
// own, as fast as the other side reads, and then hang up.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A data item frame: DID, 2-byte length, payload.
std::string DataItem(std::uint16_t DID, const std::string& Payload);
// An "S" message with one sample item (DID 0x1103) per block.
std::string SampleFrame(const std::vector<std::string>& Blocks);

class THostilePeer {
public:
    // What the peer sends for one command frame received; Answer is the device's own answer.
    using TScript =
        std::function<std::string(const std::string& Command, const std::string& Answer)>;

    THostilePeer();
    ~THostilePeer();
    THostilePeer(const THostilePeer&) = delete;
    THostilePeer& operator=(const THostilePeer&) = delete;

    std::uint16_t Port() const { return fPort; }
    int Connections() const;

    // For the commands from now on; none: the device's answer alone.
    void SetScript(TScript Script);
    // After answering (or scripting) the next command whose first item has this DID, the peer
    // hangs up.
    void HangUpAfter(std::uint16_t DID);
    // A register as reads answer it and writes change it (at start: rate 10000, scan 0x0F00).
    void SetReg(std::uint8_t RegOff, std::uint32_t Value);

    // Sends Bytes Count times on the current connection from the flood thread, then Tail, then
    // closes the connection when bThenClose. Answers to commands go out between two copies.
    void Flood(std::string Bytes, std::size_t Count, std::string Tail = {},
               bool bThenClose = false);
    // Copies of the flood sent so far, and whether all went out (or the connection ended).
    std::size_t FloodSent() const { return fFloodSent.load(); }
    bool FloodDone() const { return bFloodDone.load(); }

    // Ends the current connection from this side.
    void DropConnection();

private:
    void Serve();
    void ServeConnection(int hClient);
    void RunFlood();
    std::string DeviceAnswer(const std::string& Command);
    bool SendLocked(int hClient, const std::string& Bytes);

    int hListen = -1;
    int hWake[2] = {-1, -1}; // self-pipe that ends the serving thread
    std::uint16_t fPort = 0;

    mutable std::mutex fMutex; // guards the fields below
    std::condition_variable fChanged;
    int hClient = -1;
    int fConnections = 0;
    TScript fScript;
    int fHangUpDID = -1;
    std::map<std::uint8_t, std::uint32_t> fRegs;
    std::string fFloodBytes;
    std::string fFloodTail;
    std::size_t fFloodCount = 0;
    bool bFloodThenClose = false;
    bool bFloodPending = false;
    bool bStopping = false;

    std::mutex fSendMutex; // one frame at a time on the connection
    std::atomic<std::size_t> fFloodSent{0};
    std::atomic<bool> bFloodDone{false};
    std::thread fThread;
    std::thread fFloodThread;
};
