// Many devices at once from the thread that calls RunFleet, on one Asio loop: every host is a
// small state machine (look its name up, connect, send, wait for the reply frame, decode and check
// it, pause for the next ask, done). Per host only its input bytes, a timer and its state are
// kept, so a thousand hosts cost little more than one. The front end hears each reply and each
// host's end as values, and words them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <client/HostEnd.h>
#include <client/Replies.h>
#include <client/StopSignal.h>

// A device's address as named: a host name, an IPv4 or IPv6 address, and the port.
struct THostPort {
    std::string Name;
    std::uint16_t Port = 0;
    bool operator==(const THostPort&) const = default;
};

struct TFleetRequest {
    std::vector<TQueueCommand> Commands; // what the replies are checked against
    std::string Bytes;                   // the message every host is sent
    // Every connect ends within Timeout of the start, and within ConnectTimeout of its own start.
    std::chrono::milliseconds ConnectTimeout{5000};
    // Once: every host is done or given up this long after the start. Repeated: the bound on each
    // reply.
    std::chrono::milliseconds Timeout{5000};
    bool bRepeat = false;
    // Repeated: the time from one request to the next.
    std::chrono::milliseconds Interval{100};
};

class TFleetListener {
public:
    virtual ~TFleetListener() = default;
    // A reply of Host, decoded and checked against the commands. Repeated: true asks again after
    // the interval, false ends the host (Done).
    virtual bool OnReply(std::size_t Host, const TMessageItem& Reply, const TReplyCheck& Check) = 0;
    // How Host ended, once per host: Done after its last reply, Stopped, or what went wrong.
    virtual void OnEnd(std::size_t Host, const THostEnd& End) = 0;
    // Just before OnEnd, when Host sent whole frames that answered no request (sample blocks,
    // replies while no request was out): they were cut from its input and dropped.
    virtual void OnUnasked(std::size_t Host, std::uint64_t Frames) {
        (void)Host;
        (void)Frames;
    }
};

// Runs every host at once and returns when each has ended. Interrupt ends every host not yet done
// with Stopped. A host's input is cut into frames as it comes, during the pause between two asks
// too, so it holds at most one frame's beginning whatever the device sends.
void RunFleet(const std::vector<THostPort>& Hosts, const TFleetRequest& Request,
              TFleetListener& Listener, const TInterrupt& Interrupt = {});

// What a fleet of Connections needs of the process's descriptor limit: the soft limit is raised
// as far as needed; bEnough is false when even the hard limit (Max) is below Need.
struct TDescriptorRoom {
    bool bEnough = true;
    std::uint64_t Need = 0;
    std::uint64_t Max = 0;
};
TDescriptorRoom MakeRoomForConnections(std::size_t Connections);
