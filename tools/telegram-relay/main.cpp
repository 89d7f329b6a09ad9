// The stand-in of the incident server for several vyxweb servers on one machine: it accepts any number
// of telegram links, answers each subscription with the configuration question "KONFIG|DB" and each
// sign-of-life question with ACK, and relays every other telegram to every link, the sender's included,
// as the incident server does. Framing and cipher are the link's own.
//
//   telegramrelay --port PORT --passphrase-file FILE [--bind 127.0.0.1]
//
// It listens on loopback unless told otherwise and ends on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/aes.h"
#include "core/telegram/telegramframe.h"

namespace {

using namespace vyx;

// Bytes waiting for a link above which the link is closed (it does not read).
constexpr size_t kMaxQueued = 16 * 1024 * 1024;

// A signal handler may safely do little more than set a flag of this type; the main loop tests it
// once per round.
volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

// State of one connection. Out holds bytes the socket has not taken yet, and Reader belongs to
// this link alone because frames can arrive split over several reads. Closing only marks the link:
// the sweep at the end of a round closes and erases it, so no other loop loses its iterator.
struct TLink {
    int Fd = -1;
    TTelegramFrameReader Reader;
    std::string Out;
    bool Closing = false;
};

void Queue(TLink& link, const std::string& bytes) {
    if (link.Closing) return;
    // A frame is queued whole or not at all. With 16,777,000 bytes waiting, 300 more exceed the
    // 16,777,216 allowed and the link is marked for closing; reaching the limit exactly is still
    // accepted.
    if (link.Out.size() + bytes.size() > kMaxQueued) {
        std::fprintf(stderr, "Verbindung %d liest nicht, geschlossen.\n", link.Fd);
        link.Closing = true;
        return;
    }
    link.Out += bytes;
}

void Flush(TLink& link) {
    while (!link.Out.empty()) {
        // May take only part of the data; the remainder stays in Out, and the main loop asks for
        // POLLOUT until it is gone. A full socket buffer (EAGAIN) is no error, while other
        // failures except EINTR end the link.
        ssize_t n = ::send(link.Fd, link.Out.data(), link.Out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) link.Closing = true;
            return;
        }
        link.Out.erase(0, static_cast<size_t>(n));
    }
}

std::string ReadPassphrase(const std::string& file) {
    std::ifstream in(file);
    std::string p;
    // Only the first line counts, and trailing carriage returns and spaces are cut: "abc \r"
    // becomes "abc". A file that cannot be opened gives an empty string, which main refuses.
    std::getline(in, p);
    while (!p.empty() && (p.back() == '\r' || p.back() == ' ')) p.pop_back();
    return p;
}

int Listen(const std::string& bind, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a dotted IPv4 address only; a host name such as "localhost" fails here and gives -1.
    if (::inet_pton(AF_INET, bind.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1", passFile;
    int port = 0;
    // Options come in pairs: an unknown one is skipped with its value, and a last option without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            port = std::atoi(argv[i + 1]);
        else if (a == "--passphrase-file")
            passFile = argv[i + 1];
        else if (a == "--bind")
            bind = argv[i + 1];
    }
    // atoi returns 0 for text that is no number, so such a port is refused like a missing one.
    if (port <= 0 || passFile.empty()) {
        std::fprintf(stderr, "Aufruf: telegramrelay --port PORT --passphrase-file DATEI [--bind ADRESSE]\n");
        return 2;
    }
    const std::string passphrase = ReadPassphrase(passFile);
    if (passphrase.empty()) {
        std::fprintf(stderr, "Keine Passphrase in %s.\n", passFile.c_str());
        return 2;
    }
    int listenFd = Listen(bind, port);
    if (listenFd < 0) {
        std::fprintf(stderr, "Port %d auf %s nicht belegbar: %s\n", port, bind.c_str(), std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // A peer that hangs up then shows as a send error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "Telegramm-Verteiler bereit auf %s:%d.\n", bind.c_str(), port);

    std::list<TLink> links;
    std::vector<char> buf(64 * 1024);
    while (!gStop) {
        // Rebuilt every round: entry 0 is the listener, followed by the links in list order.
        // POLLOUT is requested only while bytes wait, since an idle socket is nearly always
        // writable and poll would return at once.
        std::vector<pollfd> fds;
        fds.push_back({listenFd, POLLIN, 0});
        for (auto& l : links)
            fds.push_back({l.Fd, static_cast<short>(POLLIN | (l.Out.empty() ? 0 : POLLOUT)), 0});
        // The timeout makes the loop look at gStop at least twice a second when idle, even if a
        // signal arrives just before the call.
        if (::poll(fds.data(), fds.size(), 500) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                // Appended after fds was built, so the new link has no entry this round; the index
                // check in the read loop stops before it.
                links.emplace_back().Fd = fd;
            }
        }
        size_t i = 1;
        std::vector<std::string> relay; // frames to every link, in the order they arrived
        for (auto& l : links) {
            if (i >= fds.size()) break;
            short ev = fds[i++].revents;
            if (ev & POLLOUT) Flush(l);
            // Hang-ups and errors also go through recv, so data sent before the hang-up is still
            // read; a result of 0 or a real error then marks the link.
            if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(l.Fd, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                l.Closing = true;
                continue;
            }
            TTelegramFrameReader::TResult r =
                l.Reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
            // One ACK per read, however many questions it contained.
            if (r.Enq > 0) Queue(l, std::string(1, ACK));
            for (const std::string& cipher : r.CipherTexts) {
                std::string t;
                try {
                    t = AESDecryptString(cipher, passphrase);
                } catch (const std::exception&) {
                    continue; // another pass phrase: not one of ours
                }
                // rfind with position 0 is a prefix test. A subscription is answered to its sender
                // only, a KONFIG telegram is dropped, and the rest is relayed with its original
                // cipher text, without encrypting again.
                if (t.rfind("SUBSCRIBE|", 0) == 0)
                    Queue(l, TelegramFrame("KONFIG|DB", passphrase));
                else if (t.rfind("KONFIG|", 0) != 0)
                    relay.push_back(std::string(1, STX) + cipher + std::string(1, ETX));
            }
        }
        // Runs after all links were read, so every link gets the same frames in the same order,
        // including one accepted this round.
        for (const std::string& frame : relay)
            for (auto& l : links) Queue(l, frame);
        for (auto it = links.begin(); it != links.end();) {
            // Sends at once instead of waiting for the next poll. It must precede the Closing
            // test, because Flush itself can mark the link; whatever a closed link still had
            // queued is discarded.
            if (!it->Out.empty() && !it->Closing) Flush(*it);
            if (it->Closing) {
                ::close(it->Fd);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& l : links) ::close(l.Fd);
    ::close(listenFd);
    return 0;
}
