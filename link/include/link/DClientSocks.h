// TCP client link to the device: one connection at a time, a receive thread that appends what
// arrives to an input buffer, a send thread that writes queued byte strings in posting order.
// The queue outlives a connection: what is posted while none is up goes out first on the next.
// The link moves byte strings only; it knows nothing of the message format.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Result codes of ConnectTo and exit values of the link's threads (the operating system's numbers).
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_NO_NETWORK = 1222;         // no socket could be made
inline constexpr std::uint32_t ERROR_NO_NET_OR_BAD_PATH = 1203; // connect failed or timed out
inline constexpr std::uint32_t ERROR_NOT_CONNECTED = 2250;      // receive or send ended the link
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;          // send thread stopped with no work

// Receive block size; one OnGotData call per block of at most this many bytes.
inline constexpr std::size_t BufBlockSize = 65536;
// An unanswered connect gives up after this long, as on the tools' original platform.
inline constexpr int KConnectTimeoutMs = 21000;

// Bytes swapped: a port number in network byte order on a little-endian machine.
std::uint16_t MotorolaWord(std::uint16_t W);
// Dotted IPv4 text or host name to an address in network byte order; 0xFFFFFFFF when unknown.
std::uint32_t HostToIP(const std::string& N);

// Socket library start-up and clean-up, once per program. Nothing to do on POSIX; the program
// holds one TSocketLibrary for its lifetime so the place exists.
void SocketLibraryStartup();
void SocketLibraryCleanup();
class TSocketLibrary {
public:
    TSocketLibrary() { SocketLibraryStartup(); }
    ~TSocketLibrary() { SocketLibraryCleanup(); }
    TSocketLibrary(const TSocketLibrary&) = delete;
    TSocketLibrary& operator=(const TSocketLibrary&) = delete;
};

class TDClientSock;

// A callback called with the sender; an unset event is skipped.
using TNotifyEvent = std::function<void(TDClientSock& Sender)>;

// An event field that may be set from one thread while the link's threads read it: assignment
// and Get() are locked, and the link calls the copy it got.
class TNotifyEventSlot {
public:
    TNotifyEventSlot& operator=(TNotifyEvent E) {
        std::lock_guard<std::mutex> Lock(hMutex);
        fEvent = std::move(E);
        return *this;
    }
    TNotifyEvent Get() const {
        std::lock_guard<std::mutex> Lock(hMutex);
        return fEvent;
    }
    explicit operator bool() const { return static_cast<bool>(Get()); }

private:
    mutable std::mutex hMutex;
    TNotifyEvent fEvent;
};

class TDClientSock {
public:
    TDClientSock();
    // Ends a live connection and waits for its threads; OnDisconnect has run by the time it
    // returns.
    virtual ~TDClientSock();
    TDClientSock(const TDClientSock&) = delete;
    TDClientSock& operator=(const TDClientSock&) = delete;

    // Blocks while the host is looked up and the connection is made (at most KConnectTimeoutMs).
    // 0, ERROR_NO_NETWORK or ERROR_NO_NET_OR_BAD_PATH. A connection still up is ended first.
    // Call from the owner's thread, never from an event handler.
    std::uint32_t ConnectTo(const std::string& TarHost, std::uint16_t TarPort);
    // Shuts the connection down; its receive thread ends it and calls OnDisconnect. Any thread.
    void Disconnect();
    // Queues Buf for sending and returns at once: it never waits for the socket. While nothing is
    // queued and nobody is writing, the calling thread writes what the socket takes at once itself
    // and leaves only the rest to the send thread. An empty Buf is ignored. Any thread. A string
    // passed by reference is copied.
    void PostSendStr(std::string&& Buf);
    void PostSendStr(const std::string& Buf);
    // All bytes received since the previous call.
    std::string ReceiveStr();
    // For an owner that cannot take more yet: while paused the receive thread calls no recv, so
    // the socket's buffers fill and hold the peer back, and what the peer sent is read, nothing
    // lost, after ResumeReceive. A block being received when PauseReceive is called is still
    // handed on. The pause holds over connections until ResumeReceive; Disconnect ends a paused
    // connection at once. The peer's close or reset is still seen while paused: after a close,
    // what the peer sent before it is read to its end (no more than the socket's buffer holds)
    // and the connection ends as usual. Any thread, also inside OnGotData; neither waits.
    void PauseReceive();
    void ResumeReceive();
    bool ReceivePaused() const;
    // Whether a connection is up: set by ConnectTo before its threads start, cleared by the
    // receive thread before it ends the connection and calls OnDisconnect. Any thread.
    bool Connected() const { return bConnected.load(); }

    TNotifyEventSlot OnConnect;
    TNotifyEventSlot OnGotData;    // on the receive thread, after each block
    TNotifyEventSlot OnDisconnect; // on the receive thread, once per connection

    // The socket, the buffers and the threads, in src/.
    struct TImpl;

private:
    // Written only by the link itself, so that no owner can make it disagree with the socket.
    std::atomic<bool> bConnected{false};
    std::unique_ptr<TImpl> fImpl;
};
