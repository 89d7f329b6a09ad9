// Files: a full disk is named with 507 and leaves no part of a file, the log counts what it could not
// write; bad files and bad parameters are refusals with their texts. The full disk is a small tmpfs the
// test mounts itself (skipped with a message where it may not mount).
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>

#include "ausfallenv.h"
#include "auth/jwttoken.h"
#include "auth/rechte.h"
#include "common/base64.h"
#include "common/fileutil.h"
#include "common/logfile.h"
#include "support/apitoken.h"
#include "support/httpclient.h"
#include "support/login.h"

using namespace vyx;

namespace {

const std::string kVoll = "Auf dem Server ist kein Speicherplatz mehr frei.";

// A tmpfs of `size` on a folder of the test, unmounted at the end.
class TKleinesDateisystem {
public:
    // On `folder` (an existing one) instead of the test's own.
    explicit TKleinesDateisystem(const std::string& size, const std::string& folder = std::string())
        : FPath(folder.empty() ? FDir.Path() : folder) {
        if (::mount("tmpfs", FPath.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
            FMounted = true;
        else
            FError = std::strerror(errno);
    }
    ~TKleinesDateisystem() {
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    const std::string& Error() const { return FError; }
    const std::string& Path() const { return FPath; }
    // Fills the rest of it with one file; its name.
    std::string Fill() {
        const std::string file = Path() + "/fuellung";
        std::ofstream out(file, std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 100000 && out; ++i) out.write(block.data(), std::streamsize(block.size()));
        return file;
    }

private:
    test::TTempDir FDir{"vyxvoll"};
    std::string FPath;
    bool FMounted = false;
    std::string FError;
};

size_t FilesIn(const std::string& folder) {
    size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
        ::closedir(d);
    }
    return n;
}

// Regular files below a folder, in all its subfolders.
size_t FilesBelow(const std::string& folder) {
    size_t n = 0;
    for (const TDirEntry& e : ListDirectory(folder)) n += e.IsDir ? FilesBelow(folder + "/" + e.Name) : 1;
    return n;
}

class Files : public test::TAusfallTest {
protected:
    test::THttpResult Upload(const std::string& cookie, const std::string& name, const std::string& data) {
        test::THttpClient http(Base());
        http.SetCookie("vyxweb-Session=" + cookie);
        const std::string boundary = "----vyxausfall";
        return http.Post(
            "/action/wiki/file_upload",
            test::MultipartBody(boundary, {{"kategorie", "", "technik"}, {"datei", name, data, true}}),
            "multipart/form-data; boundary=" + boundary, {"X-Requested-With: XMLHttpRequest"});
    }
    void AllowActions() {
        for (const char* level : {"default", ""})
            for (const char* action : {"wiki/file_upload", "wachbetrieb/saveereignis"})
                SetActionRight(level, action, true);
    }
};

} // namespace

// An upload that does not fit: 507 with the text, no part of the file; one that fits is stored.
TEST_F(Files, AnUploadOnAFullDiskIsNamedAndLeavesNoPartialFile) {
    TKleinesDateisystem fs("256k");
    if (!fs.Mounted()) GTEST_SKIP() << "Kein tmpfs einhängbar (" << fs.Error() << "): Test übersprungen";
    ForceDirectories(fs.Path() + "/technik");
    StartServer("[wiki]\ndir=" + fs.Path() + "\n");
    AllowActions();
    const std::string cookie = LoginMeier();
    ASSERT_FALSE(cookie.empty());

    auto full = Upload(cookie, "gross.pdf", std::string(1 << 20, 'p'));
    EXPECT_EQ(full.Status, 507) << full.Body;
    EXPECT_EQ(test::ErrorPageText(full), kVoll);
    EXPECT_EQ(FilesIn(fs.Path() + "/technik"), 0u);
    EXPECT_NE(Srv->LogText().find("gross.pdf"), std::string::npos);

    auto small = Upload(cookie, "klein.pdf", "%PDF-1.4 klein");
    EXPECT_EQ(small.Status, 200) << small.Body;
    EXPECT_EQ(FilesIn(fs.Path() + "/technik"), 1u);
}

// Attachments of the command sync that do not fit (a message of a situation, a direct message): 507 with the
// text as the API's JSON, the message not stored and none of its files left; once they fit it is stored.
TEST_F(Files, SyncAttachmentsOnAFullDiskRefuseTheWholeMessage) {
    StartServer();
    const std::string folder = Srv->Folder().File("command_files");
    ASSERT_TRUE(ForceDirectories(folder));
    TKleinesDateisystem fs("256k", folder);
    if (!fs.Mounted()) GTEST_SKIP() << "Kein tmpfs einhängbar (" << fs.Error() << "): Test übersprungen";
    ASSERT_TRUE(
        Db().Exec("INSERT INTO vyxprivat.lf_lagen (UNIQUE_ID, NAME, AKTIV) VALUES ('VOLL', 'Lage', 1)"));
    ASSERT_TRUE(Db().Exec("INSERT INTO vyxprivat.lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, SCHREIBEN) SELECT "
                          "ID, 'Meier', 1, 1 FROM vyxprivat.lf_lagen WHERE UNIQUE_ID = 'VOLL'"));
    const std::string token = CreateCommandSyncToken("Meier");
    const nlohmann::json klein = {{"FILENAME", "klein.txt"}, {"FILEDATA", Base64Encode("Lagebild")}};
    const nlohmann::json gross = {{"FILENAME", "gross.pdf"},
                                  {"FILEDATA", Base64Encode(std::string(1 << 20, 'p'))}};
    struct {
        const char* Uuid;
        nlohmann::json Where;
        const char* Table;
    } cases[] = {
        {"VOLL-1", {{"LAGE_UUID", "VOLL"}}, "lf_nachrichten"},
        {"VOLL-2",
         {{"EMPFAENGER_LIST", nlohmann::json::array({{{"EMPFAENGER", "MASTER:Stab"}}})}},
         "lf_externe_nachrichten"},
    };
    for (auto& c : cases) {
        nlohmann::json record = c.Where;
        record["UNIQUE_ID"] = c.Uuid;
        record["BETREFF"] = "Lagemeldung";
        record["ANLAGEN"] = nlohmann::json::array({klein, gross});
        const std::string rows =
            std::string("SELECT COUNT(*) FROM vyxprivat.") + c.Table + " WHERE UNIQUE_ID = '" + c.Uuid + "'";
        const size_t files = FilesBelow(folder);
        auto full = test::JwtRequest(Base(), "POST", "/api/v2/command/nachricht", token, record.dump());
        EXPECT_EQ(full.Status, 507) << c.Uuid << full.Body;
        EXPECT_EQ(full.Body, "{\"error\": \"" + kVoll + "\"}") << c.Uuid;
        EXPECT_EQ(Db().Scalar(rows), "0") << c.Uuid;
        EXPECT_EQ(FilesBelow(folder), files) << c.Uuid;

        record["ANLAGEN"] = nlohmann::json::array({klein});
        auto fits = test::JwtRequest(Base(), "POST", "/api/v2/command/nachricht", token, record.dump());
        EXPECT_EQ(fits.Status, 200) << c.Uuid << fits.Body;
        EXPECT_EQ(Db().Scalar(rows), "1") << c.Uuid;
    }
    EXPECT_EQ(FilesBelow(folder), 2u);
}

// Entries the log could not write for a full disk are counted once it writes again.
TEST(LogOnAFullDisk, TheLostEntriesAreCountedWhenWritingWorksAgain) {
    TKleinesDateisystem fs("64k");
    if (!fs.Mounted()) GTEST_SKIP() << "Kein tmpfs einhängbar (" << fs.Error() << "): Test übersprungen";
    TLogFile log;
    log.bRotateLogFileAtStart = false;
    ASSERT_TRUE(log.Open(fs.Path() + "/test.log", 6));
    log.Add(6, "vorher");
    const std::string filler = fs.Fill();
    constexpr int kEntries = 200;
    for (int i = 0; i < kEntries; ++i)
        log.Add(6, "Eintrag " + std::to_string(i) + " mit etwas Text, damit er eine Seite füllt: " +
                       std::string(200, 'e') + " vollständig");
    ::unlink(filler.c_str());
    log.Add(6, "nachher");
    log.Close();
    std::string text;
    ASSERT_TRUE(ReadFileBytes(fs.Path() + "/test.log", text));
    const size_t written = test::CountText(text, " vollständig");
    const std::string tail = " Einträge konnten nicht in die Log-Datei geschrieben werden";
    const size_t at = text.find(tail);
    ASSERT_NE(at, std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    const size_t bar = text.rfind("| ", at);
    const int lost = std::stoi(text.substr(bar + 2, at - bar - 2));
    EXPECT_GT(lost, 0);
    EXPECT_EQ(written + size_t(lost), size_t(kEntries));
    EXPECT_LT(text.find("nachher"), at);
}

// Bad files and bad values are refused with their texts, not answered as internal errors.
TEST_F(Files, BadFilesAndValuesAreRefusals) {
    StartServer();
    AllowActions();
    const std::string cookie = LoginMeier();
    ASSERT_FALSE(cookie.empty());
    ForceDirectories(Srv->Folder().File("wiki/technik"));

    auto bin = Upload(cookie, "programm.bin", "MZ");
    EXPECT_EQ(bin.Status, 400) << bin.Body;
    EXPECT_EQ(test::ErrorPageText(bin), "Ungültige Dateiendung: .bin");

    test::THttpClient http(Base());
    http.SetCookie("vyxweb-Session=" + cookie);
    auto ereignis = http.Post("/action/wachbetrieb/saveereignis", test::FormBody({{"id", "987654"}}),
                              "application/x-www-form-urlencoded", {"X-Requested-With: XMLHttpRequest"});
    EXPECT_EQ(ereignis.Status, 404) << ereignis.Body;
    EXPECT_EQ(test::ErrorPageText(ereignis), "Datensatz nicht gefunden");

    // a statement without paging parameters: the value is checked all the same
    Srv->Folder().Write("html/default/ausfall.sql", "SELECT 1 AS EINS");
    auto plain = http.Get("/json/ausfall");
    EXPECT_EQ(plain.Status, 200) << plain.Body;
    auto limit = http.Get("/json/ausfall?limit=abc");
    EXPECT_EQ(limit.Status, 400) << limit.Body;
    EXPECT_NE(
        Srv->LogText().find("Ungültiger Aufruf: limit muss eine ganze Zahl sein, übergeben wurde \"abc\""),
        std::string::npos);
}
