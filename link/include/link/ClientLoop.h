// Many TCP client connections served by one thread, for a program that talks to a whole fleet of
// devices at once: non-blocking sockets under epoll, with timers, so that its owner needs no thread
// per connection. The byte contract is TDClientSock's: bytes posted to a connection go out in
// posting order; bytes received are handed on in order, in blocks of at most BufBlockSize; a
// connection that was up ends once, with one OnDisconnect. Like the rest of the link it moves byte
// strings only and knows nothing of the message format.
//
// Every handler and timer runs on the thread that calls Run, one at a time; they may call every
// member (Open, PostSendStr, Close, At) themselves. Post and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <link/DClientSocks.h>

class TClientLoop {
public:
    using TClock = std::chrono::steady_clock;
    using TConnId = std::uint64_t;

    // What one connection tells its owner, on the loop's thread; an unset handler is skipped.
    struct THandler {
        // The connect ended: ERROR_SUCCESS, or ERROR_NO_NET_OR_BAD_PATH with the reason in Errno
        // (ECONNREFUSED, ETIMEDOUT for the connect timeout, EHOSTUNREACH, ENETUNREACH, ...).
        // After a failed connect the connection is gone: no OnDisconnect follows.
        std::function<void(std::uint32_t Code, int Errno)> OnConnect;
        // A block received, at most BufBlockSize bytes.
        std::function<void(std::string_view Bytes)> OnGotData;
        // A connection that was up ended: the peer closed, a receive or send failed, or Close.
        std::function<void()> OnDisconnect;
    };

    // Raises std::system_error when the loop's descriptors cannot be made.
    TClientLoop();
    // Closes every connection still open, without calling their handlers.
    ~TClientLoop();
    TClientLoop(const TClientLoop&) = delete;
    TClientLoop& operator=(const TClientLoop&) = delete;

    // Starts connecting to Address (IPv4, network byte order, as HostToIP gives it) and returns at
    // once; OnConnect tells how it ended, at the latest ConnectTimeout later. A socket that cannot
    // be made ends with OnConnect(ERROR_NO_NETWORK, errno), called from the loop, not from Open.
    TConnId Open(std::uint32_t Address, std::uint16_t Port,
                 std::chrono::milliseconds ConnectTimeout, THandler Handler);
    // Queues Buf for sending on a connection; what the socket does not take at once goes out as it
    // becomes writable. Bytes posted while the connect is still under way go out once it is up. An
    // empty Buf, or a connection that has ended, is ignored.
    void PostSendStr(TConnId Conn, std::string Buf);
    // Ends a connection (its OnDisconnect runs if it was up); unsent bytes are dropped. A
    // connection that has already ended is ignored.
    void Close(TConnId Conn);
    // Connections not yet ended, connecting ones included.
    std::size_t OpenCount() const;

    // Runs Fn on the loop's thread at When or soon after.
    void At(TClock::time_point When, std::function<void()> Fn);
    // Runs Fn on the loop's thread soon; any thread.
    void Post(std::function<void()> Fn);

    // Serves connections and timers until nothing is open and no timer or posted call is left, or
    // until Stop. Returns at once when there is nothing to do.
    void Run();
    // Makes Run return after the handler or timer it is running; any thread. The connections stay
    // as they are for a later Run.
    void Stop();

    // The epoll descriptor, the wake-up descriptor, the connections and the timers, in src/.
    struct TImpl;

private:
    std::unique_ptr<TImpl> fImpl;
};
