// How the talk with one device ended, as a value: done, stopped, or what went wrong, with the
// operating system's reason where it gave one. The front ends word it; the sentences they share
// are here once.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

enum class TEndKind {
    Done,
    Stopped,            // the user asked (Ctrl+C)
    NotFound,           // the host name does not resolve
    Refused,            // no device listens on the port
    Unreachable,        // no route to the host or its network
    ConnectTimeout,     // the connect's own limit passed
    NoSocket,           // no socket could be made (out of descriptors), the reason in Os
    ConnectFailed,      // any other reason the connect failed, in Os
    NoConnectionInTime, // the run's time was over before a connection was up
    Reset,              // the device closed the connection, or a receive or send failed
    ReplyTimeout,       // no reply within the time allowed
    TooLong,            // the device announced a message longer than it ever sends (Announced)
    Undecodable,        // a reply frame the protocol refuses (Why: its sentence)
};

struct THostEnd {
    TEndKind Kind = TEndKind::Done;
    std::error_code Os;          // the system's reason, where there is one
    std::uint32_t Announced = 0; // TooLong
    std::string Why;             // Undecodable

    bool Ok() const { return Kind == TEndKind::Done; }
    // A connect that failed for a reason of its own (not the run's time or a stop).
    bool ConnectFailure() const;
};

// The class and member a failed connect is reported from, as the tools report a failed call.
inline constexpr const char* KConnectCall = "TClientConnection.Connect";
// The codes a failed connect is reported with, as the link reports them: the connect failed, or
// no socket could be made.
inline constexpr std::uint32_t KConnectFailedCode = 1203;
inline constexpr std::uint32_t KNoSocketCode = 1222;

// "connection refused", "host not found", "timed out", "unreachable", or the system's own text.
std::string ConnectReason(const THostEnd& End);
// "Error 1203 from TClientConnection.Connect: connection refused.", "Error 1222 from ...: Too many
// open files."
std::string ConnectErrorLine(const THostEnd& End);
