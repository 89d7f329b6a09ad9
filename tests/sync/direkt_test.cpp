// Direct messages: the routing of records without a situation (external incoming messages of the
// master, copies buffered for other sync systems), their fetch and acknowledgement, the client's sync
// outbox, and the endpoints POST nachricht and GET nachricht_direkt end to end with two sync systems,
// their WebSockets and a browser user.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "auth/jwttoken.h"
#include "common/base64.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "live/commanddirekt.h"
#include "live/commandsync.h"
#include "support/apitoken.h"
#include "support/fakesynccontext.h"
#include "support/httpclient.h"
#include "support/login.h"
#include "support/pageserver.h"
#include "support/peertexte.h"
#include "support/scalar.h"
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
std::string Value(const std::string& sql) {
    return test::Scalar(sql);
}

// The last ID handed out to a system is remembered outside the TCommandSync object and the tables,
// which is why a free function has to clear it. Left over from an earlier test, it would let
// acknowledgements through that the next test expects to be cut.
void ClearDirect() {
    test::TruncateTables({"lf_lagen", "lf_nachrichten", "lf_nachrichten_empf", "lf_nachrichten_anlagen",
                          "lf_sync_lage", "lf_sync_logger", "lf_externe_nachrichten",
                          "lf_externe_nachrichten_anlagen"});
    ClearDirectHandedOut();
}

// Returns the new row's ID. The UUID goes into the SQL as it stands, so pass plain text without
// quotes. Should the row be missing, Value gives a text that is no number and the result is 0.
int Lage(const std::string& uuid) {
    test::ExecScript("INSERT INTO lf_lagen (UNIQUE_ID, NAME, AKTIV) VALUES ('" + uuid + "', 'Lage', 1)");
    return StrToIntDef(Value("SELECT ID FROM lf_lagen WHERE UNIQUE_ID = '" + uuid + "'"), 0);
}

// The targets of the waiting copies of a message, in id order ("" for none).
std::string Queued(const std::string& uuid) {
    std::string r = Value("SELECT GROUP_CONCAT(JSON_VALUE(Data, '$.ZIEL') ORDER BY ID) FROM lf_sync_logger "
                          "WHERE Typ = 'direkt' AND JSON_VALUE(Data, '$.UNIQUE_ID') = '" +
                          uuid + "'");
    // GROUP_CONCAT over no rows still returns one row, holding NULL, so "nothing waiting" shows up
    // as "<NULL>" here and not as a missing row.
    return r == "<NULL>" ? std::string() : r;
}

// The external message of a UNIQUE_ID as "AN/ABSENDER_KENNUNG" ("" for none).
std::string Extern(const std::string& uuid) {
    // CONCAT_WS leaves NULL arguments out together with their separator. The IFNULL keeps a
    // missing AN visible as "-", and a result such as "Stab/" proves an empty sender, since a NULL
    // one would give "Stab".
    std::string r = Value("SELECT CONCAT_WS('/', IFNULL(AN, '-'), ABSENDER_KENNUNG) FROM "
                          "lf_externe_nachrichten WHERE UNIQUE_ID = '" +
                          uuid + "'");
    return r == "<keine Zeile>" ? std::string() : r;
}

// Recipients({"SYSC", "MASTER:Stab"}) gives [{"EMPFAENGER":"SYSC"},{"EMPFAENGER":"MASTER:Stab"}].
// It starts from json::array(), so an empty list stays [] and does not turn into null.
json Recipients(std::initializer_list<const char*> list) {
    json r = json::array();
    for (const char* e : list) r.push_back({{"EMPFAENGER", e}});
    return r;
}

// Runs TCommandSync in the master's role against the test database, with the context faked. Three
// users are sync systems and Leiter is an ordinary one. SysB is spelled differently from its
// neighbours so that tests can tell whether a result carries the address as written or the name
// from the user table.
class Direkt : public ::testing::Test {
protected:
    void SetUp() override {
        ClearDirect();
        // Old sync users go as well, whatever their name, because any of them would be a valid
        // target for the routing.
        test::ExecScript("DELETE FROM benutzer WHERE SYNC_COMMAND = 1 OR BENUTZERNAME = 'Leiter';"
                         "INSERT INTO benutzer (BENUTZERNAME, SYNC_COMMAND) VALUES ('SYSA', 1), ('SysB', 1), "
                         "('SYSC', 1), ('Leiter', 0)");
        Context = std::make_shared<test::TFakeSyncContext>(true);
        Sync = std::make_unique<TCommandSync>(Context);
    }
    void TearDown() override {
        // Sync is destroyed before the count is read, so the check covers its destructor too: with
        // the object gone, the context's count has to be back at 0.
        Sync.reset();
        EXPECT_EQ(Context->Handed(), 0);
    }
    test::TTestProgramFolder FFolder;
    std::shared_ptr<test::TFakeSyncContext> Context;
    std::unique_ptr<TCommandSync> Sync;
};

// Sends one record per case through the same Sync object and compares the return value, the
// external message, the waiting copies and the systems to notify. Addresses have the form SYSTEM
// or SYSTEM:recipient; the system part is matched without regard to case.
TEST_F(Direkt, RoutingMatrix) {
    struct {
        const char* Name;
        json List; // null: no EMPFAENGER_LIST
        std::string Sender;
        // Counts records and not recipients: two target systems, or a system and the master
        // together, still give 1. It is 0 when no address led anywhere.
        int Delivered;
        // In the form the helpers of the same names return. The part after "MASTER:" wins over the
        // record's own AN, so "MASTER:Stab" is stored with "Stab"; with two such addresses the
        // first decides.
        std::string Extern, Queued;
        // The systems to notify, in the user table's spelling and without repeats: "sysb:A",
        // "SYSB:B" and "SysB" end up as the single entry SysB.
        std::set<std::string> Targets;
    } cases[] = {
        {"beide Wege",
         Recipients({"SYSB:Einsatzleiter", "MASTER:Stab"}),
         "SYSA",
         1,
         "Stab/SYSA",
         "SysB",
         {"SysB"}},
        {"ein System zweimal", Recipients({"sysb:A", "SYSB:B", "SysB"}), "SYSA", 1, "", "SysB", {"SysB"}},
        {"zwei Systeme", Recipients({"SYSC", "SysB:Funk"}), "SYSA", 1, "", "SysB,SYSC", {"SYSC", "SysB"}},
        {"eigene Adresse", Recipients({"SYSA:Stab", "sysa"}), "SYSA", 0, "", "", {}},
        {"kein Sync-System", Recipients({"Leiter:Stab", "Stab", "GIBTS:Funk"}), "SYSA", 0, "", "", {}},
        {"unbekanntes Ziel neben bekanntem",
         Recipients({"GIBTS:Funk", "x@y.de", "SYSC:Funk"}),
         "SYSA",
         1,
         "",
         "SYSC",
         {"SYSC"}},
        {"nur MASTER", Recipients({"MASTER"}), "SysB", 1, "Alle/SysB", "", {}},
        {"MASTER in anderer Schreibweise",
         Recipients({"master:Lagedienst", "MASTER:Stab"}),
         "SYSC",
         1,
         "Lagedienst/SYSC",
         "",
         {}},
        {"leere Liste", json::array(), "SYSA", 0, "", "", {}},
        {"ohne Liste", nullptr, "SYSA", 0, "", "", {}},
        {"Einträge ohne Adresse",
         json::array({json::object(), {{"EMPFAENGER", ""}}, {{"EMPFAENGER", nullptr}}}),
         "SYSA",
         0,
         "",
         "",
         {}},
        {"ohne Absender", Recipients({"SYSC", "MASTER:Stab"}), "", 1, "Stab/", "", {}},
    };
    int i = 0;
    for (auto& c : cases) {
        // The numbers follow the order of the table, and the log checks after the loop name R-1,
        // R-6, R-9 and R-10. A case inserted in the middle shifts them, so add new ones at the
        // end.
        const std::string uuid = "R-" + N(++i);
        json record = {{"UNIQUE_ID", uuid}, {"BETREFF", c.Name}, {"AN", "Alle"}};
        // A null List leaves the member out altogether, which is a different case from the empty
        // list: only the missing one is logged as discarded.
        if (!c.List.is_null()) record["EMPFAENGER_LIST"] = c.List;
        EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(record.dump(), c.Sender), c.Delivered) << c.Name;
        EXPECT_EQ(Extern(uuid), c.Extern) << c.Name;
        EXPECT_EQ(Queued(uuid), c.Queued) << c.Name;
        // The object is reused from case to case, so this also shows that the targets are replaced
        // by each call: the case after "zwei Systeme" expects an empty set.
        EXPECT_EQ(Sync->DirectForwardTargets(), c.Targets) << c.Name;
        EXPECT_TRUE(Context->Logged("6 [CommandSync] ProcessIncomingDirectNachricht abgeschlossen: " +
                                    N(c.Delivered) + " Datensaetze von " + c.Sender))
            << c.Name;
    }
    EXPECT_TRUE(Context->Logged("6 [CommandSync] Direktnachricht fuer SysB gepuffert: R-1"));
    EXPECT_TRUE(
        Context->Logged("6 [CommandSync] Nachricht in externe Eingaenge uebernommen: R-1 (von SYSA)"));
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Direktnachricht ohne EMPFAENGER_LIST verworfen: R-10"));
    EXPECT_FALSE(Context->Logged("verworfen: R-9"));
    // Only an unknown system named with a recipient gets this line in R-6. The mail address beside
    // it and the sender's own name are passed over without one, as the checks below show.
    EXPECT_TRUE(Context->Logged("6 [CommandSync] Direktnachricht: Zielsystem GIBTS ist kein Sync-System, "
                                "Empfänger GIBTS:Funk ignoriert (Nachricht: R-6)"));
    EXPECT_FALSE(Context->Logged("Zielsystem x@y.de"));
    EXPECT_FALSE(Context->Logged("Zielsystem SYSA"));

    // The external message's columns.
    EXPECT_EQ(Value("SELECT CONCAT_WS('/', TYP, ADD_SOURCE, ART, BETREFF) FROM lf_externe_nachrichten WHERE "
                    "UNIQUE_ID = 'R-1'"),
              "2/VYXsync/VYXsync/beide Wege");
}

// The record claims a sender, a target and a queue ID of its own. On the master those claims must
// lose against the system that made the call, while the rest of the record travels on unchanged.
TEST_F(Direkt, TheCopyAndTheExternalMessageNameTheCallingSystem) {
    json record = {{"UNIQUE_ID", "K-1"},
                   {"BETREFF", "Lage Süd"},
                   {"INHALT", "Pegel steigt"},
                   {"ADD_FUNKTION", "Einsatzleitung Nord"},
                   {"BEZUG_UUID", "K-0"},
                   {"VORRANG", "sofort"},
                   {"VON", "EL"},
                   {"ADD_USER", "meier"},
                   {"LAGE_UUID", "gibtsnicht"},
                   {"ABSENDER_SYSTEM", "FREMD"},
                   {"ZIEL", "SYSC"},
                   {"_SYNCLOG_ID", 99},
                   {"EMPFAENGER_LIST", Recipients({"SysB:Einsatzleiter", "MASTER:Stab"})}};
    // The 7 and the "x" are no objects; they are passed over without harming the record beside
    // them, so the count is 1.
    EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(json::array({record, 7, "x"}).dump(), "SYSA"), 1);
    // The last three values are AN from the address "MASTER:Stab", ARCHIVIERT as 0, and 1 for LAGE
    // being NULL, because "gibtsnicht" matches no situation. ABSENDER_KLARTEXT comes from
    // ADD_FUNKTION, not from ADD_USER.
    EXPECT_EQ(
        Value("SELECT CONCAT_WS('|', ABSENDER_KENNUNG, ABSENDER_KLARTEXT, BETREFF, INHALT, "
              "BEZUG_UNIQUE_ID, VORRANG, VON, AN, ARCHIVIERT, LAGE IS NULL) FROM lf_externe_nachrichten"),
        "SYSA|Einsatzleitung Nord|Lage Süd|Pegel steigt|K-0|sofort|EL|Stab|0|1");
    // No WHERE is needed: the address for the master makes no copy, so the one for SysB is the
    // only row.
    const std::string data = Value("SELECT Data FROM lf_sync_logger");
    EXPECT_EQ(
        Value("SELECT CONCAT_WS('|', Typ, SchnittstellenID, Zeitstempel IS NOT NULL) FROM lf_sync_logger"),
        "direkt|0|1");
    // The engine's text: non-ASCII escaped, the two members last.
    EXPECT_NE(data.find("\"BETREFF\":\"Lage S\\u00fcd\""), std::string::npos) << data;
    const std::string tail = ",\"ZIEL\":\"SysB\",\"ABSENDER_SYSTEM\":\"SYSA\"}";
    // Has to stop the test when it fails, because the subtraction in the next line is unsigned and
    // would wrap for a shorter text.
    ASSERT_GT(data.size(), tail.size());
    EXPECT_EQ(data.substr(data.size() - tail.size()), tail) << data;
    json copy = json::parse(data);
    // The 99 sent along must not be stored, since a fetch gives this member the ID of the queue
    // row and the receiver acknowledges with it.
    EXPECT_FALSE(copy.contains("_SYNCLOG_ID"));
    EXPECT_EQ(copy["LAGE_UUID"], "gibtsnicht");
    EXPECT_EQ(copy["EMPFAENGER_LIST"], record["EMPFAENGER_LIST"]);

    // Null members store NULL; on a client the buffered sender counts.
    auto client = std::make_shared<test::TFakeSyncContext>(false);
    // The same call in the client's role: its own name CLIENTA now does what MASTER does on the
    // master, so "CLIENTA:Stab" is stored as an external message for Stab.
    TCommandSync c(client);
    c.SetOwnKennung("CLIENTA");
    c.SetMasterKennung("ZENTRALE");
    json fromMaster = {{"UNIQUE_ID", "K-2"},
                       {"BETREFF", nullptr},
                       {"ABSENDER_SYSTEM", "SYSA"},
                       {"ZIEL", "CLIENTA"},
                       {"EMPFAENGER_LIST", Recipients({"CLIENTA:Stab", "SYSC"})}};
    EXPECT_EQ(c.ProcessIncomingDirectNachricht(fromMaster.dump(), "ZENTRALE"), 1);
    EXPECT_EQ(Extern("K-2"), "Stab/SYSA");
    EXPECT_EQ(Value("SELECT BETREFF IS NULL FROM lf_externe_nachrichten WHERE UNIQUE_ID = 'K-2'"), "1");
    EXPECT_EQ(Queued("K-2"), ""); // a client buffers for nobody
    // A new UNIQUE_ID is needed, or the record would count as a repeat of K-2. Without
    // ABSENDER_SYSTEM the caller's name is stored as the sender.
    fromMaster["UNIQUE_ID"] = "K-3";
    fromMaster.erase("ABSENDER_SYSTEM");
    EXPECT_EQ(c.ProcessIncomingDirectNachricht(fromMaster.dump(), "ZENTRALE"), 1);
    EXPECT_EQ(Extern("K-3"), "Stab/ZENTRALE");
}

// A sender that got no answer sends again. The repeat must report success and notify the targets
// once more, yet leave a single external message and a single waiting copy for each system.
TEST_F(Direkt, ResentMessagesAreNotDuplicated) {
    json record = {{"UNIQUE_ID", "D-1"},
                   {"EMPFAENGER_LIST", Recipients({"SysB", "SYSC:Funk", "MASTER:Stab"})}};
    EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(record.dump(), "SYSA"), 1);
    // The retry: stored and waiting already, still delivered and announced again.
    EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(record.dump(), "SYSA"), 1);
    EXPECT_EQ(Sync->DirectForwardTargets(), (std::set<std::string>{"SYSC", "SysB"}));
    EXPECT_EQ(Queued("D-1"), "SysB,SYSC");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_externe_nachrichten"), 1);
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Externe Nachricht existiert bereits: D-1"));
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Direktnachricht fuer SysB wartet bereits: D-1"));
    // Once SysB acknowledged it, a new send reaches SysB again.
    json got = json::parse(Sync->ExportDirectNachrichten2JSON("SysB", 0));
    // The fetch with 0 has to come first: an acknowledgement counts only up to the last ID handed
    // out, so without it the next call would delete nothing.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Sync->ExportDirectNachrichten2JSON("SysB", got[0]["_SYNCLOG_ID"].get<int>()), "[]");
    EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(record.dump(), "SYSA"), 1);
    // The order has turned round compared with the check above: SysB's copy is a new row with a
    // higher ID than the one still waiting for SYSC.
    EXPECT_EQ(Queued("D-1"), "SYSC,SysB");
    // Messages without UNIQUE_ID are never taken for retries of each other.
    json plain = {{"BETREFF", "ohne"}, {"EMPFAENGER_LIST", Recipients({"SYSC"})}};
    EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(plain.dump(), "SYSA"), 1);
    EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(plain.dump(), "SYSA"), 1);
    // Three copies: D-1, which SYSC never acknowledged, and the two without a UNIQUE_ID.
    EXPECT_EQ(json::parse(Sync->ExportDirectNachrichten2JSON("SYSC", 0)).size(), 3u);
}

// A file that cannot be stored costs only that file, and the message is kept. Data that cannot be
// decoded is different: it raises an error and the message is not stored either.
TEST_F(Direkt, AttachmentsGoIntoTheExternalFolder) {
    auto send = [&](const std::string& uuid, const json& anlagen) {
        json record = {
            {"UNIQUE_ID", uuid}, {"EMPFAENGER_LIST", Recipients({"MASTER:Stab"})}, {"ANLAGEN", anlagen}};
        return Sync->ProcessIncomingDirectNachricht(record.dump(), "SYSA");
    };
    // Two of the five are kept. "../x.txt" and "ordner\bild.jpg" lose their folder part, for
    // either kind of slash. "x..txt" and the empty file are left out, and the name with a control
    // character is refused with a log line.
    json anlagen = json::array({{{"FILENAME", "../x.txt"}, {"FILEDATA", Base64Encode("eins")}},
                                {{"FILENAME", "x..txt"}, {"FILEDATA", Base64Encode("zwei")}},
                                {{"FILENAME", "ordner\\bild.jpg"}, {"FILEDATA", Base64Encode("drei")}},
                                {{"FILENAME", "leer.txt"}, {"FILEDATA", ""}},
                                {{"FILENAME", "steuer\x01.txt"}, {"FILEDATA", Base64Encode("vier")}}});
    EXPECT_EQ(send("A-1", anlagen), 1);
    const std::string folder = FFolder.Path() + "/command_files/extern/A-1/";
    EXPECT_EQ(FFolder.Read("command_files/extern/A-1/x.txt"), "eins");
    EXPECT_EQ(FFolder.Read("command_files/extern/A-1/bild.jpg"), "drei");
    EXPECT_FALSE(FileExists(folder + "x..txt"));
    // Checks the rows as well as the files: PFAD holds the full path under the program folder, and
    // the three attachments left out have no row.
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT(a.FILENAME, '=', a.PFAD) ORDER BY a.ID SEPARATOR '|') FROM "
                    "lf_externe_nachrichten_anlagen a INNER JOIN lf_externe_nachrichten n ON n.ID = "
                    "a.EXTERNE_NACHRICHT_ID WHERE n.UNIQUE_ID = 'A-1'"),
              "x.txt=" + folder + "x.txt|bild.jpg=" + folder + "bild.jpg");
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Fehler beim Speichern der Anlage steuer\x01.txt: Dateiname "
                                "enthält Steuerzeichen"));

    // A UNIQUE_ID that cannot name a folder keeps the message but none of its files.
    EXPECT_EQ(send("A/2", anlagen), 1);
    EXPECT_EQ(Extern("A/2"), "Stab/SYSA");
    // Still the two rows of A-1, so A/2 added none.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_externe_nachrichten_anlagen"), 2);
    EXPECT_FALSE(DirectoryExists(FFolder.Path() + "/command_files/extern/A"));

    // A folder that cannot be made: each file is logged, the message is stored.
    FFolder.Write("command_files/extern/A-3", "eine Datei");
    // A plain file now stands where the folder A-3 would have to be, so creating the folder fails.
    EXPECT_EQ(send("A-3", anlagen), 1);
    EXPECT_EQ(Extern("A-3"), "Stab/SYSA");
    EXPECT_TRUE(Context->Logged("3 [CommandSync] Fehler beim Speichern der Anlage x.txt: Ordner "));

    // Data that is no Base64 is refused before anything is written.
    EXPECT_EQ(test::ErrorOf([&] {
                  send("A-4", json::array({{{"FILENAME", "a.txt"}, {"FILEDATA", "%%%"}}}));
              }),
              "Ungültiger Aufruf: Anlage a.txt ist kein gültiges Base64");
    // The same call shape stored its message three times above, so an empty result means the error
    // came before the insert.
    EXPECT_EQ(Extern("A-4"), "");
}

// Separates two kinds of bad input. Text that cannot be read as a record is logged and counts 0; a
// record that breaks a rule raises an error and takes the whole array down with it.
TEST_F(Direkt, BadInputWritesNothing) {
    // The third input is well-formed but nested 600 levels deep. It is answered like broken text,
    // so depth alone is enough to be turned away.
    struct {
        std::string Json, Log;
    } ignored[] = {
        {"kaputt", "3 [CommandSync] Ungueltiges JSON bei ProcessIncomingDirectNachricht"},
        {"42", "3 [CommandSync] ProcessIncomingDirectNachricht: JSON ist weder Array noch Objekt"},
        {std::string(600, '[') + std::string(600, ']'),
         "3 [CommandSync] Ungueltiges JSON bei ProcessIncomingDirectNachricht"},
    };
    for (auto& c : ignored) {
        EXPECT_EQ(Sync->ProcessIncomingDirectNachricht(c.Json, "SYSA"), 0) << c.Json.substr(0, 20);
        EXPECT_TRUE(Context->Logged(c.Log)) << c.Log;
    }
    // On its own this record would leave a copy for SysB and an external message. Both tables
    // being empty at the end therefore shows that nothing of the array was kept.
    const json good = {{"UNIQUE_ID", "B-1"}, {"EMPFAENGER_LIST", Recipients({"SysB", "MASTER"})}};
    // Each text is one character over its limit: 501 for 500, 65 for 64, 251 for 250. The first
    // two of these have no recipient list, so the lengths are checked even for a record that would
    // be discarded anyway. In the second case the braces build a single object instead of a list.
    struct {
        json Bad;
        std::string Error;
    } refused[] = {
        {{{"UNIQUE_ID", "B-2"}, {"EMPFAENGER_LIST", "SysB"}},
         "Ungültiger Aufruf: EMPFAENGER_LIST ist keine Liste"},
        {{{"UNIQUE_ID", "B-2"}, {"EMPFAENGER_LIST", {{"EMPFAENGER", "SysB"}}}},
         "Ungültiger Aufruf: EMPFAENGER_LIST ist keine Liste"},
        {{{"UNIQUE_ID", "B-2"}, {"BETREFF", std::string(501, 'b')}},
         "Ungültiger Aufruf: Text zu lang für BETREFF (höchstens 500 Zeichen)"},
        {{{"UNIQUE_ID", "B-2"}, {"BEZUG_UUID", std::string(65, 'b')}},
         "Ungültiger Aufruf: Text zu lang für BEZUG_UUID (höchstens 64 Zeichen)"},
        {{{"UNIQUE_ID", "B-2"},
          {"EMPFAENGER_LIST", Recipients({"SysB"})},
          {"ADD_FUNKTION", std::string(251, 'f')}},
         "Ungültiger Aufruf: Text zu lang für ADD_FUNKTION (höchstens 250 Zeichen)"},
    };
    for (auto& c : refused) {
        // The good record before the bad one is not written either.
        EXPECT_EQ(test::ErrorOf([&] {
                      Sync->ProcessIncomingDirectNachricht(json::array({good, c.Bad}).dump(), "SYSA");
                  }),
                  c.Error);
        // The entry point for messages of a situation has to apply the same checks with the same
        // wording.
        EXPECT_EQ(test::ErrorOf([&] {
                      Sync->ProcessIncomingNachricht(json::array({good, c.Bad}).dump(), "SYSA");
                  }),
                  c.Error);
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 0);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_externe_nachrichten"), 0);
}

// One call carries the three possible outcomes: M-1 belongs to a known situation, M-2 names an
// unknown one but has recipients, and M-3 has only the sender's own address and so nowhere to go.
TEST_F(Direkt, MessagesWithoutASituationTakeTheDirectWay) {
    const int lage = Lage("S-1");
    json records =
        json::array({{{"UNIQUE_ID", "M-1"}, {"LAGE_UUID", "S-1"}, {"EMPFAENGER_LIST", Recipients({"SysB"})}},
                     {{"UNIQUE_ID", "M-2"},
                      {"LAGE_UUID", "unbekannt"},
                      {"EMPFAENGER_LIST", Recipients({"SysB", "MASTER:Stab"})}},
                     {{"UNIQUE_ID", "M-3"}, {"EMPFAENGER_LIST", Recipients({"SYSA:Stab"})}}});
    // The 2 is made up of M-1, stored in the situation, and M-2, delivered directly; M-3 does not
    // count.
    EXPECT_EQ(Sync->ProcessIncomingNachricht(records.dump(), "SYSA"), 2);
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(UNIQUE_ID) FROM lf_nachrichten WHERE LAGE = " + N(lage)), "M-1");
    EXPECT_EQ(Extern("M-2"), "Stab/SYSA");
    EXPECT_EQ(Queued("M-2"), "SysB");
    EXPECT_EQ(Sync->DirectForwardTargets(), std::set<std::string>{"SysB"});
    EXPECT_TRUE(Context->Logged("7 [CommandSync] Nachricht ohne aufloesbare Lage verworfen (LAGE_UUID: , "
                                "Nachricht: M-3)"));
    // The next message operation starts with no targets.
    EXPECT_EQ(Sync->ProcessIncomingNachricht(records[0].dump(), "SYSA"), 0);
    // M-1 is stored already, so the repeat counts 0. SysB from the call before must not linger, or
    // it would be notified of nothing new.
    EXPECT_TRUE(Sync->DirectForwardTargets().empty());
}

// Walks through the life of waiting copies: a fetch returns them without deleting, and the ID
// passed to the next fetch deletes the system's copies up to and including it before the rest is
// returned.
TEST_F(Direkt, FetchAndAcknowledge) {
    // ASSERT_EQ needs a function without a return value, and on failure it leaves only this
    // lambda, not the test.
    auto queue = [&](const std::string& uuid, const char* target) {
        json record = {{"UNIQUE_ID", uuid}, {"EMPFAENGER_LIST", Recipients({target})}};
        ASSERT_EQ(Sync->ProcessIncomingDirectNachricht(record.dump(), "SYSA"), 1);
    };
    // Returns the IDs of one fetch in the order given, and checks that ZIEL keeps the stored
    // spelling whichever way the caller writes its name.
    auto ids = [&](const std::string& user, int ack) {
        std::vector<int> r;
        for (const json& e : json::parse(Sync->ExportDirectNachrichten2JSON(user, ack))) {
            r.push_back(e["_SYNCLOG_ID"].get<int>());
            EXPECT_EQ(e["ZIEL"], "SysB");
        }
        return r;
    };
    EXPECT_EQ(Sync->ExportDirectNachrichten2JSON("SysB", 0), "[]");
    queue("F-1", "SysB");
    queue("F-2", "sysb:Funk");
    queue("F-3", "SYSC");
    // F-1 and F-2 are found although the name is in lower case here and F-2 was addressed as
    // "sysb:Funk"; F-3 belongs to SYSC.
    const std::vector<int> first = ids("sysb", 0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_LT(first[0], first[1]);
    EXPECT_EQ(ids("SYSB", 0), first); // fetching again without acknowledgement
    EXPECT_TRUE(Context->Logged("7 [CommandSync] ExportDirectNachrichten2JSON fuer SYSB (AckID: 0)"));
    // One call does both steps: F-1 is acknowledged and deleted, and only F-2 comes back.
    EXPECT_EQ(ids("SysB", first[0]), std::vector<int>{first[1]});

    // An acknowledgement beyond what was handed out is cut to it: F-4 was never seen.
    queue("F-4", "SysB");
    // With IDs 1 and 2 handed out and F-4 waiting as 4, an acknowledgement of 102 counts as 2. It
    // deletes F-2, and F-4 is returned instead of being lost unread.
    const std::vector<int> rest = ids("SysB", first[1] + 100);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_GT(rest[0], first[1]);
    EXPECT_TRUE(Context->Logged("6 [CommandSync] Bestaetigung von SysB auf die zuletzt ausgegebene ID " +
                                N(first[1]) + " begrenzt (AckID: " + N(first[1] + 100) + ")"));
    // Other systems' copies are untouched.
    EXPECT_EQ(Queued("F-3"), "SYSC");

    // After a restart nothing was handed out: the acknowledgement waits for the next fetch.
    ClearDirectHandedOut();
    // The first call can only cut the ID to 0, but it hands the copy out again, so the same
    // acknowledgement works on the second call.
    EXPECT_EQ(ids("SysB", rest[0]), rest);
    EXPECT_EQ(ids("SysB", rest[0]), std::vector<int>{});

    // A row that is no object is skipped and stays; a row written elsewhere in UTF-8 comes out escaped.
    test::ExecScript(
        "INSERT INTO lf_sync_logger (Typ, Data, SchnittstellenID) VALUES ('direkt', "
        "'{\"ZIEL\":\"SysB\",\"BETREFF\":\"Grüße\"}', 0), ('direkt', '{\"ZIEL\":\"SysB\"} x', 0), "
        "('direkt', '{}', 0), ('nachricht', '{\"ZIEL\":\"SysB\"}', 0)");
    // Of the four rows only the first qualifies: the second has text after its object, the third
    // names no target, and the fourth is of another type.
    const std::string text = Sync->ExportDirectNachrichten2JSON("SysB", 0);
    json got = json::parse(text);
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_EQ(got[0]["BETREFF"], "Grüße");
    // Parsing gives the same string whether or not it was escaped, so the escapes have to be
    // looked for in the raw text.
    EXPECT_NE(text.find("Gr\\u00fc\\u00dfe"), std::string::npos) << text;
    // The four rows just inserted and F-3, which SYSC has not fetched.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 5);

    Sync->DeleteSyncLoggerEntry(got[0]["_SYNCLOG_ID"].get<int>());
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 4);
}

// ---------------------------------------------------------------------------------------------------
// The client's outbox

class Outbox : public Direkt {
protected:
    // The base goes first because it empties the tables; a situation created before it would be
    // gone. C plays the client and works on the same database as the master object of the base
    // fixture.
    void SetUp() override {
        Direkt::SetUp();
        Client = std::make_shared<test::TFakeSyncContext>(false);
        C = std::make_unique<TCommandSync>(Client);
        L = Lage("O-1");
    }
    void TearDown() override {
        // The client object goes before its count is checked, and the base fixture, which was set
        // up first, is taken down last.
        C.reset();
        EXPECT_EQ(Client->Handed(), 0);
        Direkt::TearDown();
    }
    // A message of the situation with its recipients; its id.
    int Message(const std::string& uuid, int syncStatus, std::initializer_list<const char*> recipients) {
        // A syncStatus of 0 marks a message made here, 1 one that has been through the sync. The
        // recipient rows get no status of their own, so it is NULL until the message is queued for
        // them.
        test::ExecScript("INSERT INTO lf_nachrichten (LAGE, UNIQUE_ID, BETREFF, SYNC_STATUS) VALUES (" +
                         N(L) + ", '" + uuid + "', 'Betreff " + uuid + "', " + N(syncStatus) + ")");
        const std::string id = Value("SELECT ID FROM lf_nachrichten WHERE UNIQUE_ID = '" + uuid + "'");
        for (const char* r : recipients)
            test::ExecScript("INSERT INTO lf_nachrichten_empf (NACHRICHT, LAGE, EMPFAENGER) VALUES (" + id +
                             ", " + N(L) + ", '" + r + "')");
        return StrToIntDef(id, 0);
    }
    // Lists the waiting rows of a type as UNIQUE_ID@SchnittstellenID, for example "N-1@3,N-2@3",
    // where the number is the second argument of the queueing call. An empty string means none, as
    // in Queued.
    std::string Outgoing(const char* typ) {
        std::string r =
            Value("SELECT GROUP_CONCAT(CONCAT(JSON_VALUE(Data, '$.UNIQUE_ID'), '@', SchnittstellenID) "
                  "ORDER BY ID) FROM lf_sync_logger WHERE Typ = '" +
                  std::string(typ) + "'");
        return r == "<NULL>" ? std::string() : r;
    }
    std::shared_ptr<test::TFakeSyncContext> Client;
    std::unique_ptr<TCommandSync> C;
    int L = 0;
};

// Without a full release only messages addressed to a named target leave the client. The four
// messages cover an address with a recipient, a bare system name, names that merely resemble a
// target, and a message that already has a sync status.
TEST_F(Outbox, DirectedToTheNamedSystems) {
    const int m1 = Message("N-1", 0, {"ZENTRALE:Stab", "Stab"});
    Message("N-2", 0, {"SYSX"});
    Message("N-3", 0, {"ZENTRALEX", "ZX:Stab"});
    Message("N-4", 1, {"zentrale"});
    EXPECT_EQ(C->QueueNachrichtForSync(0, 3, "ZENTRALE", {}), 0);
    EXPECT_TRUE(Client->Logged("7 [CommandSync] QueueNachrichtForSync: LageID ist 0, uebersprungen"));
    // There is neither a full release nor a master name or target, so nothing could be chosen and
    // the call ends early.
    EXPECT_EQ(C->QueueNachrichtForSync(L, 3, "", {}), 0);
    EXPECT_TRUE(Client->Logged("7 [CommandSync] Sync nicht erlaubt fuer Lage " + N(L) +
                               " und keine Zielsysteme bekannt"));
    EXPECT_FALSE(C->HasRemoteFullRelease(L));

    // N-3 must stay behind: ZENTRALEX only begins like a target, and "Z%" is to be taken
    // literally, or it would match "ZX:Stab". The empty name and the second spelling of the master
    // add nothing. N-4 goes out despite its status, because for directed messages the recipient's
    // row decides.
    EXPECT_EQ(C->QueueNachrichtForSync(L, 3, "ZENTRALE", {"SYSX", "", "zentrale", "Z%"}), 3);
    EXPECT_EQ(Outgoing("nachricht"), "N-1@3,N-2@3,N-4@3");
    EXPECT_TRUE(
        Client->Logged("6 [CommandSync] QueueNachrichtForSync: 3 Nachrichten gepuffert fuer Lage " + N(L)));
    json first = json::parse(Value("SELECT Data FROM lf_sync_logger ORDER BY ID LIMIT 1"));
    EXPECT_EQ(first["NACHRICHT_ID"], m1);
    EXPECT_EQ(first["LAGE_UUID"], "O-1");
    // The list is sent complete, so "Stab" is in it although it is no target.
    EXPECT_EQ(first["EMPFAENGER_LIST"].size(), 2u);
    // The recipient rows of the targets are handed over, the others not.
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(CONCAT(EMPFAENGER, '=', IFNULL(SYNC_STATUS, '-')) ORDER BY ID) FROM "
                    "lf_nachrichten_empf"),
              "ZENTRALE:Stab=1,Stab=-,SYSX=1,ZENTRALEX=-,ZX:Stab=-,zentrale=1");
    // SYSX's recipient row was marked by the call before, so N-2 is not queued twice.
    EXPECT_EQ(C->QueueNachrichtForSync(L, 3, "ZENTRALE", {"SYSX"}), 0);
    EXPECT_TRUE(Client->Logged("7 [CommandSync] Keine Nachrichten zum Queuen fuer Lage " + N(L)));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 3);
}

TEST_F(Outbox, FullReleaseQueuesEveryNewMessage) {
    // A release in full to a system that is no sync-system user here (the master), and one to a
    // sync-system user of this installation, which does not count.
    test::ExecScript("INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE) VALUES (" + N(L) +
                     ", 'SYSA', 1, 0)");
    // Still false, because SYSA is a sync user of this installation; the release for ZENTRALE,
    // which is none, turns it to true.
    EXPECT_FALSE(C->HasRemoteFullRelease(L));
    test::ExecScript("INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE) VALUES (" + N(L) +
                     ", 'ZENTRALE', 1, 0)");
    EXPECT_TRUE(C->HasRemoteFullRelease(L));
    Message("V-1", 0, {});
    Message("V-2", 1, {"ZENTRALE"}); // taken in from the sync: not sent back
    Message("V-3", 0, {"Stab"});
    // No names are needed now: under a full release the message's own status of 0 is enough, with
    // or without recipients. V-2 has status 1 and stays, although it is addressed to ZENTRALE.
    EXPECT_EQ(C->QueueNachrichtForSync(L, 5, "", {}), 2);
    EXPECT_EQ(Outgoing("nachricht"), "V-1@5,V-3@5");
    // Queueing has set V-1 and V-3 to 1, which is what makes the following call return 0.
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(SYNC_STATUS ORDER BY ID) FROM lf_nachrichten"), "1,1,1");
    EXPECT_EQ(C->QueueNachrichtForSync(L, 5, "", {}), 0);
    // A directed release does not count as full.
    test::ExecScript("UPDATE lf_sync_lage SET NUR_GERICHTETE = 1");
    EXPECT_FALSE(C->HasRemoteFullRelease(L));
}

// Takes a situation through the outbox: ID 0 and an ID without a row are each logged and queue
// nothing, while the existing one is stored with its columns as JSON and can be deleted by its
// queue ID.
TEST_F(Outbox, Situations) {
    EXPECT_EQ(C->QueueLageForSync(0, 1), 0);
    EXPECT_TRUE(Client->Logged("7 [CommandSync] QueueLageForSync: LageID ist 0, übersprungen"));
    // L is the only situation in the freshly emptied table, so L + 1 cannot exist.
    EXPECT_EQ(C->QueueLageForSync(L + 1, 1), 0);
    EXPECT_TRUE(Client->Logged("7 [CommandSync] Keine Lagen zum Queuen für LageID " + N(L + 1)));
    EXPECT_EQ(C->QueueLageForSync(L, 4), 1);
    EXPECT_EQ(Outgoing("lage"), "O-1@4");
    EXPECT_TRUE(Client->Logged("6 [CommandSync] QueueLageForSync: 1 Lagen gepuffert für LageID " + N(L)));
    json data = json::parse(Value("SELECT Data FROM lf_sync_logger"));
    EXPECT_EQ(data["ID"], L);
    EXPECT_EQ(data["NAME"], "Lage");
    const int id = StrToIntDef(Value("SELECT ID FROM lf_sync_logger"), 0);
    C->DeleteSyncLoggerEntry(id);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 0);
}

// ---------------------------------------------------------------------------------------------------
// The endpoints, two sync systems over WebSocket and a browser user

class DirektServer : public ::testing::Test {
protected:
    // One server serves the whole suite, so its tests share the users created here and clear only
    // the message tables between them. The ini file and the pages are put in place before the
    // start.
    static void SetUpTestSuite() {
        Srv = new test::TTestServer(test::DefaultIni("[API]\nAktiv=1\n[Logging]\nDebug=1"));
        test::CopyPages(Srv->Folder());
        Srv->Folder().Write("vyxapi.ini", "[Senden]\nEinsaetze=1\n");
        ASSERT_TRUE(Srv->Start(test::UseCachedKeyPairs)) << Srv->LogText();
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        // The sync systems have no password, as their calls carry a token made from the user name.
        // Leiter gets a password hash and the function S1, which the login in the browser part
        // uses.
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, SYNC_COMMAND) VALUES "
            "('SYSA', NULL, 0, 0, 1), ('SysB', NULL, 0, 0, 1), ('SYSC', NULL, 0, 0, 1), ('Leiter', '" +
            HashPassword("Leiter", "geheim") +
            "', 1, 4, 0);"
            "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN) VALUES ('S1', 'default', 0);"
            "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('S1', 'Leiter')");
    }
    static void TearDownTestSuite() {
        delete Srv;
        Srv = nullptr;
    }
    void SetUp() override {
        ClearDirect();
        // The log keeps growing across the tests. Logged searches from this position on, so a line
        // from an earlier test cannot satisfy a check or spoil an EXPECT_FALSE.
        Mark = Srv->LogText().size();
    }
    static std::string Base() { return "http://127.0.0.1:" + N(Srv->Port()); }
    static test::THttpResult Call(const std::string& method, const std::string& path, const std::string& user,
                                  const std::string& body = std::string()) {
        return test::JwtRequest(Base(), method, path, CreateCommandSyncToken(user), body);
    }
    // Reads the welcome before returning, so the next Receive in a test gives the first real
    // notice. A failed check here does not stop the test.
    static std::unique_ptr<test::TWSClient> Socket(const std::string& user) {
        test::TWSClient::TOptions o;
        o.Headers["Authorization"] = "Bearer " + CreateCommandSyncToken(user);
        auto ws = std::make_unique<test::TWSClient>(Srv->Port(), o);
        std::string welcome;
        EXPECT_TRUE(ws->Receive(welcome));
        EXPECT_EQ(welcome, "{\"Typ\":\"WELCOME\",\"Art\":\"COMMAND_SYNC\"}");
        return ws;
    }
    bool Logged(const std::string& text) { return Srv->LogText().find(text, Mark) != std::string::npos; }
    static test::TTestServer* Srv;
    size_t Mark = 0;
};
test::TTestServer* DirektServer::Srv = nullptr;

// Compared character by character, including the blanks after the colons and the missing one after
// the comma.
const std::string kDirectMsg = "{\"Typ\": \"LF\",\"Art\": \"DIRECTMSG\"}";

// A peer's texts are read as the other paths read them: the entities of "<" and ">" once.
TEST_F(DirektServer, TextsOfAMessageArriveOnce) {
    const auto& texts = test::PeerTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each text needs its own UNIQUE_ID: a repeated one would be taken for a resend and its
        // text would not be stored.
        const std::string uuid = "TXT-" + std::to_string(i);
        const json record = {{"UNIQUE_ID", uuid},
                             {"BETREFF", texts[i].Sent},
                             {"INHALT", texts[i].Sent},
                             {"EMPFAENGER_LIST", Recipients({"MASTER:Stab"})}};
        auto r = Call("POST", "/api/v2/command/nachricht", "SYSA", record.dump());
        ASSERT_EQ(r.Status, 200) << r.Body;
        EXPECT_EQ(test::Scalar("SELECT BETREFF FROM lf_externe_nachrichten WHERE UNIQUE_ID = '" + uuid + "'"),
                  texts[i].Stored)
            << texts[i].Sent;
        EXPECT_EQ(test::Scalar("SELECT INHALT FROM lf_externe_nachrichten WHERE UNIQUE_ID = '" + uuid + "'"),
                  texts[i].Stored)
            << texts[i].Sent;
    }
}

// Follows one message all the way: sent by SYSA, announced to SysB alone, fetched and acknowledged
// there, then imported into a situation by a user of the master together with its attachment.
TEST_F(DirektServer, DirectMessageToTheMasterAndAnotherSystem) {
    // Both sockets are open before the message is sent, so a notice cannot be missed. SYSC is not
    // addressed, and its connection makes the check for a missing notice meaningful.
    auto wb = Socket("SysB"), wc = Socket("SYSC");
    const json record = {
        {"UNIQUE_ID", "E2E-1"},
        {"BETREFF", "Lagemeldung SYSA"},
        {"INHALT", "Brücke gesperrt"},
        {"ADD_FUNKTION", "Einsatzleitung SYSA"},
        {"EMPFAENGER_LIST", Recipients({"SYSB:Einsatzleiter", "MASTER:Stab"})},
        {"ANLAGEN", json::array({{{"FILENAME", "lage.txt"}, {"FILEDATA", Base64Encode("Lagebild")}}})}};
    auto r = Call("POST", "/api/v2/command/nachricht", "SYSA", record.dump());
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 1}");
    EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u);
    std::string text;
    ASSERT_TRUE(wb->Receive(text));
    EXPECT_EQ(text, kDirectMsg);
    EXPECT_TRUE(Logged("[APIv2Command] POST /nachricht von User: SYSA"));
    EXPECT_TRUE(Logged("[APIv2Command] Nachricht verarbeitet für Lage 0: 1"));
    EXPECT_TRUE(Logged("[CommandWS] DIRECTMSG an SysB"));
    EXPECT_FALSE(Logged("[CommandWS] DIRECTMSG an SYSC"));
    EXPECT_EQ(Extern("E2E-1"), "Stab/SYSA");

    // SysB fetches the same set until it acknowledges it.
    r = Call("GET", "/api/v2/command/nachricht_direkt", "SysB");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u);
    json got = json::parse(r.Body);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["UNIQUE_ID"], "E2E-1");
    EXPECT_EQ(got[0]["ZIEL"], "SysB");
    EXPECT_EQ(got[0]["ABSENDER_SYSTEM"], "SYSA");
    EXPECT_EQ(got[0]["INHALT"], "Brücke gesperrt");
    // Comparing the whole body shows two things: a missing ack_id works like 0, and fetching alone
    // changes nothing.
    EXPECT_EQ(Call("GET", "/api/v2/command/nachricht_direkt?ack_id=0", "SysB").Body, r.Body);
    EXPECT_TRUE(Logged("[APIv2Command] GET /nachricht_direkt von User: SysB (ack_id=0)"));
    EXPECT_EQ(Call("GET", "/api/v2/command/nachricht_direkt", "SYSC").Body, "[]");
    // Bad acknowledgements change nothing.
    for (const char* bad : {"abc", "1.5", "9999999999"}) {
        r = Call("GET", std::string("/api/v2/command/nachricht_direkt?ack_id=") + bad, "SysB");
        EXPECT_EQ(r.Status, 400) << bad;
        EXPECT_EQ(r.Body, "{\"error\": \"Ungültiger Aufruf: ack_id ist keine Zahl\"}") << bad;
    }
    EXPECT_EQ(Call("POST", "/api/v2/command/nachricht_direkt", "SysB").Status, 405);
    const int id = got[0]["_SYNCLOG_ID"];
    // This works because the fetches above handed the ID out in the same run of the server; the
    // queue is empty afterwards.
    EXPECT_EQ(Call("GET", "/api/v2/command/nachricht_direkt?ack_id=" + N(id), "SysB").Body, "[]");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_sync_logger"), 0);

    // The browser user sees the external message and takes it into the situation.
    const int lage = Lage("E2E-LAGE");
    test::THttpClient http(Base());
    const std::string cookie = test::Login(Base(), "Leiter", "S1");
    ASSERT_FALSE(cookie.empty());
    auto post = [&](const std::string& path, const std::string& body, const std::string& session) {
        return http.Post(path, body, "application/x-www-form-urlencoded",
                         {"Cookie: vyxweb-Session=" + session});
    };
    // The import below passes only the ID of the external message, so the situation it goes into
    // has to be chosen in the session first.
    ASSERT_EQ(post("/action/lage/selectlage", "lageid=" + N(lage), cookie).Status, 200);
    test::THttpOptions get;
    get.Headers = {"Cookie: vyxweb-Session=" + cookie};
    auto page = http.Request("/html/lage/nachrichten", get);
    ASSERT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("Lagemeldung SYSA"), std::string::npos);
    EXPECT_NE(page.Body.find("Einsatzleitung SYSA"), std::string::npos);
    const std::string ext = Value("SELECT ID FROM lf_externe_nachrichten WHERE UNIQUE_ID = 'E2E-1'");
    ASSERT_EQ(post("/action/vyxcommand/importexternenachricht", "extid=" + ext, cookie).Status, 200);
    // The imported message shows the sender's ADD_FUNKTION as VON.
    EXPECT_EQ(Value("SELECT CONCAT_WS('/', BETREFF, VON) FROM lf_nachrichten WHERE LAGE = " + N(lage)),
              "Lagemeldung SYSA/Einsatzleitung SYSA");
    // Its attachment, taken from the external folder into the message's own.
    const std::string pfad = Value("SELECT PFAD FROM lf_nachrichten_anlagen WHERE LAGE = " + N(lage));
    EXPECT_EQ(Value("SELECT FILENAME FROM lf_nachrichten_anlagen WHERE LAGE = " + N(lage)), "lage.txt");
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(pfad, bytes)) << pfad;
    EXPECT_EQ(bytes, "Lagebild");
    // The file is copied, not moved: the external message still has its own after the import.
    EXPECT_EQ(Srv->Folder().Read("command_files/extern/E2E-1/lage.txt"), "Lagebild");
}

// The same record is sent first by a system that may only read the situation and then by one that
// may write to it. The first must still reach its recipients, by the direct way, and must leave
// nothing in the situation.
TEST_F(DirektServer, WithoutTheRightToWriteTheMessageGoesDirect) {
    const int lage = Lage("W-1");
    test::ExecScript(
        "INSERT INTO lf_sync_lage (LAGE, SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, SCHREIBEN) VALUES (" +
        N(lage) + ", 'SYSA', 1, 0, 0), (" + N(lage) + ", 'SysB', 1, 0, 1)");
    // SYSC waits for the direct notice, SYSA for the notice about the second message.
    auto wa = Socket("SYSA"), wc = Socket("SYSC");
    json record = {{"UNIQUE_ID", "W-M1"},
                   {"LAGE_UUID", "W-1"},
                   {"BETREFF", "ohne Schreibrecht"},
                   {"EMPFAENGER_LIST", Recipients({"MASTER:Stab", "SYSC:Funk", "GIBTS:Funk"})}};
    auto r = Call("POST", "/api/v2/command/nachricht", "SYSA", record.dump());
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 1}");
    EXPECT_TRUE(Logged("[APIv2Command] Kein Schreibzugriff auf Lage " + N(lage) +
                       " fuer SYSA, Nachricht wird gerichtet zugestellt"));
    EXPECT_TRUE(Logged("[CommandSync] Direktnachricht: Zielsystem GIBTS ist kein Sync-System"));
    EXPECT_TRUE(Logged("[APIv2Command] Nachricht verarbeitet für Lage 0: 1"));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten"), 0);
    EXPECT_EQ(Extern("W-M1"), "Stab/SYSA");
    EXPECT_EQ(Queued("W-M1"), "SYSC");
    std::string text;
    ASSERT_TRUE(wc->Receive(text));
    EXPECT_EQ(text, kDirectMsg);

    // With the right to write it is stored in the situation; the bus brings the NEWMSG notice.
    record["UNIQUE_ID"] = "W-M2";
    // SysB has SCHREIBEN set, so the message goes into the situation. The recipient list is
    // unchanged, but neither an external message nor a direct copy may come of it.
    r = Call("POST", "/api/v2/command/nachricht", "SysB", record.dump());
    EXPECT_EQ(r.Body, "{\"success\": true, \"processed\": 1}");
    EXPECT_TRUE(Logged("[APIv2Command] Nachricht verarbeitet für Lage " + N(lage) + ": 1"));
    EXPECT_EQ(Value("SELECT GROUP_CONCAT(UNIQUE_ID) FROM lf_nachrichten WHERE LAGE = " + N(lage)), "W-M2");
    // This is the first message on SYSA's socket since the welcome, so it also shows that SYSA was
    // not notified of its own W-M1.
    ASSERT_TRUE(wa->Receive(text));
    EXPECT_EQ(text, "{\"Typ\": \"LF\",\"Art\": \"NEWMSG\",\"LageID\": \"" + N(lage) + "\"}");
    EXPECT_EQ(Extern("W-M2"), "");
    EXPECT_EQ(Queued("W-M2"), "");
}

TEST_F(DirektServer, BadRequestsLoseNothingQueued) {
    // Q-1 waits during all the bad requests and is the measure for the check that none of them
    // touched the queue.
    json queued = {{"UNIQUE_ID", "Q-1"}, {"EMPFAENGER_LIST", Recipients({"SysB"})}};
    ASSERT_EQ(Call("POST", "/api/v2/command/nachricht", "SYSA", queued.dump()).Status, 200);
    // The endpoint takes a single object only, so a valid record inside an array gets the same
    // answer as broken JSON. The last two are no errors: they are accepted with status 200 but
    // reach nobody, hence processed 0.
    struct {
        std::string Body;
        long Status;
        std::string Answer;
    } bad[] = {
        {"", 400, "{\"error\": \"Kein JSON-Body übergeben\"}"},
        {"[" + queued.dump() + "]", 400, "{\"error\": \"Ungültiges JSON - einzelnes Objekt erwartet\"}"},
        {"{kaputt", 400, "{\"error\": \"Ungültiges JSON - einzelnes Objekt erwartet\"}"},
        {R"({"UNIQUE_ID":"Q-2","EMPFAENGER_LIST":"SysB"})", 400,
         "{\"error\": \"Ungültiger Aufruf: EMPFAENGER_LIST ist keine Liste\"}"},
        {R"({"UNIQUE_ID":"Q-2","VON":")" + std::string(251, 'v') + R"(","EMPFAENGER_LIST":[]})", 400,
         "{\"error\": \"Ungültiger Aufruf: Text zu lang für VON (höchstens 250 Zeichen)\"}"},
        {R"({"UNIQUE_ID":"Q-2","EMPFAENGER_LIST":[{"EMPFAENGER":"GIBTS"}]})", 200,
         "{\"success\": true, \"processed\": 0}"},
        {R"({"UNIQUE_ID":"Q-2","EMPFAENGER_LIST":[]})", 200, "{\"success\": true, \"processed\": 0}"},
    };
    for (auto& c : bad) {
        auto r = Call("POST", "/api/v2/command/nachricht", "SYSA", c.Body);
        EXPECT_EQ(r.Status, c.Status) << c.Body.substr(0, 40);
        EXPECT_EQ(r.Body, c.Answer) << c.Body.substr(0, 40);
    }
    EXPECT_TRUE(
        Logged("[APIv2Command] Fehler bei POST /nachricht: Ungültiger Aufruf: EMPFAENGER_LIST ist keine "
               "Liste"));
    // Q-1 is there exactly once, so the array that contained it was not processed either.
    EXPECT_EQ(Queued("Q-1"), "SysB");
    EXPECT_EQ(Queued("Q-2"), "");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_externe_nachrichten"), 0);
}

// Eight identical requests run side by side, so a check for an existing message followed by a
// separate insert could let two through. One external message and one copy per system must remain.
TEST_F(DirektServer, RetriesAtTheSameTimeStoreOneMessage) {
    const json record = {{"UNIQUE_ID", "P-1"},
                         {"BETREFF", "gleichzeitig"},
                         {"EMPFAENGER_LIST", Recipients({"MASTER:Stab", "SysB", "SYSC:Funk"})}};
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own element and the vector never
    // grows, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    std::vector<test::THttpResult> answers(8);
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back(
            [&, i] { answers[i] = Call("POST", "/api/v2/command/nachricht", "SYSA", record.dump()); });
    for (auto& t : threads) t.join();
    // Checked after the join, in the test's own thread. Each sender is told 1, since a resend
    // counts as delivered.
    for (auto& a : answers) {
        EXPECT_EQ(a.Status, 200) << a.Body;
        EXPECT_EQ(a.Body, "{\"success\": true, \"processed\": 1}");
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_externe_nachrichten"), 1);
    EXPECT_EQ(Queued("P-1"), "SysB,SYSC");
}

// The waiting copies live in the database and outlast the server, while the memory of what was
// handed out does not. A client that acknowledges after a restart must lose nothing and get
// through on its second try.
TEST_F(DirektServer, AcknowledgementsAcrossARestart) {
    for (const char* uuid : {"X-1", "X-2"}) {
        json record = {{"UNIQUE_ID", uuid}, {"EMPFAENGER_LIST", Recipients({"SysB"})}};
        ASSERT_EQ(Call("POST", "/api/v2/command/nachricht", "SYSC", record.dump()).Status, 200);
    }
    json got = json::parse(Call("GET", "/api/v2/command/nachricht_direkt", "SysB").Body);
    ASSERT_EQ(got.size(), 2u);
    // Both were handed out before the stop, so acknowledging the first would have deleted it
    // without the restart.
    const int first = got[0]["_SYNCLOG_ID"], second = got[1]["_SYNCLOG_ID"];
    Srv->Stop();
    ASSERT_TRUE(Srv->Start(test::UseCachedKeyPairs)) << Srv->LogText();
    // Set again so that the line about ID 0 has to come from the new run.
    Mark = Srv->LogText().size();
    // The new run handed nothing out yet: the acknowledgement deletes nothing.
    got = json::parse(Call("GET", "/api/v2/command/nachricht_direkt?ack_id=" + N(first), "SysB").Body);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(Logged(
        "[CommandSync] Bestaetigung von SysB auf die zuletzt ausgegebene ID 0 begrenzt (AckID: " + N(first) +
        ")"));
    got = json::parse(Call("GET", "/api/v2/command/nachricht_direkt?ack_id=" + N(first), "SysB").Body);
    // The fetch before has handed out both copies in this run, so the same ack_id now deletes the
    // first and leaves the second.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["_SYNCLOG_ID"], second);
}

} // namespace
