#pragma once
// The device behind the sockets: its register file, the ADC stream of one connection and the
// handling of one received frame. Knows no sockets, so the server only moves bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <protocol/CoreDataMessages.h>
#include <protocol/KolmDataItems.h>

using TKolmClock = std::chrono::steady_clock;

// The device's registers, shared by all connections.
class TKolmRegisters {
public:
    explicit TKolmRegisters(std::chrono::milliseconds InputPeriod);

    // The value a read answers; RegOff must have a register.
    std::uint32_t Read(std::uint8_t RegOff) const;
    // Values[i] = Read(RegOffs[i]), every value taken at the same moment.
    void ReadMany(const std::vector<std::uint8_t>& RegOffs,
                  std::vector<std::uint32_t>& Values) const;
    // Stores Value as a write does; true when the write reset the ADC.
    bool Write(std::uint8_t RegOff, std::uint32_t Value);
    void SetInputPattern(std::optional<std::uint8_t> Pattern);

private:
    std::uint8_t InputBits() const;                   // under hMutex
    std::uint32_t ValueOf(std::uint8_t RegOff) const; // under hMutex

    mutable std::mutex hMutex;
    std::array<std::uint32_t, 256> fValue{};
    std::optional<std::uint8_t> fFixedInputs;
    std::chrono::milliseconds fInputPeriod;
    TKolmClock::time_point fPowerUp;
};

// The sample stream of one connection.
struct TKolmStream {
    bool bRunning = false;
    unsigned FirstChannel = 0;
    unsigned LastChannel = 0;
    std::uint32_t Rate = 0;
    TKolmClock::time_point Start;
    TKolmClock::time_point LastSend;
    std::uint64_t ScansSent = 0;

    unsigned ChannelCount() const { return LastChannel - FirstChannel + 1; }
    std::uint64_t BlockScans() const;
    // Scans generated since the start and not yet sent.
    std::uint64_t DueScans(TKolmClock::time_point Now) const;
    // When the next block should go out.
    TKolmClock::time_point NextSend() const;
    // The "S" message frame of the next block, or empty when none is due at Now.
    std::string TakeFrame(TKolmClock::time_point Now);
};

// Checks and executes one complete message frame against the registers and the connection's
// stream. Every frame gets an answer: "R" when all items were valid and executed, "E" otherwise.
std::unique_ptr<TMessageItem> HandleKolmFrame(std::string_view Frame, TKolmRegisters& Regs,
                                              TKolmStream& Stream, TKolmClock::time_point Now);
// Answers the frames of one connection as HandleKolmFrame does. A command of reads only that
// comes again byte for byte (a client polling registers) is answered with the reply made the
// first time, its values read anew: same bytes, without parsing and checking it again.
class TKolmAnswers {
public:
    // The answer to Frame, valid until the next call.
    TMessageItem& Answer(std::string_view Frame, TKolmRegisters& Regs, TKolmStream& Stream,
                         TKolmClock::time_point Now);
    // Msg's frame; the bytes of the last answer again when it is that answer, unchanged.
    std::string Bytes(const TMessageItem& Msg);

private:
    std::unique_ptr<TMessageItem> fReply;
    std::string fReplyBytes; // fReply's frame as an "R", when bReplyBytes
    bool bReplyBytes = false;
    std::string fReadsFrame;             // the frame fReply answers when it holds reads only
    std::vector<std::uint8_t> fReadOffs; // its registers, in order
    std::vector<std::uint32_t> fValues;  // room for their values
};

// The "E" message for the given lines of text, one item each.
std::unique_ptr<TMessageItem> KolmErrorMessage(const std::vector<std::string>& Lines);
