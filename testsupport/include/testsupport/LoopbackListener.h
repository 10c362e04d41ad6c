#pragma once
// Listening sockets for the peers that tests and benchmarks run themselves: always on 127.0.0.1,
// always on a port the system picks.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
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
