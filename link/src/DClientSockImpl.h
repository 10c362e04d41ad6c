// What a TDClientSock holds behind its public face: the socket, the input buffer, the send queue
// with its semaphore, and the receive and send threads of the latest connection.
#pragma once

#include <link/DClientSocks.h>
#include <link/SmallStackThread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// Socket handle; KInvalidSocket means "no socket".
using TSocket = int;
inline constexpr TSocket KInvalidSocket = -1;

// Counts the strings queued for sending. Stop() wakes the send thread and makes every further
// wait return false at once until Restart(), so the end of one connection can never hand an
// extra wake-up to the send thread of a later one; the counts stay for that later one.
class TSendSemaphore {
public:
    void Release();
    // Takes one count; false when stopped.
    bool Acquire();
    void Stop();
    void Restart();

private:
    std::mutex hMutex;
    std::condition_variable fCond;
    std::size_t fCount = 0;
    bool bStopped = false;
};

// A thread object: created suspended, Start() runs Execute() on a new thread, WaitFor() waits for
// the end; the final class's destructor waits for the end as well.
class TDClientThread {
public:
    TDClientThread() = default;
    virtual ~TDClientThread();
    TDClientThread(const TDClientThread&) = delete;
    TDClientThread& operator=(const TDClientThread&) = delete;

    void Start();
    // The owner's wait: joins the thread.
    void WaitFor();
    // Returns once Execute() has returned; callable from any thread but this one, any number of
    // times.
    void WaitForEnd() const;
    std::uint32_t ReturnValue() const { return fReturnValue.load(); }

    // The link the thread serves; set before Start and never changed.
    TDClientSock::TImpl* MyClient = nullptr;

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

struct TDClientSock::TImpl {
    explicit TImpl(TDClientSock& O);
    ~TImpl();
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    // Shuts the current socket down if there is one; never blocks.
    void ShutdownSocket();
    // Closes the current socket exactly once and forgets its number.
    void CloseSocket();
    // The receive thread's wait before each recv: returns at once while reading is not paused,
    // otherwise when it is resumed or the peer has closed or reset the connection; false when the
    // connection ends while paused.
    bool WaitUntilReceiving();
    // Wakes a paused receive thread to look at its flags again.
    void WakeReceive();
    // Makes hReceiveWake if the constructor could not; false when the system has no descriptor
    // left.
    bool HaveReceiveWake();
    // Waits for and frees the threads of an earlier connection.
    void ReleaseThreads();
    // Queues Buf, or writes it on the posting thread while nothing is queued and nobody is
    // writing.
    void Post(std::string&& Buf);
    // The posting thread writes what the socket takes at once; the rest goes to the send thread,
    // ahead of anything posted meanwhile. Called with bSendBusy set.
    void SendDirect(std::string Buf);
    // The send thread's way to take work: waits for a string and moves the oldest into S, with
    // AlreadySent the part of it a posting thread wrote on this connection; false when the
    // connection is ending. The caller is the only writer until it calls SendDone or HandBack.
    bool GetPostedSend(std::string& S, std::size_t& AlreadySent);
    // The writer of a string has written all of it.
    void SendDone();
    // The writer puts the string it holds back at the front of the queue: what a posting thread
    // could not write at once, of which Sent bytes went out; or, after a failed write, the whole
    // string for the next connection, and nobody writes on this one any more.
    void HandBack(std::string S, std::size_t Sent, bool bFailed);
    // The receive thread's first step of ending a connection: the owner's bConnected goes false.
    void MarkDisconnected() { Owner.bConnected.store(false); }

    TDClientSock& Owner;
    // Written by ConnectTo and cleared by CloseSocket, both under hSocketMutex, so that shutting
    // down can never reach a number that was closed and handed out again.
    std::atomic<TSocket> hSocket{KInvalidSocket};
    std::mutex hSocketMutex;
    std::string InBuf;
    std::mutex hInBufMutex;
    // Guarded by hReceiveMutex. bReceivePaused: the owner's pause. bReceiveEnding: the current
    // connection's socket was shut down, so a paused receive thread ends instead of waiting; set
    // by ShutdownSocket, cleared by ConnectTo before the socket is there.
    std::mutex hReceiveMutex;
    // An eventfd a paused receive thread polls beside its socket; written whenever the flags
    // change. Made with the link, closed by the destructor.
    int hReceiveWake = -1;
    bool bReceivePaused = false;
    bool bReceiveEnding = false;
    std::mutex hSendMutex;
    TSendSemaphore hSendSem;
    std::unique_ptr<TDClientReadThread> ReadThread;
    std::unique_ptr<TDClientWriteThread> WriteThread;
    // Guarded by hSendMutex, as the three below. bSendBusy: the send thread or a posting thread
    // is writing a string, and nobody else may. bDirectOpen: the connection is up and a posting
    // thread may write itself. fFrontSent: how much of PostedSend.front() a posting thread wrote
    // already.
    std::deque<std::string> PostedSend;
    bool bSendBusy = false;
    bool bDirectOpen = false;
    std::size_t fFrontSent = 0;
    std::condition_variable fSendIdle;
};
