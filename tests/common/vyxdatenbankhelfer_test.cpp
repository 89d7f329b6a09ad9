// The database component's helpers on the product tables, against the test database.
#include <gtest/gtest.h>

#include "common/passwordhash.h"
#include "common/textutil.h"
#include "common/vyxdatenbank.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using vyx::test::ErrorOf;

namespace {

// Copies field by field because the test settings come as TDatabaseOptions while the component
// takes its own connection type. Reset runs before the assignments, since run after them it could
// undo what they set.
TVYXDatabaseConnectionInfo Info(const TDatabaseOptions& o) {
    TVYXDatabaseConnectionInfo k;
    k.Reset();
    k.ServerName = o.Hostname;
    k.ServerPort = o.Port;
    k.DatabaseName = o.Database;
    k.Username = o.User;
    k.Password = o.Passwort;
    k.CACertificate = o.CACertificate;
    return k;
}

// The MD5 digest of `text` as the openssl command computes it.
std::string OpensslMd5(const std::string& text) {
    // `text` goes into the shell command between single quotes, so it must not contain a single
    // quote itself; characters such as `#`, `&` and `?` then reach printf unchanged. printf '%s'
    // adds no newline, which would otherwise become part of the hashed data and change the digest.
    std::string out;
    EXPECT_TRUE(test::RunCommand("printf '%s' '" + text + "' | openssl dgst -md5 -r", &out));
    // With -r openssl prints the digest first and the input name after it, so the first 32
    // characters are the hex digits of the MD5 value.
    return out.substr(0, 32);
}

// Reads one value back by direct SQL instead of through `Db`, so that what a helper wrote is not
// checked by the component that wrote it.
std::string One(const std::string& sql) {
    return test::ScalarText(sql, "(NULL)", "(NULL)");
}

// gtest builds a new fixture object for each test, but the tables outlive it. The tests therefore
// share the database as state and depend on SetUp emptying the tables they count or read without a
// WHERE clause. Two runs at the same time on one test database would disturb each other.
class DatabaseHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        test::TruncateTables({"benutzer", "systemmeldungen", "rueckmeldungen", "massnahmen", "einsaetze",
                              "em_einsaetze", "funk_funkkreise", "funk_alarmkodierung", "tetra_gruppen",
                              "tetra_endgeraete", "aufgaben", "history", "map_userlayer", "patienten"});
        // Deletes just the proxy rows and keeps the other options. ProxyOptions relies on this
        // when it first expects that no proxy is configured.
        test::ExecScript("DELETE FROM optionen WHERE NAME LIKE 'PROXY%'");
        // The connection data has to be assigned before OpenDatabase, which connects with it.
        Db.AssignKonfig(Info(test::TestDatabase()));
        Db.OpenDatabase();
    }
    TVYXDatabase Db;
};

} // namespace

TEST_F(DatabaseHelpers, PasswordCheckWithTheServersSaltedHash) {
    // Golden digests from the openssl command: prefix salt, lower-case name, ":", password, suffix salt;
    // characters outside ASCII count as "?".
    const std::string anna = OpensslMd5("q8#anna:Geheim&%5");
    // One umlaut becomes one "?", although it takes two bytes in UTF-8: "Jörg" gives "j?rg" and
    // "Käse" gives "K?se".
    const std::string joerg = OpensslMd5("q8#j?rg:K?se&%5");
    ASSERT_EQ(anna.size(), 32u);
    EXPECT_EQ(HashPassword("Anna", "Geheim"), anna);
    EXPECT_EQ(HashPassword("Jörg", "Käse"), joerg);
    // The digests for Anna and Jörg come from openssl, so the login checks below do not depend on
    // HashPassword. The two bernd rows hold no digests; they serve the rights lookup of a name
    // that matches twice.
    test::ExecScript("INSERT INTO benutzer (BENUTZERNAME, PASSWORT, ADMINRECHTE) VALUES ('Anna', '" + anna +
                     "', 5), ('Jörg', '" + joerg + "', 2), ('bernd', 'x', 1), ('BERND', 'y', 9)");
    // Case matters for the password but not for the name, which is lower-cased before hashing.
    // "Köse" is accepted for "Käse" because both hash as "K?se", while "Kase" has a plain "a" and
    // gives another digest. The name with quotes must be looked up as plain text and so matches no
    // user.
    struct {
        const char* name;
        const char* passwort;
        bool ok;
    } cases[] = {
        {"Anna", "Geheim", true}, {"ANNA", "Geheim", true},     {"anna", "geheim", false},
        {"Anna", "", false},      {"Jörg", "Käse", true},       {"JöRG", "Köse", true},
        {"Jörg", "Kase", false},  {"Niemand", "Geheim", false}, {"Anna' OR '1'='1", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Db.CheckVYXBenutzerAnmeldung(c.name, c.passwort), c.ok) << c.name << " " << c.passwort;
    // The rights come from ADMINRECHTE, found by name without regard to case, umlauts included. An
    // unknown user gives -1, which differs from the stored levels used here.
    EXPECT_EQ(Db.GetVYXBenutzerRechte("anna"), 5);
    EXPECT_EQ(Db.GetVYXBenutzerRechte("JÖRG"), 2);
    EXPECT_EQ(Db.GetVYXBenutzerRechte("Niemand"), -1);
    // two users differing in case only: the first row the database returns
    EXPECT_EQ(Db.GetVYXBenutzerRechte("Bernd"), 1);

    // Failures give the failure values.
    TVYXDatabase offen(Info(test::TestDatabase()), "");
    // OpenDatabase is not called on `offen`, so the helpers have to report failure by return value
    // instead of throwing. The values differ by helper: false, -1, -2, and for the radio channel
    // the same substitute name that an unknown id gets.
    EXPECT_FALSE(offen.CheckVYXBenutzerAnmeldung("Anna", "Geheim"));
    EXPECT_EQ(offen.GetVYXBenutzerRechte("Anna"), -1);
    EXPECT_EQ(offen.AddSystemmeldung(1, 2, 3, "x", "y"), -2);
    EXPECT_EQ(offen.GetFunkkreisKanal(12), "FKr 12");
}

TEST_F(DatabaseHelpers, SystemMessagesAndSealedLogRows) {
    // The user name of 30 characters is cut to 20 here, whereas AddRueckmeldung and
    // AddMassnahmeLog refuse a name that is too long.
    const int32_t id = Db.AddSystemmeldung(2, 7, 11, "Meldung 'eins'", std::string(30, 'u'));
    // An ASSERT, because the query by ID and the `id + 1` check below mean nothing without a valid
    // id.
    ASSERT_GT(id, 0);
    EXPECT_EQ(
        One("SELECT CONCAT_WS('|', LEVEL, TYP, SUBID, MELDUNG, ADD_USER) FROM systemmeldungen WHERE ID = " +
            std::to_string(id)),
        "2|7|11|Meldung 'eins'|" + std::string(20, 'u'));
    // The result is the new row's ID, so a second insert with no other writer in between gives the
    // next number.
    EXPECT_EQ(Db.AddSystemmeldung(1, 1, 1, "zwei", "Ä"), id + 1);

    // The quote, the single backslash and ":param", which looks like a named query parameter, must
    // all arrive in the column unchanged.
    const std::string text = "Rückmeldung mit ' und \\ und :param";
    Db.AddRueckmeldung(42, "Einsatzleiter", text, "Funk", "HLF 1");
    EXPECT_EQ(One("SELECT CONCAT_WS('|', EINSATZNUMMER, ADD_USER, MELDUNG, MELDEWEG, MELDENDER) FROM "
                  "rueckmeldungen"),
              "42|Einsatzleiter|" + text + "|Funk|HLF 1");
    // the seal verifies as the web server's rows do: insert time, user, seal word, text
    EXPECT_EQ(
        One("SELECT COUNT(*) FROM rueckmeldungen WHERE CHECKSUM = SHA2(CONCAT(ADD_TIME, ADD_USER, 'VYX', "
            "MELDUNG), 256)"),
        "1");
    Db.AddMassnahmeLog(42, "Einsatzleiter", "Maßnahme ' \\ fertig");
    // The arguments fill the placeholders in order: the string for %s, the 64-bit integer for %d
    // and the double for %.1f. 2.26 is rounded to one decimal and written with a decimal comma as
    // "2,3", and "%%" becomes a single "%".
    Db.AddMassnahmeLog(42, "Einsatzleiter", "%s nach %d Minuten (%.1f km, 100%%)",
                       {std::string("Status 4"), int64_t(7), 2.26});
    EXPECT_EQ(One("SELECT GROUP_CONCAT(EINTRAG ORDER BY ID SEPARATOR '|') FROM massnahmen"),
              "Maßnahme ' \\ fertig|Status 4 nach 7 Minuten (2,3 km, 100%)");
    // The seal covers the finished text in EINTRAG, not the format string, and uses the time and
    // user as stored in the row. Changing the order of the parts, or sealing a time other than the
    // stored one, would make the count fall below 2.
    EXPECT_EQ(One("SELECT COUNT(*) FROM massnahmen WHERE CHECKSUM = SHA2(CONCAT(ADD_TIME, ADD_USER, 'VYX', "
                  "EINTRAG), 256)"),
              "2");

    // Texts longer than their column are refused before anything is written.
    struct {
        // The length cases are one character over the limit: 51 of 50, 31 of 30 and 21 of 20. The
        // last two cases fail on the format instead: %d is given a string, and two %s are given
        // one argument.
        std::function<void()> f;
        std::string message;
    } refused[] = {
        {[&] { Db.AddRueckmeldung(42, std::string(51, 'b'), "x", "Funk", "A"); },
         "Ungültiger Aufruf: Text zu lang für add_user (höchstens 50 Zeichen)"},
        {[&] { Db.AddRueckmeldung(42, "b", "x", "Funk", std::string(31, 'm')); },
         "Ungültiger Aufruf: Text zu lang für meldender (höchstens 30 Zeichen)"},
        {[&] { Db.AddRueckmeldung(42, "b", "x", std::string(21, 'w'), "A"); },
         "Ungültiger Aufruf: Text zu lang für meldeweg (höchstens 20 Zeichen)"},
        {[&] { Db.AddMassnahmeLog(42, std::string(51, 'b'), "x"); },
         "Ungültiger Aufruf: Text zu lang für add_user (höchstens 50 Zeichen)"},
        {[&] { Db.AddMassnahmeLog(42, "b", "%d", {std::string("x")}); },
         "Format '%d' ungültig oder nicht kompatibel mit Argument"},
        {[&] { Db.AddMassnahmeLog(42, "b", "%s und %s", {std::string("x")}); },
         "Format '%s und %s' ungültig oder nicht kompatibel mit Argument"},
    };
    for (auto& r : refused) EXPECT_EQ(ErrorOf(r.f), r.message);
    // The counts are still those of the successful calls above, one message and two log entries,
    // so neither the length errors nor the format errors left a row behind.
    EXPECT_EQ(One("SELECT COUNT(*) FROM rueckmeldungen"), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM massnahmen"), "2");
    // exactly at the limit (umlauts count as one character)
    Db.AddRueckmeldung(42, std::string(48, 'b') + "ää", "x", std::string(20, 'w'), std::string(30, 'm'));
    // 48 letters and two umlauts make 50 characters but 52 bytes in UTF-8, so a limit checked in
    // bytes would refuse this call and the count would stay at 1.
    EXPECT_EQ(One("SELECT COUNT(*) FROM rueckmeldungen"), "2");
}

TEST_F(DatabaseHelpers, IncidentStatesAndCounts) {
    // The mixed spellings check that status texts are read without regard to case. 'seltsam'
    // matches no status, and incident 7 is there for the counts further down.
    test::ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (1, 'Erfasst'), (2, 'beendet'), "
                     "(3, 'Termin'), (4, 'GESCHLOSSEN'), (5, 'Unwetter'), (6, 'seltsam'), (7, 'Alarmiert')");
    using S = TEinsatzstatus;
    struct {
        // The two getters are not interchangeable: for 'Termin' and 'GESCHLOSSEN' EinsatzGetStatus
        // returns the matching status, while GetEinsatzStatus returns esUnbekannt.
        int nr;
        S viaEinsatzGetStatus, viaGetEinsatzStatus;
    } cases[] = {
        {1, S::esErfasst, S::esErfasst},   {2, S::esBeendet, S::esBeendet},
        {3, S::esTermin, S::esUnbekannt},  {4, S::esGeschlossen, S::esUnbekannt},
        {5, S::esUnwetter, S::esUnwetter}, {6, S::esUnbekannt, S::esUnbekannt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Db.EinsatzGetStatus(c.nr), c.viaEinsatzGetStatus) << c.nr;
        EXPECT_EQ(Db.GetEinsatzStatus(c.nr), c.viaGetEinsatzStatus) << c.nr;
    }
    // A missing incident raises an error in both getters, unlike an unreadable status text, which
    // gives esUnbekannt.
    EXPECT_EQ(ErrorOf([&] { Db.EinsatzGetStatus(99); }), "Einsatz konnte nicht gefunden werden");
    EXPECT_EQ(ErrorOf([&] { Db.GetEinsatzStatus(99); }), "Einsatz konnte nicht gefunden werden");

    // The status is written as its text, and the user name is cut to 20 characters, here in the
    // middle of "langem". This call also moves incident 6 from 'seltsam' to 'Disponiert', which
    // the counts below rely on.
    Db.EinsatzSetStatus(6, S::esDisponiert, "Ein Benutzer mit langem Namen");
    EXPECT_EQ(One("SELECT CONCAT(STATUS, '|', LASTCHANGE_USER) FROM einsaetze WHERE EINSATZNUMMER = 6"),
              "Disponiert|Ein Benutzer mit lan");
    // esUnbekannt can be read but not written; the row keeps the status set just before.
    EXPECT_EQ(ErrorOf([&] { Db.EinsatzSetStatus(6, S::esUnbekannt, "x"); }), "Unbekannter Einsatzstatus");
    EXPECT_EQ(One("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = 6"), "Disponiert");
    Db.EinsatzSetStatus(99, S::esBeendet, "x"); // no incident: no change, no error

    // Incidents 1 and 2 match. The optional SQL condition in the next call is combined with the
    // status list by AND, which leaves incident 2.
    EXPECT_EQ(Db.CountEinsatzInStatus({S::esErfasst, S::esBeendet}), 2);
    EXPECT_EQ(Db.CountEinsatzInStatus({S::esErfasst, S::esBeendet}, "EINSATZNUMMER > 1"), 1);
    // Incidents 3, 4, 6 and 7, with 6 counted because of the status set above.
    EXPECT_EQ(Db.CountEinsatzInStatus({S::esTermin, S::esGeschlossen, S::esDisponiert, S::esAlarmiert}), 4);
    // esUnbekannt adds nothing to the list, so just incident 5 counts.
    EXPECT_EQ(Db.CountEinsatzInStatus({S::esUnwetter, S::esUnbekannt}), 1);
    // A set holding nothing but esUnbekannt is treated like an empty one. Both raise an error even
    // with a condition given, so a caller must not expect 0 here.
    for (const TEinsatzstatuus& leer : {TEinsatzstatuus{}, TEinsatzstatuus{S::esUnbekannt}})
        EXPECT_EQ(ErrorOf([&] { Db.CountEinsatzInStatus(leer, "1=1"); }), "Liste der Status ist leer");

    test::ExecScript(
        "INSERT INTO em_einsaetze (RUFNAME, EINSATZNUMMER, AKTIV) VALUES ('A', 1, 1), ('B', 1, 1), "
        "('C', 1, 0), ('D', 2, 1)");
    // Both helpers count the rows with AKTIV = 1 for the incident: A and B, but not the inactive
    // C, nor D, which belongs to incident 2.
    EXPECT_EQ(Db.EinsatzCountEM(1), 2);
    EXPECT_EQ(Db.CountEinsatzmittelImEinsatz(1), 2);
    EXPECT_EQ(Db.EinsatzCountEM(3), 0);
}

TEST_F(DatabaseHelpers, ProxyOptions) {
    THTTPProxySettings http;
    TWebSocketClientProxy ws;
    EXPECT_FALSE(Db.ProxyKonfigAvailable());
    // Without stored options the settings end up with an empty server, port 80 and no
    // authentication.
    Db.ProxyKonfigApplyTo(http);
    EXPECT_EQ(http.ProxyServer, "");
    EXPECT_EQ(http.ProxyPort, 80);
    EXPECT_FALSE(http.BasicAuthentication);
    Db.ProxyKonfigApplyToSGC(&ws);
    EXPECT_FALSE(ws.Enabled);
    // A null pointer must be accepted without a crash.
    Db.ProxyKonfigApplyToSGC(nullptr);

    // Options are stored as text, so the port "3128" has to come back as the number 3128. The
    // password is left out at first to show that it is not needed for the proxy to count as
    // available.
    Db.SetOptionString("PROXY_SERVER", "proxy.local");
    Db.SetOptionString("PROXY_PORT", "3128");
    Db.SetOptionString("PROXY_USERNAME", "anna");
    EXPECT_TRUE(Db.ProxyKonfigAvailable());
    Db.ProxyKonfigApplyTo(http);
    EXPECT_EQ(http.ProxyServer, "proxy.local");
    EXPECT_EQ(http.ProxyPort, 3128);
    EXPECT_EQ(http.ProxyUsername, "anna");
    EXPECT_EQ(http.ProxyPassword, "");
    EXPECT_TRUE(http.BasicAuthentication); // a user without password switches it on
    // Stored after the first apply, so the next one has to pick up the changed option.
    Db.SetOptionString("PROXY_PASSWORD", "geheim");
    Db.ProxyKonfigApplyToSGC(&ws);
    EXPECT_TRUE(ws.Enabled);
    EXPECT_EQ(ws.Host, "proxy.local");
    EXPECT_EQ(ws.Port, 3128);
    EXPECT_EQ(ws.Username, "anna");
    EXPECT_EQ(ws.Password, "geheim");
}

TEST_F(DatabaseHelpers, RadioLookupsTasksAndHistory) {
    test::ExecScript(
        "INSERT INTO funk_funkkreise (FUNKKREISID, BEZEICHNUNG) VALUES (3, 'Kanal Nord'), (4, NULL);"
        "INSERT INTO funk_alarmkodierung (KANAL, KODIERUNG, KLARTEXT) VALUES (1, '12345', 'Zug 1'), "
        "(1, '99999', NULL)");
    // A channel without a name and a channel without a row both give "FKr " and the number.
    EXPECT_EQ(Db.GetFunkkreisKanal(3), "Kanal Nord");
    EXPECT_EQ(Db.GetFunkkreisKanal(4), "FKr 4");
    EXPECT_EQ(Db.GetFunkkreisKanal(12), "FKr 12");
    // Channel and code must both match: code 12345 exists for channel 1 but not for channel 2,
    // where the code itself comes back. A row whose text is NULL gives an empty string instead of
    // the code.
    EXPECT_EQ(Db.GetAlarmierungAnalogKlartext(1, "12345"), "Zug 1");
    EXPECT_EQ(Db.GetAlarmierungAnalogKlartext(1, "99999"), "");
    EXPECT_EQ(Db.GetAlarmierungAnalogKlartext(2, "12345"), "12345");

    // The shorter overload has no incident number and stores -1 for it; the longer one takes it as
    // first argument. WERT joins the two numbers and the text with "|", and bars within the text
    // are not escaped, so just the first two bars separate fields: "5|3|Daten|mit|Strichen".
    Db.AddAufgabeFunk(5, 3, "funker", "Daten|mit|Strichen");
    Db.AddAufgabeFunk(77, 9, 4, "funker", "x");
    // CONCAT_WS skips NULL values, so a NULL in one of these columns would drop a field and break
    // the comparison.
    EXPECT_EQ(One("SELECT GROUP_CONCAT(CONCAT_WS(';', ADD_USER, EINSATZNUMMER, ALARM, ANST_ID, FREE, WERT, "
                  "ADD_TIME IS NOT NULL) ORDER BY ID SEPARATOR '#') FROM aufgaben"),
              "funker;-1;1;-1;1;5|3|Daten|mit|Strichen;1#funker;77;1;-1;1;9|4|x;1");
    EXPECT_EQ(ErrorOf([&] { Db.AddAufgabeFunk(5, 3, std::string(51, 'f'), "x"); }),
              "Ungültiger Aufruf: Text zu lang für add_user (höchstens 50 Zeichen)");

    struct {
        // Inputs first, then the stored values. The call name and channel are cut without a mark,
        // to 45 and 20 characters. The other three get "..." once they exceed their limit: over 40
        // keeps 36, over 10 keeps 6, over 100 keeps 96. A text exactly at the limit stays whole.
        // Lengths count characters: 38 letters plus three umlauts are 41 and get shortened.
        std::string rufname, meldung, kurz, kanal, data;
        std::string rufnameDb, meldungDb, kurzDb, kanalDb, dataDb;
    } cases[] = {
        {std::string(50, 'r'), std::string(41, 'm'), std::string(11, 'k'), std::string(25, 'c'),
         std::string(101, 'd'), std::string(45, 'r'), std::string(36, 'm') + "...", "kkkkkk...",
         std::string(20, 'c'), std::string(96, 'd') + "..."},
        {"HLF", std::string(40, 'm'), std::string(10, 'k'), "K", std::string(100, 'd'), "HLF",
         std::string(40, 'm'), std::string(10, 'k'), "K", std::string(100, 'd')},
        {"Ö", std::string(38, 'm') + "äöü", "ääääääääääää", "", "", "Ö", std::string(36, 'm') + "...",
         "ääääää...", "", ""},
    };
    for (const auto& c : cases) {
        // Leaves one row per case, since the query below has no WHERE clause. An empty channel or
        // data text must be stored as an empty string, as CONCAT_WS would leave out a NULL
        // together with its separator.
        test::TruncateTables({"history"});
        Db.AddHistorie(c.rufname, c.meldung, c.kurz, c.kanal, 2, 200, c.data);
        EXPECT_EQ(One("SELECT CONCAT_WS('|', RUFNAME, MELDUNG, MELDUNG_KURZ, KANAL, RICHTUNG, TELEGRAMM_TYP, "
                      "TELEGRAMM_DATA) FROM history"),
                  c.rufnameDb + "|" + c.meldungDb + "|" + c.kurzDb + "|" + c.kanalDb + "|2|200|" + c.dataDb);
    }
}

TEST_F(DatabaseHelpers, TetraIdentities) {
    test::ExecScript("INSERT INTO tetra_gruppen (GSSI, NAME) VALUES (1001, 'Gruppe Nord'), (1002, NULL), "
                     "(12345678, 'Gruppe 8');"
                     "INSERT INTO tetra_endgeraete (ISSI, RUFNAME, RUFNAME_ADDON, TYPE, HELFERID) VALUES "
                     "('1234567', 'HLF 1', 'Fahrer', 2, 17), ('07654321', 'RTW 2', '', 9, NULL), "
                     "('262100101112223', 'ELW', NULL, 7, NULL), ('87654321', NULL, 'x', NULL, 5), "
                     "('123456789', 'Lang', NULL, 1, NULL)");
    // A group without a name gives an empty string, but a group without a row gives "GSSI " and
    // the number.
    EXPECT_EQ(Db.GetTETRAGruppeKlartext(1001), "Gruppe Nord");
    EXPECT_EQ(Db.GetTETRAGruppeKlartext(1002), "");
    EXPECT_EQ(Db.GetTETRAGruppeKlartext(4711), "GSSI 4711");

    TTetraDeviceUser u = Db.GetTETRADeviceUser("1234567");
    EXPECT_EQ(u.ISSI, "1234567");
    EXPECT_EQ(u.Rufname, "HLF 1");
    EXPECT_EQ(u.HelferID, 17);
    u = Db.GetTETRADeviceUser("07654321");
    EXPECT_EQ(u.Rufname, "RTW 2");
    EXPECT_EQ(u.HelferID, -1);
    // An unknown terminal is no error: the number asked for comes back with an empty name and
    // helper -1, the same -1 that a NULL helper gives.
    u = Db.GetTETRADeviceUser("0000");
    EXPECT_EQ(u.ISSI, "0000");
    EXPECT_EQ(u.Rufname, "");
    EXPECT_EQ(u.HelferID, -1);

    using T = TTetraType;
    using G = TTetraEndgeraetTyp;
    struct {
        // `groups` allows a search in the groups when no terminal matches, and `addOn` appends the
        // additional name in brackets. With no match in either, the name is "TETRA " and the
        // number with type tetraUnbekannt. A terminal without a name gets the same text but stays
        // tetraISSI, while a group without a name gives an empty string.
        const char* issi;
        bool groups, addOn;
        const char* name;
        T typ;
        G geraet;
    } cases[] = {
        // 7 digits: as stored, with "0" or with the country and network code before them
        {"1234567", false, true, "HLF 1 [Fahrer]", T::tetraISSI, G::tetraTypeMRT},
        {"1234567", false, false, "HLF 1", T::tetraISSI, G::tetraTypeMRT},
        {"7654321", false, false, "RTW 2", T::tetraISSI, G::tetraTypeUnbekannt}, // type 9 is no kind
        {"1112223", false, false, "ELW", T::tetraISSI, G::tetraTypeSirene},
        // a full identity beginning 2621001: its last 7 digits
        {"262100101234567", false, false, "HLF 1", T::tetraISSI, G::tetraTypeMRT},
        // 8 digits beginning with 0: the last 7 digits
        {"01234567", false, false, "HLF 1", T::tetraISSI, G::tetraTypeMRT},
        // 8 digits not beginning with 0 and longer numbers: exactly that text
        {"87654321", false, true, "TETRA 87654321 [x]", T::tetraISSI, G::tetraTypeUnbekannt},
        {"123456789", false, false, "Lang", T::tetraISSI, G::tetraTypeFRT},
        {"12345678", false, false, "TETRA 12345678", T::tetraUnbekannt, G::tetraTypeUnbekannt},
        {"12345678", true, false, "Gruppe 8", T::tetraGSSI, G::tetraTypeUnbekannt},
        {"1001", true, false, "Gruppe Nord", T::tetraGSSI, G::tetraTypeUnbekannt},
        {"1002", true, false, "", T::tetraGSSI, G::tetraTypeUnbekannt},
        {"1001", false, false, "TETRA 1001", T::tetraUnbekannt, G::tetraTypeUnbekannt},
        // a known terminal never reads the groups
        {"1234567", true, false, "HLF 1", T::tetraISSI, G::tetraTypeMRT},
    };
    for (const auto& c : cases) {
        TTetraIdentityA id = Db.GetTetraIdentity(c.issi, c.groups, c.addOn);
        // The number comes back as it was asked for, not as stored: "7654321" stays so although
        // its row holds '07654321'.
        EXPECT_EQ(id.IdentSSI, c.issi);
        EXPECT_EQ(id.Identitiy, c.name) << c.issi;
        EXPECT_EQ(id.Typ, c.typ) << c.issi;
        EXPECT_EQ(id.TypEndgeraet, c.geraet) << c.issi;
    }
}

TEST_F(DatabaseHelpers, MapLayersAndCasualtyCounts) {
    test::ExecScript(
        "INSERT INTO map_userlayer (LAYERID, LAYERNAME, LAGEKARTE, ENABLED) VALUES "
        "(1, 'Übersicht', 0, 1), (2, 'Gefahren', 0, 0), (3, 'Abschnitte', 1, 1), (4, NULL, 0, 1), "
        "(5, 'Straße', 0, 1), (6, 'doppelt', 0, 1), (7, 'DOPPELT', 0, 1)");
    // The old entry must be gone afterwards, as the call replaces the list instead of adding to
    // it.
    std::vector<std::string> layers{"alt"};
    Db.MAP_GetListUserLayer(layers);
    // Layer 2 is missing because it is disabled and layer 3 because its LAGEKARTE is 1. A NULL
    // name appears as an empty string, and names differing in case alone are both kept.
    EXPECT_EQ(layers, (std::vector<std::string>{"Übersicht", "", "Straße", "doppelt", "DOPPELT"}));
    // names compare as the database compares them, umlauts included
    EXPECT_EQ(Db.MAP_GetLayerIdByName("übersicht"), 1);
    EXPECT_EQ(Db.MAP_GetLayerIdByName("ÜBERSICHT"), 1);
    EXPECT_EQ(Db.MAP_GetLayerIdByName("STRAßE"), 5);
    // The search by name also finds layer 3, which the list above leaves out.
    EXPECT_EQ(Db.MAP_GetLayerIdByName("abschnitte"), 3);
    EXPECT_EQ(ErrorOf([&] { Db.MAP_GetLayerIdByName("Fehlt"); }), "Kein Layer mit Namen \"Fehlt\" gefunden.");
    // Layers 6 and 7 both match, and the helper raises an error instead of choosing one of them.
    EXPECT_EQ(ErrorOf([&] { Db.MAP_GetLayerIdByName("Doppelt"); }), "Layername \"Doppelt\" mehrdeutig.");
    EXPECT_EQ(Db.MAP_GetLayerNameByID(5), "Straße");
    // By ID, a layer without a name and a missing layer both give an empty string, so a caller
    // cannot tell them apart.
    EXPECT_EQ(Db.MAP_GetLayerNameByID(4), "");
    EXPECT_EQ(Db.MAP_GetLayerNameByID(99), "");

    // Three 'rot' rows must not count: one has a UHS_AUSGANG time, one has UHS_PAT 0 and one
    // belongs to 'UHS 2'. That leaves 2 for red. 'lila' matches no category and adds to no
    // counter.
    test::ExecScript(
        "INSERT INTO patienten (UHS_PAT, UHS_NAME, UHS_PRIO, UHS_AUSGANG) VALUES "
        "(1, 'UHS 1', 'rot', NULL), (1, 'UHS 1', 'Rot', NULL), (1, 'UHS 1', 'gelb', NULL), "
        "(1, 'UHS 1', 'grün', NULL), (1, 'UHS 1', 'GRÜN', NULL), (1, 'UHS 1', 'Grün', NULL), "
        "(1, 'UHS 1', 'blau', NULL), (1, 'UHS 1', 'tot', NULL), (1, 'UHS 1', 'unverletzt', NULL), "
        "(1, 'UHS 1', 'Ungesichtet', NULL), (1, 'UHS 1', 'Ungesichtet', NULL), "
        "(1, 'UHS 1', 'lila', NULL), (1, 'UHS 1', 'rot', NOW()), (0, 'UHS 1', 'rot', NULL), "
        "(1, 'UHS 2', 'rot', NULL)");
    // The name is given in lower case to check that it matches 'UHS 1' regardless of case; the
    // priorities are compared the same way, so the three spellings of 'grün' give 3.
    TVYXPatientenCounter n = Db.UHS_GetPatientenNumber("uhs 1");
    TVYXPatientenCounter expected;
    expected.anzPatRot = 2;
    expected.anzPatGelb = 1;
    expected.anzPatGruen = 3;
    expected.anzPatBlau = 1;
    expected.anzPatTot = 1;
    expected.anzPatUnverletzt = 1;
    expected.anzPatUngesichtet = 2;
    EXPECT_EQ(n, expected);
    n.Reset();
    EXPECT_EQ(n, TVYXPatientenCounter());
    // A name without patients gives zero counts, not an error.
    EXPECT_EQ(Db.UHS_GetPatientenNumber("UHS 3"), TVYXPatientenCounter());
}
