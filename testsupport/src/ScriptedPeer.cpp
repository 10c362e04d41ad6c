/*
 * Serves one loopback client at a time, cuts what it sends into frames and lets a replaceable
 * answer function decide the reply to each and whether to hang up. Connections are numbered from
 * 1, and sends and hang-ups name the number they mean, so a late one cannot hit the next client.
 * fMutex guards the state and fSendMutex keeps whole sends apart; where both are needed,
 * fSendMutex comes first. Stop ends the thread and must run before anything the answer function
 * uses is destroyed.
 */
#include <testsupport/DeviceFrames.h>
#include <testsupport/LoopbackListener.h>
#include <testsupport/ScriptedPeer.h>

#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

TScriptedPeer::TScriptedPeer() {
    hListen = ListenOnLoopback(4, fPort);
    if (::pipe2(hWake, O_CLOEXEC) != 0) {
        ::close(hListen);
        throw std::runtime_error("scripted peer: cannot make its wake-up pipe");
    }
    fThread = std::thread([this] { Serve(); });
}

TScriptedPeer::~TScriptedPeer() {
    Stop();
    ::close(hListen);
    ::close(hWake[0]);
    ::close(hWake[1]);
}

// May be called again: after the first join the thread is no longer joinable. A derived class can
// thus stop the thread in its own destructor, and the base destructor's call does nothing.
void TScriptedPeer::Stop() {
    if (!fThread.joinable()) {
        return;
    }
    char C = 0;
    (void)!::write(hWake[1], &C, 1);
    // Comes after the pipe is written, so that the thread, once off this connection, finds the
    // wake-up waiting.
    DropConnection();
    fThread.join();
}

void TScriptedPeer::SetAnswer(TAnswer Answer) {
    std::lock_guard Lock(fMutex);
    fAnswer = std::move(Answer);
}

void TScriptedPeer::Serve() {
    for (int h; (h = AcceptUnlessWoken(hListen, hWake[0])) >= 0;) {
        int Connection = 0;
        {
            std::lock_guard Lock(fMutex);
            hClient = h;
            Connection = ++fConnections;
            fReceivedOnConnection.clear();
        }
        fChanged.notify_all();
        ServeConnection(h, Connection);
        ::shutdown(h, SHUT_RDWR); // ends a send still going on another thread
        {
            // Closed only once that send has returned, so that it never writes to a descriptor
            // the next connection got.
            std::lock_guard SendLock(fSendMutex);
            std::lock_guard Lock(fMutex);
            hClient = -1;
            ::close(h);
        }
        fChanged.notify_all();
    }
}

void TScriptedPeer::ServeConnection(int h, int Connection) {
    std::string Pending; // bytes not yet cut into frames, for the answer
    char Buf[65536];
    while (ReadableUnlessWoken(h, hWake[0])) {
        const ssize_t n = ::recv(h, Buf, sizeof Buf, 0);
        if (n <= 0) {
            return;
        }
        TAnswer Answer;
        {
            std::lock_guard Lock(fMutex);
            fReceived.append(Buf, static_cast<std::size_t>(n));
            fReceivedOnConnection.append(Buf, static_cast<std::size_t>(n));
            // Copied for each block, so a new function takes effect with the next block, and the
            // call below runs without fMutex and may use the peer's own methods.
            Answer = fAnswer;
        }
        fChanged.notify_all();
        // Without an answer function the bytes are recorded but not kept for cutting; one set
        // later starts with the block that follows.
        if (!Answer) {
            continue;
        }
        Pending.append(Buf, static_cast<std::size_t>(n));
        std::size_t At = 0;
        while (const std::size_t Size = FrameLength(Pending, At)) {
            const TReply Reply = Answer(Pending.substr(At, Size));
            At += Size;
            // The reply goes out before a requested hang-up. Empty reply bytes send nothing and
            // still count as success while the connection is open.
            if (!SendOn(Connection, Reply.Bytes) || Reply.bHangUp) {
                return;
            }
        }
        Pending.erase(0, At);
    }
}

int TScriptedPeer::Connections() const {
    std::lock_guard Lock(fMutex);
    return fConnections;
}

int TScriptedPeer::CurrentConnection() const {
    std::lock_guard Lock(fMutex);
    // fConnections keeps its value after a client leaves, so hClient decides whether there is a
    // current one; 0 means none.
    return hClient >= 0 ? fConnections : 0;
}

bool TScriptedPeer::Connected() const {
    return CurrentConnection() != 0;
}

bool TScriptedPeer::WaitForConnections(int Count, std::chrono::milliseconds Timeout) const {
    std::unique_lock Lock(fMutex);
    return fChanged.wait_for(Lock, Timeout, [&] { return fConnections >= Count && hClient >= 0; });
}

std::string TScriptedPeer::Received() const {
    std::lock_guard Lock(fMutex);
    return fReceived;
}

bool TScriptedPeer::WaitForReceived(std::size_t Count, std::chrono::milliseconds Timeout) const {
    std::unique_lock Lock(fMutex);
    return fChanged.wait_for(Lock, Timeout, [&] { return fReceived.size() >= Count; });
}

void TScriptedPeer::ClearReceived() {
    std::lock_guard Lock(fMutex);
    fReceived.clear();
}

std::string TScriptedPeer::ReceivedOnConnection() const {
    std::lock_guard Lock(fMutex);
    return fReceivedOnConnection;
}

bool TScriptedPeer::Send(const std::string& Bytes) {
    // If the client changes between the two calls, SendOn finds the old number and returns false.
    return SendOn(CurrentConnection(), Bytes);
}

bool TScriptedPeer::SendOn(int Connection, const std::string& Bytes) {
    // Held for the whole send: blocks from two threads do not mix, and Serve cannot close the
    // descriptor meanwhile. fMutex is released before sending, so receiving goes on.
    std::lock_guard SendLock(fSendMutex);
    int h = -1;
    {
        std::lock_guard Lock(fMutex);
        if (Connection == 0 || Connection != fConnections || hClient < 0) {
            return false;
        }
        h = hClient;
    }
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t n = ::send(h, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        Done += static_cast<std::size_t>(n);
    }
    return true;
}

void TScriptedPeer::DropConnection() {
    HangUp(CurrentConnection());
}

// Does not take fSendMutex, so it can end a send that is blocked while holding it. Serve does the
// closing.
void TScriptedPeer::HangUp(int Connection) {
    std::lock_guard Lock(fMutex);
    if (Connection != 0 && Connection == fConnections && hClient >= 0) {
        ::shutdown(hClient, SHUT_RDWR);
    }
}
