// One connection of the client's loop, below the session: a name's addresses are tried in turn
// until one takes the connection, and the reason the last one gave is the one told.
#include <gtest/gtest.h>

#include <chrono>

#include "Connection.h"
#include <testsupport/LoopbackListener.h>

namespace {

using namespace std::chrono_literals;

asio::ip::tcp::endpoint Loopback(std::uint16_t Port) {
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), Port);
}

// How the connect to Endpoints ended.
THostEnd ConnectTo(const std::vector<asio::ip::tcp::endpoint>& Endpoints) {
    asio::io_context Io;
    THostEnd Seen{TEndKind::Stopped, {}, 0, {}};
    TClientConnection::THandler Handler;
    Handler.OnConnect = [&Seen, &Io](const THostEnd& End) {
        Seen = End;
        Io.stop();
    };
    auto Conn = std::make_shared<TClientConnection>(Io, 1024, Handler);
    Conn->ConnectTo(Endpoints, 5000ms);
    Io.run_for(10s);
    Conn->Close();
    return Seen;
}

} // namespace

TEST(Connection, EachAddressInTurn) {
    std::uint16_t Live = 0;
    const int hListen = ListenOnLoopback(4, Live);
    struct {
        const char* Case;
        std::vector<asio::ip::tcp::endpoint> Endpoints;
        TEndKind Kind;
    } Cases[] = {
        {"the first refuses, the second takes it",
         {Loopback(DeadPort()), Loopback(Live)},
         TEndKind::Done},
        {"the first takes it", {Loopback(Live), Loopback(DeadPort())}, TEndKind::Done},
        {"every one refuses", {Loopback(DeadPort()), Loopback(DeadPort())}, TEndKind::Refused},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(ConnectTo(C.Endpoints).Kind, C.Kind) << C.Case;
    }
    ::close(hListen);
}
