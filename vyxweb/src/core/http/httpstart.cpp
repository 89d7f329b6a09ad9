/*
 * Brings the HTTP server into the service's start and stop sequence. RegisterHttpServer hands the
 * steps to the service, and they work on the shared gModule: step 14 builds a fresh configuration
 * from the ini options, step 15 adds either the SSL proxy or the server's own TLS, and step 22
 * creates the server from the result and starts it. The steps rely on this order, since each
 * builds on what the one before has left in the configuration. On the way down the proxy is ended
 * before the server.
 */
#include "core/http/httpstart.h"

#include <memory>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/netinfo.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/filemanagement.h"
#include "core/http/httpserver.h"
#include "core/http/publicfiles.h"
#include "core/http/router.h"
#include "core/http/sslproxy.h"
#include "core/logging.h"
#include "core/service.h"

namespace vyx {

// Names for TLS 1.3 (AEAD-...) and TLS 1.2 (ECDHE-...) in one list. The TLS 1.2 entries all use an
// ephemeral key exchange, so a server key that becomes known later does not open recorded
// connections.
const char* const HTTPServerCipherList = "AEAD-AES128-GCM-SHA256:AEAD-AES256-GCM-SHA384:AEAD-CHACHA20-"
                                         "POLY1305-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-"
                                         "RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-"
                                         "GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";

namespace {
struct THttpModule {
    // Filled by the start steps and copied into the server at activation; changing it afterwards
    // does not reach a running server.
    THTTPServerConfig Config;
    std::unique_ptr<THTTPServer> Server;
    std::unique_ptr<TSSLProxy> Proxy;
};
THttpModule gModule;

void Log(Tvyxwebservice& s, int level, const std::string& text) {
    if (s.Log) s.Log->Add(level, text);
}

std::string ProgramFile(const std::string& name) {
    return FindAppPath(name);
}

// Step 14: port and session time-out.
bool StepPort(Tvyxwebservice& s) {
    // The steps may run again in the same process: the old server has to release its port before a
    // new one can bind it.
    if (gModule.Server) {
        gModule.Server->Stop();
        gModule.Server.reset();
    }
    // StepTransport only switches things on. Starting from defaults keeps TLS, certificate paths
    // or the proxy's bind address of an earlier start from living on.
    gModule.Config = THTTPServerConfig();
    const auto& h = s.IniOptions.HTTPServer;
    s.HTTPPort = h.Port;
    Log(s, 7, "HTTP-Server Port: " + std::to_string(h.Port));
    Log(s, 7, "Session-Timeout: " + std::to_string(s.IniOptions.Session.Expire) + " Minuten");
    gModule.Config.Port = h.Port;
    gModule.Config.Workers = h.Workers > 0 ? h.Workers : 64;
    // Megabytes to bytes: 64 becomes 67108864. The cast comes before the shift, because 2048 MB
    // would already overflow an int.
    gModule.Config.MaxBodyBytes = int64_t(h.MaxBodyMB > 0 ? h.MaxBodyMB : 64) << 20;
    gModule.Config.KeepAlive = true;
    gModule.Config.ReadTimeoutMs = 10000;
    gModule.Config.MaxConnections = h.MaxConnections;
    gModule.Config.MaxConnectionsPerIP = h.MaxConnectionsPerIP;
    // Entries that cannot be parsed are reported one by one and do not stop the start.
    std::vector<std::string> bad;
    const std::string trusted = s.IniFile ? s.IniFile->ReadString("HTTP-Server", "TrustedProxies", "") : "";
    gModule.Config.TrustedProxies = TTrustedProxies::Parse(trusted, &bad);
    for (const std::string& entry : bad)
        Log(s, 3, "HTTP-Server: TrustedProxies: \"" + entry + "\" ist keine Adresse und kein Adressbereich.");
    if (!gModule.Config.TrustedProxies.Empty())
        Log(s, 6, "HTTP-Server: Client-Adressen aus X-Forwarded-For von " + trusted);
    gModule.Config.MaxWaiting = h.MaxWaiting;
    gModule.Config.Handler = HandleHTTPRequest;
    gModule.Config.Busy = AnswerBusy;
    gModule.Config.RunInline = CanAnswerOnNetworkThread;
    return true;
}

void MakeSelfSignedCertificate(Tvyxwebservice& s, const std::string& cer, const std::string& key) {
    std::string name = ComputerName();
    if (name.empty()) name = "localhost";
    std::string names = "DNS:" + name + ",DNS:localhost,IP:127.0.0.1";
    // The machine's own address is an extra: if it cannot be found, the certificate is made
    // without it.
    try {
        std::string address = LocalIPAddress();
        if (!address.empty() && address != "127.0.0.1") names += ",IP:" + address;
    } catch (...) {
    }
    try {
        CreateSelfSignedCertificate(cer, key, name, names, 3650);
        Log(s, 6,
            "Kein SSL-Zertifikat gefunden - self-signed Zertifikat für \"" + name +
                "\" erzeugt (SAN: " + names + ").");
    } catch (const std::exception& e) {
        // A leftover file would be found at the next start, and since a certificate is generated
        // only when both files are absent, no new attempt would be made.
        DeleteFileIfExists(cer);
        DeleteFileIfExists(key);
        Log(s, 3, std::string("Self-signed Zertifikat konnte nicht erzeugt werden: ") + e.what());
    }
}

// Step 15: transport security.
bool StepTransport(Tvyxwebservice& s) {
    const auto& h = s.IniOptions.HTTPServer;
    const std::string P = ProgramFolder();
    if (h.SSLProxy) {
        std::string exe = ProgramFile("ssl-proxy.exe");
        if (exe.empty() || !FileExists(exe)) {
            Log(s, 3, "ssl-proxy.exe nicht gefunden.");
            // The proxy was asked for, so the step fails rather than going on to serve without
            // encryption.
            return false;
        }
        std::string commandLine = TSSLProxy::CommandLineFor(exe, h.Port, h.Domain);
        Log(s, 6, "Starte SSL-Proxy: " + commandLine);
        if (!gModule.Proxy) gModule.Proxy = std::make_unique<TSSLProxy>();
        gModule.Proxy->Start(TSSLProxy::ArgumentsFor(exe, h.Port, h.Domain), commandLine);
        // The proxy forwards to this machine only.
        gModule.Config.Port = h.Port - 1;
        gModule.Config.BindAddress = "127.0.0.1";
        // Every connection comes from the proxy's address: only the total counts, unless the proxy's
        // address is trusted to name the client in X-Forwarded-For.
        if (!gModule.Config.TrustedProxies.Contains("127.0.0.1"))
            gModule.Config.MaxConnectionsPerIP = gModule.Config.MaxConnections;
        s.HTTPPort = h.Port - 1;
    } else if (h.SSL) {
        std::string cer = ProgramFile("ssl.cer"), key = ProgramFile("ssl.key");
        // Generated only when neither file exists, so a certificate or key that someone has put
        // there alone is not overwritten.
        if (cer.empty() && key.empty()) {
            cer = P + "ssl.cer";
            key = P + "ssl.key";
            MakeSelfSignedCertificate(s, cer, key);
        }
        gModule.Config.TLS = true;
        gModule.Config.CipherList = HTTPServerCipherList;
        if (!cer.empty() && FileExists(cer)) gModule.Config.CertFile = cer;
        if (!key.empty() && FileExists(key)) gModule.Config.KeyFile = key;
        std::string root = ProgramFile("root.cer");
        // The mere presence of root.cer decides: with it, clients without a matching certificate
        // are turned away.
        if (!root.empty() && FileExists(root)) {
            gModule.Config.RootFile = root;
            gModule.Config.VerifyDepth = h.SSLVerifyDepth;
            Log(s, 6,
                "Root-Zertifikat hinterlegt, VYXweb erfordert für die Nutzung ein passendes "
                "Client-Zertifikat.");
        }
        // Set in this branch only, because HTTP/2 is negotiated during the TLS handshake.
        gModule.Config.HTTP2 = h.HTTP2;
    } else {
        Log(s, 6,
            "Achtung: SSL Verschlüsselung ist nicht aktiv. Es ist dringend empfohlen, diese zu aktivieren.");
    }
    return true;
}

// Step 22: activation.
bool StepActivate(Tvyxwebservice& s) {
    // Every connection holds a file descriptor.
    Log(s, 7, "Offene Dateien höchstens: " + std::to_string(RaiseOpenFileLimit()));
    // The server gets its own copy of the configuration. If Start raises, the object stays in
    // gModule without being active, and a later Stop on it returns at once.
    gModule.Server = std::make_unique<THTTPServer>(gModule.Config);
    gModule.Server->Start();
    // The port really bound, which differs from the configured one when that is 0.
    s.HTTPPort = gModule.Server->Port();
    Log(s, 6, "HTTP-Server an Port " + std::to_string(s.HTTPPort) + " gestartet.");
    return true;
}

void StopProxy(Tvyxwebservice& s) {
    // An empty command line is taken to mean that there is no proxy to end. The object itself is
    // kept after Terminate, so pointers from RunningSSLProxy stay valid.
    if (!gModule.Proxy || gModule.Proxy->CommandLine().empty()) return;
    Log(s, 6, "SSL-Proxy beenden.");
    gModule.Proxy->Terminate();
}

void StopServer(Tvyxwebservice&) {
    if (!gModule.Server) return;
    gModule.Server->Stop();
    gModule.Server.reset();
}
} // namespace

// Null until StepTransport has first created the proxy object. gModule remains the owner, so the
// caller must not delete it.
TSSLProxy* RunningSSLProxy() {
    return gModule.Proxy.get();
}

void RegisterHttpServer(Tvyxwebservice& service) {
    service.RegisterStartStep(14, "HTTP-Server Port", StepPort);
    service.RegisterStartStep(15, "HTTP-Server Transportsicherheit", StepTransport);
    service.RegisterStartStep(22, "HTTP-Server aktivieren", StepActivate);
    service.RegisterStopStep(4, "SSL-Proxy beenden", StopProxy);
    service.RegisterStopStep(5, "HTTP-Server deaktivieren", StopServer);
}

} // namespace vyx
