/*
 * Writes an nginx configuration into a temporary folder, starts nginx on it as a child process and
 * asks through it for "/" until an answer comes. The port is chosen in Start, so Port() and Base()
 * are of use only after it. The upstream should already be serving by then, since the probe is
 * forwarded to it. The child lives until the destructor stops it.
 */
#include "support/nginxproxy.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

#include "support/httpclient.h"

namespace vyx::test {

TNginxProxy::TNginxProxy(int upstreamPort, const std::string& extra)
    : FUpstream(upstreamPort), FExtra(extra) {}

TNginxProxy::~TNginxProxy() {
    // Stops nginx while the folder with its configuration and logs still exists; the members go
    // only after this body.
    FProcess.Stop();
}

bool TNginxProxy::Start(std::string* error) {
    const std::string nginx = "/usr/sbin/nginx";
    struct stat st;
    // Checked first so that a machine without nginx gets a clear reason instead of a failed
    // process start.
    if (::stat(nginx.c_str(), &st) != 0) {
        if (error) *error = "nginx fehlt (" + nginx + ")";
        return false;
    }
    FPort = FreeLoopbackPort();
    // The folders must exist before the start: nginx does not create the folder of its error log,
    // and it makes only the last level of a temp path such as temp/body.
    const std::string d = FDir.Path();
    ::mkdir((d + "/logs").c_str(), 0755);
    ::mkdir((d + "/temp").c_str(), 0755);
    // Pid file, error log and temp paths all point into the folder, so this nginx does not touch
    // those of an installed one. The map sends "Connection: upgrade" when the client asks for an
    // upgrade and "close" otherwise; together with HTTP/1.1 this lets WebSockets through.
    // $http_host passes on the Host header as the client sent it, port included.
    FDir.Write("nginx.conf", "worker_processes 1;\n"
                             "user root;\n"
                             "pid " +
                                 d +
                                 "/nginx.pid;\n"
                                 "error_log " +
                                 d +
                                 "/logs/error.log;\n"
                                 "events { worker_connections 256; }\n"
                                 "http {\n"
                                 "    access_log off;\n"
                                 "    client_body_temp_path " +
                                 d +
                                 "/temp/body;\n"
                                 "    proxy_temp_path " +
                                 d +
                                 "/temp/proxy;\n"
                                 "    fastcgi_temp_path " +
                                 d +
                                 "/temp/fastcgi;\n"
                                 "    uwsgi_temp_path " +
                                 d +
                                 "/temp/uwsgi;\n"
                                 "    scgi_temp_path " +
                                 d +
                                 "/temp/scgi;\n"
                                 "    map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                                 "    server {\n"
                                 "        listen 127.0.0.1:" +
                                 std::to_string(FPort) +
                                 ";\n"
                                 "        location / {\n"
                                 "            proxy_pass http://127.0.0.1:" +
                                 std::to_string(FUpstream) +
                                 ";\n"
                                 "            proxy_http_version 1.1;\n"
                                 "            proxy_set_header Host $http_host;\n"
                                 "            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                                 "            proxy_set_header Upgrade $http_upgrade;\n"
                                 "            proxy_set_header Connection $connection_upgrade;\n"
                                 "            proxy_read_timeout 120s;\n"
                                 "        }\n"
                                 "        " +
                                 FExtra +
                                 "\n"
                                 "    }\n"
                                 "}\n");
    // "daemon off;" keeps nginx in the foreground; otherwise the started process would fork and
    // exit, and FProcess could neither watch nor stop the real server.
    if (!FProcess.Start({nginx, "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}, d + "/logs/out.log",
                        error))
        return false;
    THttpClient probe(Base());
    THttpOptions o;
    o.TimeoutMs = 1000;
    // 100 tries with 100 ms between them make about 10 s when each fails at once; a try that hangs
    // adds up to its own timeout of 1 s.
    for (int i = 0; i < 100; ++i) {
        if (probe.Request("/", o).Ok) return true;
        // A child that has ended, for example over a bad `extra` line, will not answer any more,
        // so the wait stops early.
        if (!FProcess.Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (error) *error = "nginx antwortet nicht: " + FDir.Read("logs/error.log") + FDir.Read("logs/out.log");
    return false;
}

} // namespace vyx::test
