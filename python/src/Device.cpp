/*
 * Keeps one connection to a device and turns register reads and writes into request and reply
 * exchanges over it. The constructor checks its arguments, then connects or throws. Read, Write
 * and Send check the offsets and the values to be written before Exchange sends the whole list as
 * one message, so a refused argument sends nothing. Exchange, Close and Closed share
 * hExchangeMutex, which guards bClosed; once that flag is set nothing here clears it, and a new
 * connection needs a new object.
 */
#include <python/Device.h>

#include <chrono>
#include <cmath>

#include <convert/KolmConvert.h>
#include <protocol/KolmDataItems.h>

namespace kolmpkg {

namespace {

// Rounded up so that a tiny timeout does not become none: 0.0004 s is 0.4 ms and gives 1 ms, where
// truncation would give 0.
std::chrono::milliseconds Milliseconds(double Seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(Seconds * 1000)));
}

// The error lines, one per line; each line's own control characters escaped as kolmctl shows
// them, so that a device's text forges no line, moves no cursor and is not cut at a NUL.
std::string Lines(const std::vector<std::string>& Errors) {
    std::string Text;
    for (const std::string& Line : Errors) {
        Text += (Text.empty() ? "" : "\n") + EscapedText(Line);
    }
    return Text;
}

} // namespace

std::string OffsetText(std::uint8_t RegOff) {
    return "0x" + UIntToHex(RegOff, 2);
}

// Takes a wide signed number so that it is judged before it is narrowed: 0x118 cast to a byte
// would be 0x18, a real register. The range tests stand first because RegWidth gets the cast
// value.
void CheckOffset(long long Offset) {
    if (Offset < 0 || Offset > 0xFF || RegWidth(static_cast<std::uint8_t>(Offset)) == rdsNone) {
        throw EValueError(
            "There is no register at offset " +
            (Offset >= 0 && Offset <= 0xFF ? OffsetText(static_cast<std::uint8_t>(Offset))
                                           : std::to_string(Offset)) +
            ": the registers are 0x00-0x17 (8-bit) and 0x18-0xDC in steps of 4 (32-bit).");
    }
}

// RegOff must have passed CheckOffset, since any width other than rds8 counts as 32 bits here. For
// an 8-bit register 255 passes and 256 throws.
void CheckValue(std::uint8_t RegOff, long long Value) {
    const bool b8 = RegWidth(RegOff) == rds8;
    const long long Max = b8 ? 0xFF : 0xFFFFFFFFLL;
    if (Value < 0 || Value > Max) {
        throw EValueError("The value " + std::to_string(Value) + " does not fit the " +
                          (b8 ? "8" : "32") + "-bit register " + OffsetText(RegOff) + " (0 to " +
                          std::to_string(Max) + ").");
    }
}

void CheckHost(const std::string& Host) {
    // A NUL inside the name would end it early wherever it is handled as a C string.
    if (Host.empty() || Host.find('\0') != std::string::npos) {
        throw EValueError("'" + EscapedText(Host) + "' is not a host name or address.");
    }
}

TDevice::TDevice(const std::string& Host, std::uint16_t Port, double TimeoutS,
                 const TInterrupt& Interrupt)
    : fHost(Host), fPort(Port), fTimeoutS(TimeoutS) {
    CheckHost(Host);
    // NaN needs the isfinite test: both comparisons are false for it, so they would let it
    // through.
    if (!std::isfinite(TimeoutS) || TimeoutS <= 0 || TimeoutS > 86400) {
        throw EValueError(
            "The timeout must be a number of seconds above 0 and at most 86400, not " +
            FloatToStr(TimeoutS) + ".");
    }
    if (Port == 0) {
        throw EValueError("The port must be 1 to 65535, not 0.");
    }
    const THostEnd End = fSession.Connect(Host, Port, Milliseconds(TimeoutS), Interrupt);
    switch (End.Kind) {
    case TEndKind::Done:
        return;
    case TEndKind::Stopped:
        throw EInterrupted();
    case TEndKind::NoConnectionInTime:
        throw ETimeoutError("No connection to " + Address() + " within " + FloatToStr(fTimeoutS) +
                            " s.");
    default:
        throw EConnectionError("No connection to " + Address() + ": " + ConnectErrorLine(End));
    }
}

TDevice::~TDevice() = default;

std::string TDevice::Address() const {
    // A colon means an IPv6 address, which needs brackets to set off the port: ::1 with port 5000
    // gives [::1]:5000.
    const std::string Host = fHost.find(':') == std::string::npos ? fHost : "[" + fHost + "]";
    return Host + ":" + std::to_string(fPort);
}

void TDevice::Close() {
    // Exchange holds this mutex for its whole wait, so a Close from another thread waits until the
    // running exchange has ended.
    std::lock_guard<std::mutex> Lock(hExchangeMutex);
    fSession.Close();
    bClosed = true;
}

bool TDevice::Closed() const {
    std::lock_guard<std::mutex> Lock(hExchangeMutex);
    return bClosed;
}

std::vector<std::uint32_t> TDevice::Read(const std::vector<std::uint8_t>& Offsets,
                                         const TInterrupt& Interrupt) {
    std::vector<TQueueCommand> Commands;
    for (const std::uint8_t RegOff : Offsets) {
        CheckOffset(RegOff);
        Commands.push_back(TQueueCommand{false, RegOff, 0});
    }
    return Exchange(Commands, Interrupt);
}

void TDevice::Write(const std::vector<TQueueCommand>& Writes, const TInterrupt& Interrupt) {
    for (const TQueueCommand& Command : Writes) {
        CheckOffset(Command.RegOff);
        CheckValue(Command.RegOff, Command.RegData);
    }
    Exchange(Writes, Interrupt);
}

std::vector<std::uint32_t> TDevice::Send(const std::vector<TQueueCommand>& Commands,
                                         const TInterrupt& Interrupt) {
    for (const TQueueCommand& Command : Commands) {
        CheckOffset(Command.RegOff);
        if (Command.bWrite) {
            CheckValue(Command.RegOff, Command.RegData);
        }
    }
    return Exchange(Commands, Interrupt);
}

std::vector<std::uint32_t> TDevice::Exchange(const std::vector<TQueueCommand>& Commands,
                                             const TInterrupt& Interrupt) {
    if (Commands.empty()) {
        throw EValueError("No register was given: nothing to send.");
    }
    const std::string Bytes = RequestBytes(Commands);
    if (Bytes.size() > KMaxMessagePayload + KMessageOverhead) {
        throw EValueError("A message of " + std::to_string(Commands.size()) +
                          " registers is longer than the device accepts.");
    }
    // Held until the reply has been judged, so that the requests and replies of two threads cannot
    // interleave.
    std::lock_guard<std::mutex> Lock(hExchangeMutex);
    if (bClosed) {
        throw EConnectionError("The connection to " + Address() + " is closed.");
    }
    const TSession::TExchange X =
        fSession.Exchange(Bytes, Commands, Milliseconds(fTimeoutS), Interrupt);
    switch (X.End.Kind) {
    case TEndKind::Done:
        break;
    case TEndKind::Stopped:
        throw EInterrupted();
    case TEndKind::ReplyTimeout:
        throw ETimeoutError("No reply within " + FloatToStr(fTimeoutS) + " s.");
    case TEndKind::TooLong:
        // A stream that announced an impossible length holds no more frames to trust.
        bClosed = true;
        throw EProtocolError("The device announced a message of " +
                             std::to_string(X.End.Announced) + " bytes, longer than it sends.");
    case TEndKind::Undecodable:
        throw EProtocolError(X.End.Why);
    // With bClosed set, later calls fail before they reach the session. A timeout, an interrupt or
    // an undecodable frame leaves it unset, so the next call uses the same session.
    default:
        bClosed = true;
        throw EConnectionReset("Connection reset.");
    }
    // Looked at before Matches(), so that a refusal by the device is reported as its own error and
    // not as a mismatched reply.
    if (X.Reply->MID == MIDError) {
        throw EDeviceError(Lines(X.Check.Errors));
    }
    if (!X.Check.Matches()) {
        throw EProtocolError(Lines(X.Check.Errors));
    }
    std::vector<std::uint32_t> Values;
    for (const TRegValue& Value : X.Check.Values) {
        Values.push_back(Value.Value);
    }
    return Values;
}

} // namespace kolmpkg
