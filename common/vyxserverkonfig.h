#pragma once
// The incident server's settings file VYXServer.ini as the configuration program reads and writes it.
// Every write goes through TIniFile and keeps the lines this class does not own.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/proxykonfig.h"
#include "common/vyxdatenbank.h"

namespace vyx {

class TIniFile;

struct TKonfigTCPServer {
    int32_t ServerPort = 0;
    int32_t TimeoutAnmeldung = 0;
    int32_t TimeoutLebenszeichen = 0;
    int32_t TimeoutConnection = 0;
    bool DNSresolve = false;
    bool operator==(const TKonfigTCPServer&) const = default;
};

struct TKonfigLogging {
    int32_t LogLevel = 0;
    int32_t LogLevelAAOServer = 0;
    int32_t LogLevelDispatcher = 0;
    bool operator==(const TKonfigLogging&) const = default;
};

// Folders, each with a trailing "/".
struct TKonfigPfade {
    std::string Application; // the running program's folder, never stored
    std::string Logging;
    std::string Temp;
    bool operator==(const TKonfigPfade&) const = default;
};

struct TKonfigSchnittstellen {
    int32_t Retries = 0;
    int32_t TimeoutForceDispatcher = 0;
    bool EnableAlarmAnalog = false;
    bool EnableAlarmPocsag = false;
    bool EnableAlarmTetra = false;
    bool EnableStatusquittungFMS = false;
    bool EnableStatusquittungTetra = false;
    bool operator==(const TKonfigSchnittstellen&) const = default;
};

class TVYXServerKonfig {
public:
    // Empty settings, nothing read.
    TVYXServerKonfig() = default;
    // Reads the file; its failures end the construction.
    explicit TVYXServerKonfig(const std::string& DateinameKonfig);

    // Reads Dateiname; a clear database password is moved to Password_enc on the way. On failure the
    // records stay as they were.
    void LadeEinstellungen();
    void SpeicherEinstellungen();
    void SpeicherEinstellungen(const std::string& DateinameKonfig);

    // The database password as every writer stores it: Password_enc protected, Password removed.
    static void WriteDatenbankPasswort(TIniFile& Ini, const std::string& Password);
    // The folder of the running program, with a trailing "/".
    static std::string ApplicationFolder();

    std::string Dateiname;
    // With this set, a Password_enc that this machine cannot read loads the other values with an empty
    // password and sets KennwortNichtLesbar, instead of failing the load.
    bool FremdesKennwortZulassen = false;
    bool KennwortNichtLesbar = false;
    TKonfigTCPServer TCPServer;
    TKonfigLogging Logging;
    TKonfigPfade Pfade;
    TVYXDatabaseConnectionInfo VYXDatenbank;
    TKonfigSchnittstellen Schnittstellen;
    TKonfigProxyServer ProxyServer;
};

} // namespace vyx
