// One connection of the client's loop, below the session: a name's addresses are tried in turn
// until one takes the connection, and the reason the last one gave is the one told; a name whose
// lookup never ends holds no other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <string_view>

#include "Connection.h"
#include <client/Fleet.h>
#include <kolmsim/KolmSim.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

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

// A lookup that never ends for names beginning with "stuck", until the test releases them; the
// system's for every other name.
struct TStuckNames {
    std::mutex hMutex; // guards the fields below
    std::condition_variable Released;
    bool bReleased = false;
};
TStuckNames gStuck;

int StuckLookup(const char* Host, const char* Service, const addrinfo* Hints, addrinfo** Results) {
    if (std::string_view(Host).starts_with("stuck")) {
        std::unique_lock<std::mutex> Lock(gStuck.hMutex);
        gStuck.Released.wait(Lock, [] { return gStuck.bReleased; });
        return EAI_NONAME;
    }
    return ::getaddrinfo(Host, Service, Hints, Results);
}

// Each host's end; the stuck names are released once the one named "localhost" has ended.
class TEnds : public TFleetListener {
public:
    explicit TEnds(std::size_t Hosts) : Ends(Hosts) {}
    bool OnReply(std::size_t, const TMessageItem&, const TReplyCheck&) override { return false; }
    void OnEnd(std::size_t Host, const THostEnd& End) override {
        Ends[Host] = End.Kind;
        if (Host == Ends.size() - 1) {
            std::lock_guard<std::mutex> Lock(gStuck.hMutex);
            gStuck.bReleased = true;
            gStuck.Released.notify_all();
        }
    }
    std::vector<TEndKind> Ends;
};

} // namespace

// Sixteen names whose lookups never end come before "localhost": its device answers all the same,
// and each stuck name ends on its own once its lookup does.
TEST(Connection, AStuckLookupHoldsNoOtherName) {
    TKolmSimOptions O;
    O.Port = 0;
    TKolmSim Sim(O);
    Sim.Start();
    const int Threads = ThreadCount();
    SetLookupFunction(&StuckLookup);
    std::vector<THostPort> Hosts;
    for (int i = 0; i < 16; ++i) {
        Hosts.push_back(THostPort{"stuck" + std::to_string(i) + ".test", Sim.Port()});
    }
    Hosts.push_back(THostPort{"localhost", Sim.Port()});
    TFleetRequest Request;
    Request.Commands = {TQueueCommand{false, 0x17, 0}};
    Request.Bytes = RequestBytes(Request.Commands);
    // Ample: the bound is not what is tried here, and a stuck localhost would end only with it.
    Request.ConnectTimeout = Request.Timeout = 60s;
    TEnds Ends(Hosts.size());
    RunFleet(Hosts, Request, Ends);
    SetLookupFunction(nullptr);
    EXPECT_EQ(Ends.Ends.back(), TEndKind::Done);
    for (std::size_t i = 0; i + 1 < Hosts.size(); ++i) {
        EXPECT_EQ(Ends.Ends[i], TEndKind::NotFound) << Hosts[i].Name;
    }
    // The lookups' threads end once no name waits.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= Threads; })) << ThreadCount();
}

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
