#pragma once
// A device stand-in on 127.0.0.1 with an ephemeral port, for tests that want the exact bytes: it
// accepts one connection at a time, records every byte it receives and sends exactly the bytes a
// test hands it. It is the only place where a scripted peer listens, accepts, receives and sends:
// a peer that answers by itself (the hostile device) adds only its answer to each frame, and
// sends what else it wants through the same send, so every peer records, waits and hangs up
// alike.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TScriptedPeer {
public:
    TScriptedPeer();
    ~TScriptedPeer();
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;

    std::uint16_t Port() const { return fPort; }
    // Connections accepted so far, whether one is up now, and waiting for both.
    int Connections() const;
    bool Connected() const;
    bool WaitForConnections(int Count, std::chrono::milliseconds Timeout) const;

    // Bytes received over all connections since the start or the last ClearReceived, and
    // waiting for at least Count of them.
    std::string Received() const;
    bool WaitForReceived(std::size_t Count, std::chrono::milliseconds Timeout) const;
    void ClearReceived();
    // Bytes received on the current (or last) connection only; ClearReceived leaves them.
    std::string ReceivedOnConnection() const;

    // Sends Bytes on the current connection, whole before any other send; false when none is up.
    bool Send(const std::string& Bytes);
    // Ends the current connection from this side.
    void DropConnection();

protected:
    // What a peer sends for one whole frame received, and whether it then hangs up.
    struct TReply {
        std::string Bytes;
        bool bHangUp = false;
    };
    using TAnswer = std::function<TReply(const std::string& Frame)>;

    // Answer is called on the peer's thread for every whole frame received from now on. A peer
    // that answers sets it last in its constructor and calls Stop first in its destructor, so
    // that the answer never sees it half made.
    void SetAnswer(TAnswer Answer);
    // Ends the peer's thread and the connection; the destructor does it too.
    void Stop();

    // The number of the connection up now (Connections() when it was accepted), 0 when none.
    int CurrentConnection() const;
    // Sends on that connection only; false once it has ended. A send that started goes out
    // whole before another.
    bool SendOn(int Connection, const std::string& Bytes);
    // Ends that connection, unless it has ended already.
    void HangUp(int Connection);

private:
    void Serve();
    void ServeConnection(int h, int Connection);

    int hListen = -1;
    int hWake[2] = {-1, -1}; // self-pipe that ends the serving thread
    std::uint16_t fPort = 0;

    std::mutex fSendMutex;     // one send at a time; held around closing a connection, taken first
    mutable std::mutex fMutex; // guards the fields below
    mutable std::condition_variable fChanged;
    int hClient = -1;
    int fConnections = 0;
    std::string fReceived;
    std::string fReceivedOnConnection;
    TAnswer fAnswer;

    std::thread fThread;
};
