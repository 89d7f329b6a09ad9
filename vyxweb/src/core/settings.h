#pragma once
// The settings record filled once at service start from vyxweb.ini.

#include <string>

#include "common/inifile.h"

namespace vyx {

struct TSessionOptions {
    bool CheckIP = true;
    bool KillSessions = false;
    int Expire = 15; // minutes
};

struct TJWTExternalOptions {
    bool Active = false;
    std::string FieldUsername = "sub";
    std::string FieldFunktion = "funktion";
    std::string FieldUserlevel = "rolle";
    std::string FieldOrt = "ort";
    bool RequireDBUser = false;
    // Tested against "iss" and "aud" of an outside token when not empty.
    std::string Issuer;
    std::string Audience;
};

struct TOIDCOptions {
    bool Aktiv = false;
    std::string DiscoveryURL;
    std::string Issuer;
    std::string ClientID;
    std::string ClientSecret;
    std::string PublicBaseURL;
    std::string RedirectPath = "/oidc/callback";
    std::string Scopes = "openid profile email";
    std::string MatchClaim = "sub";
    std::string UsernameClaim = "preferred_username";
    bool RequireDBUser = false;
    std::string ButtonText = "Mit Single Sign-On anmelden";
    bool AllowLocalLogin = true;
    bool TLSVerify = true;
    std::string TLSCABundle;
    int ClockSkewSeconds = 60;
    std::string TokenAuthMethod = "client_secret_post";
    std::string AuthorizationEndpoint;
    std::string TokenEndpoint;
    std::string UserinfoEndpoint;
    std::string JwksURI;
};

struct TDatabaseOptions {
    std::string Database = "VYXdb";
    std::string Hostname = "127.0.0.1";
    std::string User = "root";
    std::string Passwort;
    int Port = 3306;
    std::string CACertificate;
    // Seconds a read or write of a pooled connection may wait for the server before it counts as lost.
    int ReadTimeout = 30;
    int WriteTimeout = 30;
};

struct TAPIOptions {
    bool Aktiv = false;
    bool StammDatenSync = false;
    bool TriggerEM = true;
    bool TriggerEinsaetze = true;
};

struct TLoggingOptions {
    bool Debug = false;
    bool Requests = false;
};

struct TVYXServerOptions {
    std::string Host = "127.0.0.1";
    int Port = 2200;
    std::string Passphrase;
    int ReconnectSeconds = 20; // interval of the reconnect timer
};

struct THTTPServerOptions {
    int Port = 443;
    bool SSLProxy = false;
    std::string Domain;
    bool SSL = false;
    int SSLVerifyDepth = 2;
    bool HTTP2 = true;
    int Workers = 64;
    int MaxBodyMB = 64;
    int MaxBodyMemoryMB = 512;     // request bodies held at once; beyond them 503
    int MaxConnections = 10000;    // open connections at once; over it a new one is closed
    int MaxConnectionsPerIP = 256; // the same for one client address
    int MaxWaiting = 1000;         // requests waiting for a handler; beyond them 503 at once
};

struct TDevelop {
    bool Active = false;
};

struct TIniOptions {
    bool DoReadCard = false;
    TSessionOptions Session;
    TJWTExternalOptions JWTExternal;
    TOIDCOptions OIDC;
    TDatabaseOptions Database;
    TAPIOptions API;
    TLoggingOptions Logging;
    TVYXServerOptions VYXServer;
    THTTPServerOptions HTTPServer;
    TDevelop Develop;
    // [VYXweb] Organisation: the operating organisation, printed on the communication plans.
    std::string OrganisationName;
};

// The organisation name of the running server's settings (empty without a server).
std::string OrganisationName();
// [wiki] dir of the settings file, read at each call: the wiki folder as an absolute path without a
// trailing slash (default: the folder "wiki" beside the program; a relative value lies below it).
std::string WikiFolder();

// Reads vyxweb.ini in the fixed order; rewrites "localhost" addresses and protects plain secrets.
TIniOptions ReadServerSettings(TIniFile& ini);

// A protected value `<key>_enc` (or a plain `<key>` migrated when `encryptSwitch` allows): the plain text.
std::string ReadProtectedValue(TIniFile& ini, const std::string& section, const std::string& key,
                               const std::string& encryptSwitch);

} // namespace vyx
