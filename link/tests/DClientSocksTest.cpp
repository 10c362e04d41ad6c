// The link against a real peer on 127.0.0.1 (ephemeral port) driven by the test thread itself.
#include <link/DClientSocks.h>
#include <link/ReceiveHold.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A name that cannot be resolved and never leaves the machine: its first label is longer than
// the 63 characters DNS allows, so the resolver refuses it without sending a query.
const std::string KUnresolvableHost = std::string(70, 'x') + ".invalid";
constexpr auto KDeadline = 10s;

// One accepted connection on the peer's side; closed once.
class TPeerConn {
public:
    explicit TPeerConn(int Fd) : hSocket(Fd) {}
    ~TPeerConn() { Close(); }
    TPeerConn(const TPeerConn&) = delete;
    TPeerConn& operator=(const TPeerConn&) = delete;

    void Close() {
        if (hSocket >= 0) {
            close(hSocket);
        }
        hSocket = -1;
    }
    // Makes the close reset the connection instead of a graceful end.
    void CloseWithReset() {
        const linger L{1, 0};
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, &L, sizeof(L));
        Close();
    }
    void Write(const std::string& S) const {
        std::size_t Off = 0;
        while (Off < S.size()) {
            const ssize_t N = send(hSocket, S.data() + Off, S.size() - Off, MSG_NOSIGNAL);
            ASSERT_GT(N, 0) << std::strerror(errno);
            Off += static_cast<std::size_t>(N);
        }
    }
    // Reads until N bytes came, the link closed, or the deadline passed.
    std::string Read(std::size_t N) const {
        std::string S;
        const auto End = std::chrono::steady_clock::now() + KDeadline;
        char Buf[65536];
        while (S.size() < N && std::chrono::steady_clock::now() < End) {
            pollfd P{hSocket, POLLIN, 0};
            if (poll(&P, 1, 100) <= 0) {
                continue;
            }
            const ssize_t R = recv(hSocket, Buf, std::min(sizeof(Buf), N - S.size()), 0);
            if (R <= 0) {
                break;
            }
            S.append(Buf, static_cast<std::size_t>(R));
        }
        return S;
    }
    // Reads until what came ends with Suffix, the link closed, or the deadline passed.
    std::string ReadThrough(const std::string& Suffix) const {
        std::string S;
        const auto End = std::chrono::steady_clock::now() + KDeadline;
        char Buf[65536];
        while (!S.ends_with(Suffix) && std::chrono::steady_clock::now() < End) {
            pollfd P{hSocket, POLLIN, 0};
            if (poll(&P, 1, 100) <= 0) {
                continue;
            }
            const ssize_t R = recv(hSocket, Buf, sizeof(Buf), 0);
            if (R <= 0) {
                break;
            }
            S.append(Buf, static_cast<std::size_t>(R));
        }
        return S;
    }
    // Everything until the link closes its side; "<timeout>" appended if it never does.
    std::string ReadToEnd() const {
        std::string S;
        const auto End = std::chrono::steady_clock::now() + KDeadline;
        char Buf[65536];
        while (std::chrono::steady_clock::now() < End) {
            pollfd P{hSocket, POLLIN, 0};
            if (poll(&P, 1, 100) <= 0) {
                continue;
            }
            const ssize_t R = recv(hSocket, Buf, sizeof(Buf), 0);
            if (R <= 0) {
                return S;
            }
            S.append(Buf, static_cast<std::size_t>(R));
        }
        return S + "<timeout>";
    }
    // Appends what arrives within 100 ms to To; false once the link closed its side.
    bool ReadSome(std::string& To) const {
        pollfd P{hSocket, POLLIN, 0};
        if (poll(&P, 1, 100) <= 0) {
            return true;
        }
        char Buf[65536];
        const ssize_t R = recv(hSocket, Buf, sizeof(Buf), 0);
        if (R <= 0) {
            return false;
        }
        To.append(Buf, static_cast<std::size_t>(R));
        return true;
    }
    // Writes S from Off on without waiting, until the socket has taken none of it for 200 ms;
    // returns where it got.
    std::size_t WriteUntilHeld(const std::string& S, std::size_t Off) const {
        while (Off < S.size()) {
            const ssize_t N =
                send(hSocket, S.data() + Off, S.size() - Off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (N > 0) {
                Off += static_cast<std::size_t>(N);
                continue;
            }
            pollfd P{hSocket, POLLOUT, 0};
            if (poll(&P, 1, 200) == 0) {
                break;
            }
        }
        return Off;
    }
    // Bytes that arrived and were not read yet.
    std::size_t Pending() const {
        int N = 0;
        ioctl(hSocket, FIONREAD, &N);
        return static_cast<std::size_t>(N);
    }
    void StopReading() const {
        const int Small = 4096;
        setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, &Small, sizeof(Small));
    }

private:
    int hSocket;
};

// Listening socket on 127.0.0.1 with an ephemeral port.
class TPeer {
public:
    TPeer() { hListen = ListenOnLoopback(16, fPort); }
    ~TPeer() { close(hListen); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    std::uint16_t Port() const { return fPort; }
    std::unique_ptr<TPeerConn> Accept() const {
        pollfd P{hListen, POLLIN, 0};
        if (poll(&P, 1, static_cast<int>(std::chrono::milliseconds(KDeadline).count())) != 1) {
            return nullptr;
        }
        const int C = accept4(hListen, nullptr, nullptr, SOCK_CLOEXEC);
        return C < 0 ? nullptr : std::make_unique<TPeerConn>(C);
    }

private:
    int hListen = -1;
    std::uint16_t fPort = 0;
};

// Records what the link's events report.
class TRecorder {
public:
    explicit TRecorder(TDClientSock& S, bool bThrowOnData = false) {
        S.OnGotData = [this, bThrowOnData](TDClientSock& C) {
            const std::string Got = C.ReceiveStr();
            {
                std::lock_guard<std::mutex> L(hMutex);
                fData += Got;
                ++fBlocks;
                fDataThread = std::this_thread::get_id();
            }
            if (bThrowOnData) {
                throw std::runtime_error("handler failure");
            }
        };
        S.OnDisconnect = [this](TDClientSock& C) {
            std::lock_guard<std::mutex> L(hMutex);
            ++fDisconnects;
            bConnectedSeen = bConnectedSeen || C.Connected();
            fDisconnectThread = std::this_thread::get_id();
        };
    }
    std::string Take() {
        std::lock_guard<std::mutex> L(hMutex);
        return std::exchange(fData, {});
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> L(hMutex);
        return fData.size();
    }
    int Blocks() {
        std::lock_guard<std::mutex> L(hMutex);
        return fBlocks;
    }
    int Disconnects() {
        std::lock_guard<std::mutex> L(hMutex);
        return fDisconnects;
    }
    bool ConnectedSeenAtDisconnect() {
        std::lock_guard<std::mutex> L(hMutex);
        return bConnectedSeen;
    }
    std::thread::id DataThread() {
        std::lock_guard<std::mutex> L(hMutex);
        return fDataThread;
    }
    std::thread::id DisconnectThread() {
        std::lock_guard<std::mutex> L(hMutex);
        return fDisconnectThread;
    }
    bool WaitForData(std::size_t N) {
        return WaitUntil([&] { return Size() >= N; });
    }
    bool WaitForDisconnects(int N) {
        return WaitUntil([&] { return Disconnects() >= N; });
    }

private:
    std::mutex hMutex;
    std::string fData;
    int fBlocks = 0;
    int fDisconnects = 0;
    bool bConnectedSeen = false;
    std::thread::id fDataThread, fDisconnectThread;
};

std::string Pattern(std::size_t N) {
    std::string S(N, '\0');
    for (std::size_t I = 0; I < N; ++I) {
        S[I] = static_cast<char>((I * 7 + I / 251) & 0xFF);
    }
    return S;
}

class LinkTest : public ::testing::Test {
protected:
    // A sanitizer runtime starts a helper thread with the first thread of the process; one
    // thread made here keeps that out of the counts the tests compare.
    LinkTest() {
        std::thread([] {}).join();
    }

    // Connects Sock to the peer and returns the peer's side (null after a failure).
    std::unique_ptr<TPeerConn> Connect(TDClientSock& Sock, const char* Host = "127.0.0.1") {
        EXPECT_EQ(Sock.ConnectTo(Host, Peer.Port()), ERROR_SUCCESS);
        return Sock.Connected() ? Peer.Accept() : nullptr;
    }

    TPeer Peer;
    TSocketLibrary SocketLibrary;
};

TEST(LinkHelpers, MotorolaWordAndHostToIP) {
    EXPECT_EQ(MotorolaWord(0x494F), 0x4F49);
    EXPECT_EQ(MotorolaWord(18767), htons(18767));
    const struct {
        const char* Host;
        std::uint32_t Want;
    } Cases[] = {
        {"127.0.0.1", htonl(0x7F000001)},
        {"127.1.2.3", htonl(0x7F010203)}, // parsed, never looked
                                          // up or contacted
        {"localhost", htonl(0x7F000001)},
        {KUnresolvableHost.c_str(), 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(HostToIP(C.Host), C.Want) << C.Host;
    }
}

TEST_F(LinkTest, QueuedBeforeConnectGoFirstInPostingOrder) {
    TDClientSock Sock;
    Sock.PostSendStr(""); // neither queued nor a wake-up: a wake-up would end the send thread
    Sock.PostSendStr("A");
    Sock.PostSendStr("BB");
    Sock.PostSendStr("CCC");
    auto Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    Sock.PostSendStr("DDDD");
    EXPECT_EQ(Conn->Read(10), "ABBCCCDDDD");
    EXPECT_TRUE(Sock.Connected());
}

TEST_F(LinkTest, BurstArrivesWholeInOrderOverSeveralBlocks) {
    TDClientSock Sock;
    TRecorder Rec(Sock);
    auto Conn = Connect(Sock, "localhost");
    ASSERT_TRUE(Conn);
    const std::string Burst = Pattern(5 * BufBlockSize + 1234);
    Conn->Write(Burst);
    ASSERT_TRUE(Rec.WaitForData(Burst.size()));
    EXPECT_EQ(Rec.Take(), Burst);
    EXPECT_GE(Rec.Blocks(), 6);
    EXPECT_EQ(Sock.ReceiveStr(), "");
    EXPECT_EQ(Sock.ReceiveStr(), "");
}

TEST_F(LinkTest, ThrowingOnGotDataDoesNotStopReception) {
    TDClientSock Sock;
    TRecorder Rec(Sock, /*bThrowOnData=*/true);
    auto Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    std::string Want;
    for (const char* Part : {"one", "two", "three"}) {
        Conn->Write(Part);
        Want += Part;
        ASSERT_TRUE(Rec.WaitForData(Want.size())) << Part;
    }
    EXPECT_EQ(Rec.Take(), Want);
    EXPECT_GE(Rec.Blocks(), 3);
    EXPECT_TRUE(Sock.Connected());
    EXPECT_EQ(Rec.Disconnects(), 0);
}

enum class TEnd { PeerClose, PeerReset, LocalDisconnect };

class LinkEndTest : public LinkTest, public ::testing::WithParamInterface<TEnd> {};

// Each way a connection ends gives one OnDisconnect on the receive thread with bConnected already
// false; what is posted afterwards waits for the next connection, whose send thread the earlier
// end does not stop.
TEST_P(LinkEndTest, EndsOnceThenNextConnectionCarriesTheQueue) {
    TDClientSock Sock;
    TRecorder Rec(Sock);
    auto Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    Conn->Write("x");
    ASSERT_TRUE(Rec.WaitForData(1));

    switch (GetParam()) {
    case TEnd::PeerClose:
        Conn->Close();
        break;
    case TEnd::PeerReset:
        Conn->CloseWithReset();
        break;
    case TEnd::LocalDisconnect:
        Sock.Disconnect();
        Sock.Disconnect(); // a second call reaches nothing
        break;
    }
    ASSERT_TRUE(Rec.WaitForDisconnects(1));
    EXPECT_FALSE(Sock.Connected());
    EXPECT_FALSE(Rec.ConnectedSeenAtDisconnect());
    EXPECT_EQ(Rec.DisconnectThread(), Rec.DataThread());
    EXPECT_NE(Rec.DisconnectThread(), std::this_thread::get_id());
    if (GetParam() == TEnd::LocalDisconnect) {
        EXPECT_EQ(Conn->ReadToEnd(), "");
    }
    Conn.reset();

    Sock.PostSendStr("late");
    Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    EXPECT_EQ(Conn->Read(4), "late");
    Sock.PostSendStr("next");
    EXPECT_EQ(Conn->Read(4), "next");
    EXPECT_TRUE(Sock.Connected());
    EXPECT_EQ(Rec.Disconnects(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkEndTest,
                         ::testing::Values(TEnd::PeerClose, TEnd::PeerReset,
                                           TEnd::LocalDisconnect));

// Sending into a connection the peer has closed must end the connection, not raise SIGPIPE; the
// failed send's wake-up must not stop the next connection's send thread.
TEST_F(LinkTest, PeerGoneWhileSendingEndsConnectionWithoutSignal) {
    TDClientSock Sock;
    TRecorder Rec(Sock);
    auto Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    // The peer reads nothing, so the send thread is blocked in send when the peer goes, in the
    // middle of a string. Each string is one letter, the next string's differs.
    constexpr int KStrings = 128;
    const auto Big = [](int I) {
        return std::string(BufBlockSize, static_cast<char>('A' + I % 26));
    };
    for (int I = 0; I < KStrings; ++I) {
        Sock.PostSendStr(Big(I));
    }
    ASSERT_TRUE(WaitUntil([&] { return Conn->Pending() >= BufBlockSize; }));
    Conn->Close();
    ASSERT_TRUE(Rec.WaitForDisconnects(1));
    EXPECT_FALSE(Sock.Connected());

    Sock.PostSendStr("MARK1");
    Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    // Whatever stayed queued goes first, then the mark: the string the failure cut and all
    // strings behind it, whole and in posting order.
    const std::string Got = Conn->ReadThrough("MARK1");
    ASSERT_TRUE(Got.ends_with("MARK1"));
    ASSERT_EQ((Got.size() - 5) % BufBlockSize, 0u);
    const int Again = static_cast<int>((Got.size() - 5) / BufBlockSize);
    ASSERT_GT(Again, 0);
    for (int J = 0; J < Again; ++J) {
        ASSERT_EQ(Got.substr(static_cast<std::size_t>(J) * BufBlockSize, BufBlockSize),
                  Big(KStrings - Again + J))
            << "string " << J << " of " << Again;
    }
    Sock.PostSendStr("MARK2");
    EXPECT_EQ(Conn->Read(5), "MARK2");
    EXPECT_EQ(Rec.Disconnects(), 1);
}

// A string posted just after Disconnect may meet the old send thread on the shut-down socket;
// it must still go out, first, on the next connection.
TEST_F(LinkTest, PostedRightAfterDisconnectGoesOutOnNextConnection) {
    TDClientSock Sock;
    TRecorder Rec(Sock);
    auto Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    for (int I = 0; I < 50; ++I) {
        Sock.Disconnect();
        const std::string Mark = "M" + std::to_string(1000 + I);
        Sock.PostSendStr(Mark);
        ASSERT_TRUE(Rec.WaitForDisconnects(I + 1));
        Conn = Connect(Sock);
        ASSERT_TRUE(Conn);
        EXPECT_EQ(Conn->Read(Mark.size()), Mark) << "cycle " << I;
    }
}

TEST_F(LinkTest, FailedConnectReports1203AndStartsNoThread) {
    // A bound socket that does not listen: connecting to its port is refused.
    const int Closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof(A);
    ASSERT_EQ(bind(Closed, reinterpret_cast<sockaddr*>(&A), L), 0);
    ASSERT_EQ(getsockname(Closed, reinterpret_cast<sockaddr*>(&A), &L), 0);
    const struct {
        const char* Host;
        std::uint16_t Port;
    } Cases[] = {{KUnresolvableHost.c_str(), Peer.Port()}, {"127.0.0.1", ntohs(A.sin_port)}};

    for (const auto& C : Cases) {
        TDClientSock Sock;
        TRecorder Rec(Sock);
        int Connects = 0;
        Sock.OnConnect = [&](TDClientSock&) { ++Connects; };
        const int Fds = OpenFds(), Tasks = ThreadCount();
        EXPECT_EQ(Sock.ConnectTo(C.Host, C.Port), ERROR_NO_NET_OR_BAD_PATH) << C.Host;
        EXPECT_EQ(ThreadCount(), Tasks) << C.Host;
        EXPECT_EQ(OpenFds(), Fds) << C.Host;
        EXPECT_FALSE(Sock.Connected());
        EXPECT_EQ(Connects, 0);
        EXPECT_EQ(Rec.Disconnects(), 0);
    }
    close(Closed);
}

enum class TState { NeverConnected, FailedConnect, Connected, Ended, SendBlocked };

class LinkDestroyTest : public LinkTest, public ::testing::WithParamInterface<TState> {};

TEST_P(LinkDestroyTest, DestroyReturnsAndLeavesNothingBehind) {
    const int Fds = OpenFds(), Tasks = ThreadCount();
    std::unique_ptr<TPeerConn> Conn;
    auto Sock = std::make_unique<TDClientSock>();
    TRecorder Rec(*Sock);
    int WantDisconnects = 1;
    switch (GetParam()) {
    case TState::NeverConnected:
        WantDisconnects = 0;
        break;
    case TState::FailedConnect:
        ASSERT_EQ(Sock->ConnectTo(KUnresolvableHost, Peer.Port()), ERROR_NO_NET_OR_BAD_PATH);
        WantDisconnects = 0;
        break;
    case TState::Connected:
    case TState::Ended:
    case TState::SendBlocked:
        Conn = Connect(*Sock);
        ASSERT_TRUE(Conn);
        break;
    }
    if (GetParam() == TState::Ended) {
        Conn->Close();
        ASSERT_TRUE(Rec.WaitForDisconnects(1));
    }
    if (GetParam() == TState::SendBlocked) {
        // The peer reads nothing: the send thread blocks in send once the buffers are full, and
        // Destroy's shutdown makes that send fail with a broken pipe, which must not raise SIGPIPE.
        Conn->StopReading();
        for (int I = 0; I < 256; ++I) {
            Sock->PostSendStr(std::string(BufBlockSize, 's'));
        }
    }
    Sock.reset();
    EXPECT_EQ(Rec.Disconnects(), WantDisconnects);
    Conn.reset();
    EXPECT_EQ(ThreadCount(), Tasks);
    EXPECT_EQ(OpenFds(), Fds);
}

INSTANTIATE_TEST_SUITE_P(States, LinkDestroyTest,
                         ::testing::Values(TState::NeverConnected, TState::FailedConnect,
                                           TState::Connected, TState::Ended, TState::SendBlocked));

// One object through many connections, ended in turn by a local Disconnect, by the peer, and by
// Disconnect followed at once by ConnectTo (the windows' way): every string reaches the connection
// it was meant for, or the next one when posted in between; the end of one connection never
// touches the next; nothing is left open or running.
TEST_F(LinkTest, ManyConnectCyclesLoseNothingAndLeakNothing) {
    const int Tasks = ThreadCount();
    auto Sock = std::make_unique<TDClientSock>();
    // The link keeps one descriptor of its own for its life, beside its connections' sockets.
    const int Fds = OpenFds();
    TRecorder Rec(*Sock);
    std::string Late;
    std::unique_ptr<TPeerConn> Previous; // still ending when the next ConnectTo is called
    constexpr int KCycles = 200;
    for (int I = 0; I < KCycles; ++I) {
        SCOPED_TRACE(I);
        ASSERT_EQ(Sock->ConnectTo("127.0.0.1", Peer.Port()), ERROR_SUCCESS);
        ASSERT_TRUE(Sock->Connected());
        if (Previous) {
            ASSERT_EQ(Rec.Disconnects(), I); // ConnectTo waited for the earlier end
            ASSERT_EQ(Previous->ReadToEnd(), "");
            Previous.reset();
        }
        auto Conn = Peer.Accept();
        ASSERT_TRUE(Conn);
        const std::string Req = "req" + std::to_string(I);
        Sock->PostSendStr(Req);
        ASSERT_EQ(Conn->Read(Late.size() + Req.size()), Late + Req);
        Late.clear();
        const std::string Rep = "rep" + std::to_string(I);
        Conn->Write(Rep);
        ASSERT_TRUE(Rec.WaitForData(Rep.size()));
        ASSERT_EQ(Rec.Take(), Rep);
        ASSERT_LE(ThreadCount(), Tasks + 2);

        switch (I % 3) {
        case 0:
            Sock->Disconnect();
            ASSERT_EQ(Conn->ReadToEnd(), ""); // nothing meant for another connection
            break;
        case 1:
            Conn->Close();
            break;
        case 2:
            Sock->Disconnect();
            Previous = std::move(Conn);
            continue;
        }
        ASSERT_TRUE(Rec.WaitForDisconnects(I + 1));
        ASSERT_EQ(Rec.Disconnects(), I + 1);
        Conn.reset();
        Late = "late" + std::to_string(I);
        Sock->PostSendStr(Late);
    }
    ASSERT_TRUE(Rec.WaitForDisconnects(KCycles));
    Previous.reset();
    ASSERT_TRUE(WaitUntil([&] { return OpenFds() == Fds; }));
    Sock.reset();
    EXPECT_EQ(ThreadCount(), Tasks);
    EXPECT_EQ(OpenFds(), Fds - 1);
    EXPECT_EQ(Rec.Disconnects(), KCycles);
}

// ConnectTo on a live connection ends that one first (with its OnDisconnect) and the new one
// stays up.
TEST_F(LinkTest, ConnectToWhileConnectedEndsTheEarlierConnectionFirst) {
    TDClientSock Sock;
    TRecorder Rec(Sock);
    auto First = Connect(Sock);
    ASSERT_TRUE(First);
    ASSERT_EQ(Sock.ConnectTo("127.0.0.1", Peer.Port()), ERROR_SUCCESS);
    EXPECT_EQ(Rec.Disconnects(), 1);
    EXPECT_EQ(First->ReadToEnd(), "");
    auto Second = Peer.Accept();
    ASSERT_TRUE(Second);
    Sock.PostSendStr("second");
    EXPECT_EQ(Second->Read(6), "second");
    Second->Write("back");
    ASSERT_TRUE(Rec.WaitForData(4));
    EXPECT_EQ(Rec.Take(), "back");
    EXPECT_TRUE(Sock.Connected());
    EXPECT_EQ(Rec.Disconnects(), 1);
}

// A paused link holds the peer back through the socket's buffers, and reads everything after
// the resume; the pause holds over connections, and a disconnect ends a paused connection.
TEST_F(LinkTest, PausedReceiveHoldsThePeerBackAndLosesNothing) {
    TDClientSock Sock;
    TRecorder Rec(Sock);
    Sock.PauseReceive();
    auto Conn = Connect(Sock);
    ASSERT_TRUE(Conn);
    EXPECT_TRUE(Sock.ReceivePaused());
    const std::string Stream = Pattern(std::size_t{16} << 20);
    const std::size_t Held = Conn->WriteUntilHeld(Stream, 0);
    EXPECT_LT(Held, Stream.size()) << "the peer was never held back";
    EXPECT_EQ(Rec.Size(), 0u);

    Sock.ResumeReceive();
    EXPECT_FALSE(Sock.ReceivePaused());
    ASSERT_TRUE(Rec.WaitForData(Held));
    // Paused again from inside the stream: at most the block being received comes after it.
    Sock.PauseReceive();
    const std::size_t AtPause = Rec.Size();
    const std::size_t HeldAgain = Conn->WriteUntilHeld(Stream, Held);
    EXPECT_LT(HeldAgain, Stream.size());
    EXPECT_LE(Rec.Size(), AtPause + BufBlockSize);
    Sock.ResumeReceive();
    std::thread Rest([&] { Conn->Write(Stream.substr(HeldAgain)); });
    ASSERT_TRUE(Rec.WaitForData(Stream.size()));
    Rest.join();
    EXPECT_TRUE(Rec.Take() == Stream) << "the stream came changed";

    // A disconnect ends a paused connection promptly. A receive already waiting when the pause
    // came may still take the byte; one that had not begun never does.
    Sock.PauseReceive();
    Conn->Write("x");
    const auto Start = std::chrono::steady_clock::now();
    Sock.Disconnect();
    ASSERT_TRUE(Rec.WaitForDisconnects(1));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 2s);
    const std::string Late = Rec.Take();
    EXPECT_TRUE(Late.empty() || Late == "x") << Late;
    EXPECT_FALSE(Sock.Connected());
    EXPECT_EQ(Conn->ReadToEnd(), "");

    // Still paused on the next connection, which reads once resumed.
    auto Next = Connect(Sock);
    ASSERT_TRUE(Next);
    Next->Write("next");
    Sock.ResumeReceive();
    ASSERT_TRUE(Rec.WaitForData(4));
    EXPECT_EQ(Rec.Take(), "next");
}

// A paused link still sees its peer go: after a close, what the peer sent before it is read to
// its end and the connection ends as usual; after a reset, it ends at once.
TEST_F(LinkTest, PausedReceiveStillSeesThePeerCloseOrReset) {
    for (const bool bReset : {false, true}) {
        SCOPED_TRACE(bReset ? "reset" : "close");
        TDClientSock Sock;
        TRecorder Rec(Sock);
        Sock.PauseReceive();
        auto Conn = Connect(Sock);
        ASSERT_TRUE(Conn);
        const std::string Sent = Pattern(std::size_t{100} << 10);
        Conn->Write(Sent);
        if (bReset) {
            Conn->CloseWithReset();
        } else {
            Conn->Close();
        }
        ASSERT_TRUE(Rec.WaitForDisconnects(1));
        EXPECT_FALSE(Sock.Connected());
        EXPECT_TRUE(Sock.ReceivePaused());
        if (!bReset) {
            EXPECT_TRUE(Rec.Take() == Sent) << "the stream came changed";
        }
    }
}

// The hold pauses past the bound and resumes at half of it; the link's pause follows it step by
// step.
TEST(ReceiveHold, PausesPastTheBoundAndResumesAtHalf) {
    const struct {
        std::size_t Waiting;
        bool bHeld;
    } Steps[] = {
        {0, false},  {100, false}, {101, true}, {100, true}, {51, true},
        {50, false}, {100, false}, {101, true}, {60, true},  {40, false},
    };
    TDClientSock Sock;
    TReceiveHold Hold(100);
    for (const auto& S : Steps) {
        Hold.Match(Sock, S.Waiting);
        EXPECT_EQ(Hold.Held(), S.bHeld) << S.Waiting;
        EXPECT_EQ(Sock.ReceivePaused(), S.bHeld) << S.Waiting;
    }
}

// Every connection a peer thread accepts, read to its end, kept in order. The peer never writes,
// so whatever the link's send accepted reaches it even when the link ends the connection.
class TRecordingPeer {
public:
    explicit TRecordingPeer(TPeer& Peer) : fThread([this, &Peer] { Run(Peer); }) {}
    ~TRecordingPeer() { Stop(); }
    void Stop() {
        if (!fThread.joinable()) {
            return;
        }
        bStop.store(true);
        // One more connection wakes the accepting thread.
        TDClientSock Waker;
        Waker.ConnectTo("127.0.0.1", fPort);
        Waker.Disconnect();
        fThread.join();
    }
    std::vector<std::string> Connections() {
        std::lock_guard<std::mutex> L(hMutex);
        return fConnections;
    }
    std::uint16_t fPort = 0;

private:
    void Run(TPeer& Peer) {
        while (!bStop.load()) {
            auto Conn = Peer.Accept();
            if (!Conn) {
                return;
            }
            {
                std::lock_guard<std::mutex> L(hMutex);
                fConnections.emplace_back();
            }
            std::string Piece;
            for (bool bOpen = true; bOpen;) {
                bOpen = Conn->ReadSome(Piece);
                std::lock_guard<std::mutex> L(hMutex);
                fConnections.back() += std::exchange(Piece, {});
            }
        }
    }

    std::mutex hMutex;
    std::vector<std::string> fConnections;
    std::atomic<bool> bStop{false};
    std::thread fThread;
};

// Posted strings are "<poster><number>:<padding>;". Per poster, the numbers of the whole strings
// that arrived, over all connections in order. A string cut short by the end of its connection
// has no ';' and is the last bytes of that connection.
std::map<char, std::vector<int>> WholeStrings(const std::vector<std::string>& Connections) {
    std::map<char, std::vector<int>> Numbers;
    for (const std::string& C : Connections) {
        std::size_t Start = 0;
        for (std::size_t End = C.find(';'); End != std::string::npos; End = C.find(';', Start)) {
            const std::string Item = C.substr(Start, End - Start);
            Numbers[Item[0]].push_back(std::stoi(Item.substr(1, Item.find(':') - 1)));
            Start = End + 1;
        }
    }
    return Numbers;
}

// Two threads post while the owner ends and makes connections under them: each poster's strings
// arrive whole, once each and in its posting order; a string cut by a connection's end arrives
// again, whole, on the next. Some strings are larger than the socket takes at once, so a send
// is cut short in the middle of a string. One poster passes its strings by move, the other by
// reference and overwrites its string right after each post: what goes out must be what it held
// at the post, whether sent at once or again.
TEST_F(LinkTest, PostsFromTwoThreadsKeepOrderAcrossReconnects) {
    constexpr int KPerPoster = 1500;
    TRecordingPeer Recorder(Peer);
    Recorder.fPort = Peer.Port();
    TDClientSock Sock;
    TRecorder Rec(Sock);
    ASSERT_EQ(Sock.ConnectTo("127.0.0.1", Peer.Port()), ERROR_SUCCESS);

    std::atomic<int> Posting{2};
    const auto Poster = [&](char Tag, bool bByReference) {
        std::string Reused;
        for (int I = 0; I < KPerPoster; ++I) {
            const std::size_t Padding = I % 97 == 0 ? 300'000 : static_cast<std::size_t>(I % 13);
            std::string S = Tag + std::to_string(I) + ":" + std::string(Padding, '.') + ";";
            if (bByReference) {
                Reused = std::move(S);
                Sock.PostSendStr(Reused);
                // A link that kept the caller's bytes would send this in place of the string.
                std::fill(Reused.begin(), Reused.end(), ';');
            } else {
                Sock.PostSendStr(std::move(S));
            }
        }
        Posting.fetch_sub(1);
    };
    std::thread A(Poster, 'a', true), B(Poster, 'b', false);
    const auto Arrived = [&] {
        std::size_t N = 0;
        for (const auto& [Tag, Numbers] : WholeStrings(Recorder.Connections())) {
            N += Numbers.size();
        }
        return N;
    };
    for (int Cycle = 0; Posting.load() > 0; ++Cycle) {
        const std::size_t Before = Arrived();
        ASSERT_TRUE(WaitUntil([&] { return Arrived() > Before || Posting.load() == 0; }));
        if (Cycle % 2 == 0) {
            Sock.Disconnect();
            ASSERT_TRUE(WaitUntil([&] { return !Sock.Connected(); }));
        }
        ASSERT_EQ(Sock.ConnectTo("127.0.0.1", Peer.Port()), ERROR_SUCCESS);
    }
    A.join();
    B.join();
    ASSERT_TRUE(WaitUntil([&] { return Arrived() == 2u * KPerPoster; }));
    Sock.Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return !Sock.Connected(); }));
    Recorder.Stop();

    const auto Numbers = WholeStrings(Recorder.Connections());
    EXPECT_GT(Recorder.Connections().size(), 2u);
    for (const char Tag : {'a', 'b'}) {
        ASSERT_EQ(Numbers.count(Tag), 1u);
        const std::vector<int>& Got = Numbers.at(Tag);
        ASSERT_EQ(Got.size(), static_cast<std::size_t>(KPerPoster)) << Tag;
        for (int I = 0; I < KPerPoster; ++I) {
            ASSERT_EQ(Got[static_cast<std::size_t>(I)], I) << Tag;
        }
    }
}

} // namespace
