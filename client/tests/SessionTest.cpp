// One device session against the emulator and scripted peers on the loopback: every address
// family and a name, the reasons a connect fails, replies that come late, never, or too long, and
// a stop asked for while the session waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <client/Session.h>
#include <kolmsim/KolmSim.h>
#include <testsupport/DeviceFrames.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/ScriptedPeer.h>
#include <testsupport/Wait.h>

namespace {

using namespace std::chrono_literals;

const std::vector<TQueueCommand> KReadC0 = {{false, 0xC0, 0}};

std::unique_ptr<TKolmSim> StartedSim(const std::string& Address) {
    TKolmSimOptions O;
    O.Address = Address;
    O.Port = 0;
    auto Sim = std::make_unique<TKolmSim>(O);
    Sim->Start();
    return Sim;
}

// Whether the resolver names Host by an IPv6 address too ("localhost" is ::1 as well where the
// hosts file says so).
bool HasIpv6Address(const char* Host) {
    addrinfo Hints{};
    Hints.ai_family = AF_INET6;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    const bool bFound = ::getaddrinfo(Host, nullptr, &Hints, &Found) == 0;
    if (Found != nullptr) {
        ::freeaddrinfo(Found);
    }
    return bFound;
}

bool Ipv6Loopback() {
    const int Fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        return false;
    }
    sockaddr_in6 A{};
    A.sin6_family = AF_INET6;
    A.sin6_addr = in6addr_loopback;
    const bool bOk = ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    ::close(Fd);
    return bOk;
}

class TQuietPeer : public TScriptedPeer {};

} // namespace

// The same read over IPv4, IPv6 and a name, whichever family the device listens on: "localhost"
// names both loopbacks, and each of its addresses is tried in turn.
TEST(Session, ReadsOverEitherFamilyAndAName) {
    const bool b6 = Ipv6Loopback();
    const bool bLocalhost6 = b6 && HasIpv6Address("localhost");
    struct {
        const char* Listen;
        const char* Host;
    } Cases[] = {{"127.0.0.1", "127.0.0.1"},
                 {"127.0.0.1", "localhost"},
                 {"::1", "::1"},
                 {"::1", "localhost"}};
    for (const auto& C : Cases) {
        const bool bOn6 = std::string(C.Listen) == "::1";
        if (bOn6 && (!b6 || (std::string(C.Host) == "localhost" && !bLocalhost6))) {
            continue;
        }
        auto Sim = StartedSim(C.Listen);
        TSession S;
        const THostEnd End = S.Connect(C.Host, Sim->Port(), 5s);
        ASSERT_TRUE(End.Ok()) << C.Listen << " " << C.Host << ": " << ConnectErrorLine(End);
        const TSession::TExchange X = S.Exchange(RequestBytes(KReadC0), KReadC0, 5s);
        ASSERT_TRUE(X.End.Ok()) << C.Listen << " " << C.Host;
        EXPECT_TRUE(X.Check.Matches()) << C.Listen << " " << C.Host;
        ASSERT_EQ(X.Check.Values.size(), 1u);
        EXPECT_EQ(X.Check.Values[0].RegOff, 0xC0);
    }
}

// Why a connect failed, as a value and in the line the front ends show.
TEST(Session, ConnectFailuresSayWhy) {
    TFullBacklog Full;
    struct {
        const char* Case;
        std::string Host;
        std::uint16_t Port;
        std::chrono::milliseconds Timeout;
        TEndKind Kind;
        const char* Line;
    } Cases[] = {
        {"refused", "127.0.0.1", DeadPort(), 5s, TEndKind::Refused,
         "Error 1203 from TClientConnection.Connect: connection refused."},
        {"not found", "no-such-host.invalid", 1, 5s, TEndKind::NotFound,
         "Error 1203 from TClientConnection.Connect: host not found."},
        {"never answered", "127.0.0.1", Full.Port(), 300ms, TEndKind::NoConnectionInTime, ""},
    };
    const int Fds = OpenFds();
    for (const auto& C : Cases) {
        TSession S;
        const THostEnd End = S.Connect(C.Host, C.Port, C.Timeout);
        EXPECT_EQ(End.Kind, C.Kind) << C.Case;
        EXPECT_FALSE(S.Connected()) << C.Case;
        if (*C.Line != '\0') {
            EXPECT_TRUE(End.ConnectFailure()) << C.Case;
            EXPECT_EQ(ConnectErrorLine(End), C.Line) << C.Case;
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenFds() <= Fds; })) << OpenFds() << " descriptors";
}

// Out of descriptors, as a fleet larger than the process may open: no socket can be made, which
// is said apart from a connect that failed.
TEST(Session, NoSocketIsSaid) {
    TSession S;
    // A connect first, so that the loop's own descriptors are made before the limit below.
    EXPECT_EQ(S.Connect("127.0.0.1", DeadPort(), 5s).Kind, TEndKind::Refused);
    // The lowest free descriptor becomes the limit, so that no further one can be made.
    const int Lowest = ::dup(0);
    ASSERT_GE(Lowest, 0);
    ::close(Lowest);
    rlimit Old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Old), 0);
    rlimit Tight = Old;
    Tight.rlim_cur = static_cast<rlim_t>(Lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Tight), 0);
    const THostEnd End = S.Connect("127.0.0.1", 1, 5s);
    ::setrlimit(RLIMIT_NOFILE, &Old);
    EXPECT_EQ(End.Kind, TEndKind::NoSocket);
    EXPECT_EQ(ConnectErrorLine(End), "Error 1222 from TClientConnection.Connect: " +
                                         std::system_category().message(EMFILE) + ".");
}

// A reply that comes after its exchange gave up is not taken for the next one's: the next
// exchange skips it and gets its own.
TEST(Session, ALateReplyIsSkippedByTheNextExchange) {
    TQuietPeer Peer;
    TSession S;
    ASSERT_TRUE(S.Connect("127.0.0.1", Peer.Port(), 5s).Ok());
    const std::string Request = RequestBytes(KReadC0);
    EXPECT_EQ(S.Exchange(Request, KReadC0, 100ms).End.Kind, TEndKind::ReplyTimeout);
    ASSERT_TRUE(Peer.WaitForReceived(Request.size(), 5s));
    std::thread Answer([&] {
        ASSERT_TRUE(Peer.WaitForReceived(2 * Request.size(), 10s));
        Peer.Send(Frame('R', ReadReply32(0xC0, 1)) + Frame('R', ReadReply32(0xC0, 2)));
    });
    const TSession::TExchange X = S.Exchange(Request, KReadC0, 10s);
    Answer.join();
    ASSERT_TRUE(X.End.Ok());
    ASSERT_EQ(X.Check.Values.size(), 1u);
    EXPECT_EQ(X.Check.Values[0].Value, 2u);
}

// A length past anything the device sends ends the connection: the stream holds no frames to
// trust any more; a device that hangs up while a reply is awaited ends it too.
TEST(Session, AnImpossibleLengthOrAHangUpEndsTheConnection) {
    for (const bool bHangUp : {false, true}) {
        TQuietPeer Peer;
        TSession S;
        ASSERT_TRUE(S.Connect("127.0.0.1", Peer.Port(), 5s).Ok());
        std::thread Answer([&] {
            ASSERT_TRUE(Peer.WaitForReceived(1, 10s));
            if (bHangUp) {
                Peer.DropConnection();
            } else {
                Peer.Send(std::string("R") + Le32(KMaxMessagePayload + 1) + std::string(64, 'x'));
            }
        });
        const TSession::TExchange X = S.Exchange(RequestBytes(KReadC0), KReadC0, 10s);
        Answer.join();
        EXPECT_EQ(X.End.Kind, bHangUp ? TEndKind::Reset : TEndKind::TooLong);
        if (!bHangUp) {
            EXPECT_EQ(X.End.Announced, KMaxMessagePayload + 1);
        }
        EXPECT_FALSE(S.Connected());
        EXPECT_EQ(S.Exchange(RequestBytes(KReadC0), KReadC0, 10s).End.Kind, TEndKind::Reset);
    }
}

// A stop asked for from another thread ends the wait at once, and a later wait at its start; a
// wake-up that does not mean "stop" leaves the wait going.
TEST(Session, AStopEndsTheWait) {
    TQuietPeer Peer;
    TStopSignal Stop;
    TSession S;
    ASSERT_TRUE(S.Connect("127.0.0.1", Peer.Port(), 5s, Stop.Interrupt()).Ok());

    int Ends[2];
    ASSERT_EQ(::pipe2(Ends, O_CLOEXEC | O_NONBLOCK), 0);
    // Asked once as the wait starts, once for the first byte (not yet a stop), once for the second.
    std::atomic<int> Asked{0};
    std::atomic<bool> bMeant{false};
    const TInterrupt NotYet{Ends[0], [&] {
                                ++Asked;
                                return bMeant.load();
                            }};
    std::thread Wake([&] {
        const char Byte = 0;
        ASSERT_TRUE(WaitUntil([&] { return Asked.load() >= 1; }));
        ASSERT_EQ(::write(Ends[1], &Byte, 1), 1);
        ASSERT_TRUE(WaitUntil([&] { return Asked.load() >= 2; }));
        bMeant = true;
        ASSERT_EQ(::write(Ends[1], &Byte, 1), 1);
    });
    EXPECT_EQ(S.Exchange(RequestBytes(KReadC0), KReadC0, 60s, NotYet).End.Kind, TEndKind::Stopped);
    Wake.join();
    ::close(Ends[0]);
    ::close(Ends[1]);

    std::thread Stopper([&] {
        ASSERT_TRUE(Peer.WaitForReceived(2 * RequestBytes(KReadC0).size(), 10s));
        Stop.Request();
    });
    const auto Began = std::chrono::steady_clock::now();
    EXPECT_EQ(S.Exchange(RequestBytes(KReadC0), KReadC0, 60s, Stop.Interrupt()).End.Kind,
              TEndKind::Stopped);
    Stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - Began, 30s);
    EXPECT_EQ(S.Exchange(RequestBytes(KReadC0), KReadC0, 60s, Stop.Interrupt()).End.Kind,
              TEndKind::Stopped);
}

// A handler that raises (here the interrupt check) ends the connection, and its error reaches the
// caller: none is swallowed, and the next exchange finds the connection gone.
TEST(Session, AHandlerThatRaisesEndsTheConnection) {
    TQuietPeer Peer;
    TSession S;
    ASSERT_TRUE(S.Connect("127.0.0.1", Peer.Port(), 5s).Ok());
    int Ends[2];
    ASSERT_EQ(::pipe2(Ends, O_CLOEXEC | O_NONBLOCK), 0);
    // Asked once as the wait starts, then for the byte, on the loop.
    int Asked = 0;
    const TInterrupt Failing{Ends[0], [&Asked]() -> bool {
                                 if (++Asked > 1) {
                                     throw std::runtime_error("The check failed.");
                                 }
                                 return false;
                             }};
    const char Byte = 0;
    ASSERT_EQ(::write(Ends[1], &Byte, 1), 1);
    try {
        S.Exchange(RequestBytes(KReadC0), KReadC0, 60s, Failing);
        ADD_FAILURE() << "the check's error was swallowed";
    } catch (const std::runtime_error& E) {
        EXPECT_STREQ(E.what(), "The check failed.");
    }
    EXPECT_FALSE(S.Connected());
    EXPECT_EQ(S.Exchange(RequestBytes(KReadC0), KReadC0, 60s).End.Kind, TEndKind::Reset);
    ::close(Ends[0]);
    ::close(Ends[1]);
}
