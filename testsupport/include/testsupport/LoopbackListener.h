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
