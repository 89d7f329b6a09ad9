#include <fstream>
#include <gtest/gtest.h>

#include "common/dpapi.h"
#include "common/inifile.h"
#include "core/settings.h"
#include "support/testenv.h"

using namespace vyx;
using vyx::test::TTempDir;

TEST(Settings, DefaultsOfAMissingFile) {
    TTempDir dir;
    TIniFile ini(dir.File("vyxweb.ini"));
    TIniOptions o = ReadServerSettings(ini);
    EXPECT_TRUE(o.Session.CheckIP);
    EXPECT_EQ(o.Session.Expire, 15);
    EXPECT_EQ(o.Database.Database, "VYXdb");
    EXPECT_EQ(o.Database.Hostname, "127.0.0.1");
    EXPECT_EQ(o.Database.User, "root");
    EXPECT_EQ(o.Database.Port, 3306);
    EXPECT_EQ(o.VYXServer.Port, 2200);
    EXPECT_EQ(o.HTTPServer.Port, 443);
    EXPECT_TRUE(o.HTTPServer.HTTP2);
    EXPECT_EQ(o.HTTPServer.SSLVerifyDepth, 2);
    EXPECT_EQ(o.HTTPServer.MaxConnections, 10000);
    EXPECT_EQ(o.HTTPServer.MaxConnectionsPerIP, 256);
    EXPECT_EQ(o.OIDC.RedirectPath, "/oidc/callback");
    EXPECT_EQ(o.OIDC.ButtonText, "Mit Single Sign-On anmelden");
    EXPECT_TRUE(o.OIDC.AllowLocalLogin);
    EXPECT_TRUE(o.API.TriggerEM);
    EXPECT_EQ(o.JWTExternal.FieldUserlevel, "rolle");
    EXPECT_FALSE(std::ifstream(dir.File("vyxweb.ini")).good()); // nothing written
}

TEST(Settings, ValueFormsAndRewrites) {
    struct {
        const char* ini;
        std::function<void(const TIniOptions&)> check;
        const char* fileAfter; // a text the file must hold afterwards, or null
    } cases[] = {
        {"[Database]\nHostname=LocalHost\n", [](auto& o) { EXPECT_EQ(o.Database.Hostname, "127.0.0.1"); },
         "Hostname=127.0.0.1"},
        {"[VYX-Server]\nHost=localhost\nPort=2300\n",
         [](auto& o) {
             EXPECT_EQ(o.VYXServer.Host, "127.0.0.1");
             EXPECT_EQ(o.VYXServer.Port, 2300);
         },
         "Host=127.0.0.1"},
        {"[API]\nAktiv=true\n", [](auto& o) { EXPECT_FALSE(o.API.Aktiv); }, nullptr},
        {"[API]\nAktiv=1\n", [](auto& o) { EXPECT_TRUE(o.API.Aktiv); }, nullptr},
        {"[API]\nAktiv=2\n", [](auto& o) { EXPECT_TRUE(o.API.Aktiv); }, nullptr},
        {"[HTTP-Server]\nPort=0x1BB\nSSL-Proxy=1\nDomain=leitstelle.example\n",
         [](auto& o) {
             EXPECT_EQ(o.HTTPServer.Port, 443);
             EXPECT_TRUE(o.HTTPServer.SSLProxy);
             EXPECT_EQ(o.HTTPServer.Domain, "leitstelle.example");
         },
         nullptr},
        {"[HTTP-Server]\nMaxConnections=500\nMaxConnectionsPerIP=20\n",
         [](auto& o) {
             EXPECT_EQ(o.HTTPServer.MaxConnections, 500);
             EXPECT_EQ(o.HTTPServer.MaxConnectionsPerIP, 20);
         },
         nullptr},
        {"[HTTP-Server]\nMaxConnections=0\nMaxConnectionsPerIP=-1\n",
         [](auto& o) {
             EXPECT_EQ(o.HTTPServer.MaxConnections, 10000);
             EXPECT_EQ(o.HTTPServer.MaxConnectionsPerIP, 256);
         },
         nullptr},
        {"[Logging]\nDebug=1\nrequests=1\n[Develop]\nAktiv=1\n[KVK]\nAktiv=1\n",
         [](auto& o) {
             EXPECT_TRUE(o.Logging.Debug);
             EXPECT_TRUE(o.Logging.Requests);
             EXPECT_TRUE(o.Develop.Active);
             EXPECT_TRUE(o.DoReadCard);
         },
         nullptr},
        {"[Database]\nPort=3307\nCACertificate=/etc/ca.pem\n",
         [](auto& o) {
             EXPECT_EQ(o.Database.Port, 3307);
             EXPECT_EQ(o.Database.CACertificate, "/etc/ca.pem");
         },
         nullptr},
        {"[Session]\nExpire=$1E\nCheckIP=0\nKillSessions=1\n",
         [](auto& o) {
             EXPECT_EQ(o.Session.Expire, 30);
             EXPECT_FALSE(o.Session.CheckIP);
             EXPECT_TRUE(o.Session.KillSessions);
         },
         nullptr},
    };
    for (auto& c : cases) {
        TTempDir dir;
        dir.Write("vyxweb.ini", c.ini);
        TIniFile ini(dir.File("vyxweb.ini"));
        c.check(ReadServerSettings(ini));
        if (c.fileAfter) {
            EXPECT_NE(dir.Read("vyxweb.ini").find(c.fileAfter), std::string::npos) << c.ini;
        }
    }
}

TEST(Settings, PasswordMigrations) {
    {
        // plain password: protected into Passwort_enc, the plain key removed, the plain value used
        TTempDir dir;
        dir.Write("vyxweb.ini", "[Database]\nUser=vyx\nPasswort=Gehe!m ä\n");
        TIniFile ini(dir.File("vyxweb.ini"));
        EXPECT_EQ(ReadServerSettings(ini).Database.Passwort, "Gehe!m ä");
        std::string text = dir.Read("vyxweb.ini");
        EXPECT_EQ(text.find("Passwort="), std::string::npos);
        std::string enc = ini.ReadString("Database", "Passwort_enc", "");
        EXPECT_EQ(DPAPIUnprotect(enc), "Gehe!m ä");
        EXPECT_EQ(ReadServerSettings(ini).Database.Passwort,
                  "Gehe!m ä"); // and read again from the protected form
    }
    {
        // Encrypt_Passwort=0: left as it is
        TTempDir dir;
        std::string content = "[Database]\nEncrypt_Passwort=0\nPasswort=klar\n";
        dir.Write("vyxweb.ini", content);
        TIniFile ini(dir.File("vyxweb.ini"));
        EXPECT_EQ(ReadServerSettings(ini).Database.Passwort, "klar");
        EXPECT_EQ(dir.Read("vyxweb.ini"), content);
    }
    {
        // both: the protected value wins, the plain key goes
        TTempDir dir;
        dir.Write("vyxweb.ini", "[Database]\nPasswort=alt\nPasswort_enc=" + DPAPIProtect("neu") +
                                    "\n[OIDC]\nClientSecret=s3cr3t\n");
        TIniFile ini(dir.File("vyxweb.ini"));
        TIniOptions o = ReadServerSettings(ini);
        EXPECT_EQ(o.Database.Passwort, "neu");
        EXPECT_EQ(o.OIDC.ClientSecret, "s3cr3t");
        std::string text = dir.Read("vyxweb.ini");
        EXPECT_EQ(text.find("Passwort=alt"), std::string::npos);
        EXPECT_EQ(text.find("ClientSecret=s3cr3t"), std::string::npos);
        EXPECT_NE(text.find("ClientSecret_enc="), std::string::npos);
    }
    {
        // a section written twice reads as one: the plain password of its second part goes too
        TTempDir dir;
        dir.Write("vyxweb.ini", "[Database]\nUser=vyx\n[API]\nAktiv=0\n[Database]\nPasswort=zweiter Teil\n");
        TIniFile ini(dir.File("vyxweb.ini"));
        EXPECT_EQ(ReadServerSettings(ini).Database.Passwort, "zweiter Teil");
        EXPECT_EQ(dir.Read("vyxweb.ini").find("zweiter Teil"), std::string::npos);
        EXPECT_EQ(ReadServerSettings(ini).Database.Passwort, "zweiter Teil");
    }
    {
        // a protected value of another machine makes the reader raise
        TTempDir dir;
        dir.Write("vyxweb.ini", "[Database]\nPasswort_enc=VlhEAWZyZW1kZXIgV2VydCB2b24gYW5kZXJzd29oZXI=\n");
        TIniFile ini(dir.File("vyxweb.ini"));
        EXPECT_THROW(ReadServerSettings(ini), std::runtime_error);
    }
}
