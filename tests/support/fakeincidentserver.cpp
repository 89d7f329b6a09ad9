/*
 * Plays the far end of the telegram link: one thread accepts connections, decrypts and records
 * telegrams, and answers or echoes them. It serves one client at a time, and a new connection
 * replaces the old one. Tests call the getters, senders and waits from their own threads; the
 * mutex guards the client descriptor, the records and the writes. Each change to that state bumps
 * a counter and wakes the waits. A pipe gets the thread out of poll when it has to stop or drop
 * the client.
 */
#include "support/fakeincidentserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/aes.h"
#include "core/telegram/telegramframe.h"

namespace vyx::test {

namespace {
// Port 0 lets the kernel choose a free port. Failures throw, as a test cannot go on without its
// peer.
int ListenOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket fehlgeschlagen");
    // Lets Start bind the same port again soon after Stop, while old connections may still be in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        throw std::runtime_error("Port " + std::to_string(port) +
                                 " nicht belegbar: " + std::to_string(errno));
    }
    return fd;
}

// Finds the real port after a bind to port 0.
int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}
} // namespace

TFakeIncidentServer::TFakeIncidentServer(std::string passphrase) : FPassphrase(std::move(passphrase)) {
    Start();
}

TFakeIncidentServer::~TFakeIncidentServer() {
    Stop();
}

std::string TFakeIncidentServer::IniSection() const {
    return "[VYX-Server]\nHost=127.0.0.1\nPort=" + std::to_string(FPort) + "\nPassphrase=" + FPassphrase +
           "\n";
}

// The first call binds port 0 and stores the port it got; later calls find that number in FPort
// and bind it again. Does nothing while the thread runs.
void TFakeIncidentServer::Start() {
    if (FThread.joinable()) return;
    FListen = ListenOn(FPort);
    FPort = BoundPort(FListen);
    if (::pipe2(FWake, O_CLOEXEC) != 0) throw std::runtime_error("pipe fehlgeschlagen");
    FThread = std::thread([this, l = FListen, w = FWake[0]] { Run(l, w); });
}

// The thread must have ended before the descriptors are closed, since it polls them. The records
// and the connection count are kept for a later Start.
void TFakeIncidentServer::Stop() {
    if (!FThread.joinable()) return;
    char q = 'q';
    (void)!::write(FWake[1], &q, 1);
    FThread.join();
    ::close(FListen);
    FListen = -1;
    ::close(FWake[0]);
    ::close(FWake[1]);
    FWake[0] = FWake[1] = -1;
    std::lock_guard<std::mutex> l(FLock);
    CloseClientLocked();
    Changed();
}

// The thread closes the client itself, so the descriptor does not vanish while it is polling. The
// flag is set before the wake byte is written, so the thread finds it when it wakes. Returns once
// the client is gone or the default wait has run out.
void TFakeIncidentServer::DropConnection() {
    {
        std::lock_guard<std::mutex> l(FLock);
        if (FClient < 0 || !FThread.joinable()) return;
        FDropRequested = true;
    }
    char d = 'd';
    (void)!::write(FWake[1], &d, 1);
    WaitForDisconnect();
}

// The counter lets WaitFor notice a change that happened while it was not waiting on the condition
// variable.
void TFakeIncidentServer::Changed() {
    ++FChanges;
    FChanged.notify_all();
}

void TFakeIncidentServer::CloseClientLocked() {
    if (FClient >= 0) {
        ::shutdown(FClient, SHUT_RDWR);
        ::close(FClient);
        FClient = -1;
    }
}

// Each round first carries out a requested drop, then polls the wake pipe, the listening socket
// and the client, and handles them in that order.
void TFakeIncidentServer::Run(int listenFd, int wakeFd) {
    TTelegramFrameReader reader;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        int client;
        {
            std::lock_guard<std::mutex> l(FLock);
            if (FDropRequested) {
                CloseClientLocked();
                FDropRequested = false;
                Changed();
            }
            client = FClient;
        }
        bool reading = Reading;
        // poll ignores a descriptor of -1, so a peer that is not reading leaves the client's data
        // in the socket. The timeout of 20 ms is there to notice Reading being switched back on,
        // as nothing writes to the pipe for that.
        pollfd fds[3] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {reading ? client : -1, POLLIN, 0}};
        if (::poll(fds, 3, reading ? -1 : 20) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            char c = 0;
            // Only 'q' ends the thread. A 'd' just leads back to the top of the loop, where
            // FDropRequested is handled.
            if (::read(wakeFd, &c, 1) == 1 && c == 'q') return;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                int old;
                bool halfClosed;
                {
                    std::lock_guard<std::mutex> l(FLock);
                    old = FClient;
                    halfClosed = FHalfClosed;
                }
                // The client may reconnect before the rest of its old connection has been read,
                // and closing at once would lose those telegrams from the record. The receive
                // timeout of 5 seconds keeps a silent old connection from blocking the thread for
                // good.
                if (old >= 0 && halfClosed) {
                    // a connection being dropped is read to its end first
                    timeval tv{5, 0};
                    ::setsockopt(old, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    for (;;) {
                        ssize_t n = ::recv(old, buf.data(), buf.size(), 0);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) break;
                        HandleBytes(old, std::string_view(buf.data(), static_cast<size_t>(n)), &reader);
                    }
                }
                std::lock_guard<std::mutex> l(FLock);
                CloseClientLocked();
                FClient = fd;
                FHalfClosed = false;
                FConnTelegrams = 0;
                ++FConnections;
                // Part of a frame left from the old connection must not be joined to the first
                // bytes of the new one.
                reader.Clear();
                Changed();
            }
            continue;
        }
        if (client >= 0 && reading && fds[2].revents) {
            ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
            // Zero means the client has closed. EINTR and EAGAIN are no end of the connection, so
            // polling goes on; other errors close it.
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                std::lock_guard<std::mutex> l(FLock);
                if (FClient == client) CloseClientLocked();
                Changed();
                continue;
            }
            HandleBytes(client, std::string_view(buf.data(), static_cast<size_t>(n)), &reader);
        }
    }
}

// readerPtr must point to a TTelegramFrameReader; as void* it keeps that type out of the header.
// The caller must not hold FLock, which is taken here. Replies to all telegrams of one read are
// collected and sent together.
void TFakeIncidentServer::HandleBytes(int fd, std::string_view bytes, void* readerPtr) {
    auto& reader = *static_cast<TTelegramFrameReader*>(readerPtr);
    TTelegramFrameReader::TResult r = reader.Feed(bytes);
    std::string out;
    std::lock_guard<std::mutex> l(FLock);
    FAcks += r.Ack;
    for (const std::string& cipher : r.CipherTexts) {
        std::string t;
        try {
            t = AESDecryptString(cipher, FPassphrase);
        } catch (const std::exception&) {
            // A frame that does not decrypt is only counted: it is not recorded, gets no reply and
            // does not count towards DropAfter.
            ++FBadFrames;
            continue;
        }
        // A subscription gets the configuration question instead of an echo, and KONFIG telegrams
        // get no reply. Everything else comes back unchanged while Echo is on.
        if (t.rfind("SUBSCRIBE|", 0) == 0) {
            ++FSubscriptions;
            if (AnswerSubscriptions) out += TelegramFrame("KONFIG|DB", FPassphrase);
        } else if (t.rfind("KONFIG|", 0) != 0 && Echo) {
            out += TelegramFrame(t, FPassphrase);
        }
        // Moves the text away, so it has to follow the replies built from it.
        FTelegrams.push_back(std::move(t));
        ++FConnTelegrams;
    }
    // After the half-close nothing more can be sent; what still arrives is recorded only.
    if (FHalfClosed) out.clear();
    if (!out.empty() && FClient == fd) SendLocked(fd, out);
    size_t dropAfter = DropAfter;
    // Checked once per read, after the replies have gone out. With DropAfter 2 and three telegrams
    // in one read, all three are recorded and answered before the sending side closes. The reading
    // side stays open until the client closes, and DropAfter goes back to 0 so that the next
    // connection is not dropped too.
    if (!FHalfClosed && dropAfter > 0 && FConnTelegrams >= dropAfter && FClient == fd) {
        ::shutdown(fd, SHUT_WR);
        FHalfClosed = true;
        DropAfter = 0;
    }
    Changed();
}

// The caller holds FLock, which keeps replies from the thread and sends from a test from mixing
// within a frame. send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
// closed connection into an error instead of a SIGPIPE that would end the test process.
bool TFakeIncidentServer::SendLocked(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::vector<std::string> TFakeIncidentServer::Telegrams() const {
    std::lock_guard<std::mutex> l(FLock);
    return FTelegrams;
}

size_t TFakeIncidentServer::TelegramCount() const {
    std::lock_guard<std::mutex> l(FLock);
    return FTelegrams.size();
}

int TFakeIncidentServer::Acks() const {
    std::lock_guard<std::mutex> l(FLock);
    return FAcks;
}

int TFakeIncidentServer::Subscriptions() const {
    std::lock_guard<std::mutex> l(FLock);
    return FSubscriptions;
}

int TFakeIncidentServer::Connections() const {
    std::lock_guard<std::mutex> l(FLock);
    return FConnections;
}

int TFakeIncidentServer::BadFrames() const {
    std::lock_guard<std::mutex> l(FLock);
    return FBadFrames;
}

bool TFakeIncidentServer::Connected() const {
    std::lock_guard<std::mutex> l(FLock);
    return FClient >= 0;
}

// The connection count and the telegram count behind DropAfter are not reset.
void TFakeIncidentServer::ClearReceived() {
    std::lock_guard<std::mutex> l(FLock);
    FTelegrams.clear();
    FAcks = FSubscriptions = FBadFrames = 0;
}

// The change counter is noted before the condition runs. If it has moved by the time the lock is
// back, the condition is checked again at once, since that notification would otherwise be missed.
// When the time is up, one last check decides the result. Only changes in this peer wake the wait,
// not state elsewhere that a condition may look at.
bool TFakeIncidentServer::WaitFor(const std::function<bool()>& condition,
                                  std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> l(FLock);
    for (;;) {
        uint64_t seen = FChanges;
        l.unlock();
        bool ok = condition(); // without the lock: the condition may use the getters
        l.lock();
        if (ok) return true;
        if (FChanges != seen) continue;
        if (!FChanged.wait_until(l, end, [&] { return FChanges != seen; })) {
            l.unlock();
            return condition();
        }
    }
}

bool TFakeIncidentServer::WaitForTelegrams(size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return TelegramCount() >= count; }, timeout);
}

bool TFakeIncidentServer::WaitForAcks(int count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Acks() >= count; }, timeout);
}

// The count runs from the object's creation, so after a drop the caller asks for one more than
// before. Connected() is required as well, because the count stays when a connection closes.
bool TFakeIncidentServer::WaitForConnections(int count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Connections() >= count && Connected(); }, timeout);
}

bool TFakeIncidentServer::WaitForSubscriptions(int count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return Subscriptions() >= count; }, timeout);
}

bool TFakeIncidentServer::WaitForDisconnect(std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return !Connected(); }, timeout);
}

std::string TFakeIncidentServer::Frame(std::string_view telegramm) const {
    return TelegramFrame(telegramm, FPassphrase);
}

bool TFakeIncidentServer::SendTelegram(std::string_view telegramm) {
    return SendRaw(Frame(telegramm));
}

bool TFakeIncidentServer::SendTelegramWithPassphrase(std::string_view telegramm,
                                                     std::string_view passphrase) {
    return SendRaw(TelegramFrame(telegramm, passphrase));
}

bool TFakeIncidentServer::SendEnq() {
    return SendRaw(std::string(1, ENQ));
}

bool TFakeIncidentServer::SendRaw(std::string_view bytes) {
    std::lock_guard<std::mutex> l(FLock);
    if (FClient < 0) return false;
    return SendLocked(FClient, bytes);
}

// Cuts are offsets from the start, in ascending order. Ten bytes with cuts 3 and 7 go out as 0-3,
// 3-7 and 7-10, with a pause before the second and third piece. A repeated cut or a cut at 0 is
// skipped. An offset that goes back or past the end returns false, though earlier pieces have
// already been sent. The lock is free during the pauses, so an echo can go out between two pieces.
bool TFakeIncidentServer::SendPieces(std::string_view bytes, const std::vector<size_t>& cuts,
                                     std::chrono::milliseconds pause) {
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        if (end < from || end > bytes.size()) return false;
        if (end == from) continue;
        if (from > 0) std::this_thread::sleep_for(pause);
        if (!SendRaw(bytes.substr(from, end - from))) return false;
        from = end;
    }
    return true;
}

} // namespace vyx::test
