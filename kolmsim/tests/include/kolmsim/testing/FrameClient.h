#pragma once
// A plain blocking TCP client on the loopback address for tests that talk to the emulator byte
// by byte: it sends raw bytes and cuts whole frames out of what comes back.

#include <protocol/CoreDataMessages.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

class TFrameClient {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds KWait{30000};

    explicit TFrameClient(std::uint16_t Port) {
        hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(Port);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(hSocket, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            close(hSocket);
            throw std::runtime_error("connect failed");
        }
    }
    ~TFrameClient() { close(hSocket); }
    TFrameClient(const TFrameClient&) = delete;
    TFrameClient& operator=(const TFrameClient&) = delete;

    void Send(std::string_view Bytes) {
        ASSERT_EQ(send(hSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(Bytes.size()));
    }
    // Sends what the socket takes now; false once the peer has gone.
    bool TrySend(std::string_view Bytes) {
        return send(hSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    }
    // The next complete frame, or empty when none came within Timeout or the peer closed.
    std::string ReadFrame(std::chrono::milliseconds Timeout = KWait) {
        const auto Deadline = TClock::now() + Timeout;
        while (true) {
            std::string F = ExtractRegisteredMessageItemStr(fIn);
            if (!F.empty() || bEof || !Fill(Deadline)) {
                return F;
            }
        }
    }
    // The reply to Request.
    std::string Ask(std::string_view Request) {
        Send(Request);
        return ReadFrame();
    }
    // Frames until one with MID, that one included; false when it never came.
    bool ReadUntilMID(char MID) {
        for (std::string F = ReadFrame(); !F.empty(); F = ReadFrame()) {
            if (F[0] == MID) {
                return true;
            }
        }
        return false;
    }
    // True when the peer closed within Timeout (bytes before the close are kept).
    bool ClosedWithin(std::chrono::milliseconds Timeout) {
        const auto Deadline = TClock::now() + Timeout;
        while (!bEof && Fill(Deadline)) {
        }
        return bEof;
    }
    // True when no byte arrives within Timeout.
    bool QuietFor(std::chrono::milliseconds Timeout) {
        const std::size_t Before = fIn.Size();
        Fill(TClock::now() + Timeout);
        return fIn.Size() == Before && !bEof;
    }
    std::size_t Buffered() const { return fIn.Size(); }

private:
    // Waits for bytes until Deadline; false on time-out or end of stream.
    bool Fill(TClock::time_point Deadline) {
        const auto Left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
        pollfd P{hSocket, POLLIN, 0};
        if (Left.count() < 0 || poll(&P, 1, static_cast<int>(Left.count())) <= 0) {
            return false;
        }
        char Buf[65536];
        const ssize_t Got = recv(hSocket, Buf, sizeof Buf, 0);
        if (Got <= 0) {
            bEof = true;
            return false;
        }
        fIn.Append(std::string_view(Buf, static_cast<std::size_t>(Got)));
        return true;
    }

    int hSocket = -1;
    TByteQueue fIn;
    bool bEof = false;
};
