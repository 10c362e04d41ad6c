// What an answer costs the server, as compared pairs (bench/README.md): the processor time (user
// and system) a server process spends per answer to a read of 74 registers in one request,
//  - kolmsim: TKolmSim as the program runs it (no frames kept, no log), one message of 74 read
//    items, as kolmctl's read of every register builds it;
//  - libmodbus's server (modbus_receive and modbus_reply): 74 holding registers in one request;
//  - a plain socket server, the floor: a blocking loop that takes the request's bytes and sends
//    a fixed reply of kolmsim's size, nothing else. What it spends is the kernel's share of a round
//    trip, which no server can go below.
// Each server runs in a child process of its own; the client is this process, one connection on
// 127.0.0.1 with TCP_NODELAY, many round trips. The child reads its own processor time from the
// kernel (getrusage) when the client tells it the trips begin and when they end, so neither its
// start nor the connect counts.
#include <bench/BenchPairs.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <kolmsim/KolmSim.h>
#include <kolmsim/KolmSimDevice.h>
#include <queue/QueueParser.h>

namespace {

constexpr int KRegisterCount = 74;
constexpr int KWarmUpTrips = 500;
constexpr int KTrips = 20000;

// What the client tells the child on its control pipe; the child answers each on its report pipe.
constexpr char KBegin = 'b';
constexpr char KEnd = 'e';

struct TCpuTimes {
    double User = 0;
    double System = 0;
};

TCpuTimes ProcessCpu() {
    rusage U{};
    getrusage(RUSAGE_SELF, &U);
    const auto Of = [](const timeval& T) { return double(T.tv_sec) + double(T.tv_usec) * 1e-6; };
    return {Of(U.ru_utime), Of(U.ru_stime)};
}

void WriteAll(int Fd, const void* Data, std::size_t Size) {
    const auto* P = static_cast<const char*>(Data);
    while (Size > 0) {
        ssize_t N = write(Fd, P, Size);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N <= 0) {
            throw std::runtime_error("write failed");
        }
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
}

// False when the peer closed before Size bytes came.
bool ReadAll(int Fd, void* Data, std::size_t Size) {
    auto* P = static_cast<char*>(Data);
    while (Size > 0) {
        ssize_t N = read(Fd, P, Size);
        if (N < 0 && errno == EINTR) {
            continue;
        }
        if (N <= 0) {
            return false;
        }
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
    return true;
}

void NoDelay(int Fd) {
    const int One = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
}

// A listening socket on 127.0.0.1, any free port.
int ListenOnLoopback(std::uint16_t& Port) {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(Fd, 1) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    Port = ntohs(A.sin_port);
    return Fd;
}

int ConnectToLoopback(std::uint16_t Port) {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Port);
    if (Fd < 0 || connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(Port));
    }
    NoDelay(Fd);
    return Fd;
}

// The request of every kolmsim side: one message with a read item for every register.
std::string ReadAllRequest() {
    std::vector<TQueueCommand> Reads;
    for (unsigned Off = 0; Off <= 0xFF; ++Off) {
        if (RegWidth(static_cast<std::uint8_t>(Off)) != rdsNone) {
            Reads.push_back({false, static_cast<std::uint8_t>(Off), 0});
        }
    }
    if (Reads.size() != KRegisterCount) {
        throw std::logic_error("the register map changed");
    }
    return QueueMessageBytes(Reads);
}

// kolmsim's answer to that request, made by the device's own handling: the plain server sends
// these bytes, so that both move the same number of bytes.
std::string ReadAllReply(const std::string& Request) {
    TKolmRegisters Regs(std::chrono::milliseconds(500));
    TKolmStream Stream;
    return HandleKolmFrame(Request, Regs, Stream, TKolmClock::now())->SaveToString();
}

// A server in a child process. Start runs in the child, starts serving on threads of its own
// and gives the port; the child's first thread then only answers the control pipe.
class TServerChild {
public:
    explicit TServerChild(const std::function<std::uint16_t()>& Start) {
        int Control[2];
        int Report[2];
        if (pipe2(Control, O_CLOEXEC) != 0 || pipe2(Report, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        fPid = fork();
        if (fPid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (fPid == 0) {
            close(Control[1]);
            close(Report[0]);
            RunChild(Start, Control[0], Report[1]);
        }
        close(Control[0]);
        close(Report[1]);
        hControl = Control[1];
        hReport = Report[0];
        if (!ReadAll(hReport, &fPort, sizeof fPort)) {
            throw std::runtime_error("the server did not start");
        }
    }
    TServerChild(const TServerChild&) = delete;
    TServerChild& operator=(const TServerChild&) = delete;
    ~TServerChild() {
        close(hControl);
        close(hReport);
        int Status = 0;
        waitpid(fPid, &Status, 0);
    }

    std::uint16_t Port() const { return fPort; }
    void Begin() { Ask(KBegin); }
    // The child's processor time since Begin.
    TCpuTimes End() { return Ask(KEnd); }

private:
    TCpuTimes Ask(char What) {
        WriteAll(hControl, &What, 1);
        TCpuTimes T;
        if (!ReadAll(hReport, &T, sizeof T)) {
            throw std::runtime_error("the server ended");
        }
        return T;
    }

    [[noreturn]] static void RunChild(const std::function<std::uint16_t()>& Start, int hIn,
                                      int hOut) {
        try {
            const std::uint16_t Port = Start();
            WriteAll(hOut, &Port, sizeof Port);
            TCpuTimes Begun;
            for (char What = 0; ReadAll(hIn, &What, 1);) {
                TCpuTimes Now = ProcessCpu();
                if (What == KBegin) {
                    Begun = Now;
                }
                TCpuTimes Spent{Now.User - Begun.User, Now.System - Begun.System};
                WriteAll(hOut, &Spent, sizeof Spent);
            }
            _exit(0);
        } catch (const std::exception& E) {
            std::fprintf(stderr, "server: %s\n", E.what());
            _exit(1);
        }
    }

    pid_t fPid = -1;
    int hControl = -1;
    int hReport = -1;
    std::uint16_t fPort = 0;
};

// The server child's processor time over KTrips round trips, after KWarmUpTrips unmeasured.
template <class TTrip> TCpuTimes TimedTrips(TServerChild& Child, TTrip& Trip) {
    for (int i = 0; i < KWarmUpTrips; ++i) {
        Trip();
    }
    Child.Begin();
    for (int i = 0; i < KTrips; ++i) {
        Trip();
    }
    return Child.End();
}

TBenchValues PerAnswer(const TCpuTimes& T) {
    return {{"cpu us/answer", (T.User + T.System) * 1e6 / KTrips},
            {"user us/answer", T.User * 1e6 / KTrips},
            {"system us/answer", T.System * 1e6 / KTrips}};
}

// Round trips of the request on one connection, each reply read whole as a message frame;
// Child's processor time over the measured ones.
TBenchValues FrameTrips(TServerChild& Child) {
    const std::string Request = ReadAllRequest();
    const std::size_t ReplySize = ReadAllReply(Request).size();
    const int Fd = ConnectToLoopback(Child.Port());
    std::string Reply(ReplySize, '\0');
    const auto Trip = [&] {
        WriteAll(Fd, Request.data(), Request.size());
        if (!ReadAll(Fd, Reply.data(), KMessageHeaderSize) ||
            AnnouncedMessagePayload(Reply).value_or(0) + KMessageOverhead != ReplySize ||
            !ReadAll(Fd, Reply.data() + KMessageHeaderSize, ReplySize - KMessageHeaderSize)) {
            throw std::runtime_error("no whole reply of " + std::to_string(ReplySize) + " bytes");
        }
    };
    const TCpuTimes Spent = TimedTrips(Child, Trip);
    close(Fd);
    return PerAnswer(Spent);
}

TBenchValues KolmSimAnswers() {
    TServerChild Child([] {
        TKolmSimOptions O;
        O.Port = 0;
        // As the program runs it: no frames kept for a test to look at, no log.
        O.ArchiveBytes = 0;
        // Lives as long as the child, which ends with _exit.
        auto* Sim = new TKolmSim(O);
        Sim->Start();
        return Sim->Port();
    });
    return FrameTrips(Child);
}

TBenchValues PlainAnswers() {
    const std::string Request = ReadAllRequest();
    const std::string Reply = ReadAllReply(Request);
    TServerChild Child([&] {
        std::uint16_t Port = 0;
        const int hListen = ListenOnLoopback(Port);
        std::thread([hListen, &Request, &Reply] {
            const int Fd = accept4(hListen, nullptr, nullptr, SOCK_CLOEXEC);
            NoDelay(Fd);
            std::vector<char> Buf(Request.size());
            for (std::size_t Got = 0;;) {
                ssize_t N = recv(Fd, Buf.data() + Got, Buf.size() - Got, 0);
                if (N <= 0) {
                    break;
                }
                Got += static_cast<std::size_t>(N);
                if (Got == Buf.size()) {
                    Got = 0;
                    send(Fd, Reply.data(), Reply.size(), MSG_NOSIGNAL);
                }
            }
        }).detach();
        return Port;
    });
    return FrameTrips(Child);
}

TBenchValues ModbusAnswers() {
    TServerChild Child([] {
        modbus_t* Server = modbus_new_tcp("127.0.0.1", 0);
        const int hListen = modbus_tcp_listen(Server, 1);
        sockaddr_in A{};
        socklen_t Len = sizeof A;
        if (hListen < 0 || getsockname(hListen, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
            throw std::runtime_error("libmodbus cannot listen");
        }
        modbus_mapping_t* Map = modbus_mapping_new(0, 0, KRegisterCount, 0);
        std::thread([Server, hListen, Map] {
            int Fd = hListen;
            if (modbus_tcp_accept(Server, &Fd) < 0) {
                return;
            }
            NoDelay(modbus_get_socket(Server));
            std::vector<std::uint8_t> Query(MODBUS_TCP_MAX_ADU_LENGTH);
            for (int N = 0; (N = modbus_receive(Server, Query.data())) >= 0;) {
                if (N > 0) {
                    modbus_reply(Server, Query.data(), N, Map);
                }
            }
        }).detach();
        return ntohs(A.sin_port);
    });
    modbus_t* Client = modbus_new_tcp("127.0.0.1", Child.Port());
    if (modbus_connect(Client) != 0) {
        throw std::runtime_error("libmodbus connect failed");
    }
    NoDelay(modbus_get_socket(Client));
    std::uint16_t Regs[KRegisterCount];
    const auto Trip = [&] {
        if (modbus_read_registers(Client, 0, KRegisterCount, Regs) != KRegisterCount) {
            throw std::runtime_error("libmodbus read failed");
        }
    };
    const TCpuTimes Spent = TimedTrips(Child, Trip);
    modbus_close(Client);
    modbus_free(Client);
    return PerAnswer(Spent);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<TBenchPair> Pairs{
        {"kolmsim processor time per answer vs libmodbus server", "answer-kolmsim",
         "answer-libmodbus", "cpu us/answer", "<= 5"},
        {"processor time per answer, kolmsim vs a plain socket server (the same bytes, a fixed "
         "reply)",
         "answer-kolmsim", "answer-plain", "cpu us/answer", "-"},
        {"processor time per answer, libmodbus server vs a plain socket server", "answer-libmodbus",
         "answer-plain", "cpu us/answer", "-"},
        {"system time per answer, kolmsim vs libmodbus server", "answer-kolmsim",
         "answer-libmodbus", "system us/answer", "-"},
    };
    const std::vector<TBenchSide> Sides{
        {"answer-kolmsim", KolmSimAnswers},
        {"answer-libmodbus", ModbusAnswers},
        {"answer-plain", PlainAnswers},
    };
    const int Code = RunBenchPairs(argc, argv, Pairs, Sides);
    if (Code < 0) {
        std::fprintf(stderr, "usage: %s [--pairs | --side=<side>]\n", argv[0]);
        return 2;
    }
    return Code;
}
