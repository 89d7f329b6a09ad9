// One telegram to many subscribed browser connections over loopback: the time until each connection has
// its frame (median and 99th percentile over all connections) and the frames that never arrived; and the
// same among 1,000 connections of which one never reads. The connections live in a child process made
// before any thread starts, so that neither process runs out of descriptors.
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "auth/jwttoken.h"
#include "core/http/httpserver.h"
#include "core/http/websocket.h"
#include "core/service.h"
#include "core/session.h"
#include "core/telegram.h"
#include "support/testenv.h"

using namespace vyx;
using Clock = std::chrono::steady_clock;

namespace {

struct TRawWS {
    int Fd = -1;
    std::string In;
    bool Stalled = false;
    bool Eof = false;
};

test::TTestServer* gServer = nullptr;
std::string gToken;

void StartServer() {
    if (gServer) return;
    RaiseOpenFileLimit();
    gServer = new test::TTestServer(test::DefaultIni(
        "[HTTP-Server]\nMaxConnections=30000\nMaxConnectionsPerIP=30000\n[Logging]\nDebug=0\n"));
    if (!gServer->Start([](Tvyxwebservice& s) { test::UseCachedKeyPairs(s); }))
        throw std::runtime_error("Server startet nicht: " + gServer->LogText());
    TSession s("bench", "127.0.0.1");
    s.SetValue("benutzer", "bench");
    s.SetValue("userlevel", "default");
    gToken = CreateWebSocketToken(s, "");
}

std::string Frame(const std::string& text) {
    std::string f;
    f += char(0x81);
    size_t n = text.size();
    if (n < 126) {
        f += char(0x80 | n);
    } else {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n & 0xFF);
    }
    f += std::string(4, '\0'); // zero mask
    return f + text;
}

// Removes one complete message (its frames up to the final one) from the buffer; false when none is
// complete.
bool TakeFrame(std::string& in) {
    size_t at = 0;
    for (;;) {
        if (in.size() < at + 2) return false;
        bool fin = (in[at] & 0x80) != 0;
        uint64_t len = in[at + 1] & 0x7F;
        size_t pos = at + 2;
        if (len == 126) {
            if (in.size() < at + 4) return false;
            len = (uint64_t((unsigned char)in[at + 2]) << 8) | (unsigned char)in[at + 3];
            pos = at + 4;
        } else if (len == 127) {
            if (in.size() < at + 10) return false;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | (unsigned char)in[at + 2 + i];
            pos = at + 10;
        }
        if (in.size() < pos + len) return false;
        at = pos + len;
        if (fin) break;
    }
    in.erase(0, at);
    return true;
}

void WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        off += size_t(n);
    }
}

// Reads until every non-stalled connection has `frames` more frames; returns the arrival times.
std::vector<double> ReadFrames(int ep, std::vector<TRawWS>& conns, int frames, Clock::time_point t0,
                               int& missing) {
    std::vector<int> want(conns.size(), frames);
    std::vector<double> arrivals;
    size_t open = 0;
    for (auto& c : conns) open += c.Stalled ? 0 : 1;
    std::vector<epoll_event> events(1024);
    char buf[65536];
    auto end = Clock::now() + std::chrono::seconds(10);
    while (open > 0 && Clock::now() < end) {
        int n = epoll_wait(ep, events.data(), int(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            size_t idx = events[i].data.u64;
            TRawWS& c = conns[idx];
            for (;;) {
                ssize_t r = ::recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r == 0) c.Eof = true;
                if (r <= 0) break;
                c.In.append(buf, size_t(r));
            }
            while (want[idx] > 0 && TakeFrame(c.In)) {
                if (--want[idx] == 0) {
                    arrivals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    --open;
                }
            }
        }
    }
    missing = int(open);
    return arrivals;
}

// With deflate, the upgrade offers permessage-deflate as Chromium does; the frames the server then sends
// are compressed (their lengths are all the benchmark reads).
std::vector<TRawWS> Open(int ep, int port, int count, bool deflate) {
    std::vector<TRawWS> conns(count);
    std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (deflate) upgrade += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    upgrade += "\r\n";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect " + std::to_string(i));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        WriteAll(fd, upgrade);
        conns[i].Fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = uint64_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // the 101 answers
    char buf[4096];
    for (auto& c : conns) {
        while (c.In.find("\r\n\r\n") == std::string::npos) {
            ssize_t r = ::recv(c.Fd, buf, sizeof buf, 0);
            if (r <= 0) throw std::runtime_error("handshake");
            c.In.append(buf, size_t(r));
        }
        const size_t head = c.In.find("\r\n\r\n");
        if (deflate && c.In.substr(0, head).find("permessage-deflate") == std::string::npos)
            throw std::runtime_error("deflate nicht ausgehandelt");
        c.In.erase(0, head + 4);
        WriteAll(c.Fd, Frame(R"({"type":"auth","AccessToken":")" + gToken + "\"}"));
        WriteAll(c.Fd, Frame(R"({"type":"subscribe","channel":"einsatz/1"})"));
    }
    int missing = 0;
    ReadFrames(ep, conns, 2, Clock::now(), missing); // both status answers
    if (missing) {
        int shown = 0;
        for (auto& c : conns)
            if ((!c.In.empty() || c.Eof) && shown++ < 5)
                fprintf(stderr, "Rest: %zu Bytes, Ende %d: %s\n", c.In.size(), int(c.Eof),
                        c.In.substr(0, 80).c_str());
        throw std::runtime_error(std::to_string(missing) + " Verbindungen ohne Anmeldung");
    }
    return conns;
}

void Report(benchmark::State& state, std::vector<double>& all, int dropped) {
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["p50_ms"] = all[all.size() / 2];
        state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        state.counters["max_ms"] = all.back();
    }
    state.counters["dropped"] = dropped;
}

// The line protocol between the benchmark and its client process.
int gChannel = -1;
std::string gPending;

void SendLine(int fd, const std::string& line) {
    WriteAll(fd, line + "\n");
}

std::string ReadLine(int fd) {
    char buf[65536];
    size_t nl;
    while ((nl = gPending.find('\n')) == std::string::npos) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) throw std::runtime_error("Client-Prozess beendet");
        gPending.append(buf, size_t(r));
    }
    std::string line = gPending.substr(0, nl);
    gPending.erase(0, nl + 1);
    return line;
}

// Resident memory of this process in MB.
double ResidentMB() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The client process: OPEN port count stall deflate token / ROUND t0 / CLOSE.
[[noreturn]] void ClientMain(int fd) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<TRawWS> conns;
    for (;;) {
        std::string line;
        try {
            line = ReadLine(fd);
        } catch (...) {
            _exit(0);
        }
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        try {
            if (cmd == "OPEN") {
                int port, count, stall, deflate;
                in >> port >> count >> stall >> deflate >> gToken;
                conns = Open(ep, port, count, deflate != 0);
                if (stall) {
                    conns[0].Stalled = true;
                    epoll_ctl(ep, EPOLL_CTL_DEL, conns[0].Fd, nullptr);
                }
                SendLine(fd, "READY");
            } else if (cmd == "ROUND") {
                int64_t t0;
                in >> t0;
                int missing = 0;
                auto a = ReadFrames(ep, conns, 1, Clock::time_point(Clock::duration(t0)), missing);
                std::string out = "DONE " + std::to_string(missing);
                for (double v : a) out += " " + std::to_string(v);
                SendLine(fd, out);
            } else if (cmd == "CLOSE") {
                for (auto& c : conns) ::close(c.Fd);
                conns.clear();
                SendLine(fd, "CLOSED");
            }
        } catch (const std::exception& e) {
            SendLine(fd, std::string("FEHLER ") + e.what());
        }
    }
}

void Expect(const std::string& line, const char* prefix) {
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("Client: " + line);
}

// Arguments: connections, deflate (0/1). Counters beside the times: the server's resident memory with
// the connections open, its growth over the memory before they opened, per connection in KB.
void RunRounds(benchmark::State& state, bool stall, const std::function<void()>& send) {
    StartServer();
    const double before = ResidentMB();
    const int64_t count = state.range(0);
    const bool deflate = state.range(1) != 0;
    SendLine(gChannel, "OPEN " + std::to_string(gServer->Port()) + " " + std::to_string(count) + " " +
                           (stall ? "1 " : "0 ") + (deflate ? "1 " : "0 ") + gToken);
    Expect(ReadLine(gChannel), "READY");
    const double opened = ResidentMB();
    std::vector<double> all;
    int dropped = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        SendLine(gChannel, "ROUND " + std::to_string(t0.time_since_epoch().count()));
        send();
        std::string done = ReadLine(gChannel);
        Expect(done, "DONE");
        std::istringstream in(done.substr(5));
        int missing;
        in >> missing;
        dropped += missing;
        double v;
        while (in >> v) all.push_back(v);
    }
    Report(state, all, dropped);
    const double after = ResidentMB();
    state.counters["server_rss_mb"] = std::max(opened, after);
    state.counters["kb_per_conn"] = (std::max(opened, after) - before) * 1024.0 / double(count);
    SendLine(gChannel, "CLOSE");
    Expect(ReadLine(gChannel), "CLOSED");
    // After the connections left and the server's memory timer ran: what it gave back.
    std::this_thread::sleep_for(std::chrono::milliseconds(Tvyxwebservice::kMemoryTrimIntervalMs + 1500));
    state.counters["rss_after_close_mb"] = ResidentMB();
}

void BM_BroadcastToSubscribers(benchmark::State& state) {
    RunRounds(state, false, [] { sendtelegramm("EINSATZ|VERLAUF|1"); });
}
BENCHMARK(BM_BroadcastToSubscribers)
    ->ArgNames({"conns", "deflate"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One of the connections never reads: 60 KB messages fill its socket and then its queue, until the
// server closes it; the others must not wait for it.
void BM_BroadcastWithStalledReader(benchmark::State& state) {
    const std::string big(60000, 'x');
    RunRounds(state, true, [&] { WSBroadcast("einsatz/1", big); });
}
BENCHMARK(BM_BroadcastWithStalledReader)
    ->ArgNames({"conns", "deflate"})
    ->Args({1000, 0})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        ::close(sv[0]);
        ClientMain(sv[1]);
    }
    ::close(sv[1]);
    gChannel = sv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(gChannel);
    waitpid(child, nullptr, 0);
    delete gServer;
    return 0;
}
