#include "Connection.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>

// One name to look up, shared by its connection and the thread that looks it up.
struct TClientConnection::TLookup {
    std::string Host;
    std::string Service;
    asio::io_context* Io = nullptr;
    std::mutex hMutex; // guards Connection: the answer is posted to Io only while it is set
    std::weak_ptr<TClientConnection> Connection;
    bool bOpen = true; // under hMutex: false once the connection closed
};

namespace {

std::atomic<TLookupFunction> gLookup{&::getaddrinfo};

// The threads that look names up, each taking the next waiting name until none waits. Made once
// and never ended: a thread still in a lookup may outlast everything else.
class TLookupThreads {
public:
    void Add(std::shared_ptr<TClientConnection::TLookup> Lookup) {
        std::lock_guard<std::mutex> Lock(hMutex);
        fWaiting.push_back(std::move(Lookup));
        if (fThreads < KMaxLookups) {
            ++fThreads;
            std::thread([this] { Run(); }).detach();
        }
    }

private:
    void Run() {
        for (;;) {
            std::shared_ptr<TClientConnection::TLookup> Next;
            {
                std::lock_guard<std::mutex> Lock(hMutex);
                if (fWaiting.empty()) {
                    --fThreads;
                    return;
                }
                Next = std::move(fWaiting.front());
                fWaiting.pop_front();
            }
            LookUp(Next);
        }
    }

    static void LookUp(const std::shared_ptr<TClientConnection::TLookup>& L) {
        {
            std::lock_guard<std::mutex> Lock(L->hMutex);
            if (!L->bOpen) {
                return; // closed while it waited: no lookup at all
            }
        }
        addrinfo Hints{};
        Hints.ai_family = AF_UNSPEC;
        Hints.ai_socktype = SOCK_STREAM;
        Hints.ai_flags = AI_NUMERICSERV;
        addrinfo* Found = nullptr;
        const int Code = gLookup.load()(L->Host.c_str(), L->Service.c_str(), &Hints, &Found);
        std::vector<asio::ip::tcp::endpoint> Endpoints;
        for (const addrinfo* A = Code == 0 ? Found : nullptr; A != nullptr; A = A->ai_next) {
            if ((A->ai_family == AF_INET || A->ai_family == AF_INET6) &&
                A->ai_addrlen <= sizeof(sockaddr_in6)) {
                asio::ip::tcp::endpoint Endpoint;
                std::memcpy(Endpoint.data(), A->ai_addr, A->ai_addrlen);
                Endpoint.resize(A->ai_addrlen);
                Endpoints.push_back(Endpoint);
            }
        }
        if (Found != nullptr) {
            ::freeaddrinfo(Found);
        }
        // Posted under the lock: a connection that closes waits for the post to end, so that its
        // loop is never ended under it.
        std::lock_guard<std::mutex> Lock(L->hMutex);
        if (L->bOpen) {
            asio::post(*L->Io, [L, Endpoints = std::move(Endpoints)]() mutable {
                std::shared_ptr<TClientConnection> Conn;
                {
                    std::lock_guard<std::mutex> Lock(L->hMutex);
                    Conn = L->bOpen ? L->Connection.lock() : nullptr;
                }
                if (Conn) {
                    Conn->Resolved(std::move(Endpoints));
                }
            });
        }
    }

    std::mutex hMutex; // guards the fields below
    std::deque<std::shared_ptr<TClientConnection::TLookup>> fWaiting;
    std::size_t fThreads = 0;
};

TLookupThreads& LookupThreads() {
    static auto* Threads = new TLookupThreads; // never destroyed, see above
    return *Threads;
}

} // namespace

void SetLookupFunction(TLookupFunction Lookup) {
    gLookup.store(Lookup != nullptr ? Lookup : &::getaddrinfo);
}

TClientConnection::TClientConnection(asio::io_context& Io, std::size_t ReadBlock, THandler Handler)
    : fIo(Io), fReadBlock(ReadBlock), fHandler(std::move(Handler)), fSocket(Io), fLimit(Io) {}

TClientConnection::~TClientConnection() {
    EndLookup();
}

namespace {

// How a failed connect is told, from what the socket said.
THostEnd ConnectEnd(const std::error_code& Error) {
    THostEnd End{TEndKind::ConnectFailed, Error, 0, {}};
    switch (Error.value()) {
    case ECONNREFUSED:
        End.Kind = TEndKind::Refused;
        break;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        End.Kind = TEndKind::Unreachable;
        break;
    case ETIMEDOUT:
        End.Kind = TEndKind::ConnectTimeout;
        break;
    default:
        break;
    }
    return End;
}

} // namespace

void TClientConnection::Connect(const std::string& Host, std::uint16_t Port,
                                std::optional<std::chrono::milliseconds> Limit) {
    bConnecting = true;
    if (Host.find('\0') != std::string::npos) {
        // No name holds a NUL; the lookup would read only what comes before it.
        asio::post(fIo, [Self = shared_from_this()] {
            if (!Self->bClosed) {
                Self->Fail(THostEnd{TEndKind::NotFound, {}, 0, {}});
            }
        });
        return;
    }
    // A literal address is used as it stands, without a lookup.
    std::error_code Error;
    const asio::ip::address Literal = asio::ip::make_address(Host, Error);
    if (!Error) {
        ConnectTo({asio::ip::tcp::endpoint(Literal, Port)}, Limit);
        return;
    }
    fLookupLimit = Limit;
    fLookup = std::make_shared<TLookup>();
    fLookup->Host = Host;
    fLookup->Service = std::to_string(Port);
    fLookup->Io = &fIo;
    fLookup->Connection = weak_from_this();
    LookupThreads().Add(fLookup);
}

void TClientConnection::Resolved(std::vector<asio::ip::tcp::endpoint> Endpoints) {
    fLookup.reset();
    if (bClosed) {
        return;
    }
    if (Endpoints.empty()) {
        Fail(THostEnd{TEndKind::NotFound, asio::error::host_not_found, 0, {}});
        return;
    }
    ConnectTo(std::move(Endpoints), fLookupLimit);
}

void TClientConnection::EndLookup() {
    if (fLookup) {
        std::lock_guard<std::mutex> Lock(fLookup->hMutex);
        fLookup->bOpen = false;
    }
    fLookup.reset();
}

void TClientConnection::ConnectTo(std::vector<asio::ip::tcp::endpoint> Endpoints,
                                  std::optional<std::chrono::milliseconds> Limit) {
    bConnecting = true;
    fEndpoints = std::move(Endpoints);
    fNext = 0;
    // Started from the loop, never from the caller: a connect tells how it ended through its
    // handler only once the caller has returned.
    asio::post(fIo, [Self = shared_from_this(), Limit] {
        if (Self->bClosed) {
            return;
        }
        if (Limit) {
            Self->fLimit.expires_after(*Limit);
            Self->fLimit.async_wait([Self](const std::error_code& Error) {
                if (Error || Self->bClosed || !Self->bConnecting) {
                    return;
                }
                Self->bTimedOut = true;
                std::error_code Ignored;
                Self->fSocket.close(Ignored); // the pending connect ends with operation_aborted
            });
        }
        Self->TryNext();
    });
}

void TClientConnection::TryNext() {
    if (fNext == fEndpoints.size()) {
        Fail(ConnectEnd(fLastError));
        return;
    }
    const asio::ip::tcp::endpoint Endpoint = fEndpoints[fNext++];
    std::error_code Error;
    fSocket.close(Error);
    fSocket.open(Endpoint.protocol(), Error);
    if (Error) {
        // No socket (out of descriptors): no other address will do better.
        Fail(THostEnd{TEndKind::NoSocket, Error, 0, {}});
        return;
    }
    fSocket.async_connect(Endpoint, [Self = shared_from_this()](const std::error_code& Error) {
        Self->Connected(Error);
    });
}

void TClientConnection::Connected(const std::error_code& Error) {
    if (bClosed) {
        return;
    }
    if (bTimedOut) {
        Fail(THostEnd{TEndKind::ConnectTimeout, std::make_error_code(std::errc::timed_out), 0, {}});
        return;
    }
    if (Error) {
        fLastError = Error;
        TryNext();
        return;
    }
    bConnecting = false;
    bUp = true;
    fLimit.cancel();
    std::error_code Ignored;
    fSocket.set_option(asio::ip::tcp::no_delay(true), Ignored);
    if (fHandler.OnConnect) {
        fHandler.OnConnect(THostEnd{});
    }
    if (bClosed) {
        return;
    }
    ReadNext();
    WriteNext();
}

void TClientConnection::Fail(const THostEnd& End) {
    bConnecting = false;
    bClosed = true;
    fLimit.cancel();
    std::error_code Ignored;
    fSocket.close(Ignored);
    fOut.clear();
    fSent = 0;
    if (fHandler.OnConnect) {
        fHandler.OnConnect(End);
    }
}

void TClientConnection::ReadNext() {
    // A read, not a wait for readability: the loop then tries it at once and needs no fresh
    // readiness event, which would cost a second wake-up per reply.
    fIn.resize(fReadBlock);
    fSocket.async_read_some(asio::buffer(fIn), [Self = shared_from_this()](
                                                   const std::error_code& Error, std::size_t Got) {
        Self->Read(Error, Got);
    });
}

void TClientConnection::Read(const std::error_code& Error, std::size_t Got) {
    if (bClosed) {
        return;
    }
    if (Error) {
        Lost(Error);
        return;
    }
    if (fHandler.OnData) {
        fHandler.OnData(std::string_view(fIn.data(), Got));
    }
    if (!bClosed) {
        ReadNext();
    }
}

void TClientConnection::Send(std::string Bytes) {
    if (bClosed || Bytes.empty()) {
        return;
    }
    fOut.push_back(std::move(Bytes));
    if (bUp) {
        WriteNext();
    }
}

void TClientConnection::WriteNext() {
    if (bWriting || bClosed) {
        return;
    }
    // What the socket takes at once goes out without a trip through the loop: a request is
    // written where it is sent, as the link's PostSendStr does it.
    while (!fOut.empty()) {
        const std::string& Front = fOut.front();
        const ssize_t Sent = ::send(fSocket.native_handle(), Front.data() + fSent,
                                    Front.size() - fSent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        if (Sent < 0) {
            Lost(std::error_code(errno, std::system_category()));
            return;
        }
        fSent += static_cast<std::size_t>(Sent);
        if (fSent == Front.size()) {
            fOut.pop_front();
            fSent = 0;
        }
    }
    if (fOut.empty()) {
        return;
    }
    bWriting = true;
    fSocket.async_wait(asio::ip::tcp::socket::wait_write,
                       [Self = shared_from_this()](const std::error_code& Error) {
                           Self->bWriting = false;
                           if (Self->bClosed) {
                               return;
                           }
                           if (Error) {
                               Self->Lost(Error);
                               return;
                           }
                           Self->WriteNext();
                       });
}

void TClientConnection::Lost(const std::error_code& Why) {
    if (bClosed) {
        return;
    }
    Close();
    if (fHandler.OnLost) {
        fHandler.OnLost(Why);
    }
}

void TClientConnection::Close() {
    if (bClosed) {
        return;
    }
    bClosed = true;
    bConnecting = false;
    bUp = false;
    fOut.clear();
    fSent = 0;
    fLimit.cancel();
    EndLookup();
    std::error_code Ignored;
    fSocket.close(Ignored);
}
