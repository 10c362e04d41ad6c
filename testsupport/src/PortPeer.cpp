/*
 * Builds and cuts the checksummed frames of the device protocol, and runs a loopback peer that
 * serves one client at a time. The peer's thread accepts a connection, records what arrives and,
 * while bAutoReply is set, answers one fixed port query with fDir and fLevel. Other threads may
 * send, read the record or end the connection meanwhile: fMutex guards the record and fConnFd,
 * fSendMutex the sending. Where both are needed, fSendMutex is taken first.
 */
#include <testsupport/LoopbackListener.h>
#include <testsupport/PortPeer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

std::string Le32(std::uint32_t V) {
    std::string S(4, '\0');
    for (int i = 0; i < 4; ++i) {
        S[static_cast<std::size_t>(i)] = static_cast<char>((V >> (8 * i)) & 0xFF);
    }
    return S;
}

std::string Frame(char MID, const std::string& Body) {
    std::string F(1, MID);
    F += Le32(static_cast<std::uint32_t>(Body.size()));
    F += Body;
    unsigned Sum = 0;
    for (unsigned char B : F) {
        Sum += B;
    }
    // Makes all bytes of the frame add up to 0 modulo 256. The query in Serve sums to 241 before
    // its last byte, which is therefore 15 (0F). The outer mask turns 256 into 0 when the sum is
    // already a multiple of 256.
    F += static_cast<char>((256 - (Sum & 0xFF)) & 0xFF);
    return F;
}

std::string ReadReply32(std::uint8_t RegOff, std::uint32_t Value) {
    return HexBytes("01 01 05 00") + static_cast<char>(RegOff) + Le32(Value);
}

std::string PortReply(std::uint32_t Dir, std::uint32_t Level) {
    return Frame('R', ReadReply32(0x48, Dir) + ReadReply32(0x4C, Level));
}

// Whole size of the frame at At, or 0 while it is incomplete: one MID byte, four length bytes, the
// body and one checksum byte, so a length of 10 gives 16. The checksum is not verified. At must
// not exceed S.size().
static std::size_t FrameLength(const std::string& S, std::size_t At) {
    if (S.size() - At < 6) {
        return 0;
    }
    // 64 bits wide, so that adding 6 to a length near 0xFFFFFFFF cannot wrap.
    std::uint64_t L = 0;
    for (int i = 3; i >= 0; --i) {
        L = L * 256 + static_cast<unsigned char>(S[At + 1 + static_cast<std::size_t>(i)]);
    }
    if (L + 6 > S.size() - At) {
        return 0;
    }
    return static_cast<std::size_t>(L + 6);
}

std::vector<std::string> CutFrames(const std::string& Stream) {
    std::vector<std::string> Out;
    std::size_t At = 0;
    while (std::size_t N = FrameLength(Stream, At)) {
        Out.push_back(Stream.substr(At, N));
        At += N;
    }
    return Out;
}

TPortPeer::TPortPeer() {
    fListenFd = ListenOnLoopback(4, fPort);
    fThread = std::thread([this] { Run(); });
}

TPortPeer::~TPortPeer() {
    // Set before the shutdown, so that Run returns when accept fails instead of trying again.
    bStop = true;
    ::shutdown(fListenFd, SHUT_RDWR);
    CloseConnection();
    fThread.join();
    ::close(fListenFd);
}

void TPortPeer::Run() {
    while (!bStop) {
        int Fd = ::accept(fListenFd, nullptr, nullptr);
        if (Fd < 0) {
            if (bStop) {
                return;
            }
            continue;
        }
        if (bStop) {
            ::close(Fd);
            return;
        }
        int One = 1;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
        Serve(Fd);
    }
}

void TPortPeer::Serve(int Fd) {
    {
        std::lock_guard Lock(fMutex);
        fConnFd = Fd;
        fReceivedOnConn.clear();
    }
    ++fConnections;
    const std::string Query = HexBytes("4D 0A 00 00 00 01 01 01 00 48 01 01 01 00 4C 0F");
    std::string Pending; // bytes not yet cut into frames, for the auto reply
    char Buf[65536];
    for (;;) {
        ssize_t N = ::recv(Fd, Buf, sizeof Buf, 0);
        if (N <= 0) {
            break;
        }
        std::string Block(Buf, static_cast<std::size_t>(N));
        {
            std::lock_guard Lock(fMutex);
            fReceived += Block;
            fReceivedOnConn += Block;
        }
        Pending += Block;
        std::size_t At = 0;
        // One block may hold several frames or part of one; whole ones are cut off here, and the
        // remainder waits in Pending for the next block.
        while (std::size_t L = FrameLength(Pending, At)) {
            if (bAutoReply && Pending.compare(At, L, Query) == 0) {
                Send(PortReply(fDir, fLevel));
                ++fRepliesSent;
            }
            At += L;
        }
        Pending.erase(0, At);
    }
    // Waits for a Send in progress, so that the descriptor is not closed, and its number reused,
    // under it.
    std::lock_guard SendLock(fSendMutex);
    std::lock_guard Lock(fMutex);
    ::close(Fd);
    fConnFd = -1;
}

std::string TPortPeer::Received() const {
    std::lock_guard Lock(fMutex);
    return fReceived;
}

void TPortPeer::ClearReceived() {
    std::lock_guard Lock(fMutex);
    fReceived.clear();
}

std::string TPortPeer::ReceivedOnConnection() const {
    std::lock_guard Lock(fMutex);
    return fReceivedOnConn;
}

bool TPortPeer::Connected() const {
    std::lock_guard Lock(fMutex);
    return fConnFd >= 0;
}

bool TPortPeer::Send(const std::string& Bytes) {
    std::lock_guard SendLock(fSendMutex);
    int Fd;
    {
        // Held only to copy the descriptor, so Serve can go on recording while a send blocks.
        std::lock_guard Lock(fMutex);
        Fd = fConnFd;
    }
    if (Fd < 0) {
        return false;
    }
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N <= 0) {
            return false;
        }
        Done += static_cast<std::size_t>(N);
    }
    return true;
}

void TPortPeer::CloseConnection() {
    std::lock_guard Lock(fMutex);
    if (fConnFd >= 0) {
        ::shutdown(fConnFd, SHUT_RDWR);
    }
}
