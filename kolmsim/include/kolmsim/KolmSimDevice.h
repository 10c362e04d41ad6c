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
    // Stores Value as a write does; true when the write reset the ADC.
    bool Write(std::uint8_t RegOff, std::uint32_t Value);
    void SetInputPattern(std::optional<std::uint8_t> Pattern);

private:
    std::uint8_t InputBits() const; // under hMutex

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
// The "E" message for the given lines of text, one item each.
std::unique_ptr<TMessageItem> KolmErrorMessage(const std::vector<std::string>& Lines);
