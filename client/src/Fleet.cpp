#include <client/Fleet.h>

#include <sys/resource.h>

#include <convert/KolmConvert.h>
#include <protocol/KolmDataItems.h>

#include "Connection.h"
#include "InterruptWatch.h"

namespace {

using TClock = std::chrono::steady_clock;

// Each host's receive buffer: a reply of every register is 600 bytes, and a longer message comes
// in several blocks; a thousand hosts keep 1 MB of buffers.
constexpr std::size_t KReadBlock = 1024;

class TFleet {
public:
    TFleet(const std::vector<THostPort>& Hosts, const TFleetRequest& Request,
           TFleetListener& Listener, const TInterrupt& Interrupt)
        : fIo(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO)), fHosts(Hosts),
          fRequest(Request), fListener(Listener), fRunTimer(*fIo), fInterrupt(Interrupt),
          fWatch(*fIo), fStates(Hosts.size()), fLeft(Hosts.size()) {
        RegisterRegAccessDIDs(fTables);
    }

    ~TFleet() {
        // Closed before the loop ends (a run that an error left), so that no lookup's answer is
        // posted to a loop that is gone.
        for (THost& H : fStates) {
            if (H.Conn) {
                H.Conn->Close();
            }
        }
    }

    void Run() {
        if (fHosts.empty()) {
            return;
        }
        fStart = TClock::now();
        fRunTimer.expires_at(fStart + fRequest.Timeout);
        fRunTimer.async_wait([this](const std::error_code& Error) {
            if (!Error) {
                RunTimeUp();
            }
        });
        if (!fWatch.Begin(fInterrupt, [this] { StopAll(); })) {
            StopAll();
        }
        for (std::size_t i = 0; i < fHosts.size() && fLeft > 0; ++i) {
            if (fStates[i].Stage == TStage::Lookup) {
                Connect(i);
            }
        }
        while (fLeft > 0) {
            fIo->run_one();
        }
        fRunTimer.cancel();
        fWatch.End();
    }

private:
    enum class TStage { Lookup, Connecting, Waiting, Pausing, Done };

    struct THost {
        TStage Stage = TStage::Lookup;
        std::shared_ptr<TClientConnection> Conn;
        TByteQueue In;
        std::unique_ptr<asio::steady_timer> Timer; // the reply's bound, or the pause
        TClock::time_point Sent;
        std::uint64_t Unasked = 0; // whole frames that answered no request, dropped
    };

    void Connect(std::size_t i) {
        THost& H = fStates[i];
        H.Stage = TStage::Connecting;
        // A connect limit that reaches past the run's time is the run's: its end is the run's.
        std::optional<std::chrono::milliseconds> Limit = fRequest.ConnectTimeout;
        if (fStart + fRequest.ConnectTimeout >= fStart + fRequest.Timeout) {
            Limit.reset();
        }
        TClientConnection::THandler Handler;
        Handler.OnConnect = [this, i](const THostEnd& End) {
            if (fStates[i].Stage != TStage::Connecting) {
                return;
            }
            if (End.Ok()) {
                Send(i);
            } else {
                fStates[i].Conn.reset(); // gone already
                Finish(i, End);
            }
        };
        Handler.OnData = [this, i](std::string_view Bytes) { Got(i, Bytes); };
        Handler.OnLost = [this, i](const std::error_code& Why) {
            if (fStates[i].Stage != TStage::Done) {
                Finish(i, THostEnd{TEndKind::Reset, Why, 0, {}});
            }
        };
        H.Conn = std::make_shared<TClientConnection>(*fIo, KReadBlock, std::move(Handler));
        H.Conn->Connect(fHosts[i].Name, fHosts[i].Port, Limit);
    }

    asio::steady_timer& TimerOf(std::size_t i) {
        THost& H = fStates[i];
        if (!H.Timer) {
            H.Timer = std::make_unique<asio::steady_timer>(*fIo);
        }
        return *H.Timer;
    }

    void Send(std::size_t i) {
        THost& H = fStates[i];
        H.Stage = TStage::Waiting;
        H.Sent = TClock::now();
        if (fRequest.bRepeat) {
            asio::steady_timer& Timer = TimerOf(i);
            Timer.expires_at(H.Sent + fRequest.Timeout);
            Timer.async_wait([this, i](const std::error_code& Error) {
                if (!Error && fStates[i].Stage == TStage::Waiting) {
                    Finish(i, THostEnd{TEndKind::ReplyTimeout, {}, 0, {}});
                }
            });
        }
        H.Conn->Send(fRequest.Bytes);
        TakeFrames(i); // the beginning of a frame that came during the pause
    }

    void Got(std::size_t i, std::string_view Bytes) {
        THost& H = fStates[i];
        if (H.Stage == TStage::Done) {
            return;
        }
        H.In.Append(Bytes);
        if (H.Stage == TStage::Waiting) {
            TakeFrames(i);
        } else if (H.Stage == TStage::Pausing) {
            DropUnasked(i);
        }
    }

    // While no request is out, every whole frame is one the device sent unasked: it is cut and
    // dropped as it comes, so that the pause keeps no more than a frame's beginning.
    void DropUnasked(std::size_t i) {
        THost& H = fStates[i];
        for (;;) {
            const TReplyFrame Cut = CutReplyFrame(H.In);
            H.Unasked += Cut.Dropped;
            if (Cut.Announced) {
                Finish(i, THostEnd{TEndKind::TooLong, {}, *Cut.Announced, {}});
                return;
            }
            if (Cut.Frame.empty()) {
                return;
            }
            ++H.Unasked;
        }
    }

    void TakeFrames(std::size_t i) {
        THost& H = fStates[i];
        const TReplyFrame Cut = CutReplyFrame(H.In);
        H.Unasked += Cut.Dropped;
        if (Cut.Announced) {
            Finish(i, THostEnd{TEndKind::TooLong, {}, *Cut.Announced, {}});
            return;
        }
        if (!Cut.Frame.empty()) {
            Answered(i, Cut.Frame);
        }
    }

    void Answered(std::size_t i, const std::string& Frame) {
        THost& H = fStates[i];
        std::unique_ptr<TMessageItem> Msg;
        try {
            Msg = TMessageItem::CreateFromString(Frame, fTables.MISO);
        } catch (const EKolmError& E) {
            Finish(i, THostEnd{TEndKind::Undecodable, {}, 0, ErrorBoxText(E.what())});
            return;
        }
        const TReplyCheck Check = CheckReply(fRequest.Commands, *Msg);
        const bool bMore = fListener.OnReply(i, *Msg, Check);
        if (!fRequest.bRepeat || !bMore) {
            Finish(i, THostEnd{});
            return;
        }
        H.Stage = TStage::Pausing;
        DropUnasked(i); // what came after the reply in the same blocks
        if (H.Stage != TStage::Pausing) {
            return;
        }
        asio::steady_timer& Timer = TimerOf(i);
        Timer.expires_at(std::max(H.Sent + fRequest.Interval, TClock::now()));
        Timer.async_wait([this, i](const std::error_code& Error) {
            if (!Error && fStates[i].Stage == TStage::Pausing) {
                Send(i);
            }
        });
    }

    // The run's time is over: connects still under way end, and with one exchange per host the
    // replies still awaited.
    void RunTimeUp() {
        for (std::size_t i = 0; i < fStates.size(); ++i) {
            const TStage Stage = fStates[i].Stage;
            if (Stage == TStage::Lookup || Stage == TStage::Connecting) {
                Finish(i, THostEnd{TEndKind::NoConnectionInTime, {}, 0, {}});
            } else if (Stage == TStage::Waiting && !fRequest.bRepeat) {
                Finish(i, THostEnd{TEndKind::ReplyTimeout, {}, 0, {}});
            }
        }
    }

    void StopAll() {
        for (std::size_t i = 0; i < fStates.size(); ++i) {
            if (fStates[i].Stage != TStage::Done) {
                Finish(i, THostEnd{TEndKind::Stopped, {}, 0, {}});
            }
        }
    }

    void Finish(std::size_t i, const THostEnd& End) {
        THost& H = fStates[i];
        if (H.Stage == TStage::Done) {
            return;
        }
        H.Stage = TStage::Done; // first: the close finds the host done
        if (H.Conn) {
            H.Conn->Close();
            H.Conn.reset();
        }
        if (H.Timer) {
            H.Timer->cancel();
        }
        H.In = TByteQueue();
        if (H.Unasked != 0) {
            fListener.OnUnasked(i, H.Unasked);
        }
        fListener.OnEnd(i, End);
        --fLeft;
    }

    // Declared first, so that it ends last: every socket and timer below belongs to it.
    std::unique_ptr<asio::io_context> fIo;
    const std::vector<THostPort>& fHosts;
    const TFleetRequest& fRequest;
    TFleetListener& fListener;
    TDIDTables fTables;
    asio::steady_timer fRunTimer;
    const TInterrupt& fInterrupt;
    TInterruptWatch fWatch;
    std::vector<THost> fStates;
    std::size_t fLeft;
    TClock::time_point fStart;
};

} // namespace

void RunFleet(const std::vector<THostPort>& Hosts, const TFleetRequest& Request,
              TFleetListener& Listener, const TInterrupt& Interrupt) {
    TFleet(Hosts, Request, Listener, Interrupt).Run();
}

TDescriptorRoom MakeRoomForConnections(std::size_t Connections) {
    // Besides one per connection: the standard streams, the loop's own, the stop's pipe and the
    // sockets and files of the lookups under way; few enough that a small limit (64) still runs
    // a fleet.
    constexpr rlim_t KSpare = 32;
    rlimit Limit{};
    TDescriptorRoom Room;
    Room.Need = static_cast<std::uint64_t>(Connections) + KSpare;
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Room.Need) {
        return Room;
    }
    Room.Max = Limit.rlim_max;
    if (Limit.rlim_max != RLIM_INFINITY && Limit.rlim_max < Room.Need) {
        Room.bEnough = false;
        return Room;
    }
    Limit.rlim_cur = Room.Need;
    ::setrlimit(RLIMIT_NOFILE, &Limit);
    return Room;
}
