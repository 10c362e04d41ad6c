#include <client/Session.h>

#include <convert/KolmConvert.h>
#include <protocol/KolmDataItems.h>

#include "Connection.h"
#include "InterruptWatch.h"

namespace {

constexpr std::size_t KReadBlock = 65536;

} // namespace

struct TSession::TImpl {
    // Declared first, so that it ends last: the connection and the timer belong to it.
    std::unique_ptr<asio::io_context> Io = std::make_unique<asio::io_context>(1);
    // The loop always has work, so that a wait with nothing pending sleeps until its deadline.
    asio::executor_work_guard<asio::io_context::executor_type> Work = asio::make_work_guard(*Io);
    TInterruptWatch Watch{*Io};
    TDIDTables Tables;
    std::shared_ptr<TClientConnection> Conn;
    TByteQueue In;
    bool bUp = false;
    std::error_code LostWhy;
    std::uint64_t Owed = 0; // replies of earlier exchanges not yet seen

    // The loop until Done() or the deadline or the interrupt; false for the last two, with End
    // saying which. The deadline is the loop's own wait, not a timer: a trip costs no system
    // call for it.
    template <class TDone>
    bool Wait(std::chrono::milliseconds Timeout, const TInterrupt& Interrupt, TDone Done,
              THostEnd& End, TEndKind OnTimeout) {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        bool bStopped = false;
        try {
            bStopped = !Watch.Begin(Interrupt, [&bStopped] { bStopped = true; });
            while (!bStopped && !Done() && std::chrono::steady_clock::now() < Deadline) {
                Io->run_one_until(Deadline);
            }
        } catch (...) {
            // A handler that raised (out of memory, an interrupt check that failed) leaves a read
            // that nothing finishes: the connection ends, and the error goes on to the caller.
            Watch.End();
            Drop();
            LostWhy = {};
            throw;
        }
        Watch.End();
        if (!bStopped && Done()) {
            return true;
        }
        End = THostEnd{bStopped ? TEndKind::Stopped : OnTimeout, {}, 0, {}};
        return false;
    }

    void Drop() {
        if (Conn) {
            Conn->Close();
            Conn.reset();
        }
        bUp = false;
        In = TByteQueue();
    }
};

TSession::TSession() : fImpl(std::make_unique<TImpl>()) {
    RegisterRegAccessDIDs(fImpl->Tables);
}

TSession::~TSession() {
    // Closed before the loop ends, so that no lookup's answer is posted to a loop that is gone.
    fImpl->Drop();
}

THostEnd TSession::Connect(const std::string& Host, std::uint16_t Port,
                           std::chrono::milliseconds Timeout, const TInterrupt& Interrupt) {
    TImpl& S = *fImpl;
    S.Drop();
    S.Owed = 0;
    bool bDone = false;
    THostEnd End;
    TClientConnection::THandler Handler;
    Handler.OnConnect = [&S, &bDone, &End](const THostEnd& Result) {
        bDone = true;
        End = Result;
        S.bUp = Result.Ok();
    };
    Handler.OnData = [&S](std::string_view Bytes) { S.In.Append(Bytes); };
    Handler.OnLost = [&S](const std::error_code& Why) {
        S.bUp = false;
        S.LostWhy = Why;
    };
    S.Conn = std::make_shared<TClientConnection>(*S.Io, KReadBlock, std::move(Handler));
    // The wait below bounds the connect; the connection's own limit is the same time.
    S.Conn->Connect(Host, Port, std::nullopt);
    if (!S.Wait(
            Timeout, Interrupt, [&bDone] { return bDone; }, End, TEndKind::NoConnectionInTime)) {
        S.Drop();
        return End;
    }
    if (!End.Ok()) {
        S.Conn.reset();
    }
    return End;
}

TSession::TExchange TSession::Exchange(const std::string& Bytes,
                                       const std::vector<TQueueCommand>& Commands,
                                       std::chrono::milliseconds Timeout,
                                       const TInterrupt& Interrupt) {
    TImpl& S = *fImpl;
    TExchange X;
    if (!S.bUp) {
        X.End = THostEnd{TEndKind::Reset, S.LostWhy, 0, {}};
        return X;
    }
    S.Conn->Send(Bytes);
    ++S.Owed;
    std::string Frame;
    bool bTooLong = false;
    std::uint32_t Announced = 0;
    const auto Done = [&] {
        while (S.Owed > 0 && !bTooLong) {
            TReplyFrame Cut = CutReplyFrame(S.In);
            if (Cut.Announced) {
                bTooLong = true;
                Announced = *Cut.Announced;
                return true;
            }
            if (Cut.Frame.empty()) {
                return !S.bUp; // a lost connection sends nothing more
            }
            --S.Owed;
            Frame = std::move(Cut.Frame);
        }
        return true;
    };
    if (!S.Wait(Timeout, Interrupt, Done, X.End, TEndKind::ReplyTimeout)) {
        return X;
    }
    if (bTooLong) {
        // A stream that announced an impossible length holds no more frames to trust.
        S.Drop();
        S.LostWhy = {};
        X.End = THostEnd{TEndKind::TooLong, {}, Announced, {}};
        return X;
    }
    if (S.Owed > 0) {
        X.End = THostEnd{TEndKind::Reset, S.LostWhy, 0, {}};
        S.Drop();
        return X;
    }
    try {
        X.Reply = TMessageItem::CreateFromString(Frame, S.Tables.MISO);
    } catch (const EKolmError& E) {
        X.End = THostEnd{TEndKind::Undecodable, {}, 0, ErrorBoxText(E.what())};
        return X;
    }
    X.Check = CheckReply(Commands, *X.Reply);
    return X;
}

void TSession::Close() {
    fImpl->Drop();
    fImpl->LostWhy = {};
}

bool TSession::Connected() const {
    return fImpl->bUp;
}
