// One TCP connection to a device on the client's Asio loop: the host looked up without holding
// the loop (a literal address is not looked up at all), each of its addresses tried in turn within
// one connect limit, bytes received handed on in order, bytes sent in order. Knows no frames.
// Every handler runs on the loop's thread; after Close none is called again.
//
// A name is looked up on a thread of its own, up to KMaxLookups at once in the process (more wait
// for a free one), so that a name whose lookup never ends holds no other: the system's resolver
// answers one lookup at a time per thread, however long it takes. A lookup cannot be called back;
// a closed connection's lookup runs to its end on its thread and its answer is dropped there, so
// the loop never waits for it.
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

struct addrinfo;

inline constexpr std::size_t KMaxLookups = 32;

// How names are looked up: the system's getaddrinfo, or a stand-in a test puts in its place for
// the whole process (nullptr puts getaddrinfo back). Its results are freed with freeaddrinfo.
using TLookupFunction = int (*)(const char* Host, const char* Service, const addrinfo* Hints,
                                addrinfo** Results);
void SetLookupFunction(TLookupFunction Lookup);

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
    struct TLookup;

    // The addresses a lookup found (none: the name was not found), on the loop.
    void Resolved(std::vector<asio::ip::tcp::endpoint> Endpoints);

private:
    // Drops the lookup's answer, if it is still to come.
    void EndLookup();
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
    std::shared_ptr<TLookup> fLookup;                      // the name's lookup under way
    std::optional<std::chrono::milliseconds> fLookupLimit; // the connect's, once it is looked up
    asio::ip::tcp::socket fSocket;
    asio::steady_timer fLimit;
    std::vector<asio::ip::tcp::endpoint> fEndpoints;
    std::size_t fNext = 0;
    std::error_code fLastError;
    std::deque<std::string> fOut;
    std::size_t fSent = 0; // bytes of fOut.front() written
    bool bConnecting = false;
    bool bUp = false;
    bool bWriting = false;
    bool bClosed = false;
    bool bTimedOut = false;
};
