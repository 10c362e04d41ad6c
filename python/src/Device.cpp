#include <python/Device.h>

#include <cmath>

#include <convert/KolmConvert.h>
#include <protocol/KolmDataItems.h>

namespace python {

namespace {

// The register item of a reply that answers Command: the reply class of the command, the same
// register at its width, and for a write the value written (an 8-bit register keeps the low
// byte). nullptr when the item answers something else.
const T2Or5RegDataItem* Answer(const TDataItem& Item, const TQueueCommand& Command) {
    const auto* Reg = dynamic_cast<const T2Or5RegDataItem*>(&Item);
    if (Reg == nullptr || Reg->RegOff != Command.RegOff ||
        Reg->RegDataSize != RegWidth(Command.RegOff)) {
        return nullptr;
    }
    if (!Command.bWrite) {
        return dynamic_cast<const TReadRegReplyDataItem*>(&Item) != nullptr ? Reg : nullptr;
    }
    const std::uint32_t Written =
        Reg->RegDataSize == rds8 ? Command.RegData & 0xFF : Command.RegData;
    const bool bEcho =
        dynamic_cast<const TWriteRegReplyDataItem*>(&Item) != nullptr && Reg->RegData == Written;
    return bEcho ? Reg : nullptr;
}

// The device's error lines of an "E" message, one per line.
std::string DeviceLines(const TMessageItem& Reply) {
    std::string Lines;
    for (std::size_t i = 0; i < Reply.DataItemCount(); ++i) {
        const auto* Raw = dynamic_cast<const TRawDataItem*>(&Reply.DataItem(i));
        if (Raw != nullptr && Raw->DID() == DIDDeviceError) {
            Lines += (Lines.empty() ? "" : "\n") + Raw->Payload();
        }
    }
    return Lines.empty() ? "Reply with MID E instead of R." : Lines;
}

} // namespace

std::string OffsetText(std::uint8_t RegOff) {
    return "0x" + UIntToHex(RegOff, 2);
}

void CheckOffset(long long Offset) {
    if (Offset < 0 || Offset > 0xFF || RegWidth(static_cast<std::uint8_t>(Offset)) == rdsNone) {
        throw EValueError(
            "There is no register at offset " +
            (Offset >= 0 && Offset <= 0xFF ? OffsetText(static_cast<std::uint8_t>(Offset))
                                           : std::to_string(Offset)) +
            ": the registers are 0x00-0x17 (8-bit) and 0x18-0xDC in steps of 4 (32-bit).");
    }
}

void CheckValue(std::uint8_t RegOff, long long Value) {
    const bool b8 = RegWidth(RegOff) == rds8;
    const long long Max = b8 ? 0xFF : 0xFFFFFFFFLL;
    if (Value < 0 || Value > Max) {
        throw EValueError("The value " + std::to_string(Value) + " does not fit the " +
                          (b8 ? "8" : "32") + "-bit register " + OffsetText(RegOff) + " (0 to " +
                          std::to_string(Max) + ").");
    }
}

TDevice::TDevice(const std::string& Host, std::uint16_t Port, double TimeoutS,
                 const TInterruptCheck& Interrupted)
    : fHost(Host), fPort(Port), fTimeoutS(TimeoutS) {
    if (!std::isfinite(TimeoutS) || TimeoutS <= 0 || TimeoutS > 86400) {
        throw EValueError(
            "The timeout must be a number of seconds above 0 and at most 86400, not " +
            FloatToStr(TimeoutS) + ".");
    }
    if (Port == 0) {
        throw EValueError("The port must be 1 to 65535, not 0.");
    }
    RegisterRegAccessDIDs(fTables);
    fLink = std::make_unique<TDeviceLink>(Host, Port, TimeoutS, Interrupted);
}

TDevice::~TDevice() = default;

void TDevice::Close() {
    std::lock_guard<std::mutex> Lock(hExchangeMutex);
    fLink.reset();
}

bool TDevice::Closed() const {
    std::lock_guard<std::mutex> Lock(hExchangeMutex);
    return fLink == nullptr;
}

std::vector<std::uint32_t> TDevice::Read(const std::vector<std::uint8_t>& Offsets,
                                         const TInterruptCheck& Interrupted) {
    std::vector<TQueueCommand> Commands;
    for (const std::uint8_t RegOff : Offsets) {
        CheckOffset(RegOff);
        Commands.push_back(TQueueCommand{false, RegOff, 0});
    }
    return Exchange(Commands, Interrupted);
}

void TDevice::Write(const std::vector<TQueueCommand>& Writes, const TInterruptCheck& Interrupted) {
    for (const TQueueCommand& Command : Writes) {
        CheckOffset(Command.RegOff);
        CheckValue(Command.RegOff, Command.RegData);
    }
    Exchange(Writes, Interrupted);
}

std::vector<std::uint32_t> TDevice::Exchange(const std::vector<TQueueCommand>& Commands,
                                             const TInterruptCheck& Interrupted) {
    if (Commands.empty()) {
        throw EValueError("No register was given: nothing to send.");
    }
    std::string Bytes = QueueMessageBytes(Commands);
    if (Bytes.size() > KMaxMessagePayload + KMessageOverhead) {
        throw EValueError("A message of " + std::to_string(Commands.size()) +
                          " registers is longer than the device accepts.");
    }
    std::lock_guard<std::mutex> Lock(hExchangeMutex);
    if (!fLink) {
        throw EConnectionError("The connection to " + fHost + ":" + std::to_string(fPort) +
                               " is closed.");
    }
    std::string Frame;
    try {
        const TClock::time_point Deadline = fLink->Deadline();
        fLink->Send(std::move(Bytes));
        ++fOwed;
        while (fOwed > 0) {
            Frame = fLink->NextFrame(Deadline, Interrupted);
            --fOwed;
        }
    } catch (const EConnectionError&) {
        fLink.reset();
        throw;
    } catch (const EProtocolError&) {
        // A stream that announced an impossible length holds no more frames to trust.
        fLink.reset();
        throw;
    }

    std::unique_ptr<TMessageItem> Reply;
    try {
        Reply = TMessageItem::CreateFromString(Frame, fTables.MISO);
    } catch (const EKolmError& E) {
        throw EProtocolError(ErrorBoxText(E.what()));
    }
    if (Reply->MID == MIDError) {
        throw EDeviceError(DeviceLines(*Reply));
    }
    if (Reply->MID != MIDReply) {
        throw EProtocolError("Reply with MID " + UIntToHex(Reply->MID, 2) + " instead of R.");
    }
    if (Reply->DataItemCount() != Commands.size()) {
        throw EProtocolError("The reply has " + std::to_string(Reply->DataItemCount()) +
                             " items for " + std::to_string(Commands.size()) + " requests.");
    }
    std::vector<std::uint32_t> Values;
    for (std::size_t i = 0; i < Commands.size(); ++i) {
        const T2Or5RegDataItem* Reg = Answer(Reply->DataItem(i), Commands[i]);
        if (Reg == nullptr) {
            throw EProtocolError("Reply item " + std::to_string(i + 1) + " does not answer the " +
                                 (Commands[i].bWrite ? "write of " : "read of ") +
                                 OffsetText(Commands[i].RegOff) + ".");
        }
        Values.push_back(Reg->RegData);
    }
    return Values;
}

} // namespace python
