/*
 * Moves proxy settings between an ini file, the settings struct and an HTTP client's settings.
 */
#include "common/proxykonfig.h"

#include "common/inifile.h"

namespace vyx {

void TKonfigProxyServer::LoadIniFile(const TIniFile& IniFile) {
    Server = IniFile.ReadString("Proxy", "Server", "");
    // The fallback port is 80, although a fresh struct holds 0.
    Port = IniFile.ReadInteger("Proxy", "Port", 80);
    Username = IniFile.ReadString("Proxy", "User", "");
    Password = IniFile.ReadString("Proxy", "Passwort", "");
}

void TKonfigProxyServer::WriteIniFile(TIniFile& IniFile) const {
    IniFile.WriteString("Proxy", "Server", Server);
    IniFile.WriteInteger("Proxy", "Port", Port);
    IniFile.WriteString("Proxy", "User", Username);
    IniFile.WriteString("Proxy", "Passwort", Password);
}

void TKonfigProxyServer::Assign(THTTPProxySettings& HTTPClient) const {
    HTTPClient.ProxyServer = Server;
    HTTPClient.ProxyPort = Port;
    HTTPClient.BasicAuthentication = !Username.empty() && !Password.empty();
    // Unless both are set, the client's user and password fields keep what they held and the flag
    // is false.
    if (HTTPClient.BasicAuthentication) {
        HTTPClient.ProxyUsername = Username;
        HTTPClient.ProxyPassword = Password;
    }
}

} // namespace vyx
