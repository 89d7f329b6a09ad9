// The HTTP layer alone with a handler that answers 2 KB from memory: the ceiling of the transport
// and the worker hand-over, for bench/http/wrk_vs_nginx.sh. Usage: bench_http_layer SECONDS [workers]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/http/httpserver.h"

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    vyx::THTTPServerConfig c;
    c.BindAddress = "127.0.0.1";
    if (argc > 2) c.Workers = std::atoi(argv[2]);
    if (argc > 3) c.Threads = std::atoi(argv[3]);
    if (argc > 4) c.Spinners = std::atoi(argv[4]);
    if (argc > 5 && std::atoi(argv[5])) c.RunInline = [](const vyx::TRequestInfo&) { return true; };
    std::string body(2048, 'a');
    c.Handler = [&](vyx::TRequestInfo&, vyx::TResponseInfo& res) {
        res.ContentType = "text/html";
        res.ContentText = body;
    };
    vyx::THTTPServer server(c);
    server.Start();
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    server.Stop();
}
