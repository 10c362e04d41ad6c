// A raw device stand-in on 127.0.0.1 with an ephemeral port: it accepts one connection at a time,
// records every byte it receives and sends exactly the bytes a test hands it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class TRawPeer {
public:
    TRawPeer();
    ~TRawPeer();
    TRawPeer(const TRawPeer&) = delete;
    TRawPeer& operator=(const TRawPeer&) = delete;

    std::uint16_t Port() const { return fPort; }
    // Connections accepted so far.
    int ConnectionCount() const;
    bool WaitForConnections(int Count, std::chrono::milliseconds Timeout) const;
    // Sends Bytes on the current connection in one write; false when none is up.
    bool Send(const std::string& Bytes);
    // Closes the current connection from this side.
    void DropConnection();
    // Bytes received over all connections, and waiting for at least Count of them.
    std::string Received() const;
    bool WaitForReceived(std::size_t Count, std::chrono::milliseconds Timeout) const;
    void ClearReceived();

private:
    void Serve();

    int hListen = -1;
    int hWake[2] = {-1, -1}; // self-pipe that ends the serving thread
    std::uint16_t fPort = 0;
    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    int hClient = -1;
    int fConnections = 0;
    std::string fReceived;
    std::thread fThread;
};
