/*
 * Turns the INI file into the options the server runs with, giving missing entries a default.
 * Reading also changes the file: a host named localhost becomes an IP address, and secrets in
 * plain text move to an encrypted entry beside them. The host rewrites come first because later
 * reads of the same keys pick up their result. A few numeric limits are checked and fall back to
 * their default; other numbers pass on as read.
 */
#include "core/settings.h"

#include "common/dpapi.h"
#include "common/textutil.h"

namespace vyx {

namespace {
std::string RewriteLocalhost(TIniFile& ini, const char* section, const char* key) {
    std::string v = ini.ReadString(section, key, "127.0.0.1");
    if (SameText(v, "localhost")) {
        ini.WriteString(section, key, "127.0.0.1");
        v = "127.0.0.1";
    }
    return v;
}
} // namespace

std::string ReadProtectedValue(TIniFile& ini, const std::string& section, const std::string& key,
                               const std::string& encryptSwitch) {
    std::string plain = ini.ReadString(section, key, "");
    std::string encKey = key + "_enc";
    // The encrypted entry wins whenever it exists, whatever the switch says, and a plain entry
    // beside it is deleted. A new plain secret therefore takes effect only once the _enc entry has
    // been removed.
    if (ini.ValueExists(section, encKey)) {
        std::string value = DPAPIUnprotect(ini.ReadString(section, encKey, ""));
        if (ini.ValueExists(section, key)) ini.DeleteKey(section, key);
        return value;
    }
    // An empty secret is not encrypted, so no _enc entry arises that would override a value
    // entered later. An empty switch name means always encrypt; a named switch missing from the
    // file counts as on.
    if (!plain.empty() && (encryptSwitch.empty() || ini.ReadBool(section, encryptSwitch, true))) {
        // The encrypted entry is written before the plain one goes: if DPAPIProtect throws, the
        // plain secret is still there.
        ini.WriteString(section, encKey, DPAPIProtect(plain, true));
        ini.DeleteKey(section, key);
    }
    return plain;
}

TIniOptions ReadServerSettings(TIniFile& ini) {
    TIniOptions o;
    // 1. address rewrites
    std::string vyxHost = RewriteLocalhost(ini, "VYX-Server", "Host");
    std::string dbHost = RewriteLocalhost(ini, "Database", "Hostname");

    // 2.
    o.DoReadCard = ini.ReadBool("KVK", "Aktiv", false);
    o.Session.CheckIP = ini.ReadBool("Session", "CheckIP", true);
    o.Session.KillSessions = ini.ReadBool("Session", "KillSessions", false);
    o.Session.Expire = ini.ReadInteger("Session", "Expire", 15);
    o.JWTExternal.Active = ini.ReadBool("JWT External", "Aktiv", false);
    o.JWTExternal.FieldUsername = ini.ReadString("JWT External", "FieldUsername", "sub");
    o.JWTExternal.FieldFunktion = ini.ReadString("JWT External", "FieldFunktion", "funktion");
    o.JWTExternal.FieldUserlevel = ini.ReadString("JWT External", "FieldUserlevel", "rolle");
    o.JWTExternal.FieldOrt = ini.ReadString("JWT External", "FieldOrt", "ort");
    o.JWTExternal.RequireDBUser = ini.ReadBool("JWT External", "RequireDBUser", false);
    o.JWTExternal.Issuer = ini.ReadString("JWT External", "Issuer", "");
    o.JWTExternal.Audience = ini.ReadString("JWT External", "Audience", "");

    // 3.
    auto& oi = o.OIDC;
    // The section is read in full even when Aktiv is off, so a plain ClientSecret is encrypted in
    // that case as well.
    oi.Aktiv = ini.ReadBool("OIDC", "Aktiv", false);
    oi.DiscoveryURL = ini.ReadString("OIDC", "DiscoveryURL", "");
    oi.Issuer = ini.ReadString("OIDC", "Issuer", "");
    oi.ClientID = ini.ReadString("OIDC", "ClientID", "");
    oi.PublicBaseURL = ini.ReadString("OIDC", "PublicBaseURL", "");
    oi.RedirectPath = ini.ReadString("OIDC", "RedirectPath", "/oidc/callback");
    oi.Scopes = ini.ReadString("OIDC", "Scopes", "openid profile email");
    oi.MatchClaim = ini.ReadString("OIDC", "MatchClaim", "sub");
    oi.UsernameClaim = ini.ReadString("OIDC", "UsernameClaim", "preferred_username");
    oi.RequireDBUser = ini.ReadBool("OIDC", "RequireDBUser", false);
    oi.ButtonText = ini.ReadString("OIDC", "ButtonText", "Mit Single Sign-On anmelden");
    oi.AllowLocalLogin = ini.ReadBool("OIDC", "AllowLocalLogin", true);
    oi.TLSVerify = ini.ReadBool("OIDC", "TLSVerify", true);
    oi.TLSCABundle = ini.ReadString("OIDC", "TLSCABundle", "");
    oi.ClockSkewSeconds = ini.ReadInteger("OIDC", "ClockSkewSeconds", 60);
    oi.TokenAuthMethod = ini.ReadString("OIDC", "TokenAuthMethod", "client_secret_post");
    oi.AuthorizationEndpoint = ini.ReadString("OIDC", "AuthorizationEndpoint", "");
    oi.TokenEndpoint = ini.ReadString("OIDC", "TokenEndpoint", "");
    oi.UserinfoEndpoint = ini.ReadString("OIDC", "UserinfoEndpoint", "");
    oi.JwksURI = ini.ReadString("OIDC", "JwksURI", "");
    // 4.
    oi.ClientSecret = ReadProtectedValue(ini, "OIDC", "ClientSecret", "Encrypt_ClientSecret");

    // 5.
    o.Database.Database = ini.ReadString("Database", "Database", "VYXdb");
    o.Database.Hostname = ini.ReadString("Database", "Hostname", "127.0.0.1");
    o.Database.User = ini.ReadString("Database", "User", "root");
    o.Database.Port = ini.ReadInteger("Database", "Port", 3306);
    o.Database.CACertificate = ini.ReadString("Database", "CACertificate", "");
    o.Database.ReadTimeout = ini.ReadInteger("Database", "ReadTimeout", 30);
    o.Database.WriteTimeout = ini.ReadInteger("Database", "WriteTimeout", 30);
    // With Encrypt_Passwort off a plain password stays in the file, but an existing Passwort_enc
    // is still preferred.
    o.Database.Passwort = ReadProtectedValue(ini, "Database", "Passwort", "Encrypt_Passwort");

    // 6.
    o.API.Aktiv = ini.ReadBool("API", "Aktiv", false);
    o.API.StammDatenSync = ini.ReadBool("API", "StammDatenSync", false);
    o.API.TriggerEM = ini.ReadBool("API", "TriggerEM", true);
    o.API.TriggerEinsaetze = ini.ReadBool("API", "TriggerEinsaetze", true);
    o.VYXServer.Host = ini.ReadString("VYX-Server", "Host", "127.0.0.1");
    o.VYXServer.Port = ini.ReadInteger("VYX-Server", "Port", 2200);
    // No switch is named, so a plain passphrase is always moved to Passphrase_enc.
    o.VYXServer.Passphrase = ReadProtectedValue(ini, "VYX-Server", "Passphrase", "");
    o.VYXServer.ReconnectSeconds = ini.ReadInteger("VYX-Server", "ReconnectSeconds", 20);
    // Outside one second to one day the default applies, not the nearest bound: 0 and 90000 both
    // give 20.
    if (o.VYXServer.ReconnectSeconds < 1 || o.VYXServer.ReconnectSeconds > 86400)
        o.VYXServer.ReconnectSeconds = 20;
    auto& h = o.HTTPServer;
    h.Port = ini.ReadInteger("HTTP-Server", "Port", 443);
    h.SSLProxy = ini.ReadBool("HTTP-Server", "SSL-Proxy", false);
    h.Domain = ini.ReadString("HTTP-Server", "Domain", "");
    h.SSL = ini.ReadBool("HTTP-Server", "SSL", false);
    h.SSLVerifyDepth = ini.ReadInteger("HTTP-Server", "SSLVerifyDepth", 2);
    h.HTTP2 = ini.ReadBool("HTTP-Server", "HTTP2", true);
    h.Workers = ini.ReadInteger("HTTP-Server", "Workers", 64);
    h.MaxBodyMB = ini.ReadInteger("HTTP-Server", "MaxBodyMB", 64);
    h.MaxBodyMemoryMB = ini.ReadInteger("HTTP-Server", "MaxBodyMemoryMB", 512);
    // Only the lower end is checked, here and for the three limits below: 0 or -5 becomes the
    // default, 1 is kept. So 0 cannot stand for "no limit".
    if (h.MaxBodyMemoryMB < 1) h.MaxBodyMemoryMB = 512;
    h.MaxConnections = ini.ReadInteger("HTTP-Server", "MaxConnections", 10000);
    if (h.MaxConnections < 1) h.MaxConnections = 10000;
    h.MaxConnectionsPerIP = ini.ReadInteger("HTTP-Server", "MaxConnectionsPerIP", 256);
    if (h.MaxConnectionsPerIP < 1) h.MaxConnectionsPerIP = 256;
    h.MaxWaiting = ini.ReadInteger("HTTP-Server", "MaxWaiting", 1000);
    if (h.MaxWaiting < 1) h.MaxWaiting = 1000;
    o.Logging.Debug = ini.ReadBool("Logging", "Debug", false);
    o.Logging.Requests = ini.ReadBool("Logging", "requests", false);
    o.Develop.Active = ini.ReadBool("Develop", "Aktiv", false);
    o.OrganisationName = ini.ReadString("VYXweb", "Organisation", "");
    (void)vyxHost;
    (void)dbHost;
    // On a second call the addresses are already rewritten and the encrypted secrets come from
    // their _enc entries, so nothing needs writing again.
    return o;
}

} // namespace vyx
