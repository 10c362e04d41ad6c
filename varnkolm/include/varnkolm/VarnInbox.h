#pragma once
// The library's inside, for its own tests and fuzz target (not installed, not exported): the
// device's message codec and the inbox of one connection, which sorts what the device sends into
// the answer to the command in flight and the sample blocks of the stream. It knows no sockets
// and no threads; the connection that owns it feeds it received bytes under its own lock.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What one block costs beyond its 4 + N bytes: the allocator's header and rounding and the
// queue's slot. Counting it keeps a flood of tiny blocks inside the bound as well.
inline constexpr std::size_t KBlockOverhead = 40;
// Unfetched blocks a connection keeps, counted as above; beyond this it stops reading the socket
// and the device waits (TCP flow control), so nothing is lost.
inline constexpr std::size_t KMaxQueuedBytes = std::size_t{64} << 20;
// Received bytes are read in chunks of this size.
inline constexpr std::size_t KReceiveChunk = std::size_t{64} << 10;
// The received bytes not yet handled: at most one frame still incomplete plus one chunk.
inline constexpr std::size_t KMaxBufferBytes =
    KMaxMessagePayload + KMessageOverhead + KReceiveChunk;
// Everything one connection holds at the most: the queued blocks, the receive buffer and one
// answer.
inline constexpr std::size_t KMaxHeldBytes =
    KMaxQueuedBytes + KMaxBufferBytes + KMaxMessagePayload + KMessageOverhead;

class TVarnInbox {
public:
    // Received bytes; the caller reads no more while Full() holds.
    void Append(std::string_view Bytes);
    // Handles the complete frames received, in order, and stops at a sample frame whose blocks
    // would not fit into the queue. 0, or EPROTO when the device sent something that cannot be
    // a frame of the device (a bad checksum, an over-long frame, a message that does not split
    // into items): the stream cannot be resynchronised and the connection must end.
    int Pump();
    // A complete frame waits that the queue has no room for: read nothing until blocks are taken,
    // then Pump again.
    bool Full() const;

    // A command went out: the next "R" or "E" message is its answer, and any other answer is
    // dropped on arrival. With ScanBytes, the command starts the stream: blocks of whole scans of
    // that size are kept from its "R" answer on, never from before it.
    void ExpectAnswer(std::size_t ScanBytes = 0);
    // The answer, once it came; the command is then answered.
    std::optional<std::string> TakeAnswer();
    // The command's answer is not waited for any more: a late one is dropped.
    void ForgetAnswer();

    // Drops the queued blocks and keeps none from now on; forgets a broken stream.
    void StopBlocks();
    // The oldest queued block, or nullptr.
    TBlock TakeBlock();
    bool HasBlock() const { return !fBlocks.empty(); }
    // EPROTO once the device sent a block that breaks the library's contract (empty, or not
    // whole scans): the blocks before it are still handed over, none after it.
    int StreamError() const { return fStreamError; }
    bool AcceptingBlocks() const { return bAcceptBlocks; }

    // Bytes held now (blocks with their overhead, the receive buffer's capacity, the answer),
    // and the most ever held.
    std::size_t HeldBytes() const;
    std::size_t PeakHeldBytes() const { return fPeakHeld; }

private:
    // Handles one complete frame whose checksum holds; false when it does not split into items.
    bool OnFrame(std::string_view Frame);
    void OnAnswer(std::string_view Frame);
    void OnSamples(std::string_view Data);
    // What queueing the sample blocks of a frame would cost; 0 when none are kept.
    std::size_t BlocksCost(std::string_view Frame) const;
    void NotePeak();

    std::vector<char> fBuffer; // reserved by hand, so that its capacity stays within the bound
    bool bAwaiting = false;
    std::size_t fStartScanBytes = 0;
    std::optional<std::string> fAnswer;
    std::deque<TBlock> fBlocks;
    std::size_t fQueuedBytes = 0;
    std::size_t fWaitingCost = 0; // of the frame Pump left waiting for room
    bool bAcceptBlocks = false;
    std::size_t fScanBytes = 0;
    int fStreamError = 0;
    std::size_t fPeakHeld = 0;
};

// What the connection of a handle holds, for tests that check the bound: bytes held now and at
// the most so far, and whether it has stopped reading for want of room. nullopt for a handle
// that is not connected.
struct THeldBytes {
    std::size_t Now = 0;
    std::size_t Peak = 0;
    bool bFull = false;
};
std::optional<THeldBytes> HeldBytesOf(std::uint32_t Handle);

} // namespace varnkolm
