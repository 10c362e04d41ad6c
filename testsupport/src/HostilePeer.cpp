/*
 * Plays a register device towards a test client and can be made to misbehave: a script may replace
 * its replies, it may hang up after a chosen command, or flood the client with bytes. Each command
 * frame reaches Answer on the base class's serving thread; DeviceAnswer works out the regular
 * reply from fRegs, and the script, when set, has the last word. Floods go out on a second thread,
 * which sleeps on fFloodWake until Flood leaves a request under fMutex.
 */
#include <testsupport/DeviceFrames.h>
#include <testsupport/HostilePeer.h>

#include <algorithm>

namespace {

constexpr std::uint16_t KReadReg = 0x0101;
constexpr std::uint16_t KWriteReg = 0x0105;
constexpr std::uint16_t KStreamStart = 0x1101;

// Little-endian: bytes 05 01 give 0x0105. The cast to an unsigned byte keeps a byte of 0x80 or
// more from being sign-extended.
std::uint32_t U16At(const std::string& S, std::size_t At) {
    return static_cast<std::uint8_t>(S[At]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(S[At + 1])) << 8;
}

} // namespace

THostilePeer::THostilePeer() {
    fFloodThread = std::thread([this] { RunFlood(); });
    SetAnswer([this](const std::string& Command) { return Answer(Command); });
}

THostilePeer::~THostilePeer() {
    {
        std::lock_guard Lock(fMutex);
        bStopping = true;
    }
    fFloodWake.notify_all();
    DropConnection(); // ends a flood still sending
    // Both threads use members of this object, so both must end here; the base destructor's own
    // Stop would come after those members are gone.
    fFloodThread.join();
    Stop();
}

void THostilePeer::SetScript(TScript Script) {
    std::lock_guard Lock(fMutex);
    fScript = std::move(Script);
}

void THostilePeer::HangUpAfter(std::uint16_t DID) {
    std::lock_guard Lock(fMutex);
    fHangUpDID = DID;
}

void THostilePeer::SetReg(std::uint8_t RegOff, std::uint32_t Value) {
    std::lock_guard Lock(fMutex);
    fRegs[RegOff] = Value;
}

void THostilePeer::Flood(std::string Bytes, std::size_t Count, std::string Tail, bool bThenClose) {
    // Ties the flood to the connection open now; without one this is 0, which SendOn refuses.
    const int Connection = CurrentConnection();
    {
        std::lock_guard Lock(fMutex);
        fFlood = {Connection, std::move(Bytes), Count, std::move(Tail), bThenClose};
        bFloodPending = true;
        fFloodSent = 0;
        bFloodDone = false;
    }
    fFloodWake.notify_all();
}

TScriptedPeer::TReply THostilePeer::Answer(const std::string& Command) {
    const std::string Device = DeviceAnswer(Command);
    TScript Script;
    bool bHangUp = false;
    {
        std::lock_guard Lock(fMutex);
        Script = fScript;
        // Compares only the first item's DID, after the MID and four length bytes. A match disarms
        // itself by setting -1, which no 16-bit DID equals.
        bHangUp = Command.size() >= 7 && static_cast<int>(U16At(Command, 5)) == fHangUpDID;
        if (bHangUp) {
            fHangUpDID = -1;
        }
    }
    return {Script ? Script(Command, Device) : Device, bHangUp};
}

std::string THostilePeer::DeviceAnswer(const std::string& Command) {
    std::string Body;
    std::lock_guard Lock(fMutex);
    // Items lie between the 5-byte header and the checksum. With two one-byte items in a 16-byte
    // command, At goes 5, 10, 15 and stops, since 15 + 4 exceeds 15.
    for (std::size_t At = 5; At + 4 <= Command.size() - 1;) {
        std::uint32_t DID = U16At(Command, At);
        std::size_t N = U16At(Command, At + 2);
        std::string Payload = Command.substr(At + 4, std::min(N, Command.size() - 1 - At - 4));
        At += 4 + N;
        if (DID == KReadReg && Payload.size() == 1) {
            auto Off = static_cast<std::uint8_t>(Payload[0]);
            std::uint32_t Value = fRegs[Off];
            Payload += Off < 0x18 ? std::string(1, static_cast<char>(Value)) : Le32(Value);
        } else if (DID == KWriteReg && Payload.size() == 5) {
            fRegs[static_cast<std::uint8_t>(Payload[0])] =
                static_cast<std::uint32_t>(U16At(Payload, 1) | U16At(Payload, 3) << 16);
        } else if (DID == KStreamStart && Payload.empty()) {
            Payload = Le32(0);
        }
        Body += DataItem(static_cast<std::uint16_t>(DID), Payload);
    }
    return Frame('R', Body);
}

void THostilePeer::RunFlood() {
    std::unique_lock Lock(fMutex);
    for (;;) {
        fFloodWake.wait(Lock, [this] { return bStopping || bFloodPending; });
        if (bStopping) {
            return;
        }
        bFloodPending = false;
        const TFlood Flood = std::move(fFlood);
        // Sending may block, so it runs unlocked; the destructor needs fMutex to set bStopping.
        Lock.unlock();
        std::size_t i = 0;
        for (; i < Flood.Count && SendOn(Flood.Connection, Flood.Bytes); ++i) {
            ++fFloodSent;
        }
        if (i == Flood.Count) {
            SendOn(Flood.Connection, Flood.Tail);
        }
        if (Flood.bThenClose) {
            HangUp(Flood.Connection);
        }
        Lock.lock();
        bFloodDone = true;
    }
}
