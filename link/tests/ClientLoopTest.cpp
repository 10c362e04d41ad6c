// The client loop against real peers on 127.0.0.1 (ephemeral ports), run on the test thread;
// each peer is a thread of its own with blocking sockets.
#include <link/ClientLoop.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/ProcessCounts.h>
#include <testsupport/Wait.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = TClientLoop::TClock;

constexpr auto KDeadline = 10s;
const std::uint32_t KLoopback = htonl(INADDR_LOOPBACK);

// Bytes whose order shows: a string cut, doubled or reordered anywhere differs from the original.
std::string Pattern(std::size_t N, std::uint8_t Seed) {
    std::string S(N, '\0');
    for (std::size_t i = 0; i < N; ++i) {
        S[i] = static_cast<char>((i * 7 + Seed + i / 251) % 256);
    }
    return S;
}

void WriteAll(int Fd, const std::string& S) {
    std::size_t Off = 0;
    while (Off < S.size()) {
        const ssize_t N = send(Fd, S.data() + Off, S.size() - Off, MSG_NOSIGNAL);
        if (N <= 0) {
            return;
        }
        Off += static_cast<std::size_t>(N);
    }
}

// Reads in pieces of Piece bytes until N came, the loop closed, or the deadline passed.
std::string ReadUpTo(int Fd, std::size_t N, std::size_t Piece) {
    std::string S;
    std::vector<char> Buf(Piece);
    const auto End = TClock::now() + KDeadline;
    while (S.size() < N && TClock::now() < End) {
        pollfd P{Fd, POLLIN, 0};
        if (poll(&P, 1, 100) <= 0) {
            continue;
        }
        const ssize_t R = recv(Fd, Buf.data(), std::min(Piece, N - S.size()), 0);
        if (R <= 0) {
            break;
        }
        S.append(Buf.data(), static_cast<std::size_t>(R));
    }
    return S;
}

// True once the loop has closed its side within the deadline.
bool ReadsEnd(int Fd) {
    return ReadUpTo(Fd, std::size_t{1} << 30, 65536).size() < (std::size_t{1} << 30);
}

// A listener on 127.0.0.1 whose accepted connections a thread serves with Script, one after the
// other, and closes.
class TPeer {
public:
    explicit TPeer(std::function<void(int Fd)> Script, int Connections = 1)
        : hListen(ListenOnLoopback(16, fPort)), hWake(eventfd(0, EFD_CLOEXEC)) {
        fThread = std::thread([this, Script = std::move(Script), Connections] {
            for (int i = 0; i < Connections; ++i) {
                const int Fd = AcceptUnlessWoken(hListen, hWake);
                if (Fd < 0) {
                    return;
                }
                Script(Fd);
                close(Fd);
            }
        });
    }
    ~TPeer() {
        const std::uint64_t One = 1;
        [[maybe_unused]] const ssize_t N = write(hWake, &One, sizeof One);
        fThread.join();
        close(hWake);
        close(hListen);
    }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    std::uint16_t Port() const { return fPort; }

private:
    std::uint16_t fPort = 0;
    int hListen;
    int hWake;
    std::thread fThread;
};

// What one connection's handler saw.
struct TSeen {
    std::vector<std::pair<std::uint32_t, int>> Connects;
    std::string Data;
    std::size_t Blocks = 0;
    std::size_t LargestBlock = 0;
    int Disconnects = 0;
};

TClientLoop::THandler Recording(TSeen& Seen) {
    TClientLoop::THandler H;
    H.OnConnect = [&Seen](std::uint32_t Code, int Errno) {
        Seen.Connects.emplace_back(Code, Errno);
    };
    H.OnGotData = [&Seen](std::string_view Bytes) {
        Seen.Data.append(Bytes);
        ++Seen.Blocks;
        Seen.LargestBlock = std::max(Seen.LargestBlock, Bytes.size());
    };
    H.OnDisconnect = [&Seen] { ++Seen.Disconnects; };
    return H;
}

// Every test ends with the descriptors and threads it started with: the loop closes what it
// opened and starts no thread.
class ClientLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ThreadSanitizer's runtime starts a thread of its own with the program's first one; it
        // is there before counting.
        std::thread([] {}).join();
        fFds = OpenFds();
        fThreads = ThreadCount();
        Loop.emplace();
    }
    void TearDown() override {
        Loop.reset();
        EXPECT_EQ(OpenFds(), fFds);
        EXPECT_EQ(ThreadCount(), fThreads);
    }

    std::optional<TClientLoop> Loop;

private:
    int fFds = 0;
    int fThreads = 0;
};

TEST_F(ClientLoopTest, NothingToDoReturnsAtOnce) {
    Loop->Run();
    EXPECT_EQ(Loop->OpenCount(), 0u);
}

// More than the loopback's socket buffers hold, so the loop's sends are partial and resumed on
// EPOLLOUT while the peer reads a few kilobytes at a time; the peer's answer comes back in blocks.
TEST_F(ClientLoopTest, LargeStringsArriveWholeAndInOrderBothWays) {
    const std::string Early = Pattern(12 << 20, 1); // posted while the connect is under way
    const std::string Tail = "and the rest";        // posted behind it at once
    const std::string Later = Pattern(100000, 2);   // posted from OnConnect
    const std::string Sent = Early + Tail + Later;
    const std::string Back = Pattern(3 << 20, 3);
    std::string PeerGot;
    bool bPeerSawEnd = false;
    std::optional<TPeer> Peer;
    Peer.emplace([&](int Fd) {
        PeerGot = ReadUpTo(Fd, Sent.size(), 4096);
        WriteAll(Fd, Back);
        bPeerSawEnd = ReadsEnd(Fd);
    });

    TSeen Seen;
    TClientLoop::THandler H = Recording(Seen);
    TClientLoop::TConnId Id = 0;
    H.OnConnect = [&](std::uint32_t Code, int Errno) {
        Seen.Connects.emplace_back(Code, Errno);
        Loop->PostSendStr(Id, Later);
    };
    H.OnGotData = [&, Record = H.OnGotData](std::string_view Bytes) {
        Record(Bytes);
        if (Seen.Data.size() == Back.size()) {
            Loop->Close(Id);
        }
    };
    Id = Loop->Open(KLoopback, Peer->Port(), 5s, H);
    Loop->PostSendStr(Id, Early);
    Loop->PostSendStr(Id, Tail);
    Loop->PostSendStr(Id, std::string());
    Loop->Run();

    EXPECT_EQ(Seen.Connects, (std::vector<std::pair<std::uint32_t, int>>{{ERROR_SUCCESS, 0}}));
    EXPECT_TRUE(PeerGot == Sent) << "the peer got " << PeerGot.size() << " of " << Sent.size();
    EXPECT_TRUE(Seen.Data == Back) << "got " << Seen.Data.size() << " of " << Back.size();
    EXPECT_GT(Seen.Blocks, 1u);
    EXPECT_LE(Seen.LargestBlock, BufBlockSize);
    EXPECT_EQ(Seen.Disconnects, 1);
    EXPECT_EQ(Loop->OpenCount(), 0u);
    Peer.reset();
    EXPECT_TRUE(bPeerSawEnd) << "Close left the socket open";
}

// A peer that ends the connection, gracefully or by a reset, also while a string larger than the
// socket buffers is going out to it (the send fails, and no SIGPIPE ends the program): what it
// sent before arrives, one OnDisconnect, and Run returns by itself since nothing is left.
TEST_F(ClientLoopTest, PeerThatClosesEndsTheConnectionOnce) {
    struct TCase {
        const char* Name;
        bool bReset;
        std::size_t Bulk; // bytes the loop posts behind "hi"
    };
    for (const TCase& Case : {TCase{"graceful", false, 0}, TCase{"reset", true, 0},
                              TCase{"reset while sending", true, 12 << 20}}) {
        SCOPED_TRACE(Case.Name);
        // The peer ends the connection only once it is up on the loop's side as well.
        TPeer Peer([&Case](int Fd) {
            ReadUpTo(Fd, 2, 2);
            WriteAll(Fd, "bye");
            if (Case.bReset) {
                const linger L{1, 0};
                setsockopt(Fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L));
            }
        });
        TSeen Seen;
        TClientLoop::TConnId Id = 0;
        TClientLoop::THandler H = Recording(Seen);
        H.OnConnect = [&, Record = H.OnConnect](std::uint32_t Code, int Errno) {
            Record(Code, Errno);
            Loop->PostSendStr(Id, "hi");
            Loop->PostSendStr(Id, std::string(Case.Bulk, 'b'));
        };
        Id = Loop->Open(KLoopback, Peer.Port(), 5s, H);
        Loop->Run();
        EXPECT_EQ(Seen.Connects, (std::vector<std::pair<std::uint32_t, int>>{{ERROR_SUCCESS, 0}}));
        EXPECT_EQ(Seen.Data, "bye");
        EXPECT_EQ(Seen.Disconnects, 1);
        EXPECT_EQ(Loop->OpenCount(), 0u);
        // Calls on a connection that has ended are ignored.
        Loop->PostSendStr(Id, "late");
        Loop->Close(Id);
        EXPECT_EQ(Seen.Disconnects, 1);
    }
}

// A connect that fails reports its reason once and is gone: no OnDisconnect, bytes posted while
// it was under way dropped.
TEST_F(ClientLoopTest, FailedConnectsGiveTheirReason) {
    // A port nobody listens on: one that was just listened on and closed.
    std::uint16_t ClosedPort = 0;
    close(ListenOnLoopback(1, ClosedPort));

    // A listener that never accepts, with its backlog full: further connects get no answer.
    std::uint16_t FullPort = 0;
    const int hFull = ListenOnLoopback(0, FullPort);
    std::vector<int> Fillers;
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = KLoopback;
    A.sin_port = htons(FullPort);
    for (int i = 0; i < 4; ++i) {
        const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(Fd, reinterpret_cast<const sockaddr*>(&A), sizeof(A));
        Fillers.push_back(Fd);
    }

    struct TCase {
        const char* Name;
        std::uint16_t Port;
        std::chrono::milliseconds Timeout;
        int Errno;
    };
    for (const TCase& Case : {TCase{"refused", ClosedPort, 5000ms, ECONNREFUSED},
                              TCase{"no answer", FullPort, 300ms, ETIMEDOUT}}) {
        SCOPED_TRACE(Case.Name);
        TSeen Seen;
        const auto Start = TClock::now();
        const TClientLoop::TConnId Id =
            Loop->Open(KLoopback, Case.Port, Case.Timeout, Recording(Seen));
        Loop->PostSendStr(Id, "never sent");
        EXPECT_EQ(Loop->OpenCount(), 1u);
        Loop->Run();
        const auto Took = TClock::now() - Start;
        EXPECT_EQ(Seen.Connects, (std::vector<std::pair<std::uint32_t, int>>{
                                     {ERROR_NO_NET_OR_BAD_PATH, Case.Errno}}));
        EXPECT_EQ(Seen.Disconnects, 0);
        EXPECT_EQ(Loop->OpenCount(), 0u);
        if (Case.Errno == ETIMEDOUT) {
            EXPECT_GE(Took, Case.Timeout - 50ms);
            EXPECT_LT(Took, Case.Timeout + 5s);
        }
    }
    for (const int Fd : Fillers) {
        close(Fd);
    }
    close(hFull);
}

// Out of descriptors, as a fleet larger than the process may open: the socket cannot be made,
// and the loop says so from Run, not from Open.
TEST_F(ClientLoopTest, NoSocketEndsTheConnectWithNoNetwork) {
    // A connection made and closed first: the undefined-behaviour sanitizer's first check of a
    // type needs descriptors of its own, and it must not meet the limit below.
    Loop->Close(Loop->Open(KLoopback, 1, 5s, {}));
    // The lowest free descriptor becomes the limit, so that no further one can be made.
    const int Lowest = dup(0);
    ASSERT_GE(Lowest, 0);
    close(Lowest);
    rlimit Old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Old), 0);
    rlimit Tight = Old;
    Tight.rlim_cur = static_cast<rlim_t>(Lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &Tight), 0);
    TSeen Seen;
    Loop->Open(KLoopback, 1, 5s, Recording(Seen));
    const bool bReportedInOpen = !Seen.Connects.empty();
    setrlimit(RLIMIT_NOFILE, &Old);
    Loop->Run();
    EXPECT_FALSE(bReportedInOpen);
    EXPECT_EQ(Seen.Connects,
              (std::vector<std::pair<std::uint32_t, int>>{{ERROR_NO_NETWORK, EMFILE}}));
    EXPECT_EQ(Seen.Disconnects, 0);
}

// Hundreds of connections to one listener, all open at once, each exchanging a few bytes with an
// echoing peer; the loop adds no thread for them.
TEST_F(ClientLoopTest, ServesManyConnectionsAtOnce) {
    constexpr int KConnections = 300;
    std::uint16_t Port = 0;
    const int hListen = ListenOnLoopback(KConnections, Port);
    const int hWake = eventfd(0, EFD_CLOEXEC);
    // One thread echoes every connection, so that all of them are up at the same time.
    std::thread Echo([hListen, hWake] {
        std::vector<pollfd> Fds{{hWake, POLLIN, 0}, {hListen, POLLIN, 0}};
        char Buf[4096];
        while (poll(Fds.data(), Fds.size(), -1) > 0 && (Fds[0].revents & POLLIN) == 0) {
            for (std::size_t i = 2; i < Fds.size(); ++i) {
                if (Fds[i].revents == 0) {
                    continue;
                }
                const ssize_t N = recv(Fds[i].fd, Buf, sizeof(Buf), 0);
                if (N <= 0) {
                    close(Fds[i].fd);
                    Fds[i].fd = -1;
                } else {
                    WriteAll(Fds[i].fd, std::string(Buf, static_cast<std::size_t>(N)));
                }
            }
            if ((Fds[1].revents & POLLIN) != 0) {
                const int Fd = accept4(hListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (Fd >= 0) {
                    Fds.push_back({Fd, POLLIN, 0});
                }
            }
        }
        for (std::size_t i = 2; i < Fds.size(); ++i) {
            if (Fds[i].fd >= 0) {
                close(Fds[i].fd);
            }
        }
    });
    const int ThreadsWithEcho = ThreadCount();

    std::map<TClientLoop::TConnId, std::string> Want;
    std::map<TClientLoop::TConnId, std::string> Got;
    int Done = 0;
    int MostThreads = 0;
    for (int i = 0; i < KConnections; ++i) {
        auto Id = std::make_shared<TClientLoop::TConnId>();
        TClientLoop::THandler H;
        H.OnConnect = [&, Id](std::uint32_t Code, int) {
            ASSERT_EQ(Code, ERROR_SUCCESS);
            Loop->PostSendStr(*Id, Want[*Id]);
        };
        H.OnGotData = [&, Id](std::string_view Bytes) {
            Got[*Id].append(Bytes);
            if (Got[*Id].size() == Want[*Id].size()) {
                MostThreads = std::max(MostThreads, ThreadCount());
                Loop->Close(*Id);
            }
        };
        H.OnDisconnect = [&] { ++Done; };
        *Id = Loop->Open(KLoopback, Port, 5s, H);
        Want[*Id] = "device " + std::to_string(i) + " answers";
    }
    Loop->Run();

    EXPECT_EQ(Done, KConnections);
    EXPECT_EQ(Got, Want);
    EXPECT_EQ(MostThreads, ThreadsWithEcho);
    const std::uint64_t One = 1;
    [[maybe_unused]] const ssize_t N = write(hWake, &One, sizeof One);
    Echo.join();
    close(hWake);
    close(hListen);
}

// A handler that closes its own connection and another whose data is waiting in the same pass:
// neither gets another block, each ends once, and nothing freed is used (the sanitizer builds).
TEST_F(ClientLoopTest, CloseFromInsideOnGotData) {
    std::atomic<int> Written{0};
    TPeer Peer(
        [&Written](int Fd) {
            WriteAll(Fd, Pattern(50000, 4));
            ++Written;
            ReadsEnd(Fd);
        },
        1);
    TPeer Other(
        [&Written](int Fd) {
            WriteAll(Fd, Pattern(1000, 5));
            ++Written;
            ReadsEnd(Fd);
        },
        1);
    TSeen Seen[2];
    TClientLoop::TConnId Ids[2] = {0, 0};
    int Blocks = 0;
    for (int i = 0; i < 2; ++i) {
        TClientLoop::THandler H = Recording(Seen[i]);
        H.OnGotData = [&](std::string_view) {
            ++Blocks;
            Loop->Close(Ids[0]);
            Loop->Close(Ids[1]);
            Loop->PostSendStr(Ids[0], "after the end");
        };
        Ids[i] = Loop->Open(KLoopback, i == 0 ? Peer.Port() : Other.Port(), 5s, H);
    }
    // Both connections have data waiting before the loop looks at them.
    ASSERT_TRUE(WaitUntil([&] { return Written.load() == 2; }));
    Loop->Run();
    EXPECT_EQ(Blocks, 1);
    EXPECT_EQ(Seen[0].Disconnects, 1);
    EXPECT_EQ(Seen[1].Disconnects, 1);
    EXPECT_EQ(Loop->OpenCount(), 0u);
}

// Post from other threads runs on the loop's thread in posting order; Stop from another thread
// ends Run with a timer still set, and a later Run carries on with it.
TEST_F(ClientLoopTest, PostAndStopFromOtherThreads) {
    constexpr int KThreads = 4;
    constexpr int KPosts = 500;
    const std::thread::id LoopThread = std::this_thread::get_id();
    bool bTimerRan = false;
    Loop->At(TClock::now() + 1h, [&] { bTimerRan = true; });

    std::vector<int> Last(KThreads, -1);
    bool bInOrder = true;
    bool bOnLoopThread = true;
    std::atomic<int> Ran{0};
    std::vector<std::thread> Posters;
    for (int t = 0; t < KThreads; ++t) {
        Posters.emplace_back([&, t] {
            for (int i = 0; i < KPosts; ++i) {
                Loop->Post([&, t, i] {
                    bInOrder = bInOrder && Last[t] == i - 1;
                    Last[t] = i;
                    bOnLoopThread = bOnLoopThread && std::this_thread::get_id() == LoopThread;
                    ++Ran;
                });
            }
        });
    }
    std::thread Stopper([&] {
        WaitUntil([&] { return Ran.load() == KThreads * KPosts; });
        Loop->Stop();
    });
    Loop->Run();
    Stopper.join();
    for (std::thread& P : Posters) {
        P.join();
    }
    EXPECT_EQ(Ran.load(), KThreads * KPosts);
    EXPECT_TRUE(bInOrder);
    EXPECT_TRUE(bOnLoopThread);
    EXPECT_FALSE(bTimerRan);

    // The timer is still there: a later Run serves it, once brought forward by a posted call.
    Loop->Post([&] { Loop->At(TClock::now(), [&] { Loop->Stop(); }); });
    Loop->Run();
    EXPECT_FALSE(bTimerRan);
}

// A handler's exception leaves Run, which drops nothing: a later Run carries on with what is left.
TEST_F(ClientLoopTest, ExceptionFromAHandlerLeavesRun) {
    std::string Order;
    Loop->Post([&] {
        Order += 'a';
        throw std::runtime_error("owner's fault");
    });
    Loop->Post([&] { Order += 'b'; });
    Loop->At(TClock::now(), [&] { Order += 'c'; });
    EXPECT_THROW(Loop->Run(), std::runtime_error);
    EXPECT_EQ(Order, "a");
    Loop->Run();
    EXPECT_EQ(Order, "abc");
}

// Timers run in time order, the same time in the order they were set, also those a timer sets;
// Run returns once the last has run.
TEST_F(ClientLoopTest, TimersRunInTimeOrder) {
    const auto T = TClock::now() + 20ms;
    std::string Order;
    const auto Mark = [&Order](char C) { return [&Order, C] { Order += C; }; };
    Loop->At(T + 30ms, Mark('f'));
    Loop->At(T + 10ms, [&] {
        Order += 'c';
        Loop->At(T + 20ms, Mark('e'));
        Loop->At(T, Mark('d')); // already due, and earlier than 'C'
    });
    Loop->At(T + 10ms, Mark('C'));
    Loop->At(T, Mark('b'));
    Loop->At(T - 1h, Mark('a'));
    Loop->Run();
    EXPECT_EQ(Order, "abcdCef");
    EXPECT_GE(TClock::now(), T + 30ms);
}

} // namespace
