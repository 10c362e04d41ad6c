/*
 * Tells failed connects from the other ways a host can end, and words such a failure as one error
 * line, its reason taken from the kind or the system's error.
 */
#include <client/HostEnd.h>

bool THostEnd::ConnectFailure() const {
    switch (Kind) {
    case TEndKind::NotFound:
    case TEndKind::Refused:
    case TEndKind::Unreachable:
    case TEndKind::ConnectTimeout:
    case TEndKind::NoSocket:
    case TEndKind::ConnectFailed:
        return true;
    // Stopped and NoConnectionInTime land here too, though no connection came up.
    default:
        return false;
    }
}

std::string ConnectReason(const THostEnd& End) {
    switch (End.Kind) {
    case TEndKind::NotFound:
        return "host not found";
    case TEndKind::Refused:
        return "connection refused";
    case TEndKind::ConnectTimeout:
        return "timed out";
    case TEndKind::Unreachable:
        return "unreachable";
    default:
        // NoSocket and ConnectFailed stand for many causes, so only the stored system error names
        // the one.
        return End.Os.message();
    }
}

std::string ConnectErrorLine(const THostEnd& End) {
    const std::uint32_t Code = End.Kind == TEndKind::NoSocket ? KNoSocketCode : KConnectFailedCode;
    return "Error " + std::to_string(Code) + " from " + KConnectCall + ": " + ConnectReason(End) +
           ".";
}
