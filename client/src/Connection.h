// One TCP connection to a device on the client's Asio loop: the host looked up without holding
// the loop (a literal address is not looked up at all), each of its addresses tried in turn within
// one connect limit, bytes received handed on in order, bytes sent in order. Knows no frames.
// Every handler runs on the loop's thread; after Close none is called again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include <client/HostEnd.h>

class TClientConnection : public std::enable_shared_from_this<TClientConnection> {
public:
    struct THandler {
        // The connect ended: End.Ok(), or why it failed (the connection is then gone).
        std::function<void(const THostEnd& End)> OnConnect;
        // A block received.
        std::function<void(std::string_view Bytes)> OnData;
        // A connection that was up ended: the peer closed, or a receive or send failed.
        std::function<void(const std::error_code& Why)> OnLost;
    };

    // Bytes are received in blocks of at most ReadBlock.
    TClientConnection(asio::io_context& Io, std::size_t ReadBlock, THandler Handler);
    ~TClientConnection();

    // Starts looking up and connecting; Limit bounds the connect once the addresses are known
    // (none: the owner bounds it).
    void Connect(const std::string& Host, std::uint16_t Port,
                 std::optional<std::chrono::milliseconds> Limit);
    // Connects to each of Endpoints in turn until one takes the connection, within Limit in all
    // (none: the owner bounds it); what Connect does once a name is looked up.
    void ConnectTo(std::vector<asio::ip::tcp::endpoint> Endpoints,
                   std::optional<std::chrono::milliseconds> Limit);
    // Queues Bytes; what is queued while the connect is under way goes out once it is up.
    void Send(std::string Bytes);
    // Ends the connection at once, without a handler call; unsent bytes are dropped.
    void Close();
    // A lookup still in the resolver (which cannot be called back).
    bool Resolving() const { return bResolving; }

private:
    void TryNext();
    void Connected(const std::error_code& Error);
    void Fail(const THostEnd& End);
    void ReadNext();
    void Read(const std::error_code& Error, std::size_t Got);
    void WriteNext();
    void Lost(const std::error_code& Why);

    asio::io_context& fIo;
    const std::size_t fReadBlock;
    std::vector<char> fIn; // the receive buffer, made at the first read
    THandler fHandler;
    asio::ip::tcp::resolver fResolver;
    asio::ip::tcp::socket fSocket;
    asio::steady_timer fLimit;
    std::vector<asio::ip::tcp::endpoint> fEndpoints;
    std::size_t fNext = 0;
    std::error_code fLastError;
    std::deque<std::string> fOut;
    std::size_t fSent = 0; // bytes of fOut.front() written
    bool bResolving = false;
    bool bConnecting = false;
    bool bUp = false;
    bool bWriting = false;
    bool bClosed = false;
    bool bTimedOut = false;
};
