#pragma once
// One connection of the library to a device: the socket, a receive thread that sorts what the
// device sends into answers and sample blocks, and the small message codec both need.
// The library speaks the device's message protocol on its own, without the tools' protocol
// library, the way a maker's library would; it shares only the device's vocabulary
// (protocol/KolmDevice.h, header only).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <protocol/KolmDevice.h>

namespace varnkolm {

struct TItem {
    std::uint16_t DID = 0;
    std::string Payload;
    bool operator==(const TItem&) const = default;
};

// Message frame: MID, 4-byte length, the items (DID, 2-byte length, payload), checksum that
// makes all bytes sum to 0 modulo 256.
std::string EncodeMessage(std::uint8_t MID, const std::vector<TItem>& Items);
// Calls Fn(DID, payload) for each item of a message payload in order; false when the payload
// does not split into whole items or Fn gives false.
bool ForEachItem(std::string_view Payload,
                 const std::function<bool(std::uint16_t, std::string_view)>& Fn);
// The items of a message payload; false when the payload does not split into whole items.
bool DecodeItems(std::string_view Payload, std::vector<TItem>& Items);

struct TFreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using TBlock = std::unique_ptr<std::uint8_t, TFreeDeleter>;

class TVarnLink {
public:
    // Connects to Host:Port within a few seconds; on failure gives nullptr and the errno value.
    static std::unique_ptr<TVarnLink> Connect(const char* Host, std::uint16_t Port, int& Error);
    ~TVarnLink(); // closes the socket and waits for the receive thread
    TVarnLink(const TVarnLink&) = delete;
    TVarnLink& operator=(const TVarnLink&) = delete;

    // Sends one command message and waits for the device's answer: 0 and the reply items, or
    // ETIMEDOUT, ENOTCONN (connection gone), EPROTO (the device refused it or answered nonsense).
    // Callers take turns (the library serialises calls per handle).
    int Transact(const std::vector<TItem>& Items, std::vector<TItem>& Replies);
    // Sample blocks are kept from now on (true) or dropped on arrival (false); switching drops
    // what is queued.
    void AcceptBlocks(bool bAccept);
    // The oldest queued block, waiting up to Wait for one; nullptr when none came.
    TBlock TakeBlock(std::chrono::milliseconds Wait);

private:
    explicit TVarnLink(int Socket);
    void ReceiveLoop();
    // Handles one complete, checked frame; false when the stream makes no sense.
    bool OnFrame(std::string_view Frame);
    // Copies a block's samples into a block of its own and queues it; waits while the queue is
    // full. False when out of memory.
    bool QueueBlock(std::string_view Data);
    bool SendAll(std::string_view Bytes);

    int hSocket;
    std::thread hReceiveThread;

    std::mutex hMutex; // guards the fields below
    std::condition_variable hChanged;
    std::deque<std::string> fAnswers; // whole "R" and "E" frames, oldest first
    std::deque<TBlock> fBlocks;
    std::size_t fQueuedBytes = 0;
    bool bAcceptBlocks = false;
    bool bClosed = false;
    bool bStopping = false;
};

} // namespace varnkolm
