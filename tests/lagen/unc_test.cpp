// Network shares of unc.ini: sections, password migration, mount points as shares, path mapping.
#include <gtest/gtest.h>

#include "common/dpapi.h"
#include "common/fileutil.h"
#include "core/filemanagement.h"
#include "dokumente/unc.h"
#include "support/einsatzenv.h"
#include "support/testenv.h"

using namespace vyx;
using test::TEinsatzEnv;

namespace {

// The connection list outlives a single test, so the fixture resets it on both sides: each test
// starts unread and leaves nothing for the next.
class Unc : public ::testing::Test {
protected:
    void SetUp() override {
        Env = &TEinsatzEnv::Get();
        ResetUNCConnections();
    }
    void TearDown() override {
        ResetUNCConnections();
        // Without this the file would still be there for a later test that expects no unc.ini.
        DeleteFileIfExists(Env->Server().Folder().File("unc.ini"));
    }
    // Writes unc.ini and reads it; returns what the log got meanwhile.
    std::string Init(const std::string& ini) {
        Env->Server().Folder().Write("unc.ini", ini);
        // The mark is taken just before the call, so substr(mark) returns only what was logged
        // from here on, not lines of earlier tests.
        size_t mark = Env->Server().LogText().size();
        InitUNCConnections();
        return Env->Server().LogText().substr(mark);
    }
    std::string Since(size_t mark) { return Env->Server().LogText().substr(mark); }
    TEinsatzEnv* Env = nullptr;
};

} // namespace

TEST_F(Unc, SharesAreReadCountedAndTheirPasswordsStoredProtected) {
    test::TTempDir a("unca"), b("uncb");
    // Five sections, of which two count. Share1 has an existing mount point; share2, in lower
    // case, points to a subfolder that was never created. MyShare does not start with "Share",
    // Share3 has no Path, and Share4 carries a Password_enc that cannot be decrypted.
    std::string log = Init("[Share1]\nPath=\\\\srv\\daten\nMountPoint=" + a.Path() +
                           "\nUsername=svc\nPassword=geheim\n"
                           "[share2]\nPath=\\\\srv2\\ablage\nMountPoint=" +
                           b.Path() +
                           "/fehlt\nUsername=svc\n"
                           "[MyShare]\nPath=\\\\srv3\\x\nMountPoint=" +
                           a.Path() +
                           "\n"
                           "[Share3]\nMountPoint=" +
                           a.Path() +
                           "\n"
                           "[Share4]\nPath=\\\\srv4\\y\nMountPoint=" +
                           a.Path() + "\nPassword_enc=ZnJlbWQ=\nPassword=bleibt\n");
    EXPECT_NE(log.find("unc.ini vorhanden, UNC-Pfade werden initialisiert."), std::string::npos);
    EXPECT_NE(log.find("UNC-Pfad bereits zugänglich: \\\\srv\\daten"), std::string::npos);
    EXPECT_NE(log.find("Netzwerkpfad nicht gefunden: \\\\srv2\\ablage"), std::string::npos);
    // The unreadable password of Share4 is logged and skips only that section.
    EXPECT_NE(log.find("Fehler beim Mappen der UNC-Pfade: "), std::string::npos);
    // Share1 and share2 make the 2, and only Share1 is reachable, which makes the 1. Skipped
    // sections do not enter the total.
    EXPECT_NE(log.find("UNC-Verbindungen: 1 von 2 erfolgreich"), std::string::npos) << log;
    auto shares = UNCConnections();
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].Password, "geheim");
    EXPECT_TRUE(shares[0].Connected);
    EXPECT_FALSE(shares[1].Connected);

    // Read again from disk: the plain password must be gone from the file itself, while the list
    // in memory still holds it in clear.
    TIniFile ini(Env->Server().Folder().File("unc.ini"));
    EXPECT_FALSE(ini.ValueExists("Share1", "Password"));
    EXPECT_EQ(DPAPIUnprotect(ini.ReadString("Share1", "Password_enc", "")), "geheim");
    EXPECT_EQ(ini.ReadString("Share4", "Password", ""), "bleibt"); // untouched beside Password_enc

    // Read once per process.
    size_t mark = Env->Server().LogText().size();
    // No reset comes before this second call, so it must not produce another summary line.
    InitUNCConnections();
    EXPECT_EQ(Since(mark).find("UNC-Verbindungen"), std::string::npos);
}

TEST_F(Unc, PathsMapBelowTheMountPointOrNowhere) {
    test::TTempDir a("uncm");
    // The mount point ends in a slash on purpose; the expected paths below still have just one
    // between folder and remainder.
    Init("[Share1]\nPath=\\\\srv\\daten\nMountPoint=" + a.Path() + "/\n");
    // An empty Local means no mapping. Server and share match regardless of case, and either slash
    // separates. The share name must match as a whole, so "datenbank" does not pass as "daten"
    // plus "bank", and ".." is refused because it would lead out of the mount point.
    struct TCase {
        std::string Path, Local;
    } cases[] = {
        {"\\\\srv\\daten", a.Path()},
        {"\\\\SRV\\Daten\\fotos\\a.jpg", a.Path() + "/fotos/a.jpg"},
        {"\\\\srv/daten/fotos", a.Path() + "/fotos"},
        {"\\\\srv\\daten\\..\\etc", ""},
        {"\\\\srv\\datenbank\\x", ""},
        {"\\\\andere\\daten", ""},
    };
    for (auto& c : cases) EXPECT_EQ(UNCLocalPath(c.Path), c.Local) << c.Path;
    EXPECT_EQ(ResolveUNCPath("\\\\srv\\daten\\x"), a.Path() + "/x");

    // The root is server plus share; with the share missing, or for a drive path, it is empty.
    EXPECT_EQ(UNCShareRoot("\\\\srv\\daten\\fotos"), "\\\\srv\\daten");
    EXPECT_EQ(UNCShareRoot("\\\\srv"), "");
    EXPECT_EQ(UNCShareRoot("C:\\daten"), "");
    // A path that is not UNC needs no share and is accepted as it is.
    EXPECT_TRUE(EnsureUNCAccess("/lokal/pfad"));
    // One mark serves both refusals, since each search looks for its own message: a malformed path
    // first, then a well-formed one without a section.
    size_t mark = Env->Server().LogText().size();
    EXPECT_FALSE(EnsureUNCAccess("\\\\srv"));
    EXPECT_NE(Since(mark).find("Ungültiger UNC-Pfad: \\\\srv"), std::string::npos);
    EXPECT_FALSE(EnsureUNCAccess("\\\\andere\\daten"));
    EXPECT_NE(Since(mark).find("UNC-Pfad nicht in unc.ini konfiguriert: \\\\andere\\daten"),
              std::string::npos);

    // A folder below the share is made through its mount point.
    EnsureFolder("\\\\srv\\daten\\neu\\tief");
    // Checked through the local path, and both missing levels, "neu" and "tief", must have been
    // created.
    EXPECT_TRUE(DirectoryExists(a.Path() + "/neu/tief"));
}

TEST_F(Unc, WithoutUncIniNothingIsLoggedAndAnEmptyOneSaysSo) {
    size_t mark = Env->Server().LogText().size();
    InitUNCConnections();
    EXPECT_EQ(Since(mark).find("UNC"), std::string::npos);
    // Lets the next Init read the file it writes, whatever the call above has recorded.
    ResetUNCConnections();
    // The file has content but no share section, which is reported, unlike a missing file.
    EXPECT_NE(Init("[Allgemein]\nx=1\n").find("Keine UNC-Pfade in unc.ini konfiguriert"), std::string::npos);
}
