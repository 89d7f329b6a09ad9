// Command sync: the access rules over the release matrix, the address translation, the engine with a
// context of its own on the test database, the notices of the telegram receiver, and the API v2
// endpoints and sync-system WebSockets end to end.
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "auth/jwttoken.h"
#include "auth/syncrecht.h"
#include "common/base64.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "live/apiv2.h"
#include "live/commanddirekt.h"
#include "live/commandsync.h"
#include "live/commandsyncauth.h"
#include "live/commandwebsocket.h"
#include "live/synccontext.h"
#include "live/websocket.h"
#include "support/apitoken.h"
#include "support/fakesynccontext.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/scalar.h"
#include "support/telegramrecorder.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"
#include "support/wsclient.h"

using namespace vyx;
using nlohmann::json;

namespace {

std::string N(int n) {
    return std::to_string(n);
}

// The first column of the first row as text ("<keine Zeile>", "<NULL>").
std::string Scalar(const std::string& sql) {
    return test::Scalar(sql);
}

// Inserts one situation and reads its ID back through UNIQUE_ID, so a uuid may be used just once
// between two calls of Clear. The uuid is pasted into the SQL unescaped and must hold no quote.
// The result is 0 when the row cannot be found.
int NewLage(const std::string& uuid, int aktiv = 1) {
    test::ExecScript("INSERT INTO lf_lagen (UNIQUE_ID, NAME, AKTIV) VALUES ('" + uuid + "', 'Lage " + uuid +
                     "', " + N(aktiv) + ")");
    return StrToIntDef(Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = '" + uuid + "'"), 0);
}

// A release row: columns given as "COLUMN=value" pairs beside LAGE, SYNC_BENUTZER and AKTIV.
void Release(int lage, const std::string& system, int aktiv, const std::string& more = std::string()) {
    // Column and value lists grow in step, so both must gain one entry per pair.
    // "SCHREIBEN=1,EDIT_LAGE=1" gives the columns "LAGE, SYNC_BENUTZER, AKTIV, SCHREIBEN,
    // EDIT_LAGE" and the values "5, 'VOLL', 1, 1, 1" for situation 5. Values from the pairs go in
    // raw, so text would need its own quotes and cannot contain a comma.
    std::string cols = "LAGE, SYNC_BENUTZER, AKTIV", vals = N(lage) + ", '" + system + "', " + N(aktiv);
    for (const std::string& pair : SplitString(more, ',')) {
        // Without extra pairs there may be one empty piece; taken as a pair it would add an empty
        // column name and break the INSERT.
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        cols += ", " + pair.substr(0, eq);
        vals += ", " + pair.substr(eq + 1);
    }
    test::ExecScript("INSERT INTO lf_sync_lage (" + cols + ") VALUES (" + vals + ")");
}

using TFakeContext = test::TFakeSyncContext;

// Empties the situation, message, recipient, attachment and release tables. Users and
// lf_sync_logger are left alone, so a test that changes those has to put them in order itself.
void Clear() {
    test::TruncateTables(
        {"lf_lagen", "lf_nachrichten", "lf_nachrichten_empf", "lf_nachrichten_anlagen", "lf_sync_lage"});
}

// ---------------------------------------------------------------------------------------------------
// Access rules and address translation

TEST(CommandSyncAuth, ReleaseMatrix) {
    Clear();
    auto conn = test::TestConnection();
    const int lage = NewLage("L1");
    Release(lage, "VOLL", 1, "SCHREIBEN=1,EDIT_LAGE=1");
    Release(lage, "GERICHTET", 1, "NUR_GERICHTETE=1,SCHREIBEN=1");
    Release(lage, "AUS", 0, "SCHREIBEN=1,EDIT_LAGE=1,CLOSE_LAGE=1");
    Release(lage, "Sys_A", 1, "FREIGABE_LAGE=1");
    // Each row states the full set of answers for one name. "voll" shows that case is ignored,
    // "AUS" that an inactive release grants nothing although its rights are set, and "GERICHTET"
    // that a directed release still allows writing. "Sys%" must match nothing although "Sys_A"
    // exists: names are compared as text, not as LIKE patterns.
    struct {
        const char* User;
        bool Access, Full, Schreiben, Edit, Freigabe;
    } cases[] = {
        {"VOLL", true, true, true, true, false},        {"voll", true, true, true, true, false},
        {"GERICHTET", true, false, true, false, false}, {"AUS", false, false, false, false, false},
        {"KEINER", false, false, false, false, false},  {"Sys_A", true, true, false, false, true},
        {"Sys%", false, false, false, false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(HasLageAccess(*conn, c.User, lage), c.Access) << c.User;
        EXPECT_EQ(HasLageFullAccess(*conn, c.User, lage), c.Full) << c.User;
        EXPECT_EQ(HasLageCommandAccess(*conn, c.User, lage, ckSchreiben), c.Schreiben) << c.User;
        EXPECT_EQ(HasLageCommandAccess(*conn, c.User, lage, ckEditLage), c.Edit) << c.User;
        EXPECT_EQ(HasLageCommandAccess(*conn, c.User, lage, ckFreigabeLage), c.Freigabe) << c.User;
        // The table was emptied and holds a single situation, so lage + 1 has no release row and
        // every name must be refused there.
        EXPECT_FALSE(HasLageAccess(*conn, c.User, lage + 1)) << c.User;
    }
    // The numeric command kinds index the right columns of lf_sync_lage. Kinds 0, 4 and 6 pin the
    // order, and 7 is the first value past the end, which must throw rather than yield a column
    // name for the SQL.
    EXPECT_STREQ(CommandKindColumn(0), "SCHREIBEN");
    EXPECT_STREQ(CommandKindColumn(4), "EDIT_LAGE");
    EXPECT_STREQ(CommandKindColumn(6), "FREIGABE_LAGE");
    EXPECT_THROW(CommandKindColumn(7), std::out_of_range);
    EXPECT_EQ(GetLageIDByUUID(*conn, "L1"), lage);
    // An empty or unknown uuid resolves to 0, the value callers take as "no such situation".
    EXPECT_EQ(GetLageIDByUUID(*conn, ""), 0);
    EXPECT_EQ(GetLageIDByUUID(*conn, "L2"), 0);
    // The wildcards _ and % and the backslash itself each get a backslash, then ":%" is appended.
    // The pattern therefore matches a system name followed by a colon and any function, and
    // nothing else.
    EXPECT_EQ(LikePrefixPattern("a_b%c\\"), "a\\_b\\%c\\\\:%");
}

// One engine runs as master and one as client, and each source address goes through both
// translations independently. ToLocalRecipient gives the form stored here, ToMasterRecipient the
// form the master understands.
TEST(CommandSyncAddress, Translation) {
    auto master = std::make_shared<TFakeContext>(true);
    TCommandSync m(master);
    auto client = std::make_shared<TFakeContext>(false);
    TCommandSync c(client);
    // The client needs both names: its own to recognise addresses meant for itself, and the
    // master's to turn "MASTER" into the local name "ZENTRALE" and back.
    c.SetOwnKennung("CLIENTA");
    c.SetMasterKennung("ZENTRALE");
    struct {
        // On the master the prefix "MASTER:" is dropped in any case, and "MASTER" alone becomes
        // empty. On the client "CLIENTA:" is dropped likewise, while a name without a colon
        // belongs to the master: "Stab" becomes "ZENTRALE:Stab". That rule also turns a bare
        // "ZENTRALE" into "ZENTRALE:ZENTRALE". Mail addresses and addresses of other systems pass
        // unchanged in both directions.
        TCommandSync* Sync;
        const char* Source;
        const char* Local;
        const char* ToMaster;
    } cases[] = {
        {&m, "MASTER:Lagedienst", "Lagedienst", "MASTER:Lagedienst"},
        {&m, "MASTER", "", "MASTER"},
        {&m, "master:Stab", "Stab", "master:Stab"},
        {&m, "leiter@example.org", "leiter@example.org", "leiter@example.org"},
        {&m, "SYSB:Funk", "SYSB:Funk", "SYSB:Funk"},
        {&m, "Stab", "Stab", "Stab"},
        {&m, "", "", ""},
        {&c, "CLIENTA:Stab", "Stab", "CLIENTA:Stab"},
        {&c, "clienta", "", "clienta"},
        {&c, "MASTER", "ZENTRALE", "MASTER"},
        {&c, "MASTER:Stab", "ZENTRALE:Stab", "MASTER:Stab"},
        {&c, "Stab", "ZENTRALE:Stab", "Stab"},
        {&c, "ZENTRALE:Stab", "ZENTRALE:Stab", "MASTER:Stab"},
        {&c, "ZENTRALE", "ZENTRALE:ZENTRALE", "MASTER"},
        {&c, "SYSB:Funk", "SYSB:Funk", "SYSB:Funk"},
        {&c, "x@y", "x@y", "x@y"},
    };
    for (auto& t : cases) {
        EXPECT_EQ(t.Sync->ToLocalRecipient(t.Source), t.Local) << t.Source;
        EXPECT_EQ(t.Sync->ToMasterRecipient(t.Source), t.ToMaster) << t.Source;
    }
    EXPECT_TRUE(m.IsOwnRecipient("MASTER"));
    EXPECT_TRUE(m.IsOwnRecipient("MASTER:Stab"));
    // The name must end at a colon or at the end of the text; a mere common beginning is not
    // enough.
    EXPECT_FALSE(m.IsOwnRecipient("MASTERX"));
    EXPECT_TRUE(c.IsOwnRecipient("CLIENTA:Stab"));
    EXPECT_FALSE(c.IsOwnRecipient("MASTER"));
    // A client that has not been given its name owns no address. The empty recipient is checked
    // because it would equal the empty name in a plain comparison.
    TCommandSync plain(std::make_shared<TFakeContext>(false));
    EXPECT_FALSE(plain.IsOwnRecipient("MASTER"));
    EXPECT_FALSE(plain.IsOwnRecipient(""));

    EXPECT_EQ(test::ErrorOf([] { TCommandSync none(nullptr); }), "TCommandSync: Context darf nicht nil sein");
    // The recorded line carries a number in front of the engine's text; the checks below compare
    // this number along with the message.
    EXPECT_TRUE(master->Logged("7 [CommandSync] TCommandSync erstellt für System: MASTER"));
}

// ---------------------------------------------------------------------------------------------------
// The engine on the database

class Engine : public ::testing::Test {
protected:
    // Replaces all sync users by SYSB and SYSC and builds a fresh context and engine, so the
    // telegrams and log lines recorded in one test cannot satisfy the checks of another.
    void SetUp() override {
        Clear();
        test::ExecScript("DELETE FROM benutzer WHERE SYNC_COMMAND = 1;"
                         "INSERT INTO benutzer (BENUTZERNAME, SYNC_COMMAND) VALUES ('SYSB', 1), ('SYSC', 1)");
        Context = std::make_shared<TFakeContext>(true);
        Sync = std::make_unique<TCommandSync>(Context);
    }
    // The engine goes first, because the count is meant to be taken when nothing is using the
    // context any more. Handed() must then be back at 0 in every test of this fixture, including
    // those in which a call threw.
    void TearDown() override {
        Sync.reset();
        EXPECT_EQ(Context->Handed(), 0);
    }
    // The place where attachments of a message are expected: a folder named after its UNIQUE_ID
    // below command_files. The staging and extern folders are reached with the same helper.
    std::string Folder(const std::string& uuid) { return FFolder.Path() + "/command_files/" + uuid; }

    // Declared before the context and the engine, so it is destroyed after them and the folder
    // outlasts everything that may still write into it.
    test::TTestProgramFolder FFolder;
    std::shared_ptr<TFakeContext> Context;
    std::unique_ptr<TCommandSync> Sync;
};

TEST_F(Engine, SituationsInAndOut) {
    // A single object is accepted as well as an array. The members AKTIV and DAUERLAGE are absent
    // here and end up as -1 in the new row, while ADD_USER is taken from the calling system.
    EXPECT_EQ(Sync->ProcessIncomingLage(R"({"UNIQUE_ID":"L-1","NAME":"Sturm","ORT":"Nord","ALLFUNKTIONS":1})",
                                        "SYSB"),
              1);
    const std::string id = Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = 'L-1'");
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('/', NAME, ORT, ADD_USER, AKTIV, ALLFUNKTIONS, DAUERLAGE) FROM lf_lagen"),
        "Sturm/Nord/SYSB/-1/1/-1");
    // Known: updated; integer members that are absent keep their value, null counts as absent.
    EXPECT_EQ(Sync->ProcessIncomingLage(
                  R"([{"UNIQUE_ID":"L-1","NAME":"Sturm 2","AKTIV":1,"DAUERLAGE":null}])", "SYSC"),
              1);
    // The absent ORT is emptied, unlike the integer ALLFUNKTIONS, which stays 1. CONCAT_WS skips
    // NULL but keeps empty text, so the double slash proves an empty string in ORT. ADD_USER is
    // still SYSB although SYSC sent the update.
    EXPECT_EQ(
        Scalar("SELECT CONCAT_WS('/', NAME, ORT, ADD_USER, AKTIV, ALLFUNKTIONS, DAUERLAGE) FROM lf_lagen"),
        "Sturm 2//SYSB/1/1/-1");
    // One telegram per call, both with the same id: the second call changed the existing row
    // instead of adding another.
    EXPECT_EQ(Context->Telegrams(),
              (std::vector<std::string>{"UPDATE|LF|LAGEN|" + id, "UPDATE|LF|LAGEN|" + id}));
    EXPECT_TRUE(Context->Logged("6 [CommandSync] ProcessIncomingLage abgeschlossen: 1 Datensätze"));
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Lage verarbeitet: L-1"));

    // 600 nested arrays are well-formed JSON, yet they must be refused like broken text, so the
    // depth is limited before the content is looked at.
    const std::string tief = std::string(600, '[') + std::string(600, ']');
    struct {
        const char* Json;
        int Count;
        const char* Log;
    } cases[] = {
        {"kaputt", 0, "3 [CommandSync] Ungültiges JSON bei ProcessIncomingLage"},
        {"42", 0, "3 [CommandSync] JSON ist weder Array noch Objekt"},
        {R"([{"NAME":"ohne"}])", 0, "3 [CommandSync] UNIQUE_ID fehlt in Lage-Datensatz"},
        {tief.c_str(), 0, "3 [CommandSync] Ungültiges JSON bei ProcessIncomingLage"},
    };
    // These inputs are answered with a count of 0 and a log line; nothing is thrown. Exceptions
    // are kept for records that break a rule on their content, as in the checks that follow.
    for (auto& c : cases) {
        EXPECT_EQ(Sync->ProcessIncomingLage(c.Json, "SYSB"), c.Count) << c.Json;
        EXPECT_TRUE(Context->Logged(c.Log)) << c.Log;
    }
    // Refused before anything is written.
    EXPECT_EQ(test::ErrorOf([&] {
                  // The first record is valid and the second exceeds the 200 characters of NAME by
                  // one. L-2 must not be stored either, so the whole list is checked before the
                  // first write.
                  Sync->ProcessIncomingLage("[{\"UNIQUE_ID\":\"L-2\"},{\"UNIQUE_ID\":\"L-3\",\"NAME\":\"" +
                                                std::string(201, 'x') + "\"}]",
                                            "SYSB");
              }),
              "Ungültiger Aufruf: Text zu lang für NAME (höchstens 200 Zeichen)");
    EXPECT_EQ(test::ErrorOf([&] { Sync->ProcessIncomingLage(R"([{"UNIQUE_ID":"L-4"}, 7])", "SYSB"); }),
              "Ungültiger Aufruf: Lage-Datensatz ist kein Objekt");
    // L-1 is still the only row: none of L-2, L-3 and L-4 got in.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_lagen"), 1);
    EXPECT_TRUE(
        Context->Logged("3 [CommandSync] Fehler bei ProcessIncomingLage: Ungültiger Aufruf: Text zu lang"));

    // Exports: all, open only, one; by release.
    int closed = NewLage("L-zu", 0);
    // The first argument selects one situation, with 0 for all; the second limits the result to
    // open ones. Two rows exist here, L-1 open and L-zu closed, so the calls below give 2, 1 and
    // the closed one by its id.
    json all = json::parse(Sync->ExportLagen2JSON(0, false));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["UNIQUE_ID"], "L-1");
    EXPECT_EQ(all[0]["AKTIV"], 1);
    EXPECT_TRUE(all[0]["LASTCHANGE"].is_string());
    EXPECT_EQ(all[0]["ADD_TIME"].get<std::string>().size(), 19u); // dd.mm.yyyy hh:nn:ss
    EXPECT_EQ(all[0]["ADD_TIME"].get<std::string>()[2], '.');
    EXPECT_EQ(json::parse(Sync->ExportLagen2JSON(0, true)).size(), 1u);
    EXPECT_EQ(json::parse(Sync->ExportLagen2JSON(closed, false))[0]["UNIQUE_ID"], "L-zu");
    // The bringer holds its situation in full, with writing and editing.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', AKTIV, NUR_GERICHTETE, SCHREIBEN, EDIT_LAGE) FROM lf_sync_lage "
                     "WHERE SYNC_BENUTZER = 'SYSB' AND LAGE = " +
                     id),
              "1/0/1/1");
    Release(closed, "SYSB", 1);
    Release(closed, "SYSC", 0);
    // SYSB now holds active releases for both situations, but without an id just the open L-1 is
    // listed. Asked for by id, the closed one is exported too. The inactive release of SYSC gives
    // an empty array even for the id.
    EXPECT_EQ(json::parse(Sync->ExportLagenByAccess2JSON("sysb", 0)).size(), 1u);
    EXPECT_EQ(json::parse(Sync->ExportLagenByAccess2JSON("SYSB", closed))[0]["UNIQUE_ID"], "L-zu");
    EXPECT_EQ(Sync->ExportLagenByAccess2JSON("SYSC", closed), "[]");

    // On a client a situation not known before is handed to the callback.
    auto client = std::make_shared<TFakeContext>(false);
    TCommandSync c(client);
    std::vector<int> fresh;
    c.SetOnNewLage([&](int lage) { fresh.push_back(lage); });
    // Both records count as processed, but L-1 is already in the database, so the callback
    // receives the id of L-neu alone.
    EXPECT_EQ(c.ProcessIncomingLage(R"([{"UNIQUE_ID":"L-1"},{"UNIQUE_ID":"L-neu"}])", "ZENTRALE"), 2);
    const int neu = StrToIntDef(Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = 'L-neu'"), 0);
    EXPECT_EQ(fresh, std::vector<int>{neu});
    EXPECT_TRUE(client->Logged("6 [CommandSync] Neue Lage erkannt (ID: " + N(neu) +
                               "), initiale Daten werden abgerufen"));
    // The engine of the fixture runs as master and took in L-1 as new above, yet it must not have
    // announced it this way.
    EXPECT_FALSE(Context->Logged("Neue Lage erkannt"));
}

TEST_F(Engine, MessageWithAttachmentsIsStoredAndExportedAgain) {
    const int lage = NewLage("LAGE-A");
    // The two messages bring the numbers of LAGE-A up to 2, so the incoming one has to get 3. M-2
    // also serves as the target of its reference.
    test::ExecScript("INSERT INTO lf_nachrichten (LAGE, NUMMER, UNIQUE_ID, BETREFF) VALUES (" + N(lage) +
                     ", 1, 'M-1', 'erste'), (" + N(lage) + ", 2, 'M-2', 'zweite')");
    // A message of another situation with the same reference id is not taken.
    const int other = NewLage("LAGE-B");
    test::ExecScript("INSERT INTO lf_nachrichten (LAGE, NUMMER, UNIQUE_ID) VALUES (" + N(other) +
                     ", 1, 'M-B')");
    // 300 bytes run through every byte value from 0 to 255 and then on to 43. Zero bytes and line
    // ends inside the file would reveal any handling as text, and the Base64 form of 400
    // characters needs more than one line.
    std::string binary;
    for (int i = 0; i < 300; ++i) binary += char(i % 256);
    const std::string text = "Lagemeldung äöü\r\n";
    // Nearly every member tests one rule. ADD_USER is to be overridden, ERSTBEZUG_UUID points into
    // another situation, the recipients mix address forms and date formats, and the attachments
    // mix usable names with ones that must be dropped. The results are compared one by one below.
    json record = {
        {"UNIQUE_ID", "NEU-1"},
        {"LAGE_UUID", "LAGE-A"},
        {"ADD_USER", "funker"},
        {"ADD_FUNKTION", "Führungsstab"},
        {"VORRANG", nullptr},
        {"BETREFF", "Lage \"Süd\""},
        {"INHALT", "Text\nmit Zeilen"},
        {"VON", "SYSB:Funk"},
        {"AN", json::array({"Stab", "Funk"})},
        {"BEZUG_UUID", "M-2"},
        {"ERSTBEZUG_UUID", "M-B"},
        {"EMPFAENGER_LIST",
         json::array({{{"EMPFAENGER", "MASTER:Stab"},
                       {"STATUS", "Gelesen"},
                       {"TYP", "E"},
                       {"GELESEN_TIME", "03.02.2025 10:11:12"},
                       {"GELESEN_USER", "meier"}},
                      {{"EMPFAENGER", "Stab"}, {"TYP", "I"}, {"ERLEDIGT_TIME", "2025-02-03T10:11:12"}},
                      {{"EMPFAENGER", "SYSC"}, {"INPROGRESS_TIME", "31.02.2025 10:00:00"}},
                      {{"EMPFAENGER", "MASTER"}, {"GELESEN_TIME", 0}, {"ERLEDIGT_TIME", ""}},
                      {{"EMPFAENGER", "leiter@example.org"}}})},
        {"ANLAGEN", json::array({{{"FILENAME", "../bericht.bin"}, {"FILEDATA", Base64Encode(binary)}},
                                 {{"FILENAME", "C:\\Daten\\notiz.txt"}, {"FILEDATA", Base64Encode(text)}},
                                 {{"FILENAME", "x..txt"}, {"FILEDATA", Base64Encode("nein")}},
                                 {{"FILENAME", "steuer\x01.txt"}, {"FILEDATA", Base64Encode("nein")}},
                                 {{"FILENAME", "leer.txt"}, {"FILEDATA", ""}}})},
    };
    // The message counts as stored although three of its five attachments are left out; a refused
    // file name does not reject the message.
    EXPECT_EQ(Sync->ProcessIncomingNachricht(record.dump(), "SYSB"), 1);
    EXPECT_EQ(Context->Telegrams(), std::vector<std::string>{"UPDATE|LF|NEWMSG|" + N(lage)});
    const std::string id = Scalar("SELECT ID FROM lf_nachrichten WHERE UNIQUE_ID = 'NEU-1'");
    // BEZUG is set from M-2, while M-B belongs to LAGE-B and leaves ERSTBEZUG null. IFNULL is
    // needed because CONCAT_WS would silently drop a NULL and shift the expected text. ADD_USER is
    // SYSB, not the "funker" of the record, and the array in AN is kept as JSON text.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', NUMMER, SYNC_STATUS, BEZUG, IFNULL(ERSTBEZUG, 'null'), ADD_USER, "
                     "IFNULL(VORRANG, 'null'), AN) FROM lf_nachrichten WHERE ID = " +
                     id),
              "3/1/2/null/SYSB/null/[\"Stab\",\"Funk\"]");
    // "MASTER:Stab" loses its prefix, while the plain "Stab" gets the sender's and becomes
    // "SYSB:Stab". An absent STATUS becomes "Ungelesen" and an absent TYP becomes "E". Both date
    // notations are stored alike; 31 February, 0 and the empty text all end as NULL.
    EXPECT_EQ(
        Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', EMPFAENGER, STATUS, TYP, IFNULL(GELESEN_TIME, '-'), "
               "IFNULL(INPROGRESS_TIME, '-'), IFNULL(ERLEDIGT_TIME, '-')) ORDER BY ID SEPARATOR ';') FROM "
               "lf_nachrichten_empf WHERE NACHRICHT = " +
               id),
        "Stab|Gelesen|E|2025-02-03 10:11:12|-|-;SYSB:Stab|Ungelesen|I|-|-|2025-02-03 10:11:12;"
        "SYSC|Ungelesen|E|-|-|-;MASTER|Ungelesen|E|-|-|-;leiter@example.org|Ungelesen|E|-|-|-");
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Datumswert nicht lesbar, Feld wird geleert (INPROGRESS_TIME "
                                "= 31.02.2025 10:00:00)"));
    // A 0 or an empty text means "no date" and is cleared without a log line; only a value that
    // looks like a date and cannot be read is reported.
    EXPECT_FALSE(Context->Logged("GELESEN_TIME = 0"));
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Fehler beim Speichern der Anlage steuer\x01.txt: Dateiname "
                                "enthält Steuerzeichen"));
    // Directories are cut off for both kinds of slash, so "../bericht.bin" and
    // "C:\Daten\notiz.txt" are stored under their last part. The name with two dots, the one with
    // a control character and the entry with empty data leave no row.
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(FILENAME ORDER BY ID) FROM lf_nachrichten_anlagen"),
              "bericht.bin,notiz.txt");
    std::string stored;
    ASSERT_TRUE(ReadFileBytes(Folder("NEU-1") + "/bericht.bin", stored));
    EXPECT_EQ(stored, binary);
    EXPECT_FALSE(FileExists(Folder("NEU-1") + "/x..txt"));

    // Exported again: the attachments byte for byte, addresses as the master writes them.
    std::string out = Sync->ExportNachrichtenByLage2JSON(lage, StrToIntDef(id, 0) - 1, "");
    // The output is pure ASCII: umlauts must be written as JSON escapes, and parsing brings them
    // back, as ADD_FUNKTION shows.
    for (unsigned char ch : out) EXPECT_LT(ch, 0x80);
    json list = json::parse(out);
    ASSERT_EQ(list.size(), 1u);
    json m = list[0];
    EXPECT_EQ(m["NACHRICHT_ID"], StrToIntDef(id, 0));
    EXPECT_EQ(m["LAGE"], lage);
    EXPECT_EQ(m["LAGE_UUID"], "LAGE-A");
    EXPECT_EQ(m["BEZUG_UUID"], "M-2");
    EXPECT_TRUE(m["ERSTBEZUG_UUID"].is_null());
    EXPECT_EQ(m["ADD_FUNKTION"], "Führungsstab");
    EXPECT_EQ(m["BETREFF"], "Lage \"Süd\"");
    EXPECT_TRUE(m["VORRANG"].is_null());
    ASSERT_EQ(m["EMPFAENGER_LIST"].size(), 5u);
    EXPECT_EQ(m["EMPFAENGER_LIST"][0]["EMPFAENGER"], "Stab");
    // Stored as "2025-02-03 10:11:12" and exported in the German notation, the same form in which
    // it came in.
    EXPECT_EQ(m["EMPFAENGER_LIST"][0]["GELESEN_TIME"], "03.02.2025 10:11:12");
    EXPECT_EQ(m["EMPFAENGER_LIST"][1]["EMPFAENGER"], "SYSB:Stab");
    ASSERT_EQ(m["ANLAGEN"].size(), 2u);
    EXPECT_EQ(m["ANLAGEN"][0]["FILENAME"], "bericht.bin");
    const std::string data = m["ANLAGEN"][0]["FILEDATA"];
    // The exported Base64 is broken after 76 characters with CR and LF. A reader must tolerate
    // these breaks, as Base64Decode does in the next check.
    EXPECT_EQ(data.substr(76, 2), "\r\n");
    EXPECT_EQ(Base64Decode(data).value_or(""), binary);
    EXPECT_EQ(Base64Decode(m["ANLAGEN"][1]["FILEDATA"].get<std::string>()).value_or(""), text);

    // Sent again: skipped, not counted, nothing changed.
    Context->ClearTelegrams();
    // The record is recognised by its UNIQUE_ID. A repeated delivery is harmless for the sender,
    // since it returns 0 and sends no telegram, and the five recipients are not doubled.
    EXPECT_EQ(Sync->ProcessIncomingNachricht(record.dump(), "SYSB"), 0);
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Nachricht existiert bereits: NEU-1"));
    EXPECT_TRUE(Context->Telegrams().empty());
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_empf"), 5);

    // A file deleted since is exported without its data.
    DeleteFileIfExists(Folder("NEU-1") + "/notiz.txt");
    m = json::parse(Sync->ExportNachrichtenByLage2JSON(lage, StrToIntDef(id, 0) - 1, ""))[0];
    // The entry stays in the list because its row still exists; a file that cannot be read must
    // not make the export of the message fail.
    EXPECT_FALSE(m["ANLAGEN"][1].contains("FILEDATA"));
}

// Attachments wait in a staging folder until their rows are committed; at start what a killed run left
// there is placed when its row exists and removed otherwise, as are files without a row.
TEST_F(Engine, AttachmentFilesWithoutRowsAreSwept) {
    const int lage = NewLage("LAGE-S");
    json record = {{"UNIQUE_ID", "S-0"},
                   {"LAGE_UUID", "LAGE-S"},
                   {"ANLAGEN", json::array({{{"FILENAME", "n.txt"}, {"FILEDATA", Base64Encode("neu")}}})}};
    EXPECT_EQ(Sync->ProcessIncomingNachricht(record.dump(), "SYSB"), 1);
    EXPECT_TRUE(FileExists(Folder("S-0") + "/n.txt"));
    // After a successful commit nothing is left behind in staging: the file has moved to the
    // folder of its message and the folder used on the way is gone.
    EXPECT_TRUE(ListDirectory(Folder(".staging")).empty());

    // Gives S-1 a committed attachment row whose file has not been put in place yet, the state
    // after a stop between commit and move.
    test::ExecScript("INSERT INTO lf_nachrichten (LAGE, UNIQUE_ID) VALUES (" + N(lage) +
                     ", 'S-1');"
                     "INSERT INTO lf_nachrichten_anlagen (NACHRICHT, LAGE, FILENAME, PFAD) SELECT ID, LAGE, "
                     "'a.txt', 'x' FROM lf_nachrichten WHERE UNIQUE_ID = 'S-1'");
    // Four leftovers: S-1 waits in staging and has a row, S-2 waits there without one, S-3 lies in
    // its final folder without a row, and E-1 lies below extern. S-0 from above is the regular
    // case with both file and row.
    ASSERT_TRUE(ForceDirectories(Folder(".staging/g1/S-1")));
    ASSERT_TRUE(ForceDirectories(Folder(".staging/g2/S-2")));
    ASSERT_TRUE(ForceDirectories(Folder("S-3")));
    ASSERT_TRUE(ForceDirectories(Folder("extern/E-1")));
    ASSERT_TRUE(WriteFileBytes(Folder(".staging/g1/S-1") + "/a.txt", "committed"));
    ASSERT_TRUE(WriteFileBytes(Folder(".staging/g2/S-2") + "/b.txt", "rolled back"));
    ASSERT_TRUE(WriteFileBytes(Folder("S-3") + "/c.txt", "no row"));
    ASSERT_TRUE(WriteFileBytes(Folder("extern/E-1") + "/e.txt", "external"));
    // The sweep runs at start, on the server's own connections.
    RegisterConnectionDefinition(test::TestDatabase());
    SweepCommandFiles();
    // The connection definition was registered for the sweep alone and is taken back at once, so
    // the following tests do not run with it.
    DeactivateConnectionManager();
    std::string text;
    // The waiting file is moved into place because its row exists. Removing it instead would leave
    // a committed attachment without content.
    EXPECT_TRUE(ReadFileBytes(Folder("S-1") + "/a.txt", text));
    EXPECT_EQ(text, "committed");
    EXPECT_FALSE(FileExists(Folder(".staging/g2/S-2") + "/b.txt"));
    // The file without a row must neither remain in staging nor appear in the final folder.
    EXPECT_FALSE(FileExists(Folder("S-2") + "/b.txt"));
    EXPECT_FALSE(FileExists(Folder("S-3") + "/c.txt"));
    EXPECT_TRUE(FileExists(Folder("S-0") + "/n.txt"));
    // Files below extern have no row in the attachment table here and must survive; the sweep may
    // not treat extern as the folder of a message.
    EXPECT_TRUE(FileExists(Folder("extern/E-1") + "/e.txt"));
    EXPECT_TRUE(ListDirectory(Folder(".staging")).empty());
}

TEST_F(Engine, BadMessagesWriteNothing) {
    const int lage = NewLage("LAGE-A");
    // Builds a minimal valid message for LAGE-A and lays the given members over it, so each case
    // shows just the member that breaks a rule.
    auto message = [](const std::string& uuid, json more) {
        json r = {{"UNIQUE_ID", uuid}, {"LAGE_UUID", "LAGE-A"}};
        for (auto& [k, v] : more.items()) r[k] = v;
        return r;
    };
    // The lengths exceed their limits by exactly one: 501 for 500 and 251 for 250. In B-1 the
    // first attachment is fine and the second is not, so the first must leave no trace either.
    struct {
        json Record;
        std::string Error;
    } cases[] = {
        {message("B-1", {{"ANLAGEN", json::array({{{"FILENAME", "a.txt"}, {"FILEDATA", "QUJD"}},
                                                  {{"FILENAME", "b.txt"}, {"FILEDATA", "!!kein base64"}}})}}),
         "Ungültiger Aufruf: Anlage b.txt ist kein gültiges Base64"},
        {message("B-2", {{"BETREFF", std::string(501, 'x')}}),
         "Ungültiger Aufruf: Text zu lang für BETREFF (höchstens 500 Zeichen)"},
        {message("B-3", {{"EMPFAENGER_LIST", json::array({{{"EMPFAENGER", std::string(251, 'e')}}})}}),
         "Ungültiger Aufruf: Text zu lang für EMPFAENGER (höchstens 250 Zeichen)"},
        {message("B-4", {{"EMPFAENGER_LIST", json::array({"Stab"})}}),
         "Ungültiger Aufruf: Empfänger ist kein Objekt"},
        {message("B-5", {{"ANLAGEN", json::array({"x"})}}), "Ungültiger Aufruf: Anlage ist kein Objekt"},
    };
    for (auto& c : cases) {
        // A valid message stands in front of the bad one. It must not be stored, which shows that
        // the entire list is checked before writing begins; checking record by record would leave
        // OK-1 behind.
        json list = json::array({message("OK-1", {}), c.Record});
        EXPECT_EQ(test::ErrorOf([&] { Sync->ProcessIncomingNachricht(list.dump(), "SYSB"); }), c.Error);
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten"), 0);
    EXPECT_FALSE(DirectoryExists(Folder("B-1")));

    // Without a situation: discarded; a UNIQUE_ID that is no folder name stores no attachments.
    json lost = {{"UNIQUE_ID", "W-1"}, {"LAGE_UUID", "GIBTSNICHT"}, {"EMPFAENGER_LIST", json::array()}};
    EXPECT_EQ(Sync->ProcessIncomingNachricht(lost.dump(), "SYSB"), 0);
    EXPECT_TRUE(Context->Logged(
        "7 [CommandSync] Nachricht ohne aufloesbare Lage verworfen (LAGE_UUID: GIBTSNICHT, Nachricht: W-1)"));
    // The UNIQUE_ID becomes a folder name, so a slash, ".." or a blank rules out storing files.
    // The message itself is still taken and counted, which gives the three rows and no attachment
    // rows checked below.
    for (const char* uuid : {"a/b", "..", "x y"}) {
        json r = message(uuid, {{"ANLAGEN", json::array({{{"FILENAME", "a.txt"}, {"FILEDATA", "QUJD"}}})}});
        EXPECT_EQ(Sync->ProcessIncomingNachricht(r.dump(), "SYSB"), 1) << uuid;
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_anlagen"), 0);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten WHERE LAGE = " + N(lage)), 3);

    // A failure after a file was written rolls the record back and removes its file.
    test::ExecScript("RENAME TABLE lf_nachrichten_anlagen TO lf_nachrichten_anlagen_weg");
    // With the attachment table renamed, the record passes all checks and fails only at its
    // attachment row, after the message row was inserted. This reaches the rollback that the bad
    // records above never get to.
    json r = message("R-1", {{"ANLAGEN", json::array({{{"FILENAME", "a.txt"}, {"FILEDATA", "QUJD"}}})}});
    std::string error = test::ErrorOf([&] { Sync->ProcessIncomingNachricht(r.dump(), "SYSB"); });
    // The table gets its name back before anything is checked, and ErrorOf has caught the
    // exception by then, so later tests find the table whatever the outcome.
    test::ExecScript("RENAME TABLE lf_nachrichten_anlagen_weg TO lf_nachrichten_anlagen");
    // The text comes from the database and is not pinned; it matters only that the call does not
    // pass over the failure.
    EXPECT_NE(error, "");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_nachrichten WHERE UNIQUE_ID = 'R-1'"), "0");
    EXPECT_FALSE(FileExists(Folder("R-1") + "/a.txt"));
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Fehler bei ProcessIncomingNachricht: "));
}

TEST_F(Engine, MessageExportsBySelection) {
    // SYSB sees LA in full and LB only where it is named as a recipient. The selections below
    // depend on this difference.
    const int a = NewLage("LA"), b = NewLage("LB");
    Release(a, "SYSB", 1);
    Release(b, "SYSB", 1, "NUR_GERICHTETE=1");
    // Inserts a message with its recipients directly, past the engine, so the addresses stand in
    // the table exactly as written here. Returns the id for use as a last_id.
    auto add = [](int lage, const std::string& uuid, std::vector<std::string> empf) {
        test::ExecScript("INSERT INTO lf_nachrichten (LAGE, UNIQUE_ID) VALUES (" + N(lage) + ", '" + uuid +
                         "')");
        std::string id = Scalar("SELECT ID FROM lf_nachrichten WHERE UNIQUE_ID = '" + uuid + "'");
        for (auto& e : empf)
            test::ExecScript("INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER) VALUES (" + id +
                             ", " + N(lage) + ", '" + e + "')");
        return StrToIntDef(id, 0);
    };
    add(a, "A1", {"Stab"});
    add(b, "B1", {"SYSB:Funk"});
    add(b, "B2", {"SYSX:Funk", "Stab"});
    add(b, "B3", {"sysb"});
    // "SYS_" and "SYSBB" are traps for the search by system name: the first holds a LIKE wildcard,
    // the second begins with the name of another system.
    const int b4 = add(b, "B4", {"SYS_:Funk"});
    add(b, "B5", {"SYSBB:Funk"});
    // Reduces an export to its UNIQUE_IDs joined by commas, so one comparison covers both the
    // selection and the order.
    auto ids = [](const std::string& text) {
        std::string r;
        for (auto& m : json::parse(text)) r += (r.empty() ? "" : ",") + m["UNIQUE_ID"].get<std::string>();
        return r;
    };
    // An empty recipient means no restriction by recipient.
    EXPECT_EQ(ids(Sync->ExportNachrichtenByLage2JSON(b, 0, "")), "B1,B2,B3,B4,B5");
    // "SYSB" finds its function address in B1 and its bare name in B3 whatever the case, but not
    // "SYSBB:Funk" in B5.
    EXPECT_EQ(ids(Sync->ExportNachrichtenByLage2JSON(b, 0, "SYSB")), "B1,B3");
    // With the underscore left as a wildcard, "SYS_:%" would also match "SYSB:Funk" and
    // "SYSX:Funk" and return B1, B2 and B4.
    EXPECT_EQ(ids(Sync->ExportNachrichtenByLage2JSON(b, 0, "SYS_")), "B4");
    // Situation 0 stands for all of them; the lower bound is exclusive, so B4 itself is included
    // when asked for from b4 - 1.
    EXPECT_EQ(ids(Sync->ExportNachrichtenByLage2JSON(0, b4 - 1, "")), "B4,B5");
    // A1 comes through the full release although SYSB is not among its recipients; from LB just
    // the messages that name SYSB are added.
    EXPECT_EQ(ids(Sync->ExportNachrichtenForSyncUser2JSON("SYSB", 0)), "A1,B1,B3");
    EXPECT_EQ(ids(Sync->ExportNachrichtenByEmpfaenger2JSON("Stab", 0)), "A1,B2");
    // This export matches the bare address alone, ignoring case: B3 is found and "SYSB:Funk" in B1
    // is not. Once marked as synchronised, the message is no longer offered.
    EXPECT_EQ(ids(Sync->ExportNachrichten2JSON("SYSB")), "B3");
    Sync->MarkNachrichtenSynced("SYSB");
    EXPECT_EQ(Sync->ExportNachrichten2JSON("SYSB"), "[]");
    EXPECT_TRUE(Context->Logged("7 [CommandSync] ExportNachrichtenForSyncUser2JSON fuer SYSB (LastID: 0): 3 "
                                "Datensaetze"));
    // The count belongs to the call restricted to "SYSB", which returned B1 and B3; the
    // unrestricted call on the same situation returned five.
    EXPECT_TRUE(Context->Logged("7 [CommandSync] ExportNachrichtenByLage2JSON für Lage " + N(b) +
                                " (LastID: 0): 2 Datensätze"));
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Nachrichten als synchronisiert markiert für: SYSB"));
}

// ---------------------------------------------------------------------------------------------------
// The telegram receiver and its notices (registered connections that record what they get)

class TFakeConnection : public TWSConnection {
public:
    const std::string& GUID() const override { return FGuid; }
    const std::string& RemoteIP() const override { return FIP; }
    std::chrono::steady_clock::time_point Opened() const override { return FOpened; }
    // Keeps the text instead of sending it. The lock covers the list because a notice may be sent
    // from a thread other than the one that reads it.
    void SendText(std::string text) override {
        std::lock_guard<std::mutex> l(FLock);
        FSent.push_back(std::move(text));
    }
    // Goes through the virtual SendText, so a derived class that overrides SendText alone changes
    // both ways of sending.
    void SendShared(std::shared_ptr<const std::string> text) override { SendText(*text); }
    void Close(int, const std::string&) override {}
    // The connection claims to be open at any time, so notices are not withheld on account of its
    // state.
    bool Closed() const override { return false; }
    bool Subscribe(const std::string&) override { return true; }
    bool IsSubscribed(const std::string&) const override { return false; }
    // Hands over what was recorded and leaves the list empty in one locked step. Each check
    // therefore sees just the texts sent since the last one, and an empty result proves that
    // nothing was sent.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> l(FLock);
        return std::exchange(FSent, {});
    }

private:
    std::mutex FLock;
    std::vector<std::string> FSent;
    // Each object gets its own GUID, which is its key in the register of connections; two with the
    // same key could not be told apart on removal.
    std::string FGuid = NewGuid();
    std::string FIP = "127.0.0.1";
    std::chrono::steady_clock::time_point FOpened = std::chrono::steady_clock::now();
};

// A connection whose sends fail.
class TFailingConnection : public TFakeConnection {
public:
    void SendText(std::string) override { throw std::runtime_error("Verbindung weg"); }
};

using TStrings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------------
// The server: API v2 endpoints, sync systems over WebSocket, a browser user

class Server : public ::testing::Test {
protected:
    // One server serves the whole suite. Its ini file, pages and API settings are written before
    // Start, and the users are inserted afterwards into emptied tables. Tests that change users
    // must restore them, because this runs once.
    static void SetUpTestSuite() {
        Srv = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=1"));
        test::CopyPages(Srv->Folder());
        Srv->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
        ASSERT_TRUE(Srv->Start(test::UseCachedKeyPairs)) << Srv->LogText();
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        std::string users;
        // Builds the value rows for three sync systems, with API_USER set for SYSA alone. "SysB"
        // is in mixed case on purpose: the tests release situations to "SYSB" and "SysB" alike and
        // expect the same system to be meant.
        for (const char* u : {"SYSA", "SysB", "SYSC"})
            users += std::string(users.empty() ? "" : ", ") + "('" + u + "', '" + HashPassword(u, "geheim") +
                     "', 0, 0, 1, " + (std::string(u) == "SYSA" ? "1" : "0") + ")";
        // "Leiter" is the browser user, with web access and the function S1 but without the sync
        // flag, so he must not show up among the sync systems.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, SYNC_COMMAND, API_USER) "
            "VALUES " +
            users + ", ('Leiter', '" + HashPassword("Leiter", "geheim") +
            "', 1, 4, 0, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('S1', 'default', 0);"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('S1', 'Leiter')");
    }
    static void TearDownTestSuite() {
        delete Srv;
        Srv = nullptr;
    }
    void SetUp() override {
        Clear();
        // The log of the shared server grows over all tests. Remembering its length lets Logged
        // look only at what was written since, which matters most for checks that a line is
        // absent.
        Mark = Srv->LogText().size();
    }
    static std::string Base() { return "http://127.0.0.1:" + N(Srv->Port()); }
    // A token of the sync system from /jwt_command.
    static std::string Token(const std::string& user) {
        test::THttpClient http(Base());
        auto r = http.Post("/jwt_command",
                           "{\"action\":\"login\",\"username\":\"" + user + "\",\"password\":\"geheim\"}",
                           "application/json");
        EXPECT_EQ(r.Status, 200) << r.Body;
        return json::parse(r.Body, nullptr, false).value("token", "");
    }
    // Logs in once per system and reuses the token in all tests. An empty token from a failed
    // login is not kept as a result: the next call tries again. The key is the exact spelling of
    // the name.
    static const std::string& TokenOf(const std::string& user) {
        static std::map<std::string, std::string> tokens;
        auto& t = tokens[user];
        if (t.empty()) t = Token(user);
        return t;
    }
    static test::THttpResult Call(const std::string& method, const std::string& path,
                                  const std::string& token, const std::string& body = std::string()) {
        return test::JwtRequest(Base(), method, path, token, body);
    }
    // Searches from Mark onward. Setting Mark again within a test narrows the search to what
    // follows.
    bool Logged(const std::string& text) {
        std::string log = Srv->LogText();
        return log.find(text, Mark) != std::string::npos;
    }
    // Created and deleted once per suite and static for that reason; gtest builds a new fixture
    // object for each test.
    static test::TTestServer* Srv;
    size_t Mark = 0;
};
test::TTestServer* Server::Srv = nullptr;

TEST_F(Server, TelegramsBecomeNotices) {
    const int lage = NewLage("T-1");
    Release(lage, "SYSA", 1);                     // full
    Release(lage, "SYSB", 1, "NUR_GERICHTETE=1"); // directed
    Release(lage, "SYSC", 0);                     // none
    // SYSC holds only an inactive release but is named as a recipient, in lower case and with a
    // function. That alone must earn it the directed notice.
    test::ExecScript("INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER) VALUES (1, " + N(lage) +
                     ", 'sysc:Funk')");
    // Two connections belong to the same system, registered as "SYSA" and "sysa". Both must
    // receive every notice, so they share column A of the table below.
    auto a1 = std::make_shared<TFakeConnection>(), a2 = std::make_shared<TFakeConnection>(),
         b = std::make_shared<TFakeConnection>(), c = std::make_shared<TFakeConnection>();
    AddCommandWSConnection(a1->GUID(), "Nord", "SYSA", a1);
    AddCommandWSConnection(a2->GUID(), "Nord", "sysa", a2);
    AddCommandWSConnection(b->GUID(), "Süd", "SYSB", b);
    AddCommandWSConnection(c->GUID(), "*", "SYSC", c);
    EXPECT_TRUE(Logged("[CommandWS] Verbindung hergestellt: SYSB (System: Süd, GUID: " + b->GUID() + ")"));
    const std::string L = N(lage);
    const std::string newmsg = "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"" + L + "\"}",
                      directed = "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"0\"}",
                      changed = "{\"Typ\": \"LF\",\"Art\": \"LAGE\",\"LageID\": \"" + L + "\"}";
    // SYSB has a directed release and is not named yet, so it gets no NEWMSG but does get LAGE.
    // SYSC may not see the situation, so its notice carries the LageID 0 instead of the number.
    // The origin "API_Nord" suppresses the notice, "API_MASTER" and "VYXWEB" do not. Other message
    // kinds, an absent, non-numeric or zero id and a lower-case "update" produce nothing.
    struct {
        std::string Telegram;
        TStrings A, B, C;
    } cases[] = {
        {"UPDATE|LF|NEWMSG|" + L, {newmsg}, {}, {directed}},
        {"UPDATE|LF|NEWMSG|" + L + "|API_MASTER", {newmsg}, {}, {directed}},
        {"UPDATE|LF|LAGEN|" + L + "|API_MASTER", {changed}, {changed}, {}},
        {"UPDATE|LF|LAGEN|" + L + "|API_Nord", {}, {}, {}},
        {"UPDATE|LF|LAGEN|" + L + "|VYXWEB", {changed}, {changed}, {}},
        {"UPDATE|LF|CLOSE|" + L, {}, {}, {}},
        {"UPDATE|LF|UPDATEMSG|" + L + "|40", {}, {}, {}},
        {"UPDATE|LF|LAGEN", {}, {}, {}},
        {"UPDATE|LF|LAGEN|zwölf", {}, {}, {}},
        {"UPDATE|LF|LAGEN|0", {}, {}, {}},
        {"update|LF|LAGEN|" + L, {}, {}, {}},
    };
    for (auto& t : cases) {
        // The handler is called directly rather than through the bus. Take empties each list after
        // every telegram, so no row can profit from the notices of an earlier one.
        HandleCommandSyncTelegram(t.Telegram);
        EXPECT_EQ(a1->Take(), t.A) << t.Telegram;
        EXPECT_EQ(a2->Take(), t.A) << t.Telegram;
        EXPECT_EQ(b->Take(), t.B) << t.Telegram;
        EXPECT_EQ(c->Take(), t.C) << t.Telegram;
    }
    EXPECT_TRUE(Logged("[CommandWS] Kein Zugriff für SYSC auf Lage " + L));
    EXPECT_TRUE(Logged("[CommandWS] Gerichtete NEWMSG an SYSC (Lage " + L + ")"));
    // Named later: the directed system gets the notice for any message of the situation.
    test::ExecScript("INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER) VALUES (2, " + N(lage) +
                     ", 'SYSB')");
    // SYSB is now a recipient in the situation, so the same telegram that gave it nothing in the
    // table reaches it.
    HandleCommandSyncTelegram("UPDATE|LF|NEWMSG|" + L);
    // With a directed release the system may see the situation: the notice names it.
    EXPECT_EQ(b->Take(), TStrings{newmsg});
    EXPECT_EQ(c->Take(), TStrings{directed});
    EXPECT_EQ(a1->Take(), TStrings{newmsg});
    // Direct messages belong to no situation: the notice carries no LageID and goes to the named
    // system alone, found whatever the case of its name.
    NotifyDirectMessage("sysb");
    EXPECT_EQ(b->Take(), TStrings{"{\"Typ\": \"LF\",\"Art\": \"DIRECTMSG\"}"});
    EXPECT_TRUE(a1->Take().empty());

    // A send that fails is logged; the others are still reached.
    auto broken = std::make_shared<TFailingConnection>();
    // Registered under SYSA, which may see the situation, so the handler does try to send to it.
    // Its exception must not keep the notice from a1 and b.
    AddCommandWSConnection(broken->GUID(), "Nord", "SYSA", broken);
    HandleCommandSyncTelegram("UPDATE|LF|LAGEN|" + L);
    EXPECT_EQ(a1->Take(), TStrings{changed});
    EXPECT_EQ(b->Take(), TStrings{changed});
    EXPECT_TRUE(Logged("[CommandWS] Fehler beim Senden an " + broken->GUID() + ": Verbindung weg"));
    RemoveCommandWSConnection(broken->GUID());

    for (auto& conn : {a1, a2, b, c}) RemoveCommandWSConnection(conn->GUID());
    EXPECT_TRUE(Logged("[CommandWS] Verbindung getrennt: " + b->GUID()));
    // Moves the mark past the four removals just logged. The next check demands that removing an
    // unknown GUID logs nothing, and would otherwise find those lines.
    Mark = Srv->LogText().size();
    RemoveCommandWSConnection("gibtsnicht");
    EXPECT_FALSE(Logged("[CommandWS]"));
    // The register is shared by the whole process, so a connection left here would receive notices
    // in later tests and spoil their wait for an empty list.
    EXPECT_TRUE(CommandWSConnectionList().empty());
}

TEST_F(Server, Routing) {
    // Two kinds of token for the same user: one from the command login and one for the API of
    // version 1. They differ in scope, not in the person, which is what the 403 answers below rest
    // on.
    const std::string sync = TokenOf("SYSA"), v1 = CreateApiToken("SYSA");
    // The order of the checks shows in the answers: an absent endpoint is reported before the
    // scope, the scope before anything about the endpoint. Endpoint names ignore case but not a
    // trailing slash. A known endpoint with the wrong method gives 405, and a number parameter
    // such as "1.5" gives 400 instead of being cut to 1.
    struct {
        std::string Method, Path, Token;
        long Status;
        std::string Body;
        bool Json;
    } cases[] = {
        {"GET", "/api/v2/command/", v1, 404, "{\"error\": \"Kein Endpoint angegeben\"}", true},
        {"GET", "/api/v2/command/lage", v1, 403, "{\"error\": \"Kein Command-Sync-Token\"}", true},
        {"POST", "/api/v2/command/nachricht", v1, 403, "{\"error\": \"Kein Command-Sync-Token\"}", true},
        {"GET", "/api/v2/command/LAGE", sync, 200, "[]", true},
        {"GET", "/api/v2/command/lage/", sync, 404, "{\"error\": \"Command Endpoint nicht gefunden: lage/\"}",
         true},
        {"GET", "/api/v2/command/gibtsnicht", sync, 404,
         "{\"error\": \"Command Endpoint nicht gefunden: gibtsnicht\"}", true},
        {"POST", "/api/v2/command/systeme", sync, 405, "{\"error\": \"Methode nicht erlaubt\"}", true},
        {"GET", "/api/v2/command/lagefreigabe", sync, 405, "{\"error\": \"Methode nicht erlaubt\"}", true},
        // HEAD names the type of the JSON answer it leaves out
        {"HEAD", "/api/v2/command/lage", sync, 405, "", true},
        {"GET", "/api/v2/status", sync, 404, "", false},
        {"GET", "/api/v2/command/lage?lage_id=zwei", sync, 400,
         "{\"error\": \"Ungültiger Aufruf: lage_id ist keine Zahl\"}", true},
        {"GET", "/api/v2/command/nachricht?last_id=1.5", sync, 400,
         "{\"error\": \"Ungültiger Aufruf: last_id ist keine Zahl\"}", true},
    };
    for (auto& c : cases) {
        auto r = Call(c.Method, c.Path, c.Token);
        EXPECT_EQ(r.Status, c.Status) << c.Path;
        if (c.Method != "HEAD") {
            EXPECT_EQ(r.Body, c.Body) << c.Path;
        }
        // Compares in both directions: the answers of the command endpoints must carry the JSON
        // type, and the unknown path outside them must not.
        EXPECT_EQ(r.Header("content-type") == "application/json; charset=utf-8", c.Json) << c.Path;
    }
    EXPECT_TRUE(Logged("[APIv2] Unbekannter Endpoint: /api/v2/status"));
    EXPECT_TRUE(Logged("[APIv2Command] Zugriff verweigert, Token ohne Scope command_sync: SYSA"));
    EXPECT_TRUE(Logged("[APIv2Command] Unbekannter Endpoint: gibtsnicht"));
    // The reason text of the unknown API v2 path.
    test::TRawConnection raw(Srv->Port());
    // Sent over a bare connection because the reason text stands in the raw response, which the
    // table of status and body above does not cover.
    raw.Send("GET /api/v2/status HTTP/1.1\r\nHost: x\r\nJWT: " + sync + "\r\nConnection: close\r\n\r\n");
    EXPECT_NE(raw.Receive(5000).find("404 API v2 Endpoint nicht gefunden: /api/v2/status"),
              std::string::npos);
    // Without a valid token the API entry answers.
    EXPECT_EQ(Call("GET", "/api/v2/command/lage", "ab.cd.ef").Status, 401);
}

// A failure of the database answers a fixed German text as JSON; its message goes only to the log.
TEST_F(Server, FailuresAnswerAFixedText) {
    const std::string a = TokenOf("SYSA");
    // The trigger makes any insert of a situation fail with a message that contains a recognisable
    // value. The request itself is valid, so the failure can come from the database alone.
    test::ExecScript("CREATE TRIGGER lf_lagen_geheim BEFORE INSERT ON lf_lagen FOR EACH ROW "
                     "SIGNAL SQLSTATE '23000' SET MESSAGE_TEXT = 'Duplicate entry ''GEHEIM-1'' for key'");
    auto r = Call("POST", "/api/v2/command/lage", a, R"({"UNIQUE_ID":"GEHEIM-1","NAME":"x","AKTIV":1})");
    // Dropped before the checks; left in place, it would make every later NewLage fail.
    test::ExecScript("DROP TRIGGER lf_lagen_geheim");
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Body, "{\"error\": \"Interner Fehler bei der Verarbeitung der Anfrage\"}");
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_TRUE(Logged("[APIv2Command] Fehler bei POST /lage: ")) << Srv->LogText().substr(Mark);
    // The detail that is withheld from the caller must still reach the log, or the cause could not
    // be found.
    EXPECT_TRUE(Logged("GEHEIM-1"));
}

TEST_F(Server, SituationsThroughTheApi) {
    // SYSA brings the situation in and SysB tries to change it, step by step with more rights.
    const std::string a = TokenOf("SYSA"), b = TokenOf("SysB");
    // New: any sync system, without a release; its telegram carries the origin of the command sync.
    test::TTelegramRecorder bus;
    auto r = Call("POST", "/api/v2/command/lage", a, R"({"UNIQUE_ID":"API-1","NAME":"Brand","AKTIV":1})");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 1}");
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', NAME, ADD_USER, AKTIV) FROM lf_lagen WHERE UNIQUE_ID = 'API-1'"),
              "Brand/SYSA/1");
    const int lage = StrToIntDef(Scalar("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = 'API-1'"), 0);
    EXPECT_TRUE(Logged("[APIv2Command] Lage verarbeitet: 1 Datensätze"));
    EXPECT_EQ(bus.Telegrams(TTelegramReceiverSlot::CommandSync),
              std::vector<std::string>{"UPDATE|LF|LAGEN|" + N(lage) + "|API_MASTER"});
    // The bringer holds it in full with writing and editing, written by the master.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, SCHREIBEN, EDIT_LAGE, "
                     "CLOSE_LAGE, LASTCHANGE_USER) FROM lf_sync_lage WHERE LAGE = " +
                     N(lage)),
              "SYSA/1/0/1/1/0/MASTER");
    // SYSA can list the situation right away, through the release that was created along with it;
    // nobody had to grant one.
    ASSERT_EQ(json::parse(Call("GET", "/api/v2/command/lage", a).Body).size(), 1u);

    // Changing it needs EDIT_LAGE, closing it CLOSE_LAGE besides.
    const std::string refused = "{\"error\": \"Kein Schreibzugriff auf Lage API-1\"}";
    // SysB has no release at all, so a known UNIQUE_ID is refused. Knowing the id of a situation
    // gives no right to overwrite it.
    r = Call("POST", "/api/v2/command/lage", b, R"({"UNIQUE_ID":"API-1","NAME":"Übernommen"})");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, refused);
    EXPECT_TRUE(Logged("[APIv2Command] Schreibzugriff verweigert für SysB auf Lage API-1"));
    // EDIT_LAGE alone: the request with AKTIV 0 would close the situation and is refused, the same
    // request with AKTIV 1 is accepted.
    Release(lage, "SYSB", 1, "EDIT_LAGE=1");
    EXPECT_EQ(
        Call("POST", "/api/v2/command/lage", b, R"({"UNIQUE_ID":"API-1","NAME":"Neu","AKTIV":0})").Status,
        403);
    EXPECT_EQ(
        Call("POST", "/api/v2/command/lage", b, R"({"UNIQUE_ID":"API-1","NAME":"Neu","AKTIV":1})").Status,
        200);
    // Shows the accepted change and that the refused request did not close the situation.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', NAME, AKTIV) FROM lf_lagen WHERE ID = " + N(lage)), "Neu/1");
    // Without a WHERE this grants CLOSE_LAGE in the releases of both systems; SysB is the one that
    // uses it next.
    test::ExecScript("UPDATE lf_sync_lage SET CLOSE_LAGE = 1");
    EXPECT_EQ(
        Call("POST", "/api/v2/command/lage", b, R"({"UNIQUE_ID":"API-1","NAME":"Neu","AKTIV":0})").Status,
        200);
    EXPECT_EQ(Scalar("SELECT AKTIV FROM lf_lagen WHERE ID = " + N(lage)), "0");

    // Listed by release: open ones, or the one asked for.
    EXPECT_EQ(Call("GET", "/api/v2/command/lage", b).Body, "[]");
    // The closed situation has left the general list, but a caller with a release still gets it by
    // its id.
    json one = json::parse(Call("GET", "/api/v2/command/lage?lage_id=" + N(lage), b).Body);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["UNIQUE_ID"], "API-1");
    EXPECT_TRUE(Logged("[APIv2Command] GET /lage von User: SysB (lage_id=" + N(lage) + ")"));

    // The endpoint takes exactly one object, so an array is refused here although the engine
    // itself accepts one. The nested text must end in the same answer and not in a failure of the
    // parser. The last case exceeds the 150 characters of ORT by one.
    struct {
        std::string Body;
        long Status;
        std::string Answer;
    } bad[] = {
        {"", 400, "{\"error\": \"Kein JSON-Body übergeben\"}"},
        {"[{\"UNIQUE_ID\":\"X\"}]", 400, "{\"error\": \"Ungültiges JSON - einzelnes Objekt erwartet\"}"},
        {"{kaputt", 400, "{\"error\": \"Ungültiges JSON - einzelnes Objekt erwartet\"}"},
        {std::string(513, '[') + std::string(513, ']'), 400,
         "{\"error\": \"Ungültiges JSON - einzelnes Objekt erwartet\"}"},
        {"{\"NAME\":\"x\"}", 400, "{\"error\": \"UNIQUE_ID fehlt\"}"},
        {"{\"UNIQUE_ID\":\"X\",\"ORT\":\"" + std::string(151, 'o') + "\"}", 400,
         "{\"error\": \"Ungültiger Aufruf: Text zu lang für ORT (höchstens 150 Zeichen)\"}"},
    };
    for (auto& c : bad) {
        r = Call("POST", "/api/v2/command/lage", a, c.Body);
        EXPECT_EQ(r.Status, c.Status) << c.Body.substr(0, 40);
        EXPECT_EQ(r.Body, c.Answer) << c.Body.substr(0, 40);
    }
    // API-1 is still the only row, so no rejected body left anything behind.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_lagen"), 1);

    // The other sync systems, without the caller whatever the case of its name.
    r = Call("GET", "/api/v2/command/systeme", b);
    EXPECT_EQ(r.Body, "[\"SYSA\",\"SYSC\"]");
}

// A message of situation 1 whose attachment row waits for a lock, while a message of situation 2 with a
// higher id commits: a fetch by last_id stops below the open one, so the next fetch gets both.
TEST_F(Server, AFetchByLastIdMissesNoMessageStillBeingWritten) {
    const std::string a = TokenOf("SYSA"), b = TokenOf("SysB");
    const int l1 = NewLage("FENSTER-1"), l2 = NewLage("FENSTER-2");
    // SysB writes into both situations, and SYSA, which fetches, sees both in full. Nothing that
    // SYSA fails to get below can be put down to its rights.
    for (int l : {l1, l2}) {
        Release(l, "SysB", 1, "SCHREIBEN=1");
        Release(l, "SYSA", 1);
    }
    auto blocker = test::TestConnection();
    // Applies to the next transaction. At this level a locking read also locks the gaps of the
    // index, so even an empty attachment table refuses inserts from others; READ COMMITTED would
    // lock nothing there.
    blocker->ExecDirect("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    blocker->StartTransaction();
    {
        // The query is closed at the end of the block, while its locks stay with the transaction
        // until the rollback.
        TQuery lock(*blocker, "SELECT ID FROM lf_nachrichten_anlagen FOR UPDATE");
        lock.Open();
    }
    json x = {{"UNIQUE_ID", "X"},
              {"LAGE_UUID", "FENSTER-1"},
              {"BETREFF", "X"},
              {"ANLAGEN", json::array({{{"FILENAME", "x.txt"}, {"FILEDATA", Base64Encode("x")}}})}};
    test::THttpResult rx;
    // The request hangs until the lock is released, so it needs a thread of its own. The thread
    // refers to local variables and has to be joined before the test returns, which is why the
    // checks up to the join are EXPECTs: an ASSERT would leave the function with the thread still
    // running.
    std::thread writer([&] { rx = Call("POST", "/api/v2/command/nachricht", b, x.dump()); });
    // X has its id (its row is there, not committed) and cannot commit before its attachment row.
    auto peek = test::TestConnection();
    // This level lets the connection see the row of X before its commit, which is the only sign
    // that X already has its id.
    peek->ExecDirect("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
    bool inserted = false;
    // Polls every 10 ms, 3000 times at most, so about 30 seconds before giving up.
    for (int i = 0; i < 3000 && !inserted; ++i) {
        TQuery q(*peek, "SELECT COUNT(*) FROM lf_nachrichten WHERE UNIQUE_ID = 'X'");
        q.Open();
        inserted = q.Field(0).AsInteger() == 1;
        if (!inserted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(inserted);
    // An ordinary connection does not see X yet: the row exists but is not committed.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_nachrichten WHERE UNIQUE_ID = 'X'"), "0");
    // Y is inserted after X and so gets the higher id, yet it commits first. This is the order in
    // which a plain "id > last_id" loses a message.
    auto ry = Call("POST", "/api/v2/command/nachricht", b, R"({"UNIQUE_ID":"Y","LAGE_UUID":"FENSTER-2"})");
    EXPECT_EQ(ry.Status, 200) << ry.Body;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_nachrichten WHERE UNIQUE_ID = 'Y'"), "1");

    // Everything the fetches hand out, going on from the highest id each time.
    std::vector<std::string> got;
    int last = 0;
    // Acts like a client: it asks for ids above the highest one received so far and remembers the
    // new highest. The number of messages in the answer is returned.
    auto fetch = [&](const std::string& query) {
        json list =
            json::parse(Call("GET", "/api/v2/command/nachricht?" + query + "last_id=" + N(last), a).Body);
        for (const json& m : list) {
            got.push_back(m["UNIQUE_ID"].get<std::string>());
            last = std::max(last, m["NACHRICHT_ID"].get<int>());
        }
        return list.size();
    };
    // Y is committed but held back. Handing it out would raise last above the id of X, and X would
    // never be fetched.
    EXPECT_EQ(fetch(""), 0u);
    // The same holds when asking for the second situation alone, although X belongs to the first:
    // the client uses one last_id for all its fetches.
    EXPECT_EQ(fetch("lage_id=" + N(l2) + "&"), 0u);
    // Frees the attachment table, so X can finish. The join must come before rx is read, since the
    // writer thread fills it.
    blocker->Rollback();
    writer.join();
    EXPECT_EQ(rx.Status, 200) << rx.Body;
    // Both arrive together in the order of their ids, and the next fetch is empty, so nothing is
    // lost and nothing comes twice.
    EXPECT_EQ(fetch(""), 2u);
    EXPECT_EQ(got, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(fetch(""), 0u);
}

// An acknowledgement deletes only the copies handed out to the system: a copy that committed after a
// higher one was fetched stays for the next fetch.
TEST_F(Server, AnAcknowledgementDeletesOnlyCopiesHandedOut) {
    const std::string b = TokenOf("SysB");
    // Clear does not cover this table, so copies from other tests have to be removed here.
    test::ExecScript("DELETE FROM lf_sync_logger");
    auto late = test::TestConnection();
    // The copy SPAET is inserted first and gets the lower id, but stays uncommitted until the
    // first fetch is over.
    late->StartTransaction();
    late->ExecSQL("INSERT INTO lf_sync_logger (Typ, Data, SchnittstellenID) VALUES ('direkt', "
                  "'{\"UNIQUE_ID\":\"SPAET\",\"ZIEL\":\"SysB\",\"ABSENDER_SYSTEM\":\"SYSA\"}', 0)");
    // Commits at once with the higher id, so the first fetch can see this copy alone.
    test::ExecScript("INSERT INTO lf_sync_logger (Typ, Data, SchnittstellenID) VALUES ('direkt', "
                     "'{\"UNIQUE_ID\":\"FRUEH\",\"ZIEL\":\"SysB\",\"ABSENDER_SYSTEM\":\"SYSA\"}', 0)");
    json first = json::parse(Call("GET", "/api/v2/command/nachricht_direkt", b).Body);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["UNIQUE_ID"], "FRUEH");
    late->Commit();
    // The id of FRUEH. Deleting everything up to this number would also take SPAET, which has been
    // committed in the meantime with a lower id.
    const int ack = first[0]["_SYNCLOG_ID"];
    // One request acknowledges and fetches: FRUEH is deleted, and SPAET is delivered because it
    // has not been handed out before.
    json second = json::parse(Call("GET", "/api/v2/command/nachricht_direkt?ack_id=" + N(ack), b).Body);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["UNIQUE_ID"], "SPAET");
    // Confirms that the test did create the intended order: the copy delivered later has the lower
    // id.
    EXPECT_LT(second[0]["_SYNCLOG_ID"].get<int>(), ack);
    json third = json::parse(
        Call("GET", "/api/v2/command/nachricht_direkt?ack_id=" + N(second[0]["_SYNCLOG_ID"]), b).Body);
    EXPECT_TRUE(third.empty());
    // After both acknowledgements the table is empty, so handed-out copies do not pile up.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_sync_logger"), "0");
}

// One message holds at most 100 attachments; a copy its system has not fetched for 7 days expires.
TEST_F(Server, NoUnboundedGrowth) {
    const std::string b = TokenOf("SysB");
    const int lage = NewLage("GRENZE-1");
    Release(lage, "SysB", 1, "SCHREIBEN=1");
    // Gets 101 small attachments in the loop below, one more than allowed.
    json record = {{"UNIQUE_ID", "GRENZE-M"}, {"LAGE_UUID", "GRENZE-1"}, {"ANLAGEN", json::array()}};
    for (int i = 0; i < 101; ++i)
        record["ANLAGEN"].push_back({{"FILENAME", "a" + N(i) + ".txt"}, {"FILEDATA", Base64Encode("x")}});
    auto r = Call("POST", "/api/v2/command/nachricht", b, record.dump());
    EXPECT_EQ(r.Status, 413);
    EXPECT_EQ(r.Body, "{\"error\": \"Ungültiger Aufruf: Zu viele Anlagen (höchstens 100 je Nachricht)\"}");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_nachrichten"), "0");
    EXPECT_FALSE(FileExists(Srv->Folder().File("command_files/GRENZE-M/a0.txt")));
    // Removes the entry with index 100, the last of 101, which leaves exactly the permitted
    // number.
    record["ANLAGEN"].erase(100);
    // The same UNIQUE_ID is accepted now. Had the refused attempt left a message row, this one
    // would be skipped as already present.
    EXPECT_EQ(Call("POST", "/api/v2/command/nachricht", b, record.dump()).Status, 200);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_nachrichten_anlagen"), "100");

    // Three copies around the limit of 7 days: one 8 days old and not handed out, one of the same
    // age with AUSGEGEBEN set, and one 6 days old. Only the first may expire.
    test::ExecScript(
        "DELETE FROM lf_sync_logger;"
        "INSERT INTO lf_sync_logger (Typ, Data, Zeitstempel, SchnittstellenID, AUSGEGEBEN) VALUES "
        "('direkt', '{\"UNIQUE_ID\":\"ALT\",\"ZIEL\":\"SYSC\"}', NOW() - INTERVAL 8 DAY, 0, 0),"
        "('direkt', '{\"UNIQUE_ID\":\"ALT-GEHOLT\",\"ZIEL\":\"SYSC\"}', NOW() - INTERVAL 8 DAY, 0, 1),"
        "('direkt', '{\"UNIQUE_ID\":\"NEU\",\"ZIEL\":\"SYSC\"}', NOW() - INTERVAL 6 DAY, 0, 0)");
    // Called directly with the number of days, and returns how many copies were dropped. A copy
    // already handed out waits for its acknowledgement instead, whatever its age.
    EXPECT_EQ(ExpireDirectCopies(7), 1);
    EXPECT_TRUE(Logged("[CommandSync] Direktnachricht fuer SYSC nach 7 Tagen ohne Abruf verworfen: ALT"));
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(JSON_VALUE(Data, '$.UNIQUE_ID') ORDER BY ID) FROM lf_sync_logger"),
              "ALT-GEHOLT,NEU");
    test::ExecScript("DELETE FROM lf_sync_logger");
}

// The author of a synced message is the calling system, whatever the record claims.
TEST_F(Server, TheAuthorIsTheCallingSystem) {
    const std::string b = TokenOf("SysB");
    const int lage = NewLage("AUTOR-1");
    Release(lage, "SysB", 1, "SCHREIBEN=1");
    auto r =
        Call("POST", "/api/v2/command/nachricht", b,
             R"({"UNIQUE_ID":"AUTOR-M","LAGE_UUID":"AUTOR-1","ADD_USER":"admin","ADD_FUNKTION":"Stab"})");
    EXPECT_EQ(r.Status, 200) << r.Body;
    // ADD_USER "admin" from the record is replaced by the name of the token, while ADD_FUNKTION is
    // taken over as sent.
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('/', ADD_USER, ADD_FUNKTION) FROM lf_nachrichten WHERE UNIQUE_ID = "
                     "'AUTOR-M'"),
              "SysB/Stab");
}

// A right taken away ends the token's requests and its WebSocket; an expired token ends its WebSocket.
TEST_F(Server, RightsEndWhenTheyAreTakenAway) {
    const std::string a = TokenOf("SYSA"), c = TokenOf("SYSC"), v1 = CreateApiToken("SYSA");
    // Opens a WebSocket that identifies itself with the token in the Authorization header.
    auto ws = [&](const std::string& token) {
        test::TWSClient::TOptions o;
        o.Headers["Authorization"] = "Bearer " + token;
        return std::make_unique<test::TWSClient>(Srv->Port(), o);
    };
    auto wa = ws(a), wc = ws(c);
    std::string text;
    // Waiting for the first message makes sure both connections are accepted before the rights
    // change; otherwise the refusal of a new connection could be mistaken for the closing of an
    // existing one.
    ASSERT_TRUE(wa->Receive(text));
    ASSERT_TRUE(wc->Receive(text));
    // Both tokens work at this point, so the refusals below come from the change and not from a
    // faulty token.
    EXPECT_EQ(Call("GET", "/api/v2/command/lage", c).Status, 200);
    EXPECT_NE(Call("GET", "/api/getapiversion", v1).Status, 401);

    // Takes a different right from each system: SYSC loses the command sync, SYSA the general API.
    // This allows checking that neither right affects the other.
    test::ExecScript("UPDATE benutzer SET SYNC_COMMAND = 0 WHERE BENUTZERNAME = 'SYSC';"
                     "UPDATE benutzer SET API_USER = 0 WHERE BENUTZERNAME = 'SYSA'");
    // Rights are cached; without this the requests that follow could still be answered from the
    // old state.
    ClearSyncRightCache();
    auto r = Call("GET", "/api/v2/command/lage", c);
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(
        r.Body,
        "{\"error\": \"Keine Berechtigung: Benutzer ist nicht als Command-Sync-System freigeschaltet\"}");
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(Call("POST", "/api/v2/command/lage", c, R"({"UNIQUE_ID":"ENTZOGEN"})").Status, 401);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM lf_lagen WHERE UNIQUE_ID = 'ENTZOGEN'"), "0");
    // The version 1 token of SYSA is refused now, while its command token still works, as the next
    // line shows: each token depends on its own right.
    EXPECT_EQ(Call("GET", "/api/getapiversion", v1).Status, 401);
    EXPECT_EQ(Call("GET", "/api/v2/command/lage", a).Status, 200);

    // the sweep of every second closes it by itself
    EXPECT_TRUE(wc->WaitClosed(5000));
    EXPECT_EQ(wc->CloseCode(), 13);
    EXPECT_EQ(wc->CloseReason(), "Keine Berechtigung: Recht entzogen");
    // Only the connection of the system that lost its right was closed; SYSA stays connected
    // throughout a further wait.
    EXPECT_FALSE(wa->WaitClosed(200));
    // A new connection with the old token is refused.
    auto wc2 = ws(c);
    EXPECT_TRUE(wc2->WaitClosed());
    EXPECT_EQ(wc2->CloseCode(), 13);

    // Past the token's exp the connection is closed, by itself and at once.
    const int64_t later = UnixNow() + 31 * 60;
    // Sets the clock of the whole process 31 minutes ahead, which lies past the exp of the token.
    // The value is captured once, so the time stands still while it is in force.
    SetUnixNowProvider([later] { return later; });
    const bool closed = wa->WaitClosed(5000);
    // Puts the real clock back before any check, with the result already kept in a variable. Left
    // in place, it would make the cached tokens look expired to every later test.
    SetUnixNowProvider(nullptr);
    EXPECT_TRUE(closed);
    EXPECT_EQ(wa->CloseCode(), 13);
    EXPECT_EQ(wa->CloseReason(), "Token abgelaufen");

    // The users are shared by the suite and inserted just once, so both rights are restored and
    // the cache is cleared again for the tests that follow.
    test::ExecScript("UPDATE benutzer SET SYNC_COMMAND = 1 WHERE BENUTZERNAME = 'SYSC';"
                     "UPDATE benutzer SET API_USER = 1 WHERE BENUTZERNAME = 'SYSA'");
    ClearSyncRightCache();
}

TEST_F(Server, MessagesThroughTheApiAndTheNotices) {
    const std::string a = TokenOf("SYSA"), b = TokenOf("SysB"), c = TokenOf("SYSC");
    auto ws = [&](const std::string& token) {
        test::TWSClient::TOptions o;
        o.Headers["Authorization"] = "Bearer " + token;
        return std::make_unique<test::TWSClient>(Srv->Port(), o);
    };
    // SYSA and SysB are connected from the start and SYSC is not; it appears later as the sender
    // of a message and as a caller without a release.
    auto wa = ws(a), wb = ws(b);
    std::string text;
    ASSERT_TRUE(wa->Receive(text));
    EXPECT_EQ(text, "{\"Typ\":\"WELCOME\",\"Art\":\"COMMAND_SYNC\"}");
    ASSERT_TRUE(wb->Receive(text));
    EXPECT_EQ(text, "{\"Typ\":\"WELCOME\",\"Art\":\"COMMAND_SYNC\"}");
    // The server merely logs what a system sends. The check for it comes further below, after
    // other traffic has given it time to arrive.
    wa->Send("hallo");

    // A browser user posts into a situation released in full to SYSA and directed to SYSB.
    const int lage = NewLage("WS-1");
    Release(lage, "SYSA", 1);
    Release(lage, "SysB", 1, "NUR_GERICHTETE=1");
    test::THttpClient http(Base());
    const std::string cookie = test::Login(Base(), "Leiter", "S1");
    ASSERT_FALSE(cookie.empty());
    // Posts a form as the browser does; the session cookie is passed with each call.
    auto post = [&](const std::string& path, const std::string& body, const std::string& session) {
        return http.Post(path, body, "application/x-www-form-urlencoded",
                         {"Cookie: vyxweb-Session=" + session});
    };
    // Selects the situation for the session. The messages sent next name no situation themselves
    // and rely on this choice.
    ASSERT_EQ(post("/action/lage/selectlage", "lageid=" + N(lage), cookie).Status, 200);
    // "%5B%5D" is the encoded "[]", so the form carries a list of recipients with the single entry
    // S1.
    auto sent = post("/action/vyxcommand/neuenachricht/senden",
                     "betreff=Lage&inhalt=Hallo&empfaenger%5B%5D=S1", cookie);
    ASSERT_EQ(sent.Status, 200) << sent.Body;
    ASSERT_TRUE(wa->Receive(text));
    EXPECT_EQ(text, "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"" + N(lage) + "\"}");
    // SYSB is not named yet: the first notice it gets is the directed one of the next message.
    sent =
        post("/action/vyxcommand/neuenachricht/senden", "betreff=An+B&empfaenger%5B%5D=SysB%3AFunk", cookie);
    ASSERT_EQ(sent.Status, 200) << sent.Body;
    // Both NEWMSG texts are equal, so this check cannot tell which message caused the notice. A
    // surplus one for the first message would stay queued and turn up at the end, where the LAGE
    // notice is expected.
    ASSERT_TRUE(wb->Receive(text));
    EXPECT_EQ(text, "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"" + N(lage) + "\"}");
    // Takes the notice of the second message off the connection of SYSA, so that the later Receive
    // calls stay in step with their causes.
    ASSERT_TRUE(wa->Receive(text));
    EXPECT_TRUE(Logged("[CommandWS] Empfangen von "));
    EXPECT_TRUE(Logged(": hallo"));

    // Fetching: in full, directed (only what names the caller), refused without a release.
    json full = json::parse(Call("GET", "/api/v2/command/nachricht?lage_id=" + N(lage), a).Body);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0]["BETREFF"], "Lage");
    json directed = json::parse(Call("GET", "/api/v2/command/nachricht?lage_id=" + N(lage), b).Body);
    // SysB gets just the message that names it, although both lie in the same situation.
    ASSERT_EQ(directed.size(), 1u);
    EXPECT_EQ(directed[0]["BETREFF"], "An B");
    EXPECT_EQ(directed[0]["EMPFAENGER_LIST"][0]["EMPFAENGER"], "SysB:Funk");
    const int first = full[0]["NACHRICHT_ID"];
    // With the id of the first message as last_id the second alone remains, so the bound is
    // exclusive here too.
    EXPECT_EQ(
        json::parse(
            Call("GET", "/api/v2/command/nachricht?lage_id=" + N(lage) + "&last_id=" + N(first), a).Body)
            .size(),
        1u);
    // SYSC has no release for the situation and gets 403 instead of an empty list.
    auto r = Call("GET", "/api/v2/command/nachricht?lage_id=" + N(lage), c);
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body, "{\"error\": \"Kein Zugriff auf Lage " + N(lage) + "\"}");
    EXPECT_TRUE(Logged("[APIv2Command] Zugriff verweigert für SYSC auf Lage " + N(lage)));
    // Without lage_id the same rules apply over all situations: one message for the directed
    // system, two for the one with the full release.
    EXPECT_EQ(json::parse(Call("GET", "/api/v2/command/nachricht", b).Body).size(), 1u);
    EXPECT_EQ(json::parse(Call("GET", "/api/v2/command/nachricht", a).Body).size(), 2u);
    EXPECT_TRUE(Logged("[APIv2Command] GET /nachricht von User: SYSA (lage_id=0, last_id=0)"));

    // A message of a sync system with its attachment, through the engine with the master context,
    // fetched again over HTTP; its telegram reaches SYSA.
    TCommandSync sync(CreateMasterSyncContext());
    std::string binary;
    // Since 7 and 256 have no common factor, i * 7 modulo 256 passes through all byte values, in
    // an order other than the plain count.
    for (int i = 0; i < 1000; ++i) binary += char((i * 7) % 256);
    json record = {{"UNIQUE_ID", "SYNC-1"},
                   {"LAGE_UUID", "WS-1"},
                   {"BETREFF", "Von C"},
                   {"EMPFAENGER_LIST", json::array({{{"EMPFAENGER", "Stab"}}})},
                   {"ANLAGEN", json::array({{{"FILENAME", "a.txt"}, {"FILEDATA", Base64Encode("Anlage")}},
                                            {{"FILENAME", "b.bin"}, {"FILEDATA", Base64Encode(binary)}}})}};
    // Goes straight to the engine and is taken although SYSC holds no release for this situation;
    // the refusal seen above belongs to the HTTP endpoint.
    EXPECT_EQ(sync.ProcessIncomingNachricht(record.dump(), "SYSC"), 1);
    ASSERT_TRUE(wa->Receive(text));
    EXPECT_EQ(text, "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"" + N(lage) + "\"}");
    ASSERT_TRUE(wb->Receive(text)); // SysB is named in the situation
    EXPECT_EQ(text, "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"" + N(lage) + "\"}");
    EXPECT_TRUE(FileExists(Srv->Folder().File("command_files/SYNC-1/a.txt")));
    // The list is ordered by id, so the last entry is the message just stored.
    json last = json::parse(Call("GET", "/api/v2/command/nachricht?lage_id=" + N(lage), a).Body).back();
    // The recipient was sent as plain "Stab" and is returned with the sender's name in front, so
    // it cannot be confused with the Stab of the master.
    EXPECT_EQ(last["EMPFAENGER_LIST"][0]["EMPFAENGER"], "SYSC:Stab");
    EXPECT_EQ(Base64Decode(last["ANLAGEN"][0]["FILEDATA"].get<std::string>()).value_or(""), "Anlage");
    ASSERT_EQ(last["ANLAGEN"].size(), 2u);
    EXPECT_EQ(Base64Decode(last["ANLAGEN"][1]["FILEDATA"].get<std::string>()).value_or(""), binary);

    // A situation brought in through the API is announced to the systems with a release.
    EXPECT_EQ(Call("POST", "/api/v2/command/lage", a, R"({"UNIQUE_ID":"WS-1","NAME":"x"})").Status, 403);
    // The release of SYSA was created without EDIT_LAGE, which caused the 403 before; with the
    // right set, the same body is accepted.
    test::ExecScript("UPDATE lf_sync_lage SET EDIT_LAGE = 1 WHERE SYNC_BENUTZER = 'SYSA'");
    EXPECT_EQ(Call("POST", "/api/v2/command/lage", a, R"({"UNIQUE_ID":"WS-1","NAME":"x"})").Status, 200);
    const std::string changed = "{\"Typ\": \"LF\",\"Art\": \"LAGE\",\"LageID\": \"" + N(lage) + "\"}";
    // SYSA is told about its own change as well, and SysB gets the notice with a merely directed
    // release, because it concerns the situation and not a message.
    ASSERT_TRUE(wa->Receive(text));
    EXPECT_EQ(text, changed);
    ASSERT_TRUE(wb->Receive(text));
    EXPECT_EQ(text, changed);

    // Closes both clients so that no connection of this test remains registered.
    wb.reset();
    wa.reset();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server notices the closing on its own threads, so the list empties with some delay. The
    // wait ends after 10 seconds at the latest, and the final check then reports what is left.
    while (!CommandWSConnectionList().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(CommandWSConnectionList().empty());
}

} // namespace
