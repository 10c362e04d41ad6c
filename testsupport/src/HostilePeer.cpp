#include <testsupport/HostilePeer.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/PortPeer.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t KReadReg = 0x0101;
constexpr std::uint16_t KStreamStart = 0x1101;
constexpr std::uint16_t KStreamData = 0x1103;

std::string Le16(std::uint32_t V) {
    return std::string{static_cast<char>(V & 0xFF), static_cast<char>((V >> 8) & 0xFF)};
}

std::uint32_t U16At(const std::string& S, std::size_t At) {
    return static_cast<std::uint8_t>(S[At]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(S[At + 1])) << 8;
}

// The frame at the front of Buffer when it is complete: its size, else 0.
std::size_t CompleteFrame(const std::string& Buffer) {
    if (Buffer.size() < 6) {
        return 0;
    }
    std::uint64_t L = U16At(Buffer, 1) | std::uint64_t{U16At(Buffer, 3)} << 16;
    return Buffer.size() >= L + 6 ? static_cast<std::size_t>(L + 6) : 0;
}

} // namespace

std::string DataItem(std::uint16_t DID, const std::string& Payload) {
    return Le16(DID) + Le16(static_cast<std::uint32_t>(Payload.size())) + Payload;
}

std::string SampleFrame(const std::vector<std::string>& Blocks) {
    std::string Body;
    for (const auto& B : Blocks) {
        Body += DataItem(KStreamData, B);
    }
    return Frame('S', Body);
}

THostilePeer::THostilePeer() {
    fRegs = {{0xC0, 10000}, {0xC8, 0x0F00}};
    hListen = ListenOnLoopback(4, fPort);
    if (::pipe2(hWake, O_CLOEXEC) != 0) {
        throw std::runtime_error("hostile peer: cannot make its wake-up pipe");
    }
    fThread = std::thread([this] { Serve(); });
    fFloodThread = std::thread([this] { RunFlood(); });
}

THostilePeer::~THostilePeer() {
    char C = 0;
    (void)!::write(hWake[1], &C, 1);
    {
        std::lock_guard Lock(fMutex);
        bStopping = true;
        if (hClient >= 0) {
            ::shutdown(hClient, SHUT_RDWR);
        }
    }
    fChanged.notify_all();
    fFloodThread.join();
    fThread.join();
    ::close(hListen);
    ::close(hWake[0]);
    ::close(hWake[1]);
}

int THostilePeer::Connections() const {
    std::lock_guard Lock(fMutex);
    return fConnections;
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
    {
        std::lock_guard Lock(fMutex);
        fFloodBytes = std::move(Bytes);
        fFloodTail = std::move(Tail);
        fFloodCount = Count;
        bFloodThenClose = bThenClose;
        bFloodPending = true;
        fFloodSent = 0;
        bFloodDone = false;
    }
    fChanged.notify_all();
}

void THostilePeer::DropConnection() {
    std::lock_guard Lock(fMutex);
    if (hClient >= 0) {
        ::shutdown(hClient, SHUT_RDWR);
    }
}

bool THostilePeer::SendLocked(int hTo, const std::string& Bytes) {
    std::lock_guard Lock(fSendMutex);
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        ssize_t n = ::send(hTo, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        Done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string THostilePeer::DeviceAnswer(const std::string& Command) {
    std::string Body;
    std::lock_guard Lock(fMutex);
    for (std::size_t At = 5; At + 4 <= Command.size() - 1;) {
        std::uint32_t DID = U16At(Command, At);
        std::size_t N = U16At(Command, At + 2);
        std::string Payload = Command.substr(At + 4, std::min(N, Command.size() - 1 - At - 4));
        At += 4 + N;
        if (DID == KReadReg && Payload.size() == 1) {
            auto Off = static_cast<std::uint8_t>(Payload[0]);
            std::uint32_t Value = fRegs[Off];
            Payload += Off < 0x18 ? std::string(1, static_cast<char>(Value)) : Le32(Value);
        } else if (DID == 0x0105 && Payload.size() == 5) {
            fRegs[static_cast<std::uint8_t>(Payload[0])] =
                static_cast<std::uint32_t>(U16At(Payload, 1) | U16At(Payload, 3) << 16);
        } else if (DID == KStreamStart && Payload.empty()) {
            Payload = Le32(0);
        }
        Body += DataItem(static_cast<std::uint16_t>(DID), Payload);
    }
    return Frame('R', Body);
}

void THostilePeer::Serve() {
    for (int h; (h = AcceptUnlessWoken(hListen, hWake[0])) >= 0;) {
        {
            std::lock_guard Lock(fMutex);
            hClient = h;
            ++fConnections;
        }
        fChanged.notify_all();
        ServeConnection(h);
        ::shutdown(h, SHUT_RDWR); // ends a flood still sending
        {
            std::lock_guard Lock(fMutex);
            hClient = -1;
            // The flood thread may still be in a send on it: closed once that has ended.
            std::lock_guard SendLock(fSendMutex);
            ::close(h);
        }
        fChanged.notify_all();
    }
}

void THostilePeer::ServeConnection(int h) {
    std::string Buffer;
    char Chunk[65536];
    for (;;) {
        if (!ReadableUnlessWoken(h, hWake[0])) {
            return;
        }
        ssize_t n = ::recv(h, Chunk, sizeof Chunk, 0);
        if (n <= 0) {
            return;
        }
        Buffer.append(Chunk, static_cast<std::size_t>(n));
        while (std::size_t Size = CompleteFrame(Buffer)) {
            const std::string Command = Buffer.substr(0, Size);
            Buffer.erase(0, Size);
            std::string Answer = DeviceAnswer(Command);
            TScript Script;
            bool bHangUp = false;
            {
                std::lock_guard Lock(fMutex);
                Script = fScript;
                bHangUp = Command.size() >= 7 && static_cast<int>(U16At(Command, 5)) == fHangUpDID;
                if (bHangUp) {
                    fHangUpDID = -1;
                }
            }
            if (!SendLocked(h, Script ? Script(Command, Answer) : Answer) || bHangUp) {
                return;
            }
        }
    }
}

void THostilePeer::RunFlood() {
    std::unique_lock Lock(fMutex);
    for (;;) {
        fChanged.wait(Lock, [this] { return bStopping || (bFloodPending && hClient >= 0); });
        if (bStopping) {
            return;
        }
        bFloodPending = false;
        const int h = hClient;
        const std::string Bytes = std::move(fFloodBytes);
        const std::string Tail = std::move(fFloodTail);
        const std::size_t Count = fFloodCount;
        const bool bThenClose = bFloodThenClose;
        Lock.unlock();
        std::size_t i = 0;
        for (; i < Count && SendLocked(h, Bytes); ++i) {
            ++fFloodSent;
        }
        if (i == Count && !Tail.empty()) {
            SendLocked(h, Tail);
        }
        Lock.lock();
        if (bThenClose && hClient == h) {
            ::shutdown(h, SHUT_RDWR);
        }
        bFloodDone = true;
    }
}
