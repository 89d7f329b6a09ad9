// Casualty collection points over HTTP with the stations' own logins against MariaDB: admission, edit and
// move, onward transport, discharge with its protocol, cancelled discharge, minor case, history entries,
// re-admission within 48 hours, and the refusals of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "auth/rechte.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "stationenv.h"
#include "support/pdftext.h"
#include "support/testdb.h"

using namespace vyx;
using test::ExecScript;
using test::Fehler;
using test::Wert;

namespace {

using TTelegramme = std::vector<std::string>;

// Server, stations and cookies outlive a single test, so each test starts by emptying the patient
// and incident tables and ends by giving the clock back. The helpers are static and go through
// Env(), which lets threads and nested calls use them without the fixture object.
class UHS : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts the environment on the first test, so that the server and the stations are there
        // before anything else is prepared.
        Env();
        test::TruncateTables({"patienten", "patientenverlauf", "einsaetze", "massnahmen", "stichworte"});
        // The ini file is shared by the tests, and some of them leave it with an empty or a broken
        // path. Writing the normal folder here makes the order of the tests irrelevant.
        Env().SetProtokollpfad(Env().ProtokollOrdner());
        // Telegrams recorded during an earlier test would otherwise appear in this test's
        // comparisons, which expect the full list.
        Env().Telegramme().Clear();
    }
    // The clock provider is global to the process. Without this a time fixed by one test would
    // still hold in the next.
    void TearDown() override { SetNowProvider({}); }
    static test::TStationEnv& Env() { return test::TStationEnv::Get(); }
    static test::THttpResult Post(const std::string& action, const test::TFelder& f,
                                  const std::string& who = "nord") {
        return Env().Post(action, f, who);
    }
    // Admits a patient at the station of `who` and returns its id.
    static std::string Aufnahme(const test::TFelder& extra = {}, const std::string& who = "nord") {
        // An empty patid asks for a new patient. The fields of `extra` are appended and do not
        // replace a default: with UHS_PRIO in `extra`, the list holds that field twice.
        test::TFelder f = {{"patid", ""}, {"uhs_eingang", "16.12.2026 10:00"}, {"UHS_PRIO", "II"}};
        f.insert(f.end(), extra.begin(), extra.end());
        auto r = Post("uhs/saveuhspatient", f, who);
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot
        // stand in a function that returns a string.
        EXPECT_EQ(r.Status, 302) << Fehler(r);
        // The newest patient has the highest id. This holds only while no other thread admits
        // patients.
        return Wert("SELECT MAX(ID) FROM patienten");
    }
    // Joins the history into one line, oldest entry first, such as "nord: text | nord: text".
    // GROUP_CONCAT over no rows gives NULL, so a patient without history yields "<NULL>" and not
    // an empty string.
    static std::string Verlauf(const std::string& id) {
        return Wert("SELECT GROUP_CONCAT(CONCAT(ADD_USER, ': ', EINTRAG) ORDER BY ID SEPARATOR ' | ') FROM "
                    "patientenverlauf WHERE PATID = " +
                    id);
    }
    static TTelegramme Telegramme() { return Env().Telegramme().Telegrams(); }
};

} // namespace

TEST_F(UHS, AdmitEditAndMove) {
    // The birth date is typed as six digits: "010190" is stored as 01.01.1990.
    const std::string id = Aufnahme({{"NAME", "Meier"}, {"VORNAME", "Anna"}, {"gebdatum", "010190"}});
    // CONCAT_WS leaves out NULL values together with their separator, so a column that is
    // unexpectedly NULL shortens the text and fails the comparison. Where NULL is the expected
    // value, the tests wrap the column in IFNULL.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', UHS_PAT, UHS_NAME, UHS_EINGANG, UHS_PRIO, NAME, VORNAME, GEBDATUM) FROM "
             "patienten WHERE ID = " +
             id),
        "1|UHS Nord|2026-12-16 10:00:00|II|Meier|Anna|01.01.1990");
    EXPECT_EQ(Verlauf(id), "nord: Patientendaten mit Kategorie \"II\" gespeichert.");
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATUHS|" + id + "|UHS Nord"});

    // The same station (in other letter case), an ended and an unknown station leave the patient here.
    for (const char* ziel : {"uhs nord", "UHS Alt", "UHS Gibt es nicht"}) {
        SCOPED_TRACE(ziel);
        // Each round expects exactly one telegram, so those of the admission and of the round
        // before must go.
        Env().Telegramme().Clear();
        auto r = Post("uhs/saveuhspatient",
                      {{"patid", id}, {"UHS_NAME", ziel}, {"UHS_PLATZ", "3"}, {"UHS_PRIO", "I"}});
        ASSERT_EQ(r.Status, 302) << Fehler(r);
        EXPECT_EQ(r.Header("location"), "/");
        // The form carries no NAME, yet "Meier" stays: a field missing from an edit is left as it
        // was. The new place 3 is taken over although the requested move is not carried out.
        EXPECT_EQ(Wert("SELECT CONCAT_WS('|', UHS_NAME, UHS_PLATZ, NAME) FROM patienten WHERE ID = " + id),
                  "UHS Nord|3|Meier");
        EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATUHS|" + id + "|UHS Nord"});
    }
    // One entry from the admission and one from each of the three edits; no entry about a move is
    // among them.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patientenverlauf WHERE PATID = " + id), "4");

    // An incident of the patient and the assigning incident are announced after an edit.
    ExecScript("UPDATE patienten SET EINSATZNUMMER = 41, UHS_ZUWEISUNGUNGSEINSATZ = 40 WHERE ID = " + id);
    // Drops the telegrams of the loop. The incident numbers 41 and 40 were set directly in the
    // table, which announces nothing.
    Env().Telegramme().Clear();
    // The target is typed in lower case but stored as "UHS Süd", the station's own spelling. The
    // place belongs to the old station, so the 3 set in the loop becomes NULL.
    auto r = Post("uhs/saveuhspatient", {{"patid", id}, {"UHS_NAME", "uhs süd"}, {"UHS_PRIO", "I"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', UHS_NAME, IFNULL(UHS_PLATZ, 'NULL')) FROM patienten WHERE ID = " + id),
        "UHS Süd|NULL");
    // The edit writes two entries, the move first and the saved category after it. OFFSET 1 skips
    // the newest and reaches the move.
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf WHERE PATID = " + id +
                   " ORDER BY ID DESC LIMIT 1 OFFSET 1"),
              "Patient von UHS \"UHS Nord\" zu UHS \"UHS Süd\" verschoben.");
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf WHERE PATID = " + id + " ORDER BY ID DESC LIMIT 1"),
              "Patientendaten mit Kategorie \"I\" gespeichert.");
    // The order matters here: the station that loses the patient, the station that receives him,
    // his own incident 41, then the assigning incident 40.
    EXPECT_EQ(Telegramme(),
              (TTelegramme{"UPDATE|PATUHS|" + id + "|UHS Nord", "UPDATE|PATUHS|" + id + "|UHS Süd",
                           "EINSATZ|PAT|41|" + id, "EINSATZ|PAT|40|" + id}));
    // Now the old station may no longer touch it, the new one may.
    r = Post("uhs/saveuhspatient", {{"patid", id}, {"NAME", "X"}}, "nord");
    // The right follows the patient's current station, not the one that admitted him, so "nord" is
    // refused directly after the move.
    EXPECT_TRUE(test::Verweigert(r, "UHS nord hat keine Berechtigung für den Patienten " + id));
    r = Post("uhs/saveuhspatient", {{"patid", id}, {"NAME", "Schulz"}}, "sued");
    EXPECT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Wert("SELECT NAME FROM patienten WHERE ID = " + id), "Schulz");
}

TEST_F(UHS, BadInputWritesNothing) {
    // One valid patient serves as the baseline. Each case below must leave his row, his history,
    // the patient count, the incidents and the telegrams untouched.
    const std::string id = Aufnahme({{"NAME", "Meier"}});
    const std::string verlauf = Verlauf(id);
    struct TFall {
        const char* Action;
        test::TFelder Felder;
        long Status;
        // The exact error text expected; an empty text means that only the status is compared.
        std::string Text;
        // A case that names no login is sent as station "nord".
        const char* Wer = "nord";
    };
    // The length cases go beyond the limit named in their message, for instance 101 characters
    // against 100. In the date case "12345" gets dots after the second and fourth digit, which
    // gives the rejected "12.34.5". A patid that is no whole number ends in 403 for a station,
    // because the access check reads it before the action does. An empty patid means a new
    // admission for saveuhspatient, so there the missing arrival time is what gets refused.
    const TFall faelle[] = {
        {"uhs/saveuhspatient",
         {{"patid", ""}, {"NAME", "Neu"}},
         400,
         "Ungültiger Aufruf: '' ist kein gültiges Datum und Uhrzeit"},
        {"uhs/saveuhspatient",
         {{"patid", ""}, {"uhs_eingang", "gestern"}},
         400,
         "Ungültiger Aufruf: 'gestern' ist kein gültiges Datum und Uhrzeit"},
        {"uhs/saveuhspatient",
         {{"patid", id}, {"gebdatum", "12345"}, {"NAME", "Neu"}},
         400,
         "Ungültiger Aufruf: '12.34.5' ist kein gültiges Datum"},
        {"uhs/saveuhspatient", {{"patid", id}, {"gebdatum", "1,5"}, {"NAME", "Neu"}}, 400, ""},
        {"uhs/saveuhspatient",
         {{"patid", "7x"}, {"NAME", "Neu"}},
         403,
         "Keine Berechtigung: Der Parameter ist keine ganze Zahl"},
        {"uhs/saveuhspatient",
         {{"patid", id}, {"NAME", std::string(101, 'a')}},
         400,
         "Ungültiger Aufruf: Text zu lang für NAME (höchstens 100 Zeichen)"},
        {"uhs/saveuhspatient",
         {{"patid", id}, {"UHS_PRIO", std::string(51, 'a')}},
         400,
         "Ungültiger Aufruf: Text zu lang für UHS_PRIO (höchstens 50 Zeichen)"},
        {"uhs/saveuhspatient",
         {{"patid", id}, {"UHS_DIAGNOSE", std::string(70000, 'a')}},
         400,
         "Ungültiger Aufruf: Text zu lang für UHS_DIAGNOSE (höchstens 65535 Zeichen)"},
        {"uhs/patiententlassen",
         {{"patid", id}, {"UHS_VERBLEIB", "Heim"}},
         400,
         "Ungültiger Aufruf: Entlassungszeit fehlt"},
        {"uhs/patiententlassen",
         {{"patid", id}, {"UHS_AUSGANG", "bald"}},
         400,
         "Ungültiger Aufruf: 'bald' ist kein gültiges Datum und Uhrzeit"},
        {"uhs/patiententlassen",
         {{"patid", "x"}, {"UHS_AUSGANG", "16.12.2026 12:00"}},
         403,
         "Keine Berechtigung: Der Parameter ist keine ganze Zahl"},
        {"uhs/patiententlassen",
         {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 12:00"}, {"UHS_VERBLEIB", std::string(251, 'v')}},
         400,
         "Ungültiger Aufruf: Text zu lang für UHS_VERBLEIB (höchstens 250 Zeichen)"},
        {"uhs/savepatientenverlauf",
         {{"patid", id}, {"eintrag", "x"}, {"typ", std::string(51, 't')}},
         400,
         "Ungültiger Aufruf: Text zu lang für typ (höchstens 50 Zeichen)"},
        {"uhs/saveuhstransport", {{"patid", id}, {"stichwort", ""}}, 500, "Kein Stichwort übergeben"},
        {"uhs/saveuhstransport", {{"patid", ""}, {"stichwort", "1"}}, 500, "Keine Patienten-ID übergeben"},
        {"uhs/saveuhstransport",
         {{"patid", "1.5"}, {"stichwort", "1"}},
         403,
         "Keine Berechtigung: Der Parameter ist keine ganze Zahl"},
        {"uhs/saveuhstransport",
         {{"patid", id}, {"stichwort", "1"}, {"NAME", std::string(101, 'n')}},
         400,
         "Ungültiger Aufruf: Text zu lang für NAME (höchstens 100 Zeichen)"},
        {"uhs/Wiederaufnahme", {{"patid", ""}}, 500, "Keine Patienten-ID übergeben"},
        {"uhs/savepatientenverlauf", {{"patid", ""}, {"eintrag", "x"}}, 500, "Patient nicht gefunden"},
        {"uhs/entlassungstornieren", {{"patid", id}}, 500, "Patient nicht gefunden oder nicht entlassen"},
        // The access layer lets a command-post login through: the action refuses the id itself.
        {"uhs/entlassungstornieren",
         {{"patid", "x"}},
         400,
         "Ungültiger Aufruf: Patienten-ID ungültig",
         "elw"},
    };
    for (const TFall& f : faelle) {
        // Several cases share an action, so the expected text is added to tell them apart in a
        // failure report.
        SCOPED_TRACE(std::string(f.Action) + " " + f.Text);
        // Removes what the admission announced; after that, a single telegram means that a refused
        // request still told others about a change.
        Env().Telegramme().Clear();
        auto r = Post(f.Action, f.Felder, f.Wer);
        EXPECT_EQ(r.Status, f.Status) << Fehler(r);
        if (!f.Text.empty()) {
            EXPECT_EQ(Fehler(r), f.Text);
        }
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten"), "1");
        // The last field is empty and not "-": the birth date of this patient is an empty string,
        // not NULL. The query needs no WHERE because the check before it expects just one patient.
        EXPECT_EQ(Wert("SELECT CONCAT_WS('|', NAME, IFNULL(UHS_AUSGANG, '-'), IFNULL(GEBDATUM, '-')) FROM "
                       "patienten"),
                  "Meier|-|");
        // Compared with the text taken before the first case, so an added entry is noticed as well
        // as a changed one.
        EXPECT_EQ(Verlauf(id), verlauf);
        EXPECT_EQ(Wert("SELECT COUNT(*) FROM einsaetze"), "0");
        EXPECT_TRUE(Telegramme().empty());
    }
}

TEST_F(UHS, OnwardTransportOpensAnIncident) {
    // Keyword 7 supplies the texts of the new incident, and incident 500 stands for the one that
    // brought the patient to the station.
    ExecScript("INSERT INTO stichworte (ID, EINSATZART, STICHWORT, STICHWORT_KLARTEXT, SONDERSIGNAL) VALUES "
               "(7, 'RD', 'RD 1', 'Krankentransport', 1);\n"
               "INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (500, 'Erfasst')");
    const std::string id = Aufnahme({{"NAME", "Alt"}});
    // Set directly in the table, because the admission form used here does not assign an incident.
    ExecScript("UPDATE patienten SET UHS_ZUWEISUNGUNGSEINSATZ = 500 WHERE ID = " + id);
    Env().Telegramme().Clear();
    // The transport form can also correct patient data: "Alt" becomes "Neu" in the same request
    // that opens the incident.
    auto r = Post("uhs/saveuhstransport", {{"patid", id},
                                           {"stichwort", "7"},
                                           {"meldung", "Verdacht Fraktur"},
                                           {"NAME", "Neu"},
                                           {"GEBDATUM", "02.03.1980"},
                                           {"ORT", "Beispielort"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/");
    // The new incident is expected to have the highest number. If none had been opened, this would
    // return 500, which the next check rules out.
    const std::string nr = Wert("SELECT MAX(EINSATZNUMMER) FROM einsaetze");
    EXPECT_NE(nr, "500");
    // The address and coordinates are those of the station's row written in TStationEnv::Start(),
    // and the object name is the station's name. The patient's own "Beispielort" must not appear
    // here, since the transport starts at the station. The two final 1s show that both times are
    // set without fixing their values.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', STATUS, EROEFF_BENUTZER, MELDUNGSEINGANG_BENUTZER, MELDUNG, EINSATZART, "
             "STICHWORT, STICHWORT_KLARTEXT, SONDERSIGNAL, ORT, ORTSTEIL, STRASSE, HAUSNUMMER, OBJEKTNAME, "
             "KOORDX, KOORDY, EROEFF IS NOT NULL, MELDUNGSEINGANG IS NOT NULL) FROM einsaetze WHERE "
             "EINSATZNUMMER = " +
             nr),
        "Erfasst|nord|nord|Verdacht Fraktur|RD|RD 1|Krankentransport|1|Musterstadt|Mitte|Festplatz|1|UHS "
        "Nord|8.5|50.1|1|1");
    // Both number columns now point to the new incident, while the exit time stays NULL: ordering
    // a transport does not discharge the patient.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', UHS_TRANSPORT, EINSATZNUMMER, NAME, GEBDATUM, ORT, IFNULL(UHS_AUSGANG, "
             "'-')) FROM patienten WHERE ID = " +
             id),
        nr + "|" + nr + "|Neu|02.03.1980|Beispielort|-");
    // The two incidents refer to each other: the new one names 500 as its origin, and 500 names
    // the new number.
    EXPECT_EQ(Wert("SELECT EINTRAG FROM massnahmen WHERE EINSATZNUMMER = " + nr),
              "Weitertransport von Einsatz #500");
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', EINTRAG, ADD_USER) FROM massnahmen WHERE EINSATZNUMMER = 500"),
              "Weitertransport in Einsatz #" + nr + "|nord");
    const TTelegramme t = Telegramme();
    // Ends the test if there are fewer than two telegrams, because t.size() - 2 is unsigned and
    // would wrap round to a huge index.
    ASSERT_GE(t.size(), 2u);
    // The incident is announced before its alarm tasks start, so a receiver hears of the number
    // before it is used.
    EXPECT_EQ(t[t.size() - 2], "EINSATZ|NEW|" + nr);
    EXPECT_EQ(t.back(), "ALARM|AUFGABEN|START|" + nr);
    EXPECT_EQ(std::count(t.begin(), t.end(), "EINSATZ|MASSN|" + nr), 1);

    // One transport per patient; the patient in transport can still be discharged.
    r = Post("uhs/saveuhstransport", {{"patid", id}, {"stichwort", "7"}});
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Patient nicht gefunden oder bereits entlassen");
    // Still incident 500 and the first transport; the refused request has opened nothing.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM einsaetze"), "2");
    r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 11:00"}});
    // A transport blocks a second transport but not the discharge, which is why this request
    // succeeds where the one before it failed.
    EXPECT_EQ(r.Status, 302) << Fehler(r);

    // A keyword id without a row leaves the keyword empty; no assigning incident, no measures.
    const std::string id2 = Aufnahme();
    r = Post("uhs/saveuhstransport", {{"patid", id2}, {"stichwort", "99"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    const std::string nr2 = Wert("SELECT MAX(EINSATZNUMMER) FROM einsaetze");
    // The keyword text is NULL, shown as "-", while the signal flag falls back to 0 and not to
    // NULL.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', IFNULL(STICHWORT, '-'), SONDERSIGNAL) FROM einsaetze WHERE "
                   "EINSATZNUMMER = " +
                   nr2),
              "-|0");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM massnahmen WHERE EINSATZNUMMER = " + nr2), "0");
}

TEST_F(UHS, DischargeWritesTheProtocol) {
    // Keeps the 11:30 discharge inside the station's window, so that the second discharge below
    // passes the access check and reaches the action's own refusal.
    test::UhrAmTestTag();
    const std::string id = Aufnahme(
        {{"NAME", "Protokoll"}, {"VORNAME", "Paula"}, {"UHS_DIAGNOSE", "Schnittwunde"}, {"UHS_PLATZ", "4"}});
    const std::string datei = Env().ProtokollOrdner() + "/protokoll_" + id + ".pdf";
    // Patient ids can repeat once the table has been emptied. A file left by an earlier test under
    // the same name would let the check below succeed without a new protocol.
    DeleteFileIfExists(datei);
    Env().Telegramme().Clear();
    auto r = Post("uhs/patiententlassen", {{"patid", id},
                                           {"UHS_AUSGANG", "16.12.2026 11:30"},
                                           {"UHS_VERBLEIB", "Krankenhaus"},
                                           {"zielort", "Klinikum"},
                                           {"transportmittel", "RTW 2"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(r.Header("location"), "/");
    // Destination and vehicle are joined in one column, "Klinikum" and "RTW 2" becoming "Klinikum
    // / EM: RTW 2". The place 4 is released with the discharge.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', UHS_AUSGANG, UHS_VERBLEIB, ZIELORT, IFNULL(UHS_PLATZ, 'NULL')) FROM "
             "patienten WHERE ID = " +
             id),
        "2026-12-16 11:30:00|Krankenhaus|Klinikum / EM: RTW 2|NULL");
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf WHERE PATID = " + id + " ORDER BY ID DESC LIMIT 1"),
              "Patient entlassen (Zeit: 16.12.2026 11:30, Verbleib: Krankenhaus).");
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATUHS|" + id + "|UHS Nord"});
    std::string pdf;
    ASSERT_TRUE(ReadFileBytes(datei, pdf)) << datei;
    // The text is extracted from the PDF first, as its raw bytes need not contain the words in
    // readable form.
    const std::string text = test::PdfText(pdf);
    // The last string is the history entry of this very discharge, so that entry has to be written
    // before the protocol is produced.
    for (const char* s : {"Entlassungsprotokoll", "Protokoll, Paula", "Schnittwunde", "Klinikum / EM: RTW 2",
                          "Patient entlassen (Zeit: 16.12.2026 11:30"})
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;

    // A second discharge finds no admitted patient.
    r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 11:40"}});
    // The station may still see the patient, so the answer is the action's 500 and not a 403 from
    // the access check.
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(Fehler(r), "Patient nicht gefunden oder bereits entlassen");
}

// The station that discharged a patient opens his protocol while it sees him; every other caller, a
// patient without a protocol and a missing folder setting are refused with their text.
TEST_F(UHS, StationOpensTheProtocolOfItsOwnDischarge) {
    const std::string id = Aufnahme({{"NAME", "Protokoll"}, {"VORNAME", "Otto"}});
    ASSERT_EQ(Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 11:30"}}).Status, 302);
    std::string pdf;
    // Keeps the bytes of the file on disk, so that the download can be compared with them exactly.
    ASSERT_TRUE(ReadFileBytes(Env().ProtokollOrdner() + "/protokoll_" + id + ".pdf", pdf));
    // This test runs on the real clock, so the fixed date of the discharge could lie outside the
    // window. An hour ago is inside it whenever the test runs. The protocol was written before
    // this change and is not affected.
    ExecScript("UPDATE patienten SET UHS_AUSGANG = NOW() - INTERVAL 1 HOUR WHERE ID = " + id);
    auto r = Post("uhs/entlassungsprotokoll", {{"patid", id}});
    ASSERT_EQ(r.Status, 200) << Fehler(r);
    EXPECT_EQ(r.Header("content-type"), "application/pdf");
    EXPECT_EQ(r.Header("content-disposition"), "inline; filename=\"protokoll_" + id + ".pdf\"");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
    // The file is passed on unchanged and not generated again; a new PDF could differ in its bytes
    // even with the same text.
    EXPECT_EQ(r.Body, pdf);
    EXPECT_NE(test::PdfText(r.Body).find("Protokoll, Otto"), std::string::npos);

    // The patients for the refusals follow: one still admitted, one discharged by another station,
    // one minor case that is discharged without a protocol, and one of a care station.
    const std::string aufgenommen = Aufnahme();
    const std::string fremd = Aufnahme({}, "sued");
    ASSERT_EQ(
        Post("uhs/patiententlassen", {{"patid", fremd}, {"UHS_AUSGANG", "16.12.2026 11:30"}}, "sued").Status,
        302);
    ASSERT_EQ(Post("uhs/savebagatelle", {{"UHS_DIAGNOSE", "Pflaster"}}).Status, 302);
    const std::string bagatelle = Wert("SELECT MAX(ID) FROM patienten");
    ASSERT_EQ(Post("betreuung/savebetrpatient", {{"patid", ""}, {"uhs_eingang", "16.12.2026 10:00"}}, "halle")
                  .Status,
              302);
    const std::string betreut = Wert("SELECT MAX(ID) FROM patienten");
    // The care station uses its own discharge action. Its patient is discharged as well, so the
    // refusal below rests on the login's function and not on the patient's state.
    ASSERT_EQ(Post("betreuung/betrpatiententlassen",
                   {{"patid", betreut}, {"UHS_AUSGANG", "16.12.2026 11:00"}}, "halle")
                  .Status,
              302);
    // discharged an hour ago by the real clock, which the station's 24-hour window follows
    ExecScript("UPDATE patienten SET UHS_AUSGANG = NOW() - INTERVAL 1 HOUR WHERE ID IN (" + id + ", " +
               fremd + ", " + betreut + ")");
    struct TFall {
        const char* Name;
        std::string Wer;
        std::string PatId;
        long Status;
        std::string Meldung;
        bool NurImLog; // the access layer's refusal: checked through the log
    };
    // Refusals by the access layer give 403, missing things 404 and a missing id 400. The path
    // "../" plus an id fails because it is no whole number, and this text does reach the page, so
    // it is compared directly and not through the log.
    const TFall faelle[] = {
        {"fremde Station", "sued", id, 403, "UHS sued hat keine Berechtigung für den Patienten " + id, true},
        {"fremder Patient", "nord", fremd, 403, "UHS nord hat keine Berechtigung für den Patienten " + fremd,
         true},
        {"Betreuungsstelle", "halle", betreut, 403,
         "Funktion \"betreuung\" hat keine Berechtigung zum Ausführen von \"uhs/entlassungsprotokoll\"",
         true},
        {"Befehlsstelle", "elw", id, 403,
         "Funktion \"default\" hat keine Berechtigung zum Ausführen von \"uhs/entlassungsprotokoll\"", true},
        {"nicht entlassen", "nord", aufgenommen, 404, "Patient nicht gefunden oder nicht entlassen", false},
        {"ohne Protokoll", "nord", bagatelle, 404,
         "Für Patient " + bagatelle + " wurde kein Entlassungsprotokoll geschrieben", false},
        {"ohne Patienten-ID", "nord", "", 400, "Keine Patienten-ID übergeben", false},
        {"Pfad statt ID", "nord", "../" + id, 403, "Keine Berechtigung: Der Parameter ist keine ganze Zahl",
         false},
    };
    for (const TFall& f : faelle) {
        SCOPED_TRACE(f.Name);
        r = Post("uhs/entlassungsprotokoll", {{"patid", f.PatId}}, f.Wer);
        // Checked for every case, so that a refusal can never carry the document along with an
        // error status.
        EXPECT_NE(r.Header("content-type"), "application/pdf");
        if (f.NurImLog) {
            // Verweigert() demands status 403 itself, so f.Status is not compared again in this
            // branch.
            EXPECT_TRUE(test::Verweigert(r, f.Meldung));
        } else {
            EXPECT_EQ(r.Status, f.Status);
            EXPECT_EQ(Fehler(r), f.Meldung);
        }
    }

    // Only a POST reaches the action; the window of the station ends 24 hours after the discharge.
    r = Env().Get("/action/uhs/entlassungsprotokoll?patid=" + id, "nord");
    EXPECT_EQ(r.Status, 400);
    EXPECT_NE(r.Header("content-type"), "application/pdf");
    // 25 hours lie one hour beyond the limit and are refused; the 23 hours set further down are
    // served again. Going back shows that the age of the discharge alone made the difference.
    ExecScript("UPDATE patienten SET UHS_AUSGANG = NOW() - INTERVAL 25 HOUR WHERE ID = " + id);
    EXPECT_TRUE(test::Verweigert(Post("uhs/entlassungsprotokoll", {{"patid", id}}),
                                 "UHS nord hat keine Berechtigung für den Patienten " + id));
    ExecScript("UPDATE patienten SET UHS_AUSGANG = NOW() - INTERVAL 23 HOUR WHERE ID = " + id);
    EXPECT_EQ(Post("uhs/entlassungsprotokoll", {{"patid", id}}).Status, 200);

    // Without the folder setting no protocol is written, and none is served.
    Env().SetProtokollpfad("");
    r = Post("uhs/entlassungsprotokoll", {{"patid", id}});
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(Fehler(r), "Es werden keine Entlassungsprotokolle geschrieben: In vyxweb.ini ist kein [UHS] "
                         "Protokollpfad eingetragen");
}

TEST_F(UHS, ProtocolFolderAndTemplateProblemsKeepTheDischarge) {
    struct TFall {
        const char* Name;
        std::string Pfad;
        bool VorlageWeg;
        bool DateiErwartet;
        bool FehlerImLog;
    };
    const std::string ordner = Env().ProtokollOrdner();
    // This is the template in the server's own folder, which all tests of the binary share. Its
    // text is read beforehand so that it can be put back after the case that deletes it.
    const std::string vorlage = Env().Server().Folder().File("html/uhs/reports/printprotokoll.txt");
    std::string vorlageText;
    ASSERT_TRUE(ReadFileBytes(vorlage, vorlageText));
    // An empty path is a valid setting that turns protocols off, so nothing is logged. A missing
    // folder or template is an error and must be logged, but neither may undo or block the
    // discharge.
    const TFall faelle[] = {
        {"ohne Pfad", "", false, false, false},
        {"Ordner fehlt", ordner + "/gibt/es/nicht", false, false, true},
        {"Vorlage fehlt", ordner, true, false, true},
    };
    for (const TFall& f : faelle) {
        SCOPED_TRACE(f.Name);
        Env().SetProtokollpfad(f.Pfad);
        if (f.VorlageWeg) DeleteFileIfExists(vorlage);
        // A new patient for each round, since a discharged one cannot be discharged again and both
        // the file name and the log message depend on his id.
        const std::string id = Aufnahme();
        const std::string datei = ordner + "/protokoll_" + id + ".pdf";
        auto r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 12:00"}});
        EXPECT_EQ(r.Status, 302) << Fehler(r);
        // Even when the protocol fails, the exit time is stored; the request answers with the
        // usual redirect.
        EXPECT_EQ(Wert("SELECT CONCAT(UHS_AUSGANG) FROM patienten WHERE ID = " + id), "2026-12-16 12:00:00");
        EXPECT_EQ(FileExists(datei), f.DateiErwartet);
        const std::string log = Env().Server().LogText();
        // The message contains the patient id, so entries logged for the patient of an earlier
        // round do not count here.
        EXPECT_EQ(log.find("Entlassungsprotokoll für Patient " + id + " konnte nicht erstellt werden") !=
                      std::string::npos,
                  f.FehlerImLog)
            << log;
        if (f.VorlageWeg) {
            // Put back within the round, because later tests print with the same template. ASSERT
            // stops the test at once if that fails.
            ASSERT_TRUE(WriteFileBytes(vorlage, vorlageText));
        }
    }
}

TEST_F(UHS, CancelDischarge) {
    // The station must still see its discharged patient in order to cancel, so the clock has to
    // stand within a day of 12:00.
    test::UhrAmTestTag();
    const std::string id = Aufnahme({{"UHS_PLATZ", "2"}});
    ASSERT_EQ(Post("uhs/patiententlassen",
                   {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 12:00"}, {"UHS_VERBLEIB", "Heim"}})
                  .Status,
              302);
    // Another station's login meets the access check; the command post may cancel at any station.
    auto r = Post("uhs/entlassungstornieren", {{"patid", id}}, "sued");
    EXPECT_TRUE(test::Verweigert(r, "UHS sued hat keine Berechtigung für den Patienten " + id));
    Env().Telegramme().Clear();
    r = Post("uhs/entlassungstornieren", {{"patid", id}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    // Cancelling clears all the discharge data. The place stays empty too: the discharge had
    // released place 2, and it is not given back because someone else may have it by now.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', IFNULL(UHS_AUSGANG, 'NULL'), IFNULL(UHS_VERBLEIB, 'NULL'), "
                   "IFNULL(ZIELORT, "
                   "'NULL'), IFNULL(UHS_PLATZ, 'NULL')) FROM patienten WHERE ID = " +
                   id),
              "NULL|NULL|NULL|NULL");
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf WHERE PATID = " + id + " ORDER BY ID DESC LIMIT 1"),
              "Entlassung storniert.");
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATUHS|" + id + "|UHS Nord"});

    // Discharged a second time, which also shows that a cancelled discharge leaves the patient as
    // a normally admitted one.
    ASSERT_EQ(Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 13:00"}}).Status, 302);
    Env().Telegramme().Clear();
    r = Post("uhs/entlassungstornieren", {{"patid", id}}, "elw");
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    EXPECT_EQ(Wert("SELECT IFNULL(UHS_AUSGANG, 'NULL') FROM patienten WHERE ID = " + id), "NULL");
    // Announced for the login's function and for the station that holds the patient.
    EXPECT_EQ(Telegramme(),
              (TTelegramme{"UPDATE|PATUHS|" + id + "|ELW", "UPDATE|PATUHS|" + id + "|UHS Nord"}));
}

TEST_F(UHS, MinorCaseIsDischargedAtOnce) {
    // The minor case takes its times from the clock: arrival is now, 09:00, and the exit is five
    // minutes later, 09:05. A fixed clock makes both comparable.
    SetNowProvider([] { return EncodeDateTime(2026, 12, 16, 9, 0); });
    Env().Telegramme().Clear();
    auto r = Post("uhs/savebagatelle", {{"UHS_DIAGNOSE", "Blase am Fuß"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    const std::string id = Wert("SELECT MAX(ID) FROM patienten");
    // The form sends only a diagnosis. Name, first name and whereabouts are filled in by the
    // action, and the station comes from the login.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', UHS_PAT, UHS_NAME, NAME, VORNAME, UHS_DIAGNOSE, UHS_VERBLEIB, "
             "UHS_EINGANG, "
             "UHS_AUSGANG) FROM patienten WHERE ID = " +
             id),
        "1|UHS Nord|Unbekannt|Bagatelle|Blase am Fuß|Zurück in Veranstaltung|2026-12-16 09:00:00|2026-12-16 "
        "09:05:00");
    // Neither the admission nor the immediate discharge leaves a history entry, unlike the regular
    // way through both forms.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patientenverlauf"), "0");
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATUHS|" + id + "|UHS Nord"});
    struct TFall {
        const char* Action;
        test::TFelder Felder;
        const char* Text;
    };
    // The patient is visible to the station, so these requests pass the access check and are
    // refused by the actions themselves. The discharge time of 10:00 is later than the arrival,
    // which leaves the finished discharge as the reason.
    const TFall faelle[] = {
        {"uhs/saveuhspatient",
         {{"patid", id}, {"NAME", "X"}},
         "Kein Datensatz vorhanden / Patient bereits entlassen!"},
        {"uhs/saveuhstransport",
         {{"patid", id}, {"stichwort", "1"}},
         "Patient nicht gefunden oder bereits entlassen"},
        {"uhs/patiententlassen",
         {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 10:00"}},
         "Patient nicht gefunden oder bereits entlassen"},
        {"uhs/savepatientenverlauf", {{"patid", id}, {"eintrag", "x"}}, "Patient nicht gefunden"},
    };
    for (const TFall& f : faelle) {
        SCOPED_TRACE(f.Action);
        r = Post(f.Action, f.Felder);
        EXPECT_EQ(r.Status, 500);
        EXPECT_EQ(Fehler(r), f.Text);
    }
    // The name is unchanged and there is still one row, so the refused edit has neither altered
    // the patient nor created a new one.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', NAME, COUNT(*)) FROM patienten"), "Unbekannt|1");
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patientenverlauf"), "0");
}

TEST_F(UHS, FreeHistoryEntries) {
    const std::string id = Aufnahme();
    auto r = Post(
        "uhs/savepatientenverlauf",
        {{"patid", id}, {"eintrag", "Blutdruck gemessen"}, {"typ", "RR"}, {"wert1", "120"}, {"wert2", "80"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    // A value without a type is dropped: "egal" does not turn up in the query below, where type
    // and values show as "-".
    r = Post("uhs/savepatientenverlauf", {{"patid", id}, {"eintrag", "Patient schläft"}, {"wert1", "egal"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    // The admission wrote an entry of its own, starting with "Patientendaten"; the filter leaves
    // only the two free entries.
    EXPECT_EQ(
        Wert("SELECT GROUP_CONCAT(CONCAT_WS('/', ADD_USER, EINTRAG, IFNULL(TYP, '-'), IFNULL(WERT_1, '-'), "
             "IFNULL(WERT_2, '-')) ORDER BY ID SEPARATOR ' | ') FROM patientenverlauf WHERE PATID = " +
             id + " AND EINTRAG NOT LIKE 'Patientendaten%'"),
        "nord/Blutdruck gemessen/RR/120/80 | nord/Patient schläft/-/-/-");
    r = Post("uhs/savepatientenverlauf", {{"patid", id}, {"eintrag", "fremd"}}, "sued");
    // The patient belongs to "nord", so the other station may not write into his history; the
    // count after it confirms that nothing was stored.
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patientenverlauf WHERE EINTRAG = 'fremd'"), "0");
}

TEST_F(UHS, ReadmissionWithin48Hours) {
    // All times of this test are measured from this exit at 12:00.
    const TDateTime ausgang = EncodeDateTime(2026, 12, 16, 12, 0);
    const std::string id = Aufnahme({{"NAME", "Wieder"},
                                     {"VORNAME", "Willi"},
                                     {"gebdatum", "1.2.1970"},
                                     {"KRANKENKASSE", "AOK"},
                                     {"UHS_DIAGNOSE", "Sturz"},
                                     {"UHS_PRIO", "III"}});
    ASSERT_EQ(Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 12:00"}}).Status, 302);

    // Ten hours after the exit, 22:00, which becomes the arrival time of the new row. The lambda
    // copies the time, as the provider is called later and from the server.
    SetNowProvider([=] { return IncHour(ausgang, 10); });
    Env().Telegramme().Clear();
    auto r = Post("uhs/Wiederaufnahme", {{"patid", id}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    const std::string neu = Wert("SELECT MAX(ID) FROM patienten");
    EXPECT_NE(neu, id);
    // The browser is sent to the edit page of the copy and not to the start page, because
    // diagnosis and category have to be entered anew.
    EXPECT_EQ(r.Header("location"), "/html/uhs/patient_bearbeiten?patid=" + neu);
    // Personal data is copied, with the birth date just as it was typed, "1.2.1970". Diagnosis and
    // category belonged to the earlier stay and are empty, as is the exit time.
    EXPECT_EQ(
        Wert("SELECT CONCAT_WS('|', UHS_PAT, UHS_NAME, UHS_EINGANG, NAME, VORNAME, GEBDATUM, KRANKENKASSE, "
             "IFNULL(UHS_DIAGNOSE, '-'), IFNULL(UHS_PRIO, '-'), IFNULL(UHS_AUSGANG, '-')) FROM patienten "
             "WHERE ID = " +
             neu),
        "1|UHS Nord|2026-12-16 22:00:00|Wieder|Willi|1.2.1970|AOK|-|-|-");
    // The old stay remains closed; the readmission adds a row and does not reopen the existing
    // one.
    EXPECT_EQ(Wert("SELECT CONCAT(UHS_AUSGANG) FROM patienten WHERE ID = " + id), "2026-12-16 12:00:00");
    EXPECT_EQ(Verlauf(neu), "nord: Wiederaufnahme aus Entlassung, ID: " + id);
    EXPECT_EQ(Telegramme(), TTelegramme{"UPDATE|PATUHS|" + neu + "|UHS Nord"});

    // After 24 hours the station's login no longer reaches the discharged patient.
    SetNowProvider([=] { return IncHour(ausgang, 30); });
    r = Post("uhs/Wiederaufnahme", {{"patid", id}});
    EXPECT_TRUE(test::Verweigert(r, "UHS nord hat keine Berechtigung für den Patienten " + id));
}

TEST_F(UHS, DateTimesMeanWhatWasTyped) {
    // Fixed at 14:00, so that "today" and "more than a day ahead" have exact limits: the latest
    // time allowed is 17.12.2026 14:00.
    SetNowProvider([] { return EncodeDateTime(2026, 12, 16, 14, 0); });
    // a time alone is today at that time
    ASSERT_EQ(
        Post("uhs/saveuhspatient", {{"patid", ""}, {"uhs_eingang", "12:00"}, {"NAME", "Uhrzeit"}}).Status,
        302);
    const std::string id = Wert("SELECT MAX(ID) FROM patienten");
    EXPECT_EQ(Wert("SELECT CONCAT(UHS_EINGANG) FROM patienten WHERE ID = " + id), "2026-12-16 12:00:00");
    // before 2000 and more than a day ahead are refused, nothing is written
    const std::pair<std::string, std::string> falsch[] = {
        {"31.12.1999 23:59", "Ungültiger Aufruf: uhs_eingang liegt vor dem Jahr 2000"},
        {"17.12.2026 14:01", "Ungültiger Aufruf: uhs_eingang liegt mehr als einen Tag in der Zukunft"},
    };
    // 14:01 on the next day is a single minute too late. Rows from these attempts would bear the
    // name "Falsch", which makes them easy to count afterwards.
    for (const auto& [text, fehler] : falsch) {
        auto r = Post("uhs/saveuhspatient", {{"patid", ""}, {"uhs_eingang", text}, {"NAME", "Falsch"}});
        EXPECT_EQ(r.Status, 400) << text;
        EXPECT_EQ(Fehler(r), fehler) << text;
    }
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten WHERE NAME = 'Falsch'"), "0");
    // a discharge before the admission is refused; a time alone discharges today
    auto r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 11:59"}});
    // 11:59 is one minute before the arrival at 12:00 stored above.
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: Die Entlassung liegt vor der Aufnahme");
    r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "1.1.1990 13:00"}});
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: UHS_AUSGANG liegt vor dem Jahr 2000");
    r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "17.12.2026 14:01"}});
    EXPECT_EQ(Fehler(r), "Ungültiger Aufruf: UHS_AUSGANG liegt mehr als einen Tag in der Zukunft");
    // Checked after all three refusals at once: none of them may have set the exit time.
    EXPECT_EQ(Wert("SELECT IFNULL(UHS_AUSGANG, '-') FROM patienten WHERE ID = " + id), "-");
    r = Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "13:30"}});
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    // The time alone is completed with the day of the fixed clock, and 13:30 lies between the
    // arrival and the current 14:00.
    EXPECT_EQ(Wert("SELECT CONCAT(UHS_AUSGANG) FROM patienten WHERE ID = " + id), "2026-12-16 13:30:00");
}

TEST_F(UHS, ParallelReadmissionsGiveOneCopy) {
    const TDateTime ausgang = EncodeDateTime(2026, 12, 16, 12, 0);
    const std::string id = Aufnahme({{"NAME", "Doppelt"}});
    ASSERT_EQ(Post("uhs/patiententlassen", {{"patid", id}, {"UHS_AUSGANG", "16.12.2026 12:00"}}).Status, 302);
    // Two hours after the exit, well within both the station's day and the 48 hours, so only the
    // competing requests can lead to a refusal.
    SetNowProvider([=] { return IncHour(ausgang, 2); });
    // Sized before the threads start, and each thread writes just its own element, so no lock is
    // needed.
    std::vector<long> status(4);
    std::vector<std::thread> clicks;
    for (size_t i = 0; i < status.size(); ++i)
        clicks.emplace_back([&, i] { status[i] = Post("uhs/Wiederaufnahme", {{"patid", id}}).Status; });
    // The results may be read only after every thread has finished; destroying a joinable thread
    // would also end the program.
    for (auto& t : clicks) t.join();
    // Exactly one of the four requests may create the copy. The others are only required not to
    // redirect, as their answer is left open here.
    EXPECT_EQ(std::count(status.begin(), status.end(), 302L), 1);
    // The discharged original and one copy, as the copy takes over the name.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten WHERE NAME = 'Doppelt'"), "2");
    // a later click is refused with the copy's id
    const std::string neu = Wert("SELECT MAX(ID) FROM patienten");
    auto r = Post("uhs/Wiederaufnahme", {{"patid", id}});
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(Fehler(r),
              "Ungültiger Aufruf: Der Patient wurde bereits wieder aufgenommen (Patienten-ID " + neu + ")");
}

TEST_F(UHS, ReadmissionEndsAt48Hours) {
    // A command-post login works at the station named like its function; the station's own login meets
    // the access layer's 24 hours first. The command post gets the right here.
    SetActionRight("default", "uhs/wiederaufnahme", true);
    // Inserted directly, because no admission form leads to a station named like the command
    // post's function. The fixed id 900 is used in the requests below.
    ExecScript("INSERT INTO patienten (ID, UHS_PAT, UHS_NAME, NAME, UHS_EINGANG, UHS_AUSGANG) VALUES (900, "
               "1, 'ELW', "
               "'Grenze', '2026-12-16 08:00', '2026-12-16 12:00')");
    const TDateTime ausgang = EncodeDateTime(2026, 12, 16, 12, 0);
    struct TFall {
        TDateTime Jetzt;
        long Status;
    };
    // The limit itself is excluded: one second before 48 hours, at 11:59:59 on 18.12.2026, the
    // copy is made, while at exactly 12:00:00 it is refused.
    const TFall faelle[] = {
        {IncSecond(IncHour(ausgang, 48), -1), 302}, {IncHour(ausgang, 48), 500}, {IncHour(ausgang, 49), 500}};
    for (const TFall& f : faelle) {
        SCOPED_TRACE(FormatDateTime("dd.mm.yyyy hh:nn:ss", f.Jetzt));
        // The capture copies the whole case, so the provider does not depend on the loop variable.
        SetNowProvider([=] { return f.Jetzt; });
        auto r = Post("uhs/Wiederaufnahme", {{"patid", "900"}}, "elw");
        EXPECT_EQ(r.Status, f.Status) << Fehler(r);
        if (f.Status == 500) {
            // The first case has already created a copy, yet the later ones get this text and not
            // the one about an existing readmission, so the time limit is what decides.
            EXPECT_EQ(Fehler(r), "Patient nicht gefunden oder nicht entlassen");
        }
    }
    // The inserted row and the single copy from the first case.
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten WHERE NAME = 'Grenze'"), "2");
}

TEST_F(UHS, StationPagesShowOnlyTheirPatients) {
    const std::string id = Aufnahme({{"NAME", "Nordpatient"}});
    const std::string fremd = Aufnahme({{"NAME", "Suedpatient"}}, "sued");
    auto r = Env().Get("/", "nord");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(r.Body.find("Nordpatient"), std::string::npos);
    // The other station's patient is admitted at the same time, so his absence is due to the
    // filter by station and not to an empty table.
    EXPECT_EQ(r.Body.find("Suedpatient"), std::string::npos);
    r = Env().Get("/html/uhs/patient_bearbeiten?patid=" + id, "nord");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(r.Body.find("Nordpatient"), std::string::npos);
    EXPECT_NE(r.Body.find("Patientendaten mit Kategorie"), std::string::npos);
    // The edit page offers the other active collection point as a target for moving the patient.
    EXPECT_NE(r.Body.find("<option>UHS Süd</option>"), std::string::npos);
    r = Env().Get("/html/uhs/patient_bearbeiten?patid=" + fremd, "nord");
    // Only the content is checked, not the status: whatever the page answers, the name of another
    // station's patient must not be in it.
    EXPECT_EQ(r.Body.find("Suedpatient"), std::string::npos);
    r = Env().Get("/html/uhs/uebersicht", "elw");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_NE(r.Body.find("UHS Nord"), std::string::npos);
}

TEST_F(UHS, CustomFieldsOfTheRequestPath) {
    // Each section belongs to one request path and maps a column to a form field. The same column
    // TAGS is filled from "merkmale" in one form and from "merkmal" in the other.
    Env().Server().Folder().Write("CustomFields.ini",
                                  "[action/uhs/saveuhspatient]\nTAGS=merkmale\n"
                                  "[action/uhs/saveuhstransport]\nKOMMENTAR=hinweis\nTAGS=merkmal\n");
    const std::string id = Aufnahme({{"merkmale", "Rollstuhl"}});
    // A mapped text longer than its column is refused like a field of the form: no patient, no change.
    const std::string vorher = Wert("SELECT COUNT(*) FROM patienten");
    auto lang =
        Post("uhs/saveuhspatient",
             {{"patid", ""}, {"uhs_eingang", "16.12.2026 10:00"}, {"merkmale", std::string(1001, 'm')}});
    EXPECT_EQ(lang.Status, 400);
    EXPECT_NE(lang.Body.find("Text zu lang"), std::string::npos) << lang.Body;
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM patienten"), vorher);
    // Counted before the request, because the transport would open an incident and change the
    // patient; both must be unchanged after the refusal.
    const std::string einsaetze = Wert("SELECT COUNT(*) FROM einsaetze");
    lang = Post("uhs/saveuhstransport",
                {{"patid", id}, {"stichwort", "1"}, {"merkmal", std::string(1001, 'm')}});
    EXPECT_EQ(lang.Status, 400);
    EXPECT_EQ(Wert("SELECT COUNT(*) FROM einsaetze"), einsaetze);
    // No transport number is left on the patient, so the valid request that follows is still his
    // first transport.
    EXPECT_EQ(Wert("SELECT IFNULL(UHS_TRANSPORT, '') FROM patienten WHERE ID = " + id), "");
    auto r = Post("uhs/saveuhstransport", {{"patid", id}, {"stichwort", "1"}, {"hinweis", "liegend"}});
    // Removed before the ASSERT, which would leave the test on failure and let the mapping act on
    // the tests that follow.
    DeleteFileIfExists(Env().Server().Folder().File("CustomFields.ini"));
    ASSERT_EQ(r.Status, 302) << Fehler(r);
    // The transport form sent no "merkmal", so the tag from the admission stays, and the note is
    // added beside it.
    EXPECT_EQ(Wert("SELECT CONCAT_WS('|', TAGS, KOMMENTAR) FROM patienten WHERE ID = " + id),
              "Rollstuhl|liegend");
}
