#pragma once
// Listening sockets for the peers that tests and benchmarks run themselves: always on 127.0.0.1,
// always on a port the system picks.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// A listening TCP socket on 127.0.0.1 with an ephemeral port: returns the descriptor and stores
// the port. Throws std::runtime_error when it cannot listen.
inline int ListenOnLoopback(int Backlog, std::uint16_t& Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        throw std::runtime_error("cannot make a socket to listen on 127.0.0.1");
    }
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof(A);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&A), L) != 0 || listen(Fd, Backlog) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &L) != 0) {
        close(Fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    Port = ntohs(A.sin_port);
    return Fd;
}

// Waits until Fd has something to read or hWake is signalled: false once woken (or when poll
// fails), which is how a peer's thread learns that its owner is going away.
inline bool ReadableUnlessWoken(int Fd, int hWake) {
    pollfd Fds[2] = {{Fd, POLLIN, 0}, {hWake, POLLIN, 0}};
    return poll(Fds, 2, -1) >= 0 && (Fds[1].revents & POLLIN) == 0;
}

// The next connection on hListen with Nagle's delay off, as a device answers at once; -1 once
// hWake is signalled.
inline int AcceptUnlessWoken(int hListen, int hWake) {
    for (;;) {
        if (!ReadableUnlessWoken(hListen, hWake)) {
            return -1;
        }
        const int Fd = accept4(hListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd >= 0) {
            int One = 1;
            setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
            return Fd;
        }
    }
}

// A loopback port that nothing listens on.
inline std::uint16_t DeadPort() {
    std::uint16_t Port = 0;
    close(ListenOnLoopback(1, Port));
    return Port;
}

// A loopback listener whose queue is full and that never accepts: a connect to it never
// completes. Close ends it, as the destructor does.
class TFullBacklog {
public:
    TFullBacklog() {
        hListen = ListenOnLoopback(0, fPort);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_port = htons(fPort);
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        hFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (hFiller < 0 || connect(hFiller, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
            close(hListen);
            throw std::runtime_error("cannot fill a listener's queue on 127.0.0.1");
        }
    }
    ~TFullBacklog() { Close(); }
    TFullBacklog(const TFullBacklog&) = delete;
    TFullBacklog& operator=(const TFullBacklog&) = delete;
    std::uint16_t Port() const { return fPort; }
    void Close() {
        if (hListen >= 0) {
            close(hListen);
            close(hFiller);
            hListen = hFiller = -1;
        }
    }

private:
    std::uint16_t fPort = 0;
    int hListen = -1;
    int hFiller = -1;
};
