// One change to 10,000 subscribed browser connections over loopback, beside the node `ws` server doing
// the same fan-out in the same run: the time until each connection has its message (median and 99th
// percentile over all connections), the messages that never arrived, and the server's memory with the
// connections open and after they left. The clients offer per-message deflate as Chromium does and
// inflate what they get; they live in a child process made before any thread starts, so that neither
// process runs out of descriptors. And the same push among 1,000 connections of which one never reads.
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "auth/jwttoken.h"
#include "core/http/httpserver.h"
#include "core/http/websocket.h"
#include "core/service.h"
#include "core/session.h"
#include "core/telegram.h"
#include "live/wspush.h"
#include "peer.h"
#include "support/procstat.h"
#include "support/testenv.h"

// Measures how fast a WebSocket push reaches many connections, and how pages spread their token
// renewals. main forks a client process and keeps one end of a socket pair to it; the fan-out
// benchmarks send it OPEN, ROUND and CLOSE lines and block until it answers. A round's start time
// travels as a steady-clock tick count, so arrivals measured in the client process relate to the
// send in this one. The order per set of connections is OpenClients, any number of Deliver calls,
// then CloseClients. The renewal benchmark bypasses the client process: it runs a node script and
// evaluates the JSON that it prints.
extern char** environ;

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {

// TClients::Ep spells out one -1 per thread, so a higher count needs more initialisers there; an
// element left at 0 would make Close close descriptor 0.
constexpr int kReaderThreads = 4;

// --- the clients (child process) -------------------------------------------------------------------

struct TInflater {
    // Zeroed, so that zlib finds null allocator pointers and uses its own allocation.
    z_stream Z{};
    // The negative window size selects raw deflate without zlib header or checksum, which is what
    // permessage-deflate carries, with the largest window of 32 KB.
    TInflater() { inflateInit2(&Z, -15); }
    ~TInflater() { inflateEnd(&Z); }
};

// One client connection. In keeps received bytes until they form a complete message, so partial
// frames survive from one read to the next. The descriptor is not closed by a destructor but by
// TClients::Close.
struct TRawWS {
    int Fd = -1;
    std::string In;
    // ReadMessages expects nothing from a stalled connection and does not count it as missing.
    bool Stalled = false;
    bool Eof = false;
    bool Deflate = false;
    // The server keeps its compression context between messages: so must the client (per connection).
    bool ContextTakeover = false;
    // Made at the first compressed message, and only with context takeover; the other connections
    // use one inflater per thread, which saves a window for each of them.
    std::unique_ptr<TInflater> Context;
};

// ClientMain fills it from the OPEN line before it calls Open, which puts it into the auth
// message.
std::string gToken;

// Builds a single final text frame from client to server. Lengths below 126 fit the second byte;
// longer ones take the 16-bit form, so the text may have at most 65535 bytes.
std::string Frame(const std::string& text) {
    std::string f;
    f += char(0x81);
    size_t n = text.size();
    if (n < 126) {
        // The high bit announces a mask key, which the protocol demands of frames sent by a
        // client.
        f += char(0x80 | n);
    } else {
        f += char(0x80 | 126);
        // Network byte order: 300 bytes become 1 and 44, since 1 * 256 + 44 = 300.
        f += char(n >> 8);
        f += char(n & 0xFF);
    }
    f += std::string(4, '\0'); // zero mask
    return f + text;
}

// Feeds the payload and then the four tail bytes through the stream. The stream is not reset here,
// so the caller decides whether earlier messages stay available as context.
bool Inflate(z_stream& z, const std::string& in, std::string& out) {
    // The end of a sync flush, which a permessage-deflate sender strips from each message; without
    // it the last bytes could stay inside the inflater.
    static const unsigned char tail[4] = {0, 0, 0xff, 0xff};
    out.clear();
    char buf[16384];
    for (int part = 0; part < 2; ++part) {
        z.next_in =
            part == 0 ? reinterpret_cast<Bytef*>(const_cast<char*>(in.data())) : const_cast<Bytef*>(tail);
        z.avail_in = part == 0 ? uInt(in.size()) : 4;
        // A full output buffer may hide more output, so the loop goes on even with the input used
        // up. If the output ended exactly at 16384 bytes, the extra call yields Z_BUF_ERROR and no
        // data, which ends the loop.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            int rc = inflate(&z, Z_SYNC_FLUSH);
            // Z_BUF_ERROR means only that no progress was possible, so it does not count as
            // corrupt input.
            if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return false;
            out.append(buf, sizeof buf - z.avail_out);
            // A block marked as final ends the stream, and then the tail is not needed.
            if (rc == Z_STREAM_END) return true;
        } while (z.avail_in > 0 || z.avail_out == 0);
    }
    return true;
}

// Removes one complete message (its frames up to the final one) from the buffer into `text`, inflated
// when it came compressed; control frames are dropped. False when none is complete.
bool TakeMessage(TRawWS& c, std::string& text) {
    // Starts over after a dropped control frame, because a data message may already stand behind
    // it in the buffer.
    for (;;) {
        size_t at = 0;
        std::string payload;
        bool compressed = false, control = false;
        // Walks the frames by offset without removing anything. A return for lack of bytes
        // therefore leaves the buffer whole, and the next call parses from the first frame again.
        for (bool first = true;; first = false) {
            const std::string& in = c.In;
            if (in.size() < at + 2) return false;
            const bool fin = (in[at] & 0x80) != 0;
            // Compression bit and opcode count on the first frame alone; continuation frames carry
            // neither the bit nor the original opcode.
            if (first) {
                compressed = (in[at] & 0x40) != 0;
                // Opcodes from 8 upward are control frames such as close, ping and pong, so this
                // one bit tells them apart.
                control = (in[at] & 0x08) != 0;
            }
            // The payload is read directly behind the length, because frames from a server carry
            // no mask key.
            uint64_t len = in[at + 1] & 0x7F;
            size_t pos = at + 2;
            if (len == 126) {
                if (in.size() < at + 4) return false;
                // Without the unsigned casts a byte from 0x80 upward would be sign-extended and
                // spoil the sum where char is signed. The bytes 1 and 44 give 300.
                len = (uint64_t((unsigned char)in[at + 2]) << 8) | (unsigned char)in[at + 3];
                pos = at + 4;
            } else if (len == 127) {
                if (in.size() < at + 10) return false;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | (unsigned char)in[at + 2 + i];
                pos = at + 10;
            }
            if (in.size() < pos + len) return false;
            payload.append(in, pos, len);
            at = pos + len;
            if (fin) break;
        }
        // Bytes leave the buffer only here, when the whole message is present; what follows it
        // stays for the next call.
        c.In.erase(0, at);
        if (control) continue;
        if (!compressed) {
            text = std::move(payload);
            return true;
        }
        bool ok;
        // Later messages may refer back to earlier ones, so with takeover each compressed message
        // must pass through this connection's own stream once and in order.
        if (c.ContextTakeover) {
            if (!c.Context) c.Context = std::make_unique<TInflater>();
            ok = Inflate(c.Context->Z, payload, text);
        } else {
            // Reader threads inflate at the same time, hence one stream per thread. The reset lets
            // messages of unrelated connections follow one another in it.
            thread_local TInflater shared;
            inflateReset(&shared.Z);
            ok = Inflate(shared.Z, payload, text);
        }
        // A broken message still counts as arrived. Its 18-character replacement text then shows
        // up in Bad, provided the caller checks for another length.
        if (!ok) text = "(nicht entpackbar)";
        return true;
    }
}

// send may accept just part of the data, so it loops. MSG_NOSIGNAL turns a closed peer into an
// error return, and thus an exception, instead of a SIGPIPE that would end the process.
void WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        off += size_t(n);
    }
}

// Arrivals holds one time in milliseconds for each connection that got everything it waited for.
// Missing counts connections, not messages, while Bad counts messages.
struct TReadResult {
    std::vector<double> Arrivals;
    int Missing = 0;
    int Bad = 0; // messages not of the expected length
};

// Reads until every non-stalled connection of `idx` has `messages` more messages.
TReadResult ReadMessages(int ep, std::vector<TRawWS>& conns, const std::vector<size_t>& idx, int messages,
                         Clock::time_point t0, size_t expectLen, int timeoutS) {
    // Sized for all connections though this thread fills only its own slice, so that the
    // connection index can be used directly.
    std::vector<int> want(conns.size(), 0);
    TReadResult r;
    // Connections still waiting for at least one message; the loop below ends when it reaches 0 or
    // the time is up.
    size_t open = 0;
    for (size_t i : idx)
        if (!conns[i].Stalled) {
            want[i] = messages;
            ++open;
        }
    std::vector<epoll_event> events(1024);
    char buf[65536];
    std::string text;
    auto end = Clock::now() + std::chrono::seconds(timeoutS);
    // Takes no more messages than wanted; surplus ones stay in the connection's buffer for the
    // next Read. The arrival is stamped after the last wanted message was parsed and inflated, so
    // that work is part of the time.
    auto take = [&](size_t i) {
        TRawWS& c = conns[i];
        while (want[i] > 0 && TakeMessage(c, text)) {
            // An expected length of 0 switches the check off.
            if (expectLen && text.size() != expectLen) ++r.Bad;
            if (--want[i] == 0) {
                r.Arrivals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                --open;
            }
        }
    };
    // Must precede the waiting: bytes already moved into the connection's buffer raise no further
    // epoll event, so a message complete there would go unnoticed until new data came.
    for (size_t i : idx) take(i); // what arrived with an earlier read
    while (open > 0 && Clock::now() < end) {
        // Wakes at least every 100 ms so that the deadline is checked even when nothing arrives.
        // On an error n is -1 and the loop below does nothing.
        int n = epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int e = 0; e < n; ++e) {
            // Open stored the connection's index as the event data.
            size_t i = events[e].data.u64;
            TRawWS& c = conns[i];
            // Reads until the socket is empty. The sockets are blocking ones, so MSG_DONTWAIT is
            // what keeps this thread from hanging on the last call.
            for (;;) {
                ssize_t got = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got == 0) c.Eof = true;
                if (got <= 0) break;
                c.In.append(buf, size_t(got));
            }
            take(i);
        }
    }
    r.Missing = int(open);
    return r;
}

// The connections and how they are divided among the reader threads. Each index stands in exactly
// one slice and its socket in the epoll set of the same number, so the threads share Conns without
// a lock. Connection 5, for instance, belongs to slice 5 % 4 = 1.
struct TClients {
    std::vector<TRawWS> Conns;
    int Ep[kReaderThreads] = {-1, -1, -1, -1};
    std::vector<size_t> Slice[kReaderThreads];

    // Reads on every reader thread at once.
    TReadResult Read(int messages, Clock::time_point t0, size_t expectLen, int timeoutS = 20) {
        // Each thread writes its own element, and they are merged after the joins, so this needs
        // no lock either.
        TReadResult parts[kReaderThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kReaderThreads; ++t)
            threads.emplace_back([&, t] {
                parts[t] = ReadMessages(Ep[t], Conns, Slice[t], messages, t0, expectLen, timeoutS);
            });
        for (auto& t : threads) t.join();
        TReadResult all;
        for (auto& p : parts) {
            all.Arrivals.insert(all.Arrivals.end(), p.Arrivals.begin(), p.Arrivals.end());
            all.Missing += p.Missing;
            all.Bad += p.Bad;
        }
        return all;
    }

    // Also works on a fresh object, where there are no connections and the epoll descriptors are
    // -1; Open relies on that, since it starts with this call.
    void Close() {
        // After an Open that failed halfway some descriptors are still -1, for which close merely
        // returns an error.
        for (auto& c : Conns) ::close(c.Fd);
        Conns.clear();
        for (int t = 0; t < kReaderThreads; ++t) {
            if (Ep[t] >= 0) ::close(Ep[t]);
            Ep[t] = -1;
            Slice[t].clear();
        }
    }
};

// Browsers come from many addresses: the clients are spread over loopback addresses 127.1.x.y, a few
// per address, so that the server's caps per address (its defaults) apply as they would to them.
constexpr int kClientsPerAddress = 16;

in_addr_t ClientAddress(int i) {
    const int n = i / kClientsPerAddress;
    return htonl((127u << 24) | (1u << 16) | (uint32_t(n / 250) << 8) | uint32_t(n % 250 + 1));
}

// Opens `count` connections in batches; with deflate the upgrade offers permessage-deflate as Chromium
// does. Each connection sends the browser protocol's auth and subscribe and waits for both answers.
void Open(TClients& cl, int port, int count, bool deflate, const std::string& channel) {
    cl.Close();
    for (int t = 0; t < kReaderThreads; ++t) cl.Ep[t] = epoll_create1(EPOLL_CLOEXEC);
    // Creates all entries at once, so that the index is the connection's lasting identity for
    // slices and epoll events.
    cl.Conns.resize(size_t(count));
    std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (deflate) upgrade += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    upgrade += "\r\n";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both frames go out in one write, auth first, without waiting for the answer in between.
    const std::string login = Frame(R"({"type":"auth","AccessToken":")" + gToken + "\"}") +
                              Frame(R"({"type":"subscribe","channel":")" + channel + "\"}");
    // Sends the upgrades of a whole batch before it waits for the first answer, so the server
    // works on many handshakes at once but on no more than 1000.
    constexpr int kBatch = 1000;
    char buf[4096];
    for (int from = 0; from < count; from += kBatch) {
        const int to = std::min(count, from + kBatch);
        for (int i = from; i < to; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Hides the batch index of the same name within this loop body. The port stays 0, so
            // the system picks one; binding before connect is what sets the source address.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = ClientAddress(i);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("connect " + std::to_string(i));
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            WriteAll(fd, upgrade);
            cl.Conns[size_t(i)].Fd = fd;
        }
        for (int i = from; i < to; ++i) {
            TRawWS& c = cl.Conns[size_t(i)];
            // The receive blocks here, and it may pick up the first frames together with the
            // response head.
            while (c.In.find("\r\n\r\n") == std::string::npos) {
                ssize_t r = ::recv(c.Fd, buf, sizeof buf, 0);
                if (r <= 0) throw std::runtime_error("handshake");
                c.In.append(buf, size_t(r));
            }
            const size_t head = c.In.find("\r\n\r\n");
            std::string h = c.In.substr(0, head);
            // Header names and their tokens may come in any case, so the searches below run on a
            // lower-case copy.
            for (auto& ch : h) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            c.Deflate = h.find("permessage-deflate") != std::string::npos;
            // Ends the opening, since otherwise a run labelled as compressed would measure plain
            // messages.
            if (deflate && !c.Deflate) throw std::runtime_error("deflate nicht ausgehandelt");
            // The server keeps its context by default; only this parameter in its answer says that
            // each message starts afresh.
            c.ContextTakeover = c.Deflate && h.find("server_no_context_takeover") == std::string::npos;
            // Removes the head with its blank line but keeps frame bytes that came along, which
            // TakeMessage needs.
            c.In.erase(0, head + 4);
            WriteAll(c.Fd, login);
        }
    }
    // Sockets join the epoll sets after the handshakes, which were read directly from them.
    for (int i = 0; i < count; ++i) {
        const int t = i % kReaderThreads;
        cl.Slice[t].push_back(size_t(i));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = uint64_t(i);
        epoll_ctl(cl.Ep[t], EPOLL_CTL_ADD, cl.Conns[size_t(i)].Fd, &ev);
    }
    const auto t0 = Clock::now();
    // The two answers must be consumed here, or the next round would take one of them for its
    // message. They are not of one known length, hence the 0.
    TReadResult r = cl.Read(2, t0, 0, 120); // both answers
    if (r.Missing) {
        // Prints at most five connections that have undecoded bytes left or were closed by the
        // server, then fails the whole opening.
        int shown = 0;
        for (auto& c : cl.Conns)
            if ((!c.In.empty() || c.Eof) && shown++ < 5)
                fprintf(stderr, "Rest: %zu Bytes, Ende %d: %s\n", c.In.size(), int(c.Eof),
                        c.In.substr(0, 80).c_str());
        throw std::runtime_error(std::to_string(r.Missing) + " Verbindungen ohne Anmeldung nach " +
                                 std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()));
    }
}

// The line protocol between the benchmark and its client process.
std::string gPending;

void SendLine(int fd, const std::string& line) {
    WriteAll(fd, line + "\n");
}

// Returns one line without its newline; anything read beyond it stays in pending for the next
// call. Each channel therefore needs its own buffer: the default serves the socket pair, while
// TPeer passes its own. Throws when the other side has closed.
std::string ReadLine(int fd, std::string& pending = gPending) {
    char buf[65536];
    size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) throw std::runtime_error("Gegenstelle beendet");
        pending.append(buf, size_t(r));
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return line;
}

// The client process: OPEN port count stall deflate channel token / ROUND t0 length / CLOSE.
[[noreturn]] void ClientMain(int fd) {
    TClients cl;
    for (;;) {
        std::string line;
        try {
            line = ReadLine(fd);
        } catch (...) {
            // The benchmark process has closed its end, the normal way to finish. _exit skips the
            // exit handlers and static destructors inherited through the fork.
            _exit(0);
        }
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        // A failed command is answered with a FEHLER line and the process goes on; Expect on the
        // other side turns that line into an exception.
        try {
            if (cmd == "OPEN") {
                int port, count, stall, deflate;
                std::string channel;
                in >> port >> count >> stall >> deflate >> channel >> gToken;
                Open(cl, port, count, deflate != 0, channel);
                // Done after Open, so the stalled connection is authenticated and subscribed like
                // the rest. Index 0 lies in slice 0, hence Ep[0]. The flag keeps the reader from
                // waiting for it, and leaving the epoll set keeps it from being read.
                if (stall) {
                    cl.Conns[0].Stalled = true;
                    epoll_ctl(cl.Ep[0], EPOLL_CTL_DEL, cl.Conns[0].Fd, nullptr);
                }
                SendLine(fd, "READY");
            } else if (cmd == "ROUND") {
                int64_t t0;
                size_t length;
                in >> t0 >> length;
                // The tick count comes from the other process; on Linux steady_clock is one
                // monotonic clock for all processes, so the difference is valid.
                TReadResult r = cl.Read(1, Clock::time_point(Clock::duration(t0)), length);
                // Answer layout: missing, bad, then the arrival times in milliseconds, as Deliver
                // parses them.
                std::string out = "DONE " + std::to_string(r.Missing) + " " + std::to_string(r.Bad);
                for (double v : r.Arrivals) out += " " + std::to_string(v);
                SendLine(fd, out);
            } else if (cmd == "CLOSE") {
                cl.Close();
                SendLine(fd, "CLOSED");
            }
        } catch (const std::exception& e) {
            SendLine(fd, std::string("FEHLER ") + e.what());
        }
    }
}

// --- the benchmark process -------------------------------------------------------------------------

int gChannel = -1;
// Created by the first benchmark that needs it, shared by the later ones and deleted at the end of
// main.
test::TTestServer* gServer = nullptr;

// The fan-out's clients come from many addresses; the token renewal's pages (one node process) all from
// 127.0.0.1, hence the cap per address as high as the total.
void StartServer() {
    if (gServer) return;
    // The limit counts per process, and the server's sockets live in this one; the client process
    // raises its own in main.
    RaiseOpenFileLimit();
    gServer = new test::TTestServer(test::DefaultIni(
        "[HTTP-Server]\nMaxConnections=30000\nMaxConnectionsPerIP=30000\n[Logging]\nDebug=0\n"));
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
}

// A browser token, made anew for every opening: it lives five minutes.
std::string BrowserToken() {
    TSession s("bench", "127.0.0.1");
    s.SetValue("benutzer", "bench");
    s.SetValue("userlevel", "default");
    return CreateWebSocketToken(s, "");
}

// rfind with position 0 compares at the start alone, so this is a prefix test. An error line of
// the other side ends up in the exception text.
void Expect(const std::string& line, const char* prefix) {
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("Gegenstelle: " + line);
}

// Works on a copy because it sorts. The index is p * n cut to a whole number and capped at the
// last element: ten values with p = 0.5 give index 5, the sixth smallest. No values give 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A peer server of bench/ws-peer (node `ws` or Bun), its packages installed there by npm when missing.
class TPeer {
public:
    enum TKind { Node, Bun };
    // Returns once the peer has reported its port, so the object can be used at once. Failures on
    // the way throw.
    TPeer(TKind kind, bool deflate) {
        const std::string dir = VYX_WS_PEER_DIR;
        struct stat st {};
        // Looks for both packages whichever kind is asked for, so one installation serves the two
        // peers.
        if (::stat((dir + "/node_modules/ws/package.json").c_str(), &st) != 0 ||
            ::stat((dir + "/node_modules/bun/package.json").c_str(), &st) != 0) {
            if (Run({"npm", "install", "--no-audit", "--no-fund", "--silent", "--prefix", dir}) != 0)
                throw std::runtime_error("npm install in " + dir + " fehlgeschlagen");
        }
        const std::string program = kind == Node ? "node" : dir + "/node_modules/.bin/bun";
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of child processes; the dup2 actions below
        // give the peer plain copies as its standard input and output.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = dir + (kind == Node ? "/server.js" : "/bun-server.js");
        // argv points into these strings, so they must live until the spawn has returned.
        std::vector<std::string> args = {program, script, deflate ? "1" : "0"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&FPid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error(program + " startet nicht");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        FIn = in[1];
        FOut = out[0];
        // Blocks until the peer's first line, such as "PORT 8080", from which substr(5) leaves the
        // number.
        std::string port = ReadLine(FOut, FPending);
        Expect(port, "PORT ");
        FPort = std::stoi(port.substr(5));
    }
    ~TPeer() {
        ::close(FIn);
        ::close(FOut);
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            // Collects the exit status, so that no zombie process remains.
            waitpid(FPid, nullptr, 0);
        }
    }
    int Port() const { return FPort; }
    pid_t Pid() const { return FPid; }
    // The newline closes the command, so the text must not contain one.
    void Send(const std::string& text) { WriteAll(FIn, "SEND " + text + "\n"); }
    // Every Send needs one of these before Clients is called, because the replies are read from
    // the same pipe in order.
    void WaitSent() { Expect(ReadLine(FOut, FPending), "SENT "); }
    size_t Clients() {
        WriteAll(FIn, "CLIENTS\n");
        std::string l = ReadLine(FOut, FPending);
        Expect(l, "CLIENTS ");
        return std::stoul(l.substr(8));
    }

private:
    pid_t FPid = -1;
    int FIn = -1, FOut = -1, FPort = 0;
    std::string FPending;

    // Uses write because these are pipes, on which the outer function's send would fail. Inside
    // the class it hides that function.
    static void WriteAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::write(fd, s.data() + off, s.size() - off);
            if (n <= 0) throw std::runtime_error("Gegenstelle: Schreiben fehlgeschlagen");
            off += size_t(n);
        }
    }

    // Waits for the program and returns its exit code, or -1 when it did not start or was ended by
    // a signal.
    static int Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

struct TRoundResult {
    std::vector<double> Arrivals;
    int Missing = 0, Bad = 0;
};

// One message to every open client connection: `send` hands it to the server after t0.
TRoundResult Deliver(const std::function<void()>& send, size_t length) {
    // Taken before the ROUND line is written, so the times include telling the client process
    // about the round as well as the send itself.
    auto t0 = Clock::now();
    SendLine(gChannel,
             "ROUND " + std::to_string(t0.time_since_epoch().count()) + " " + std::to_string(length));
    send();
    // Blocks until each reading connection has the message or the client's limit of 20 seconds has
    // passed.
    std::string done = ReadLine(gChannel);
    Expect(done, "DONE");
    std::istringstream in(done.substr(5));
    TRoundResult r;
    in >> r.Missing >> r.Bad;
    double v;
    while (in >> v) r.Arrivals.push_back(v);
    return r;
}

// The client splits this line at white space, so neither channel nor token may contain any.
// Returns when all connections are subscribed.
void OpenClients(int port, int count, bool stall, bool deflate, const std::string& channel) {
    SendLine(gChannel, "OPEN " + std::to_string(port) + " " + std::to_string(count) + " " +
                           (stall ? "1 " : "0 ") + (deflate ? "1 " : "0 ") + channel + " " + BrowserToken());
    Expect(ReadLine(gChannel), "READY");
}

// The answer says that the client closed its sockets; the server may notice later, which is why
// the callers then wait for its connection count to reach 0.
void CloseClients() {
    SendLine(gChannel, "CLOSE");
    Expect(ReadLine(gChannel), "CLOSED");
}

// Polls every 50 ms and gives up silently after 30 seconds, so returning does not prove that the
// condition holds.
template <class F> void WaitFor(F done) {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The change messages: an incident's change telegram as the push sends it raw (about 300 bytes of
// JSON), and a journal entry of 4 KB.
std::string ChangeTelegram(size_t size) {
    static const char* words[] = {"Lage",      "stabil",     "Abschnitt",  "Nord",     "Wasserversorgung",
                                  "aufgebaut", "Atemschutz", "Trupp",      "vorgehen", "Dachgeschoss",
                                  "Personen",  "gerettet",   "Drehleiter", "Stellung", "Einsatzleitung"};
    std::string t = size < 1000 ? "EINSATZ|UPDATE|4711|B3 Wohnungsbrand|Wiesbaden|Marktstraße 12|"
                                  "Rauch aus Dachgeschoss, Personen im Gebäude|16.12.2026 20:41:07|"
                                  "ELW 1|Einsatzleiter Meier|"
                                : "EINSATZ|VERLAUF|4711|";
    // A fixed start value gives the same text in each run, so its length and how well it
    // compresses stay comparable.
    unsigned seed = 7;
    // Measures the message as sent, not the bare telegram, so the result has at least the wanted
    // size and overshoots by about a word.
    while (RawTelegramMessage(t).size() < size) {
        seed = seed * 1103515245u + 12345u;
        // Picks words by the higher bits, since the lowest bits of such a generator repeat after
        // short cycles.
        t += words[(seed >> 16) % 15];
        t += (seed >> 8) % 9 == 0 ? ". " : " ";
    }
    return t;
}

// Arguments: connections, deflate (0/1). Three interleaved rounds of vyxweb, node `ws` and Bun (the
// order turned by one every round), each round with fresh connections and five messages of each size.
void BM_FanOutBesideNode(benchmark::State& state) {
    StartServer();
    const bool deflate = state.range(1) != 0;
    constexpr int kRounds = 3, kMessages = 5;
    const int kConns = int(state.range(0));
    const std::vector<size_t> sizes = {300, 4096};
    const char* const names[] = {"vyx", "node", "bun"};
    // Indexed like names; slot 0 stays empty because that server runs in this process.
    std::unique_ptr<TPeer> peers[3];
    try {
        peers[1] = std::make_unique<TPeer>(TPeer::Node, deflate);
    } catch (const std::exception& e) {
        // Without node there is nothing to compare with, so the benchmark is skipped; without Bun
        // it goes on with two servers.
        state.SkipWithError(e.what());
        return;
    }
    try {
        peers[2] = std::make_unique<TPeer>(TPeer::Bun, deflate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Bun fehlt, nur node: %s\n", e.what());
    }
    const int kServers = peers[2] ? 3 : 2;
    for (auto _ : state) {
        // [size][server 0 vyx, 1 node, 2 bun][round] -> p50, p99
        std::vector<std::vector<std::vector<double>>> p50(sizes.size(), std::vector<std::vector<double>>(3)),
            p99 = p50;
        int missing[3] = {0, 0, 0}, bad[3] = {0, 0, 0};
        std::vector<double> loads;
        std::vector<std::vector<double>> handover(sizes.size()); // sendtelegramm's own time
        double serverRss = 0, peerRss[3] = {0, 0, 0};
        // Memory of this process before any connection of this run, the base for kb_per_conn. As
        // the clients live elsewhere, their buffers do not count.
        const double start = test::ResidentMB();
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < kServers; ++turn) {
                // With three servers the rounds run 0 1 2, then 1 2 0, then 2 0 1, so no server
                // keeps the same place and slow drifts of the machine spread over all.
                const int peer = (turn + round) % kServers;
                TPeer* other = peer ? peers[peer].get() : nullptr;
                loads.push_back(bench::LoadAverage1());
                OpenClients(other ? other->Port() : gServer->Port(), kConns, false, deflate,
                            "vyx-telegramme");
                for (size_t s = 0; s < sizes.size(); ++s) {
                    const std::string telegram = ChangeTelegram(sizes[s]);
                    // The peers get this finished text, while the own server gets the telegram and
                    // wraps it itself; the expected length is the same for both.
                    const std::string text = RawTelegramMessage(telegram);
                    std::vector<double> all;
                    for (int m = 0; m < kMessages; ++m) {
                        TRoundResult r = Deliver(
                            [&] {
                                if (other) return other->Send(text);
                                const auto t = Clock::now();
                                sendtelegramm(telegram);
                                handover[s].push_back(
                                    std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                            },
                            text.size());
                        // Takes the peer's confirmation for this message out of the pipe, so that
                        // the later CLIENTS query reads its own reply.
                        if (other) other->WaitSent();
                        missing[peer] += r.Missing;
                        bad[peer] += r.Bad;
                        all.insert(all.end(), r.Arrivals.begin(), r.Arrivals.end());
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    // One percentile per round over five messages to all connections, that is up
                    // to 50,000 times with 10,000 connections.
                    p50[s][size_t(peer)].push_back(Percentile(all, 0.5));
                    p99[s][size_t(peer)].push_back(Percentile(all, 0.99));
                }
                // Read while the connections are still open, so it must come before CloseClients;
                // the highest round is kept.
                if (other)
                    peerRss[peer] = std::max(peerRss[peer], test::ResidentMB(other->Pid()));
                else
                    serverRss = std::max(serverRss, test::ResidentMB());
                CloseClients();
                // The next turn starts when the old connections are gone from the server's own
                // count, or after the 30-second limit.
                if (other)
                    WaitFor([&] { return other->Clients() == 0; });
                else
                    WaitFor([] { return WSConnectionCount() == 0; });
            }
        }
        // Deliveries expected per server: 3 rounds * 5 messages * 2 sizes * 10,000 connections =
        // 300,000.
        const double offered = double(kRounds) * kMessages * double(sizes.size()) * kConns;
        for (size_t s = 0; s < sizes.size(); ++s) {
            const std::string n = std::to_string(sizes[s]);
            for (int peer = 0; peer < kServers; ++peer) {
                state.counters[std::string(names[peer]) + "_p50_ms_" + n] =
                    bench::Median(p50[s][size_t(peer)]);
                state.counters[std::string(names[peer]) + "_p99_ms_" + n] =
                    bench::Median(p99[s][size_t(peer)]);
                if (!peer) continue;
                // Compares within a round and then takes the median, so load that hits one round
                // affects both sides of its ratio. Below 1 the own server was faster; the floor of
                // 0.001 prevents division by zero.
                std::vector<double> ratio;
                for (int r = 0; r < kRounds; ++r)
                    ratio.push_back(p99[s][0][size_t(r)] / std::max(0.001, p99[s][size_t(peer)][size_t(r)]));
                state.counters[std::string("p99_ratio_") + names[peer] + "_" + n] = bench::Median(ratio);
            }
            state.counters["vyx_send_ms_" + n] = bench::Median(handover[s]);
        }
        for (int peer = 0; peer < kServers; ++peer) {
            state.counters[std::string(names[peer]) + "_dropped"] = missing[peer];
            // With 300,000 offered and 300 missing this gives 99.9.
            state.counters[std::string(names[peer]) + "_delivered_pct"] =
                100.0 * (1.0 - missing[peer] / offered);
            if (peer) state.counters[std::string(names[peer]) + "_rss_mb"] = peerRss[peer];
        }
        state.counters["bad"] = bad[0] + bad[1] + bad[2];
        state.counters["load_avg"] = bench::Median(loads);
        state.counters["server_rss_mb"] = serverRss;
        // Growth in MB turned into KB per connection: 100 MB more with 10,000 connections gives
        // 10.24.
        state.counters["kb_per_conn"] = (serverRss - start) * 1024.0 / kConns;
        // After the connections left and the server's memory timer ran: what it gave back.
        std::this_thread::sleep_for(std::chrono::milliseconds(Tvyxwebservice::kMemoryTrimIntervalMs + 1500));
        state.counters["rss_start_mb"] = start;
        state.counters["rss_after_close_mb"] = test::ResidentMB();
        state.counters["rss_growth_after_close_mb"] = test::ResidentMB() - start;
    }
}
// One iteration already holds all rounds. The counters are assigned and not added up, so a further
// iteration would overwrite them.
BENCHMARK(BM_FanOutBesideNode)
    ->ArgNames({"conns", "deflate"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One of the connections never reads: 60 KB messages fill its socket and then its queue, until the
// server closes it; the others must not wait for it.
void BM_BroadcastWithStalledReader(benchmark::State& state) {
    StartServer();
    const std::string big(60000, 'x');
    // The true makes connection 0 the one that does not read.
    OpenClients(gServer->Port(), int(state.range(0)), true, state.range(1) != 0, "einsatz/1");
    std::vector<double> all;
    int dropped = 0;
    for (auto _ : state) {
        TRoundResult r = Deliver([&] { WSBroadcast("einsatz/1", big); }, big.size());
        // The stalled connection is not part of Missing, so this counts failures among the reading
        // ones alone.
        dropped += r.Missing;
        all.insert(all.end(), r.Arrivals.begin(), r.Arrivals.end());
    }
    CloseClients();
    state.counters["p50_ms"] = Percentile(all, 0.5);
    state.counters["p99_ms"] = Percentile(all, 0.99);
    state.counters["dropped"] = dropped;
    state.counters["load_avg"] = bench::LoadAverage1();
    WaitFor([] { return WSConnectionCount() == 0; });
}
// The iterations share one set of connections; 300 messages to 999 readers give up to 299,700
// times for the percentiles.
BENCHMARK(BM_BroadcastWithStalledReader)
    ->ArgNames({"conns", "deflate"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: pages. The page script vyxlive.js, run by node for that many pages opened at once
// (bench/ws-peer/renewal.js, its timers 5 times faster), against vyxweb for one and a half token lifetimes:
// when each page renews its token, as seconds of page time and as shares of the lifetime.
void BM_TokenRenewalSpread(benchmark::State& state) {
    StartServer();
    const int pages = int(state.range(0));
    // The lifetime is in seconds and matches the five minutes of a browser token; it turns the
    // script's times into shares.
    constexpr double kScale = 5, kLifetime = 300;
    for (auto _ : state) {
        const double load = bench::LoadAverage1();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {"node",
                                         std::string(VYX_WS_PEER_DIR) + "/renewal.js",
                                         std::to_string(gServer->Port()),
                                         std::to_string(pages),
                                         BrowserToken(),
                                         std::to_string(int(kScale)),
                                         "1.5"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        const int spawned = posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            return state.SkipWithError("node startet nicht");
        }
        std::string text;
        char buf[65536];
        // Reads to the end before waitpid: a script blocked on a full pipe could not exit. The end
        // arrives because this process has closed its own copy of the writing side.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        ::close(out[0]);
        waitpid(pid, nullptr, 0);
        // Takes the last occurrence, so other output before it does no harm; all that follows it
        // must be one JSON document.
        const size_t at = text.rfind("RESULT ");
        if (at == std::string::npos) return state.SkipWithError(("renewal.js: " + text).c_str());
        auto result = nlohmann::json::parse(text.substr(at + 7));
        // per page its openings in order: the first at the start, every later one a renewal
        std::vector<std::vector<double>> byPage(static_cast<size_t>(pages));
        // Each entry is a pair of time and page number; the number is used as an index and must be
        // below pages.
        for (const auto& o : result["opened"]) byPage[o[1].get<size_t>()].push_back(o[0].get<double>());
        std::map<int, int> perSecond;
        std::vector<double> firstShare;
        int renewals = 0, maxOpenings = 0;
        for (auto& times : byPage) {
            std::sort(times.begin(), times.end());
            maxOpenings = std::max(maxOpenings, int(times.size()));
            for (size_t k = 1; k < times.size(); ++k) {
                ++renewals;
                // Cuts to whole seconds, so renewals at 12.1 and 12.9 count in the same one.
                ++perSecond[int(times[k])];
                // A page opened at second 10 and renewed at 235 gives 225 / 300 = 0.75. It is
                // recorded once per page, so the size of firstShare is also the number of pages
                // that renewed.
                if (k == 1) firstShare.push_back((times[k] - times[0]) / kLifetime);
            }
        }
        int busiest = 0;
        for (auto [second, n] : perSecond) busiest = std::max(busiest, n);
        std::sort(firstShare.begin(), firstShare.end());
        state.counters["pages"] = pages;
        state.counters["renewals"] = renewals;
        state.counters["pages_renewed_pct"] = 100.0 * double(firstShare.size()) / pages;
        state.counters["seconds_with_renewals"] = double(perSecond.size());
        state.counters["max_renewals_in_one_second"] = busiest;
        state.counters["first_renewal_share_min"] = firstShare.empty() ? 0 : firstShare.front();
        // The upper of the two middle values when their number is even.
        state.counters["first_renewal_share_p50"] =
            firstShare.empty() ? 0 : firstShare[firstShare.size() / 2];
        state.counters["first_renewal_share_max"] = firstShare.empty() ? 0 : firstShare.back();
        state.counters["max_openings_per_page"] = maxOpenings;
        state.counters["failed"] = result["failed"].get<double>();
        // Measured before the script started, so it shows the load already on the machine and not
        // the script's own.
        state.counters["load_avg"] = load;
    }
}
BENCHMARK(BM_TokenRenewalSpread)
    ->ArgNames({"pages"})
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    int sv[2];
    // One two-way channel; closing an end is seen by the other side as end of input, which is how
    // the client process learns to stop.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        ::close(sv[0]);
        RaiseOpenFileLimit();
        // Does not return, so the child process does not reach the benchmark code below.
        ClientMain(sv[1]);
    }
    ::close(sv[1]);
    gChannel = sv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(gChannel);
    // Comes after the channel is closed, which makes the client process leave its loop; the other
    // way round both would wait for each other.
    waitpid(child, nullptr, 0);
    // Still null when no benchmark that needs the server ran, and deleting null does nothing.
    delete gServer;
    return 0;
}
