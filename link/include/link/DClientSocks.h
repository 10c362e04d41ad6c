// TCP client link to the device: one connection at a time, a receive thread that appends to an
// input buffer, a send thread that writes queued byte strings in posting order, several of them
// per system call when they queue up. While nothing is queued and nobody is writing, PostSendStr
// writes what the socket takes at once itself and leaves only the rest to the send thread, which
// saves a thread switch per request.
// The link moves byte strings only; it knows nothing of the message format.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <link/SmallStackThread.h>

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

// Socket handle; KInvalidSocket means "no socket".
using TSocket = int;
inline constexpr TSocket KInvalidSocket = -1;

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

// Counts the strings queued for sending. Stop() wakes the send thread and makes every further
// wait return false at once until Restart(), so the end of one connection can never hand an
// extra wake-up to the send thread of a later one.
class TSendSemaphore {
public:
    void Release(std::size_t N = 1);
    // Drops up to N counts without waiting: the strings they stand for were taken already.
    void Forget(std::size_t N);
    // Takes one count; false when stopped (the count is left for the next connection).
    bool Acquire();
    void Stop();
    void Restart();

private:
    std::mutex hMutex;
    std::condition_variable fCond;
    std::size_t fCount = 0;
    bool bStopped = false;
};

// Small thread object: created suspended, Start() runs Execute() on a new thread, WaitFor()
// waits for the end; the final class's destructor waits for the end as well.
class TDClientThread {
public:
    TDClientThread() = default;
    virtual ~TDClientThread();
    TDClientThread(const TDClientThread&) = delete;
    TDClientThread& operator=(const TDClientThread&) = delete;

    void Start();
    void WaitFor();
    // Returns once Execute() has returned; callable from any thread but this one, any number of
    // times (unlike WaitFor, which only the owner calls).
    void WaitForEnd() const;
    std::uint32_t ReturnValue() const { return fReturnValue.load(); }

    TDClientSock* MyClient = nullptr;

protected:
    virtual void Execute() = 0;
    void SetReturnValue(std::uint32_t V) { fReturnValue.store(V); }

private:
    TSmallStackThread fThread;
    std::atomic<std::uint32_t> fReturnValue{0};
    std::atomic<bool> bFinished{false};
};

class TDClientReadThread final : public TDClientThread {
public:
    ~TDClientReadThread() override { WaitFor(); }

protected:
    void Execute() override;
};

class TDClientWriteThread final : public TDClientThread {
public:
    ~TDClientWriteThread() override { WaitFor(); }

protected:
    void Execute() override;
};

class TDClientSock {
public:
    TDClientSock();
    virtual ~TDClientSock();
    TDClientSock(const TDClientSock&) = delete;
    TDClientSock& operator=(const TDClientSock&) = delete;

    // Blocks while the host is looked up and the connection is made (at most KConnectTimeoutMs).
    // 0, ERROR_NO_NETWORK or ERROR_NO_NET_OR_BAD_PATH. A connection still up is ended first.
    // Call from the owner's thread, never from an event handler.
    std::uint32_t ConnectTo(const std::string& TarHost, std::uint16_t TarPort);
    // Shuts the connection down; its receive thread ends it and calls OnDisconnect. Any thread.
    void Disconnect();
    // Queues Buf for sending and returns at once (it never waits for the socket); an empty Buf is
    // ignored. Any thread. A string passed by move is sent as it is; one passed by reference is
    // written straight from the caller's bytes when the socket takes it at once, and otherwise
    // copied into the buffer of a string sent earlier, so that a caller who sends the same
    // bytes again and again makes no new buffer per string.
    void PostSendStr(std::string&& Buf);
    void PostSendStr(const std::string& Buf);
    // The send thread's way to take work: appends the oldest queued strings to Batch in posting
    // order, at most Most of them and no more once they reach MostBytes (always at least one);
    // false when the connection is ending. AlreadySent is how much of the first a posting thread
    // wrote on this connection already. The caller is the only writer until it calls SendDone or
    // RequeueFailedSend.
    bool GetPostedSend(std::vector<std::string>& Batch, std::size_t Most, std::size_t MostBytes,
                       std::size_t& AlreadySent);
    // All bytes received since the previous call.
    std::string ReceiveStr();

    std::atomic<bool> bConnected{false};
    TNotifyEventSlot OnConnect;
    TNotifyEventSlot OnGotData;    // on the receive thread, after each block
    TNotifyEventSlot OnDisconnect; // on the receive thread, once per connection

protected:
    friend class TDClientReadThread;
    friend class TDClientWriteThread;

    // Shuts the current socket down if there is one; never blocks.
    void ShutdownSocket();
    // Closes the current socket exactly once and forgets its number.
    void CloseSocket();
    // Waits for and frees the threads of an earlier connection.
    void ReleaseThreads();
    // Puts the strings of a failed send back at the front of the queue in their order (moved out
    // of Strings), for the next connection, and lets nobody write on this one any more.
    void RequeueFailedSend(std::span<std::string> Strings);
    // The receive thread's block of N bytes (the first N of Block) goes to the end of InBuf; Block
    // may come back as another string.
    void AppendReceived(std::string& Block, std::size_t N);
    // The writer of a string has written all of it. Written are the strings it wrote, whose
    // buffers may be kept for strings posted by reference.
    void SendDone(std::span<std::string> Written = {});
    // A posting thread writes Buf while it is the only writer; what the socket does not take at
    // once goes to the send thread, ahead of anything posted meanwhile. Owned is Buf when the link
    // may keep it, or null when Buf is the caller's and must be copied to be kept.
    void SendDirect(const std::string& Buf, std::string* Owned);
    // Buf in a string of the link's own, in the buffer of a string sent earlier when one is kept.
    std::string CopyToSpare(const std::string& Buf);

    // Written by ConnectTo and cleared by CloseSocket, both under hSocketMutex, so that shutting
    // down can never reach a number that was closed and handed out again.
    std::atomic<TSocket> hSocket{KInvalidSocket};
    std::mutex hSocketMutex;
    std::string InBuf;
    std::mutex hInBufMutex;
    std::mutex hSendMutex;
    TSendSemaphore hSendSem;
    std::unique_ptr<TDClientReadThread> ReadThread;
    std::unique_ptr<TDClientWriteThread> WriteThread;
    std::deque<std::string> PostedSend;
    // Guarded by hSendMutex. bSendBusy: the send thread or a posting thread is writing a string,
    // and nobody else may. bDirectOpen: the connection is up and a posting thread may write
    // itself. fFrontSent: how much of PostedSend.front() a posting thread wrote already.
    bool bSendBusy = false;
    bool bDirectOpen = false;
    std::size_t fFrontSent = 0;
    std::condition_variable fSendIdle;
    // Guarded by hSendMutex: buffers of strings sent already, for strings posted by reference;
    // a send batch's worth (in count and bytes), or as many as strings have waited in the queue
    // at once (fMostQueued) on this connection; none once the connection has ended.
    std::vector<std::string> fSpare;
    std::size_t fSpareBytes = 0;
    std::size_t fMostQueued = 0;
};
