/*
 * Accepts one loopback client at a time and records its bytes without interpreting or answering
 * them; tests send by hand through Send. The serving thread stores each block under fMutex and
 * signals fChanged, on which the two waiting methods sleep. The wake-up pipe ends its waits for a
 * client or for data when the object is destroyed.
 */
#include <testsupport/LoopbackListener.h>
#include <testsupport/RawPeer.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

TRawPeer::TRawPeer() {
    hListen = ListenOnLoopback(4, fPort);
    // Made before the thread starts, because Serve waits on its read end from the first accept on.
    if (::pipe2(hWake, O_CLOEXEC) != 0) {
        throw std::runtime_error("scripted peer: cannot make its wake-up pipe");
    }
    fThread = std::thread([this] { Serve(); });
}

TRawPeer::~TRawPeer() {
    char C = 0;
    (void)!::write(hWake[1], &C, 1);
    {
        std::lock_guard Lock(fMutex);
        if (hClient >= 0) {
            ::shutdown(hClient, SHUT_RDWR);
        }
    }
    // The descriptors are closed only after the join, as the thread uses them until then.
    fThread.join();
    ::close(hListen);
    ::close(hWake[0]);
    ::close(hWake[1]);
}

void TRawPeer::Serve() {
    for (int h; (h = AcceptUnlessWoken(hListen, hWake[0])) >= 0;) {
        {
            std::lock_guard Lock(fMutex);
            hClient = h;
            ++fConnections;
        }
        fChanged.notify_all();
        char Buf[65536];
        for (;;) {
            if (!ReadableUnlessWoken(h, hWake[0])) {
                break;
            }
            ssize_t n = ::recv(h, Buf, sizeof Buf, 0);
            if (n <= 0) {
                break;
            }
            {
                std::lock_guard Lock(fMutex);
                fReceived.append(Buf, static_cast<std::size_t>(n));
            }
            fChanged.notify_all();
        }
        {
            // Clearing hClient and closing under one lock means Send and DropConnection can never
            // use a descriptor that is already closed.
            std::lock_guard Lock(fMutex);
            hClient = -1;
            ::close(h);
        }
        fChanged.notify_all();
    }
}

int TRawPeer::ConnectionCount() const {
    std::lock_guard Lock(fMutex);
    return fConnections;
}

bool TRawPeer::WaitForConnections(int Count, std::chrono::milliseconds Timeout) const {
    std::unique_lock Lock(fMutex);
    // A client must still be connected: one that came and went raises the count but does not
    // satisfy the wait.
    return fChanged.wait_for(Lock, Timeout, [&] { return fConnections >= Count && hClient >= 0; });
}

bool TRawPeer::Send(const std::string& Bytes) {
    std::lock_guard Lock(fMutex);
    if (hClient < 0) {
        return false;
    }
    // send may take only part of the bytes, so the loop goes on from Done; MSG_NOSIGNAL turns a
    // broken connection into an error instead of SIGPIPE.
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        ssize_t n = ::send(hClient, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        Done += static_cast<std::size_t>(n);
    }
    return true;
}

// Only shuts the socket down; Serve notices, clears hClient and closes it, so the connection may
// still count as open just after this returns.
void TRawPeer::DropConnection() {
    std::lock_guard Lock(fMutex);
    if (hClient >= 0) {
        ::shutdown(hClient, SHUT_RDWR);
    }
}

std::string TRawPeer::Received() const {
    std::lock_guard Lock(fMutex);
    return fReceived;
}

// Counts the bytes since the last ClearReceived, over all connections; false when the time runs
// out first.
bool TRawPeer::WaitForReceived(std::size_t Count, std::chrono::milliseconds Timeout) const {
    std::unique_lock Lock(fMutex);
    return fChanged.wait_for(Lock, Timeout, [&] { return fReceived.size() >= Count; });
}

void TRawPeer::ClearReceived() {
    std::lock_guard Lock(fMutex);
    fReceived.clear();
}
