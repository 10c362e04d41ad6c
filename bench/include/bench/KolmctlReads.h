// kolmctl's path for one device's reads: the client room's session, as kolmctl's hosts and the
// Python package use it (request built once, the reply frame cut, decoded and checked against the
// request), and beside it the floor of any client: a plain blocking socket whose reply frames are
// cut but neither decoded nor checked. For the benchmarks that compare other reads with kolmctl's
// (bench/kolmctl, bench/python).
#pragma once

#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <client/Session.h>

// A read of every register in the device's map, in offset order.
inline std::vector<TQueueCommand> AllRegisterReads() {
    std::vector<TQueueCommand> Reads;
    for (unsigned Off = 0; Off <= 0xFF; ++Off) {
        if (RegWidth(static_cast<std::uint8_t>(Off)) != rdsNone) {
            Reads.push_back({false, static_cast<std::uint8_t>(Off), 0});
        }
    }
    return Reads;
}

// The seconds Count round trips of Reads take over one connection to 127.0.0.1:Port, on this
// thread: with bDecode by the client's session, every reply decoded and checked; without, on a
// plain socket with the frames only cut. Throws when a reply is missing or does not match.
inline double KolmctlReadSeconds(std::uint16_t Port, const std::vector<TQueueCommand>& Reads,
                                 int Count, bool bDecode) {
    using namespace std::chrono_literals;
    const std::string Request = RequestBytes(Reads);
    if (bDecode) {
        TSession Session;
        if (!Session.Connect("127.0.0.1", Port, 5s).Ok()) {
            throw std::runtime_error("no connection to kolmsim");
        }
        const auto Start = std::chrono::steady_clock::now();
        for (int i = 0; i < Count; ++i) {
            const TSession::TExchange X = Session.Exchange(Request, Reads, 5s);
            if (!X.End.Ok()) {
                throw std::runtime_error("no reply from kolmsim");
            }
            if (!X.Check.Matches() || X.Check.Values.size() != Reads.size()) {
                throw std::runtime_error("the reply does not match");
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    }
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int One = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(Fd);
        throw std::runtime_error("no connection to kolmsim");
    }
    TByteQueue In;
    std::vector<char> Block(65536);
    const auto Start = std::chrono::steady_clock::now();
    for (int i = 0; i < Count; ++i) {
        if (::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(Request.size())) {
            ::close(Fd);
            throw std::runtime_error("cannot send to kolmsim");
        }
        while (CutReplyFrame(In).Frame.empty()) {
            const ssize_t Got = ::recv(Fd, Block.data(), Block.size(), 0);
            if (Got <= 0) {
                ::close(Fd);
                throw std::runtime_error("no reply from kolmsim");
            }
            In.Append(std::string_view(Block.data(), static_cast<std::size_t>(Got)));
        }
    }
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    ::close(Fd);
    return Seconds;
}
