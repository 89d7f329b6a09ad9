#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "common/inifile.h"
#include "support/testenv.h"

using namespace vyx;
using vyx::test::TTempDir;

TEST(IniFile, ValueForms) {
    TTempDir dir;
    dir.Write("a.ini", "; comment\n[Sec]\nText =  hallo welt  \nQuoted=\"  x  \"\nHex=0x1BB\nDollar=$10\n"
                       "BoolTrue=true\nBoolOne=1\nBoolTwo=2\nBoolZero=0\nDup=first\nDup=second\nEmpty=\n"
                       "[sec]\nLater=also\n");
    TIniFile ini(dir.File("a.ini"));
    EXPECT_EQ(ini.ReadString("SEC", "text", "d"), "hallo welt");
    EXPECT_EQ(ini.ReadString("Sec", "Quoted", "d"), "  x  ");
    EXPECT_EQ(ini.ReadInteger("Sec", "Hex", 0), 443);
    EXPECT_EQ(ini.ReadInteger("Sec", "Dollar", 0), 16);
    EXPECT_EQ(ini.ReadBool("Sec", "BoolTrue", false), false); // no integer: the default
    EXPECT_EQ(ini.ReadBool("Sec", "BoolOne", false), true);
    EXPECT_EQ(ini.ReadBool("Sec", "BoolTwo", false), true);
    EXPECT_EQ(ini.ReadBool("Sec", "BoolZero", true), false);
    EXPECT_EQ(ini.ReadString("Sec", "Dup", ""), "first");
    EXPECT_EQ(ini.ReadInteger("Sec", "Empty", 9), 9);
    EXPECT_EQ(ini.ReadString("Sec", "Later", ""), "also");
    EXPECT_EQ(ini.ReadString("Nope", "x", "def"), "def");
    EXPECT_TRUE(ini.ValueExists("sec", "EMPTY"));
}

TEST(IniFile, BadNumberWarns) {
    TTempDir dir;
    dir.Write("a.ini", "[API]\nAktiv=true\n");
    std::string warned;
    TIniFile::SetWarningHandler([&](const std::string& t) { warned = t; });
    TIniFile ini(dir.File("a.ini"));
    EXPECT_FALSE(ini.ReadBool("API", "Aktiv", false));
    TIniFile::SetWarningHandler(nullptr);
    EXPECT_NE(warned.find("Aktiv"), std::string::npos);
    EXPECT_NE(warned.find("true"), std::string::npos);
}

TEST(IniFile, ReadingCreatesNothing) {
    TTempDir dir;
    TIniFile ini(dir.File("missing.ini"));
    EXPECT_EQ(ini.ReadString("a", "b", "c"), "c");
    EXPECT_FALSE(ini.SectionExists("a"));
    EXPECT_FALSE(std::ifstream(dir.File("missing.ini")).good());
}

TEST(IniFile, WritesKeepOtherLines) {
    TTempDir dir;
    dir.Write("a.ini",
              "; Kopf\r\n[Database]\r\nHostname=localhost\r\n; Notiz\r\nUser=root\r\n\r\n[Other]\r\nx=1\r\n");
    TIniFile ini(dir.File("a.ini"));
    ini.WriteString("database", "HOSTNAME", "127.0.0.1");
    ini.WriteString("Database", "Passwort_enc", "abc");
    ini.WriteString("Neu", "k", "v");
    ini.DeleteKey("Other", "x");
    EXPECT_EQ(dir.Read("a.ini"), "; Kopf\r\n[Database]\r\nHOSTNAME=127.0.0.1\r\n; Notiz\r\nUser=root\r\n"
                                 "Passwort_enc=abc\r\n\r\n[Other]\r\n\r\n[Neu]\r\nk=v\r\n");
    EXPECT_EQ(ini.ReadString("Database", "hostname", ""), "127.0.0.1");
    ini.EraseSection("Other");
    EXPECT_FALSE(ini.SectionExists("Other"));
    EXPECT_EQ(ini.ReadString("Neu", "K", ""), "v");
}

TEST(IniFile, ConcurrentWritersLoseNoKey) {
    TTempDir dir;
    dir.Write("a.ini", "[S]\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TIniFile ini(dir.File("a.ini"));
            for (int i = 0; i < 25; ++i)
                ini.WriteInteger("S", "k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    for (auto& th : threads) th.join();
    TIniFile ini(dir.File("a.ini"));
    EXPECT_EQ(ini.ReadSection("S").size(), 100u);
}

TEST(IniFile, SectionWrittenTwiceIsDeletedWhole) {
    TTempDir dir;
    dir.Write("a.ini", "[Database]\nUser=root\n\n[Other]\nx=1\n\n[database]\nPasswort=geheim\n");
    TIniFile ini(dir.File("a.ini"));
    ASSERT_EQ(ini.ReadString("Database", "Passwort", ""), "geheim");
    ini.DeleteKey("Database", "Passwort");
    EXPECT_FALSE(ini.ValueExists("Database", "Passwort"));
    EXPECT_EQ(dir.Read("a.ini").find("geheim"), std::string::npos);
    EXPECT_EQ(ini.ReadString("Database", "User", ""), "root");
    ini.EraseSection("Database");
    EXPECT_FALSE(ini.SectionExists("Database"));
    EXPECT_EQ(ini.ReadString("Other", "x", ""), "1");
}
