#pragma once
// One connection of the library to a device: the socket, and a receive thread that feeds what
// the device sends into the connection's inbox (answers and sample blocks).
// The library speaks the device's message protocol on its own, without the tools' protocol
// library, the way a maker's library would; it shares only the device's vocabulary
// (protocol/KolmDevice.h, header only).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <varnkolm/VarnInbox.h>

namespace varnkolm {

class TVarnLink {
public:
    // Connects to Host:Port within a few seconds; on failure gives nullptr and the errno value.
    static std::unique_ptr<TVarnLink> Connect(const char* Host, std::uint16_t Port, int& Error);
    ~TVarnLink(); // closes the socket and waits for the receive thread
    TVarnLink(const TVarnLink&) = delete;
    TVarnLink& operator=(const TVarnLink&) = delete;

    // Sends one command message and waits for the device's answer: 0 and the reply items, or
    // ETIMEDOUT, or why the connection ended (below), or EPROTO (the device refused it or
    // answered nonsense). With ScanBytes the command starts the stream, and blocks of whole scans
    // of that size are kept from its answer on. Callers take turns (the library serialises calls
    // per handle).
    int Transact(const std::vector<TItem>& Items, std::vector<TItem>& Replies,
                 std::size_t ScanBytes = 0);
    // Drops the queued blocks and keeps none until the next stream start.
    void StopBlocks();
    // The oldest queued block, waiting up to Wait for one. Without one, Error is 0 when none came
    // in time, else why no more will: EPROTO (the device broke the stream) or why the connection
    // ended.
    TBlock TakeBlock(std::chrono::milliseconds Wait, int& Error);
    THeldBytes Held();

private:
    explicit TVarnLink(int Socket);
    void ReceiveLoop();
    bool SendAll(std::string_view Bytes);
    // 0 while connected; ENOTCONN when the peer closed or the socket failed, EPROTO when the
    // library hung up because of what the device sent. Under hMutex.
    int Ended() const { return fEndReason; }

    int hSocket;
    std::thread hReceiveThread;

    std::mutex hMutex; // guards the fields below
    std::condition_variable hChanged;
    TVarnInbox fInbox;
    int fEndReason = 0;
    bool bFailureReported = false; // by TakeBlock, since the last StopBlocks
    bool bStopping = false;
};

} // namespace varnkolm
