#include <kolmsim/KolmSimDevice.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include <kolmsim/KolmSim.h>

namespace {

// Samples come from one period of a sine in a table: the same bytes on every machine that
// computes the table the same way, and cheap enough for 16 channels at the top rate.
constexpr unsigned KSinePeriod = 4096;
constexpr double KSineAmplitude = 30000.0;

const std::array<std::int16_t, KSinePeriod>& SineTable() {
    static const auto Table = [] {
        std::array<std::int16_t, KSinePeriod> T{};
        for (unsigned i = 0; i < KSinePeriod; ++i) {
            double Angle = 2.0 * std::numbers::pi * i / KSinePeriod;
            T[i] = static_cast<std::int16_t>(std::lround(KSineAmplitude * std::sin(Angle)));
        }
        return T;
    }();
    return Table;
}

// Where in the table sample ScanIndex of Channel is: higher channels run faster and start
// further on, so that every channel carries a signal of its own.
std::size_t SineIndex(std::uint64_t ScanIndex, unsigned Channel) {
    return static_cast<std::size_t>((ScanIndex * (Channel + 1) + Channel * 256u) % KSinePeriod);
}

std::string Hex(std::uint32_t Value, int Digits) {
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%0*X", Digits, static_cast<unsigned>(Value));
    return Buf;
}

// The register value a write item carries (its width already checked): the offset byte, then
// one byte or a 32-bit little-endian value.
std::uint32_t WrittenValue(std::string_view Payload) {
    return Payload.size() == 2 ? static_cast<std::uint8_t>(Payload[1]) : ReadU32(Payload, 1);
}

// The StartValue of a stream start item; an item without one starts nothing.
std::uint32_t StartValueOf(std::string_view Payload) {
    return Payload.empty() ? 0 : ReadU32(Payload, 0);
}

std::string WidthText(TRegDataSizeOrNone Width) {
    return Width == rds8 ? "8-bit" : "32-bit";
}

// The channels a stream start with StartValue would scan, from the scan register.
bool StreamChannels(const TKolmRegisters& Regs, std::uint32_t StartValue, unsigned& First,
                    unsigned& Last) {
    std::uint32_t Scan = Regs.Read(RegOffADCScan);
    First = Scan & 0xFF;
    Last = (StartValue & ADCStartScan) ? (Scan >> 8) & 0xFF : First;
    return First <= Last && Last < KADCChannelCount;
}

// One item of a command, its frame as the protocol cuts it, where it stands in the received
// frame: the device only reads it, so it is never made into an object.
struct TCommandItem {
    std::string_view Frame; // DID(2) N(2) payload(N)

    std::uint16_t DID() const { return ReadU16(Frame, 0); }
    std::string_view Payload() const { return Frame.substr(KDataItemHeaderSize); }
};

// Why the device refuses a read item, or empty when it accepts it.
std::string CheckRead(std::string_view P) {
    if (P.size() != 1) {
        return "a read needs a 1-byte payload, not " + std::to_string(P.size()) + ".";
    }
    if (RegWidth(static_cast<std::uint8_t>(P[0])) == rdsNone) {
        return "no register at offset " + Hex(static_cast<std::uint8_t>(P[0]), 2) + ".";
    }
    return {};
}

// Why the device refuses a write item: the payload must match the register's width.
std::string CheckWrite(std::string_view P) {
    if (P.empty()) {
        return "a write needs a payload.";
    }
    auto Off = static_cast<std::uint8_t>(P[0]);
    TRegDataSizeOrNone Width = RegWidth(Off);
    if (Width == rdsNone) {
        return "no register at offset " + Hex(Off, 2) + ".";
    }
    std::size_t Need = Width == rds8 ? 2 : 5;
    if (P.size() != Need) {
        return "register " + Hex(Off, 2) + " is " + WidthText(Width) + ": a write needs a " +
               std::to_string(Need) + "-byte payload, not " + std::to_string(P.size()) + ".";
    }
    return {};
}

// Why the device refuses a stream start: unknown flags, or a scan the ADC cannot run with the
// registers as they are now.
std::string CheckStreamStart(std::string_view P, const TKolmRegisters& Regs) {
    if (!P.empty() && P.size() != 4) {
        return "an ADC stream start needs a 4-byte payload or none, not " +
               std::to_string(P.size()) + ".";
    }
    std::uint32_t Value = StartValueOf(P);
    if (Value & ~ADCStartKnownBits) {
        return "unknown ADC start flags " + Hex(Value, 8) + ".";
    }
    unsigned First = 0;
    unsigned Last = 0;
    if ((Value & ADCStartStream) && !StreamChannels(Regs, Value, First, Last)) {
        return "the ADC cannot scan channels " + std::to_string(First) + " to " +
               std::to_string(Last) + ".";
    }
    std::uint32_t Rate = Regs.Read(RegOffADCRate);
    if ((Value & ADCStartStream) && (Rate == 0 || Rate > KADCMaxRate)) {
        return "the ADC cannot run at " + std::to_string(Rate) + " Hz.";
    }
    return {};
}

// Why the device refuses an item, or empty when it accepts it.
std::string CheckItem(const TCommandItem& Item, const TKolmRegisters& Regs) {
    switch (Item.DID()) {
    case DIDReadReg:
        return CheckRead(Item.Payload());
    case DIDWriteReg:
        return CheckWrite(Item.Payload());
    case DIDADCStreamStart:
        return CheckStreamStart(Item.Payload(), Regs);
    case DIDADCStreamStop:
        return {};
    default:
        return "unknown DID " + Hex(Item.DID(), 4) + ".";
    }
}

std::unique_ptr<TDataItem> ReadReply(std::uint8_t Off, std::uint32_t Value) {
    auto Reply = std::make_unique<TReadRegReplyDataItem>();
    Reply->RegOff = Off;
    if (RegWidth(Off) == rds8) {
        Reply->SetRegData8(static_cast<std::uint8_t>(Value));
    } else {
        Reply->SetRegData32(Value);
    }
    return Reply;
}

// Executes one accepted item and gives its reply item.
std::unique_ptr<TDataItem> ExecuteItem(const TCommandItem& Item, TKolmRegisters& Regs,
                                       TKolmStream& Stream, TKolmClock::time_point Now) {
    const std::string_view P = Item.Payload();
    switch (Item.DID()) {
    case DIDReadReg: {
        auto Off = static_cast<std::uint8_t>(P[0]);
        return ReadReply(Off, Regs.Read(Off));
    }
    case DIDWriteReg: {
        auto Off = static_cast<std::uint8_t>(P[0]);
        std::uint32_t Value = WrittenValue(P);
        if (Regs.Write(Off, Value)) {
            Stream.bRunning = false;
        }
        auto Reply = std::make_unique<TWriteRegReplyDataItem>();
        Reply->RegOff = Off;
        if (P.size() == 2) {
            Reply->SetRegData8(static_cast<std::uint8_t>(Value));
        } else {
            Reply->SetRegData32(Value);
        }
        return Reply;
    }
    case DIDADCStreamStart: {
        std::uint32_t Value = StartValueOf(P);
        Stream = TKolmStream{};
        if (Value & ADCStartStream) {
            StreamChannels(Regs, Value, Stream.FirstChannel, Stream.LastChannel);
            Stream.Rate = Regs.Read(RegOffADCRate);
            Stream.Start = Now;
            Stream.LastSend = Now;
            Stream.bRunning = true;
        }
        // The reply always carries the 4-byte value, so a client that decodes start items
        // strictly can read it even when the command came without one.
        auto Reply = std::make_unique<TADCStreamStartDataItem>();
        Reply->StartValue = Value;
        return Reply;
    }
    default: // DIDADCStreamStop; CheckItem let nothing else through
        Stream.bRunning = false;
        return std::make_unique<TADCStreamStopDataItem>();
    }
}

} // namespace

// The samples are counts in the device library's coding (varnkolm/README.md, "Sample coding"):
// every count is a valid reading in every range, bipolar or unipolar, so the stream is the same
// counts whatever range is set, and a capture's description turns them into volts.
std::int16_t KolmSimSample(std::uint64_t ScanIndex, unsigned Channel) {
    return SineTable()[SineIndex(ScanIndex, Channel)];
}

void KolmSimAppendSamples(std::string& Out, std::uint64_t FirstScan, std::uint64_t ScanCount,
                          unsigned FirstChannel, unsigned LastChannel) {
    const auto& Table = SineTable();
    Out.reserve(Out.size() + ScanCount * (LastChannel - FirstChannel + 1) * 2);
    for (std::uint64_t Scan = FirstScan; Scan < FirstScan + ScanCount; ++Scan) {
        for (unsigned Channel = FirstChannel; Channel <= LastChannel; ++Channel) {
            AppendU16(Out, static_cast<std::uint16_t>(Table[SineIndex(Scan, Channel)]));
        }
    }
}

// ---------------------------------------------------------------------------------------------

namespace {
void ResetADC(std::array<std::uint32_t, 256>& Value) {
    Value[RegOffADCRate] = KADCDefaultRate;
    Value[RegOffADCRange] = KADCDefaultRange;
    Value[RegOffADCScan] = KADCDefaultScan;
    Value[RegOffADCControl] = 0;
}
} // namespace

TKolmRegisters::TKolmRegisters(std::chrono::milliseconds InputPeriod)
    : fInputPeriod(InputPeriod), fPowerUp(TKolmClock::now()) {
    fValue[RegOffPortADir] = 0xFF; // all inputs after power-up: drives nothing
    ResetADC(fValue);
}

std::uint8_t TKolmRegisters::InputBits() const {
    if (fFixedInputs) {
        return *fFixedInputs;
    }
    if (fInputPeriod.count() <= 0) {
        return 0;
    }
    // An 8-bit twisted-ring counter: one bit changes per step, 16 steps per round.
    auto Step = static_cast<unsigned>(((TKolmClock::now() - fPowerUp) / fInputPeriod) % 16);
    return Step <= 8 ? static_cast<std::uint8_t>((1u << Step) - 1)
                     : static_cast<std::uint8_t>(0xFF << (Step - 8));
}

std::uint32_t TKolmRegisters::Read(std::uint8_t RegOff) const {
    std::lock_guard Lock(hMutex);
    std::uint32_t Value = fValue[RegOff];
    if (RegOff == RegOffPortALevel) {
        std::uint32_t Inputs = fValue[RegOffPortADir] & 0xFF;
        Value = (Value & ~Inputs) | (InputBits() & Inputs);
    }
    return Value;
}

bool TKolmRegisters::Write(std::uint8_t RegOff, std::uint32_t Value) {
    std::lock_guard Lock(hMutex);
    if (RegOff == RegOffADCControl) {
        if (Value & 1) {
            ResetADC(fValue);
            return true;
        }
        return false;
    }
    fValue[RegOff] = RegWidth(RegOff) == rds8 ? (Value & 0xFF) : Value;
    return false;
}

void TKolmRegisters::SetInputPattern(std::optional<std::uint8_t> Pattern) {
    std::lock_guard Lock(hMutex);
    fFixedInputs = Pattern;
}

// ---------------------------------------------------------------------------------------------

namespace {
constexpr auto KFlushPeriod = std::chrono::milliseconds(50);
constexpr std::uint64_t KNsPerSecond = 1000000000;
} // namespace

std::uint64_t TKolmStream::BlockScans() const {
    return std::max<std::uint64_t>(1, KADCMaxBlockBytes / (2u * ChannelCount()));
}

std::uint64_t TKolmStream::DueScans(TKolmClock::time_point Now) const {
    auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now - Start).count();
    if (Ns <= 0) {
        return 0;
    }
    // Whole seconds and the rest apart, so that long runs cannot overflow.
    auto Secs = static_cast<std::uint64_t>(Ns) / KNsPerSecond;
    auto Rest = static_cast<std::uint64_t>(Ns) % KNsPerSecond;
    std::uint64_t Generated = Secs * Rate + Rest * Rate / KNsPerSecond;
    return Generated > ScansSent ? Generated - ScansSent : 0;
}

TKolmClock::time_point TKolmStream::NextSend() const {
    // When the next full block is generated, or the flush period after the last send.
    std::uint64_t Target = ScansSent + BlockScans();
    auto Secs = Target / Rate;
    auto RestNs = (Target % Rate) * KNsPerSecond / Rate + 1;
    auto Full = Start + std::chrono::seconds(Secs) + std::chrono::nanoseconds(RestNs);
    return std::min(Full, LastSend + KFlushPeriod);
}

std::string TKolmStream::TakeFrame(TKolmClock::time_point Now) {
    std::uint64_t Due = DueScans(Now);
    if (Due == 0 || (Due < BlockScans() && Now - LastSend < KFlushPeriod)) {
        return {};
    }
    std::uint64_t Scans = std::min(Due, BlockScans());
    std::string Samples;
    KolmSimAppendSamples(Samples, ScansSent, Scans, FirstChannel, LastChannel);
    ScansSent += Scans;
    LastSend = Now;
    TMessageItem Msg;
    Msg.MID = MIDStream;
    auto Item = std::make_unique<TRawDataItem>();
    Item->SetDID(DIDADCStreamData);
    Item->SetPayload(Samples);
    Msg.AddDataItem(std::move(Item));
    return Msg.SaveToString();
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TMessageItem> KolmErrorMessage(const std::vector<std::string>& Lines) {
    auto Msg = std::make_unique<TMessageItem>();
    Msg->MID = MIDError;
    for (const auto& Line : Lines) {
        auto Item = std::make_unique<TRawDataItem>();
        Item->SetDID(DIDDeviceError);
        Item->SetPayload(Line);
        Msg->AddDataItem(std::move(Item));
    }
    return Msg;
}

namespace {

// At most this many error lines go into one "E" reply (and into the log for one frame); the rest
// are counted in a last line, so that a megabyte of bad items cannot make a bigger answer.
constexpr std::size_t KMaxErrorLines = 16;

// Why the items of a command do not fill its payload exactly, or empty when they do: a last
// item cut off, or stray bytes after the last whole one.
std::string CheckItemsFillPayload(std::string_view Frame, std::size_t ItemCount,
                                  std::size_t ItemBytes) {
    std::size_t Payload = Frame.size() - KMessageOverhead;
    if (ItemBytes == Payload) {
        return {};
    }
    std::size_t Left = Payload - ItemBytes;
    std::string Head = "Item " + std::to_string(ItemCount + 1) + ": ";
    if (Left < KDataItemHeaderSize) {
        return Head + std::to_string(Left) + " stray bytes after the last item.";
    }
    std::size_t N = ReadU16(Frame, KMessageHeaderSize + ItemBytes + 2);
    return Head + "cut off: " + std::to_string(N) + " payload bytes announced, " +
           std::to_string(Left - KDataItemHeaderSize) + " there.";
}

// The payload length of the reply the device would send for the accepted items.
std::size_t ReplyPayloadSize(const std::vector<TCommandItem>& Items) {
    std::size_t Size = 0;
    for (const TCommandItem& Item : Items) {
        std::size_t Payload = Item.Payload().size();
        if (Item.DID() == DIDReadReg) {
            Payload = RegWidth(static_cast<std::uint8_t>(Item.Payload()[0])) == rds8 ? 2 : 5;
        } else if (Item.DID() == DIDADCStreamStart) {
            Payload = 4;
        } else if (Item.DID() == DIDADCStreamStop) {
            Payload = 0;
        }
        Size += KDataItemHeaderSize + Payload;
    }
    return Size;
}

// The items of a whole frame with a right checksum, in order, as the protocol's decode finds
// them: the list ends at stray bytes or at an item running past the payload. None for a frame
// the protocol refuses.
std::optional<std::vector<TCommandItem>> CommandItems(std::string_view Frame) {
    const std::optional<std::uint32_t> L = AnnouncedMessagePayload(Frame);
    if (!L || Frame.size() < std::uint64_t{*L} + KMessageOverhead) {
        return std::nullopt;
    }
    // With its checksum, a whole frame sums to 0.
    if (CalcChecksumRaw(Frame.data(), *L + static_cast<std::uint32_t>(KMessageOverhead)) != 0) {
        return std::nullopt;
    }
    std::string_view Payload = Frame.substr(KMessageHeaderSize, *L);
    std::vector<TCommandItem> Items;
    for (std::string_view Item; !(Item = ExtractRegisteredDataItemView(Payload)).empty();) {
        Items.push_back({Item});
    }
    return Items;
}

// The protocol's own words for a frame CommandItems does not take: too short for what it
// announces, or a bad checksum.
std::string WhyRefused(std::string_view Frame) {
    try {
        TMessageItem::CreateFromString(Frame, nullptr);
    } catch (const EKolmError& E) {
        return E.what();
    }
    return "Bad checksum."; // the decode refuses every such frame; this only keeps it refused
}

} // namespace

std::unique_ptr<TMessageItem> HandleKolmFrame(std::string_view Frame, TKolmRegisters& Regs,
                                              TKolmStream& Stream, TKolmClock::time_point Now) {
    const std::optional<std::vector<TCommandItem>> Items = CommandItems(Frame);
    if (!Items) {
        return KolmErrorMessage({WhyRefused(Frame)});
    }
    // All items are checked before any runs: a refused message changes nothing.
    std::vector<std::string> Errors;
    std::size_t BadItems = 0;
    std::size_t ItemBytes = 0;
    auto Refuse = [&](std::string Line) {
        if (++BadItems <= KMaxErrorLines) {
            Errors.push_back(std::move(Line));
        }
    };
    for (std::size_t i = 0; i < Items->size(); ++i) {
        const TCommandItem& Item = (*Items)[i];
        ItemBytes += KDataItemHeaderSize + Item.Payload().size();
        std::string Why = CheckItem(Item, Regs);
        if (!Why.empty()) {
            Refuse("Item " + std::to_string(i + 1) + ": " + Why);
        }
    }
    if (std::string Why = CheckItemsFillPayload(Frame, Items->size(), ItemBytes); !Why.empty()) {
        Refuse(std::move(Why));
    }
    if (BadItems > KMaxErrorLines) {
        Errors.push_back("... and " + std::to_string(BadItems - KMaxErrorLines) + " more.");
    }
    if (Errors.empty()) {
        // The device sends nothing longer than it accepts.
        if (std::size_t Size = ReplyPayloadSize(*Items); Size > KMaxMessagePayload) {
            Errors.push_back("The reply of " + std::to_string(Size) +
                             "B would be longer than the device sends.");
        }
    }
    if (!Errors.empty()) {
        return KolmErrorMessage(Errors);
    }
    auto Reply = std::make_unique<TMessageItem>();
    Reply->MID = MIDReply;
    for (const TCommandItem& Item : *Items) {
        Reply->AddDataItem(ExecuteItem(Item, Regs, Stream, Now));
    }
    return Reply;
}
