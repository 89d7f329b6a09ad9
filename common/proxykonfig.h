#pragma once
// The proxy section of a settings file ("Proxy": Server, Port, User, Passwort in clear).

#include <cstdint>
#include <string>

namespace vyx {

class TIniFile;

// What an HTTP client takes of the proxy settings.
struct THTTPProxySettings {
    std::string ProxyServer;
    int32_t ProxyPort = 0;
    bool BasicAuthentication = false;
    std::string ProxyUsername;
    std::string ProxyPassword;
};

struct TKonfigProxyServer {
    std::string Server;
    int32_t Port = 0;
    std::string Username;
    std::string Password;

    void LoadIniFile(const TIniFile& IniFile);
    void WriteIniFile(TIniFile& IniFile) const;
    bool IsSet() const { return !Server.empty(); }
    // Server and port always; user and password only when both are set (basic authentication).
    void Assign(THTTPProxySettings& HTTPClient) const;

    bool operator==(const TKonfigProxyServer&) const = default;
};

} // namespace vyx
