// Link figures on loopback as compared pairs (bench/README.md), each side in a process of its own:
//  1. round trips, one request in flight, against libmodbus reading 2 registers from its own
//     server, against a plain blocking socket ping-pong, the most loopback allows, and against a
//     plain socket whose replies a second thread reads and hands to the waiting caller, the most
//     a link with a receive thread allows;
//  2. receive throughput through OnGotData + ReceiveStr against a plain blocking recv loop, and
//     against a plain recv loop on a second thread that hands each block's byte count to the
//     waiting caller, the most a link with a receive thread allows;
//  3. send throughput through PostSendStr of 64 KiB strings against plain send.
// Throughput runs move 256 MiB each. Every side also reports the processor time its whole process
// (caller, link threads and peer) spent on the work, which a busy machine disturbs far less than
// the wall-clock rate: it shows whether the link does more work than its reference or only waits
// longer for the cores.
#include <bench/BenchPairs.h>
#include <link/DClientSocks.h>
#include <testsupport/LoopbackListener.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

// A side's figure is its best slice (of trips) or run (of bytes): the one least disturbed by other
// work on the machine. Latency percentiles are over every trip.
constexpr int KRoundTrips = 20000;
constexpr int KTripSlices = 5;
constexpr std::size_t KThroughputBytes = std::size_t{256} << 20;
constexpr int KThroughputRuns = 4;
constexpr std::size_t KBlockBytes = 65536;

double Seconds(TClock::duration D) {
    return std::chrono::duration<double>(D).count();
}

// Processor time of every thread of this process so far.
double ProcessCpuSeconds() {
    timespec T{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

void SetNoDelay(int Fd) {
    const int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
}

// Listening socket on 127.0.0.1 with an ephemeral port.
class TListener {
public:
    TListener() { hListen = ListenOnLoopback(4, fPort); }
    ~TListener() { close(hListen); }
    std::uint16_t Port() const { return fPort; }
    int Accept() const {
        const int C = accept4(hListen, nullptr, nullptr, SOCK_CLOEXEC);
        SetNoDelay(C);
        return C;
    }

private:
    int hListen;
    std::uint16_t fPort;
};

int ConnectPlain(std::uint16_t Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        throw std::runtime_error("connect failed");
    }
    SetNoDelay(Fd);
    return Fd;
}

bool ReadExactly(int Fd, char* P, std::size_t N) {
    while (N > 0) {
        const ssize_t R = recv(Fd, P, N, 0);
        if (R <= 0) {
            return false;
        }
        P += R;
        N -= static_cast<std::size_t>(R);
    }
    return true;
}

bool WriteAll(int Fd, const char* P, std::size_t N) {
    while (N > 0) {
        const ssize_t R = send(Fd, P, N, MSG_NOSIGNAL);
        if (R <= 0) {
            return false;
        }
        P += R;
        N -= static_cast<std::size_t>(R);
    }
    return true;
}

struct TLatency {
    double MedianUs, P99Us;
};

TLatency Summarise(std::vector<double>& Us) {
    std::sort(Us.begin(), Us.end());
    return {Us[Us.size() / 2], Us[Us.size() * 99 / 100]};
}

// Counts bytes that arrive through the link and lets one thread wait for a total.
class TByteCounter {
public:
    void Attach(TDClientSock& Sock) {
        Sock.OnGotData = [this](TDClientSock& C) {
            fBytes.fetch_add(C.ReceiveStr().size());
            fBytes.notify_one();
        };
    }
    void WaitFor(std::uint64_t Total) {
        for (std::uint64_t Now = fBytes.load(); Now < Total; Now = fBytes.load()) {
            fBytes.wait(Now);
        }
    }

private:
    std::atomic<std::uint64_t> fBytes{0};
};

// ---- 1. round trips

// A read-register request as the tools frame it, and an answer of the device's size.
const std::string KRequest("\x51\x05\x00\x00\x00\x01\x01\x01\x00\x17\x90", 11);
const std::string KReply("\x52\x09\x00\x00\x00\x01\x01\x05\x00\x17\x00\x00\x00\x00\x33", 15);

// A loopback peer that answers every request with a reply, one request in flight.
class TReplyPeer {
public:
    TReplyPeer() {
        fThread = std::thread([this] {
            const int C = fListener.Accept();
            char Buf[11];
            while (ReadExactly(C, Buf, sizeof(Buf)) && WriteAll(C, KReply.data(), KReply.size())) {
            }
            close(C);
        });
    }
    ~TReplyPeer() { fThread.join(); }
    std::uint16_t Port() const { return fListener.Port(); }

private:
    TListener fListener;
    std::thread fThread;
};

// The link's side: PostSendStr, then wait for OnGotData to have brought the reply.
class TLinkTrips {
public:
    TLinkTrips() {
        fCounter.Attach(fSock);
        if (fSock.ConnectTo("127.0.0.1", fPeer.Port()) != ERROR_SUCCESS) {
            throw std::runtime_error("link connect failed");
        }
    }
    ~TLinkTrips() { fSock.Disconnect(); }
    void Trip() {
        fExpected += KReply.size();
        fSock.PostSendStr(KRequest);
        fCounter.WaitFor(fExpected);
    }

private:
    TReplyPeer fPeer;
    TByteCounter fCounter;
    TDClientSock fSock;
    std::uint64_t fExpected = 0;
};

// The limit: the calling thread sends and receives on a plain blocking socket itself.
class TSocketTrips {
public:
    TSocketTrips() : hSocket(ConnectPlain(fPeer.Port())) {}
    ~TSocketTrips() { close(hSocket); }
    void Trip() {
        char Buf[15];
        if (!WriteAll(hSocket, KRequest.data(), KRequest.size()) ||
            !ReadExactly(hSocket, Buf, sizeof(Buf))) {
            throw std::runtime_error("plain round trip failed");
        }
    }

private:
    TReplyPeer fPeer;
    int hSocket;
};

// The limit of a receive thread: the caller sends on a plain blocking socket itself, a second
// thread receives and hands the byte count to the waiting caller, the least a receive thread
// can do. It costs the same extra wake-up per trip as the link's receive thread.
class TThreadedSocketTrips {
public:
    TThreadedSocketTrips() : hSocket(ConnectPlain(fPeer.Port())) {
        fReader = std::thread([this] {
            std::vector<char> Buf(KBlockBytes);
            for (;;) {
                const ssize_t R = recv(hSocket, Buf.data(), Buf.size(), 0);
                if (R <= 0) {
                    break;
                }
                fBytes.fetch_add(static_cast<std::uint64_t>(R));
                fBytes.notify_one();
            }
        });
    }
    ~TThreadedSocketTrips() {
        shutdown(hSocket, SHUT_RDWR);
        fReader.join();
        close(hSocket);
    }
    void Trip() {
        fExpected += KReply.size();
        if (!WriteAll(hSocket, KRequest.data(), KRequest.size())) {
            throw std::runtime_error("plain round trip failed");
        }
        for (std::uint64_t Now = fBytes.load(); Now < fExpected; Now = fBytes.load()) {
            fBytes.wait(Now);
        }
    }

private:
    TReplyPeer fPeer;
    int hSocket;
    std::atomic<std::uint64_t> fBytes{0};
    std::uint64_t fExpected = 0;
    std::thread fReader;
};

// The reference: libmodbus reading 2 registers from its own server on loopback.
class TModbusTrips {
public:
    TModbusTrips() {
        fServer = modbus_new_tcp("127.0.0.1", 0);
        hListen = modbus_tcp_listen(fServer, 1);
        sockaddr_in A{};
        socklen_t Len = sizeof(A);
        getsockname(hListen, reinterpret_cast<sockaddr*>(&A), &Len);
        fMap = modbus_mapping_new(0, 0, 16, 0);
        fServerThread = std::thread([this] {
            int Fd = hListen;
            if (modbus_tcp_accept(fServer, &Fd) < 0) {
                return;
            }
            SetNoDelay(modbus_get_socket(fServer));
            std::vector<std::uint8_t> Query(MODBUS_TCP_MAX_ADU_LENGTH);
            for (;;) {
                const int N = modbus_receive(fServer, Query.data());
                if (N < 0) {
                    break;
                }
                if (N > 0) {
                    modbus_reply(fServer, Query.data(), N, fMap);
                }
            }
        });
        fClient = modbus_new_tcp("127.0.0.1", ntohs(A.sin_port));
        if (modbus_connect(fClient) != 0) {
            throw std::runtime_error("libmodbus connect failed");
        }
        SetNoDelay(modbus_get_socket(fClient));
    }
    ~TModbusTrips() {
        modbus_close(fClient);
        modbus_free(fClient);
        fServerThread.join();
        close(hListen);
        modbus_close(fServer);
        modbus_free(fServer);
        modbus_mapping_free(fMap);
    }
    void Trip() {
        std::uint16_t Regs[2];
        if (modbus_read_registers(fClient, 0, 2, Regs) != 2) {
            throw std::runtime_error("libmodbus read failed");
        }
    }

private:
    modbus_t* fServer = nullptr;
    modbus_t* fClient = nullptr;
    modbus_mapping_t* fMap = nullptr;
    int hListen = -1;
    std::thread fServerThread;
};

template <typename TSide> TBenchValues RoundTrips() {
    TSide Side;
    std::vector<double> Us;
    Us.reserve(KRoundTrips);
    double BestPerSecond = 0;
    const double Cpu0 = ProcessCpuSeconds();
    for (int Slice = 0; Slice < KTripSlices; ++Slice) {
        TClock::duration Total{};
        for (int I = 0; I < KRoundTrips / KTripSlices; ++I) {
            const auto T0 = TClock::now();
            Side.Trip();
            const auto D = TClock::now() - T0;
            Total += D;
            Us.push_back(Seconds(D) * 1e6);
        }
        BestPerSecond = std::max(BestPerSecond, (KRoundTrips / KTripSlices) / Seconds(Total));
    }
    const double CpuUsPerTrip = (ProcessCpuSeconds() - Cpu0) * 1e6 / KRoundTrips;
    const TLatency L = Summarise(Us);
    return {{"trips/s", BestPerSecond},
            {"median us", L.MedianUs},
            {"p99 us", L.P99Us},
            {"cpu us/trip", CpuUsPerTrip}};
}

// One throughput run: bytes per second and the processor time the process spent meanwhile.
struct TRun {
    double BytesPerSecond, CpuSeconds;
};

// ---- 2. receive throughput: a peer writes KThroughputBytes in large writes

template <typename TReceive> TRun ReceiveRate(TReceive Receive) {
    TListener L;
    std::thread Peer([&] {
        const int C = L.Accept();
        const std::string Chunk(1 << 20, 'r');
        for (std::size_t Sent = 0; Sent < KThroughputBytes; Sent += Chunk.size()) {
            WriteAll(C, Chunk.data(), Chunk.size());
        }
        // Waits for the reader to close so that the measured side sees every byte first.
        char B;
        recv(C, &B, 1, 0);
        close(C);
    });
    const double Cpu0 = ProcessCpuSeconds();
    const auto Start = TClock::now();
    Receive(L.Port());
    const double S = Seconds(TClock::now() - Start);
    const double Cpu = ProcessCpuSeconds() - Cpu0;
    Peer.join();
    return {static_cast<double>(KThroughputBytes) / S, Cpu};
}

void LinkReceive(std::uint16_t Port) {
    TByteCounter Counter;
    TDClientSock Sock;
    Counter.Attach(Sock);
    if (Sock.ConnectTo("127.0.0.1", Port) != ERROR_SUCCESS) {
        throw std::runtime_error("link connect failed");
    }
    Counter.WaitFor(KThroughputBytes);
}

void PlainReceive(std::uint16_t Port) {
    const int Fd = ConnectPlain(Port);
    std::vector<char> Buf(KBlockBytes);
    std::size_t Got = 0;
    while (Got < KThroughputBytes) {
        const ssize_t R = recv(Fd, Buf.data(), Buf.size(), 0);
        if (R <= 0) {
            break;
        }
        Got += static_cast<std::size_t>(R);
    }
    close(Fd);
}

// The limit of a receive thread: a second thread receives in blocks of the link's size and hands
// each block's byte count to the caller, which waits for the total as the link's side does.
void ThreadedPlainReceive(std::uint16_t Port) {
    const int Fd = ConnectPlain(Port);
    std::atomic<std::uint64_t> Bytes{0};
    std::thread Reader([&] {
        std::vector<char> Buf(KBlockBytes);
        while (Bytes.load() < KThroughputBytes) {
            const ssize_t R = recv(Fd, Buf.data(), Buf.size(), 0);
            if (R <= 0) {
                break;
            }
            Bytes.fetch_add(static_cast<std::uint64_t>(R));
            Bytes.notify_one();
        }
    });
    for (std::uint64_t Now = Bytes.load(); Now < KThroughputBytes; Now = Bytes.load()) {
        Bytes.wait(Now);
    }
    Reader.join();
    close(Fd);
}

// ---- 3. send throughput: a peer reads and counts

using TSendFn = void (*)(std::uint16_t, std::atomic<std::uint64_t>&);

template <typename TSend> TRun SendRate(TSend Send) {
    TListener L;
    std::atomic<std::uint64_t> Received{0};
    std::thread Peer([&] {
        const int C = L.Accept();
        std::vector<char> Buf(1 << 20);
        for (;;) {
            const ssize_t R = recv(C, Buf.data(), Buf.size(), 0);
            if (R <= 0) {
                break;
            }
            Received.fetch_add(static_cast<std::uint64_t>(R));
            Received.notify_one();
            if (Received.load() >= KThroughputBytes) {
                break;
            }
        }
        close(C);
    });
    const double Cpu0 = ProcessCpuSeconds();
    const auto Start = TClock::now();
    Send(L.Port(), Received);
    for (std::uint64_t Now = Received.load(); Now < KThroughputBytes; Now = Received.load()) {
        Received.wait(Now);
    }
    const double S = Seconds(TClock::now() - Start);
    const double Cpu = ProcessCpuSeconds() - Cpu0;
    Peer.join();
    return {static_cast<double>(KThroughputBytes) / S, Cpu};
}

void LinkSend(std::uint16_t Port, std::atomic<std::uint64_t>& Received) {
    TDClientSock Sock;
    if (Sock.ConnectTo("127.0.0.1", Port) != ERROR_SUCCESS) {
        throw std::runtime_error("link connect failed");
    }
    const std::string Block(KBlockBytes, 's');
    // Keeps at most 8 MiB queued so the benchmark measures the link, not memory growth.
    constexpr std::uint64_t Window = 8u << 20;
    for (std::uint64_t Posted = 0; Posted < KThroughputBytes; Posted += Block.size()) {
        for (std::uint64_t Now = Received.load(); Posted - Now > Window; Now = Received.load()) {
            Received.wait(Now);
        }
        Sock.PostSendStr(Block);
    }
    for (std::uint64_t Now = Received.load(); Now < KThroughputBytes; Now = Received.load()) {
        Received.wait(Now);
    }
}

// bBuildEach: make a fresh 64 KiB string per send, the work a caller of PostSendStr does anyway.
template <bool bBuildEach> void PlainSend(std::uint16_t Port, std::atomic<std::uint64_t>&) {
    const int Fd = ConnectPlain(Port);
    const std::string Block(KBlockBytes, 's');
    for (std::size_t Sent = 0; Sent < KThroughputBytes; Sent += Block.size()) {
        if constexpr (bBuildEach) {
            const std::string Fresh(Block);
            WriteAll(Fd, Fresh.data(), Fresh.size());
        } else {
            WriteAll(Fd, Block.data(), Block.size());
        }
    }
    // The peer stops reading at the total; closing only after that keeps every byte counted.
    shutdown(Fd, SHUT_WR);
    char B;
    recv(Fd, &B, 1, 0);
    close(Fd);
}

template <typename TRate, typename TSide>
std::function<TBenchValues()> MiBPerSecond(TRate Rate, TSide Side) {
    return [Rate, Side] {
        double Best = 0;
        double LeastCpu = 0;
        for (int Run = 0; Run < KThroughputRuns; ++Run) {
            const TRun R = Rate(Side);
            Best = std::max(Best, R.BytesPerSecond);
            LeastCpu = Run == 0 ? R.CpuSeconds : std::min(LeastCpu, R.CpuSeconds);
        }
        constexpr double KGiB = 1024.0 * 1024.0 * 1024.0;
        return TBenchValues{{"MiB/s", Best / (1024.0 * 1024.0)},
                            {"cpu ms/GiB", LeastCpu * 1e3 * KGiB / KThroughputBytes}};
    };
}

} // namespace

int main(int argc, char** argv) {
    const TSocketLibrary SocketLibrary;
    const std::vector<TBenchPair> Pairs{
        {"round trips, link vs libmodbus", "trips-link", "trips-libmodbus", "trips/s", ">= 1.3"},
        {"round-trip p99 latency, link vs libmodbus", "trips-link", "trips-libmodbus", "p99 us",
         "<= 1"},
        {"round trips, link vs plain socket ping-pong", "trips-link", "trips-socket", "trips/s",
         "-"},
        {"round trips, plain socket ping-pong vs libmodbus", "trips-socket", "trips-libmodbus",
         "trips/s", "-"},
        {"round trips, link vs plain socket read by a second thread", "trips-link",
         "trips-socket-thread", "trips/s", "-"},
        {"round trips, plain socket read by a second thread vs libmodbus", "trips-socket-thread",
         "trips-libmodbus", "trips/s", "-"},
        {"round-trip p99 latency, plain socket read by a second thread vs libmodbus",
         "trips-socket-thread", "trips-libmodbus", "p99 us", "-"},
        {"round-trip processor time, link vs plain socket read by a second thread", "trips-link",
         "trips-socket-thread", "cpu us/trip", "-"},
        {"round-trip processor time, link vs libmodbus", "trips-link", "trips-libmodbus",
         "cpu us/trip", "-"},
        {"receive, OnGotData + ReceiveStr vs plain recv", "receive-link", "receive-plain", "MiB/s",
         ">= 0.95"},
        {"receive, OnGotData + ReceiveStr vs plain recv on a second thread", "receive-link",
         "receive-plain-thread", "MiB/s", "-"},
        {"receive, plain recv on a second thread vs plain recv", "receive-plain-thread",
         "receive-plain", "MiB/s", "-"},
        {"receive processor time, link vs plain recv on a second thread", "receive-link",
         "receive-plain-thread", "cpu ms/GiB", "-"},
        {"send, PostSendStr 64 KiB strings vs plain send", "send-link", "send-plain", "MiB/s",
         ">= 0.9"},
        {"send, PostSendStr vs plain send of a new string each", "send-link", "send-plain-new",
         "MiB/s", "-"},
        {"send processor time, PostSendStr vs plain send", "send-link", "send-plain", "cpu ms/GiB",
         "-"},
    };
    const std::vector<TBenchSide> Sides{
        {"trips-link", RoundTrips<TLinkTrips>},
        {"trips-libmodbus", RoundTrips<TModbusTrips>},
        {"trips-socket", RoundTrips<TSocketTrips>},
        {"trips-socket-thread", RoundTrips<TThreadedSocketTrips>},
        {"receive-link", MiBPerSecond(ReceiveRate<void (*)(std::uint16_t)>, LinkReceive)},
        {"receive-plain", MiBPerSecond(ReceiveRate<void (*)(std::uint16_t)>, PlainReceive)},
        {"receive-plain-thread",
         MiBPerSecond(ReceiveRate<void (*)(std::uint16_t)>, ThreadedPlainReceive)},
        {"send-link", MiBPerSecond(SendRate<TSendFn>, LinkSend)},
        {"send-plain", MiBPerSecond(SendRate<TSendFn>, PlainSend<false>)},
        {"send-plain-new", MiBPerSecond(SendRate<TSendFn>, PlainSend<true>)},
    };
    const int Code = RunBenchPairs(argc, argv, Pairs, Sides);
    if (Code < 0) {
        std::fprintf(stderr, "usage: %s [--pairs | --side=<side>]\n", argv[0]);
        return 2;
    }
    return Code;
}
