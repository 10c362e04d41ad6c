// One device for a caller that waits for each answer: connect, then one message out and its
// reply back, as often as asked, over one connection. Each call runs the session's own Asio loop
// on the calling thread until its answer, its deadline or its interrupt, so a session needs no
// thread of its own. One caller at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <client/HostEnd.h>
#include <client/Replies.h>
#include <client/StopSignal.h>

class TSession {
public:
    TSession();
    ~TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    // Looks Host up and connects within Timeout (each of its addresses in turn): Done, Stopped,
    // NoConnectionInTime, or why the connect failed.
    THostEnd Connect(const std::string& Host, std::uint16_t Port, std::chrono::milliseconds Timeout,
                     const TInterrupt& Interrupt = {});

    struct TExchange {
        THostEnd End;                        // Done when a reply came and was decoded
        std::unique_ptr<TMessageItem> Reply; // when End is Done
        TReplyCheck Check;                   // the reply read against the commands
    };
    // Sends Bytes and waits up to Timeout for the reply, checked against Commands. Replies still
    // owed to earlier exchanges that ended without theirs (timed out, stopped) are skipped first.
    // A connection that is lost, or that announces a message longer than any the device sends,
    // is closed: later exchanges end with Reset at once.
    TExchange Exchange(const std::string& Bytes, const std::vector<TQueueCommand>& Commands,
                       std::chrono::milliseconds Timeout, const TInterrupt& Interrupt = {});

    void Close();
    bool Connected() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> fImpl;
};
