#pragma once
// A device stand-in for attacks on the device library: a scripted peer that answers every
// command the way the device does, unless a test's script sends something else before, after or
// instead of the answer, and that can flood the connection from a thread of its own, as fast as
// the other side reads, and then hang up.

#include <testsupport/ScriptedPeer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class THostilePeer : public TScriptedPeer {
public:
    // What the peer sends for one command frame received; Answer is the device's own answer.
    using TScript =
        std::function<std::string(const std::string& Command, const std::string& Answer)>;

    THostilePeer();
    ~THostilePeer();

    // For the commands from now on; none: the device's answer alone.
    void SetScript(TScript Script);
    // After answering (or scripting) the next command whose first item has this DID, the peer
    // hangs up.
    void HangUpAfter(std::uint16_t DID);
    // A register as reads answer it and writes change it (at start: rate 10000, scan 0x0F00).
    void SetReg(std::uint8_t RegOff, std::uint32_t Value);

    // Sends Bytes Count times on the current connection from the flood thread, then Tail, then
    // ends that connection when bThenClose. Answers to commands go out between two copies.
    void Flood(std::string Bytes, std::size_t Count, std::string Tail = {},
               bool bThenClose = false);
    // Copies of the flood sent so far, and whether all went out (or the connection ended).
    std::size_t FloodSent() const { return fFloodSent.load(); }
    bool FloodDone() const { return bFloodDone.load(); }

private:
    struct TFlood {
        int Connection = 0;
        std::string Bytes;
        std::size_t Count = 0;
        std::string Tail;
        bool bThenClose = false;
    };

    TReply Answer(const std::string& Command);
    std::string DeviceAnswer(const std::string& Command);
    void RunFlood();

    std::mutex fMutex; // guards the fields below
    std::condition_variable fFloodWake;
    TScript fScript;
    int fHangUpDID = -1;
    std::map<std::uint8_t, std::uint32_t> fRegs{{0xC0, 10000}, {0xC8, 0x0F00}};
    TFlood fFlood;
    bool bFloodPending = false;
    bool bStopping = false;

    std::atomic<std::size_t> fFloodSent{0};
    std::atomic<bool> bFloodDone{false};
    std::thread fFloodThread;
};
