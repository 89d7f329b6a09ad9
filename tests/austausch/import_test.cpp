// The import action: exported documents as new incidents with all their rows, the telegrams after the
// commit, the round trips, and documents that are refused whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "austausch.h"
#include "common/textutil.h"
#include "dokumente/xmlwerte.h"
#include "support/peertexte.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {
// Returns the single value of a query as text, so numbers are compared as strings too. A database
// NULL arrives as "<NULL>", which one test below expects literally.
std::string S(const std::string& sql) {
    return TEinsatzEnv::Scalar(sql);
}

// Frees the units of a fixture so that an import can assign them; units still in an incident are
// skipped by the import. The space before the percent sign ends the prefix, so "ZWEI" does not
// catch a call sign starting with "ZWEITER".
void ReleaseUnits(const std::string& prefix) {
    ExecScript("UPDATE einsatzmittel SET EINSATZ = NULL, EINSATZNUMMER = NULL WHERE RUFNAME LIKE '" + prefix +
               " %';");
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns a string. After a failure the caller goes on with whatever body came back.
std::string ExportBody(int enr, const std::string& format) {
    auto r = Export(std::to_string(enr), format, Env().Meier());
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r.Body;
}

// Imported sections get new ids, so the tests find them by name within the incident. The name has
// to be unique there.
std::string SectionId(int enr, const std::string& name) {
    return S("SELECT ID FROM einsatzabschnitte WHERE EINSATZNUMMER = " + std::to_string(enr) +
             " AND BEZEICHNUNG = '" + name + "'");
}

// SetUp prepares the environment but creates no incident. Most tests bring a fixture with its own
// number and prefix, because an import changes the assignment of units and would otherwise disturb
// its neighbours.
class EinsatzImport : public ::testing::Test {
protected:
    void SetUp() override { Env(); }
};
} // namespace

// Exports one fixture in both formats, uploads both files in one request and compares the two
// resulting incidents with the fixture. The IEF file comes first and takes the units, so the XML
// file meets them as occupied and has to report that.
TEST_F(EinsatzImport, JsonAndXmlFilesBecomeTwoIncidents) {
    CreateFixture(80001, "ZWEI");
    const std::string ief = ExportBody(80001, "ief"), xml = ExportBody(80001, "xml");
    // Must come after the exports, which are to show the units in their sections, and before the
    // upload, which needs them free.
    ReleaseUnits("ZWEI");
    const int before = LastEinsatz();
    THttpResult r;
    // The upload runs inside the callback so that the telegrams it causes are collected; the
    // response leaves through the captured `r`. The ending ".XML" checks that case does not
    // matter.
    auto telegrams = Env().Telegrams([&] { r = Upload({{"a.json", ief}, {"b.XML", xml}}, Env().Meier()); });
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Body, "");
    const int n1 = before + 1, n2 = before + 2;
    ASSERT_EQ(LastEinsatz(), n2);
    const std::string e1 = std::to_string(n1), e2 = std::to_string(n2);
    // Each incident's telegram precedes those of its units. The second file names HLF and DLK
    // again although it cannot take them, and ELW ALT although it stays free.
    EXPECT_EQ(telegrams, (std::vector<std::string>{"EINSATZ|NEW|" + e1, "UPDATE|EMITTEL|ZWEI DLK 1",
                                                   "UPDATE|EMITTEL|ZWEI HLF 1", "EINSATZ|NEW|" + e2,
                                                   "UPDATE|EMITTEL|ZWEI HLF 1", "UPDATE|EMITTEL|ZWEI DLK 1",
                                                   "UPDATE|EMITTEL|ZWEI ELW ALT"}));

    // the IEF incident: basic data, journal with the server's types, units in their new sections
    EXPECT_EQ(S("SELECT CONCAT_WS('|', STATUS, INTERNE_NUMMER, STICHWORT_KLARTEXT, SCHLAGWORT, MELDENDER, "
                "MELDEWEG_TELEFON, ORT, KOORDX, KOORDY) FROM einsaetze WHERE EINSATZNUMMER = " +
                e1),
              "Alarmiert|80001|Brand 3 – Wohnhaus|Dachstuhl <voll> & \"Rauch\"|Hans Müller|0171 2345|"
              "Hauptstraße 12a, Musterstadt|7.4653|51.5136");
    // Compared on its own because the text contains a line feed, which the fixture wrote as an SQL
    // escape.
    EXPECT_EQ(S("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + e1),
              "Starke Rauchentwicklung\nINFO: Personen vermisst");
    // The filter drops the third journal row, which has no VERLAUFID. In the second entry the type
    // INFO has become "Meldung", and the three bars in a row show that VON and AN hold empty
    // texts: CONCAT_WS would have skipped a NULL together with its separator.
    EXPECT_EQ(
        S("SELECT GROUP_CONCAT(CONCAT_WS('|', ADD_TIMESTAMP, ADD_USER, VERLAUFID, TYP, VON, AN, EINTRAG) "
          "ORDER BY ID SEPARATOR '#') FROM einsatzverlauf WHERE EINSATZNUMMER = " +
          e1 + " AND VERLAUFID <> ''"),
        "2026-12-16 08:16:00|IEF Meier|V1|Eintrag|ELW|Florian 2/10|Lage: <Feuer> & Rauch#"
        "2026-12-16 08:17:30|IEF Meier|V2|Meldung|||Zeile 1\r\nZeile 2");
    // Counts the row that the filter above left out, so even an almost empty entry is imported.
    EXPECT_EQ(S("SELECT COUNT(*) FROM einsatzverlauf WHERE EINSATZNUMMER = " + e1), "3");
    // An entry from an IEF file carries no seal, unlike those of the XML import below.
    EXPECT_EQ(S("SELECT CHECKSUM IS NULL FROM einsatzverlauf WHERE EINSATZNUMMER = " + e1 + " LIMIT 1"), "1");
    EXPECT_EQ(S("SELECT COUNT(*) FROM einsatzabschnitte WHERE EINSATZNUMMER = " + e1), "4");
    // The parent has to be the new id of "Abschnitt Nord", not 800012, the id it has in the
    // fixture.
    EXPECT_EQ(S("SELECT PARENT FROM einsatzabschnitte WHERE EINSATZNUMMER = " + e1 +
                " AND BEZEICHNUNG = 'UA Nord 1'"),
              SectionId(n1, "Abschnitt Nord"));
    // The five crew figures are those of the fixture: 1, 1 and 6 make 8 in total, 4 of them
    // counted in BESATZUNG_PA.
    EXPECT_EQ(
        S("SELECT CONCAT_WS('|', EINSATZ, ABSCHNITT, BESATZUNG_1, BESATZUNG_2, BESATZUNG_3, BESATZUNG_GES, "
          "BESATZUNG_PA) FROM einsatzmittel WHERE RUFNAME = 'ZWEI HLF 1'"),
        e1 + "|" + SectionId(n1, "Abschnitt Nord") + "|1|1|6|8|4");
    EXPECT_EQ(S("SELECT ABSCHNITT FROM einsatzmittel WHERE RUFNAME = 'ZWEI DLK 1'"),
              SectionId(n1, "UA Nord 1"));
    // Two deployments only; ELW ALT, whose deployment is inactive, does not come through the IEF
    // file.
    EXPECT_EQ(S("SELECT GROUP_CONCAT(CONCAT(RUFNAME, ':', BESATZUNG_GES) ORDER BY RUFNAME) FROM em_einsaetze "
                "WHERE EINSATZNUMMER = " +
                e1),
              "ZWEI DLK 1:2,ZWEI HLF 1:8");

    // the XML incident: every table, sections re-mapped, journal seals as stored, the import note; the
    // file's UNIQUE_ID is the new incident's EXTERNAL_ID
    EXPECT_EQ(S("SELECT CONCAT_WS('|', STATUS, EXTERNAL_ID, STICHWORT, OBJEKTNAME, BEMERKUNG, EROEFF) FROM "
                "einsaetze "
                "WHERE EINSATZNUMMER = " +
                e2),
              "Erfasst|u-e-80001|B3|Haus \xF0\x9F\x94\xA5|ZeileSteuer\tTab|2026-12-16 08:15:00");
    // Both ids are looked up once and then serve as the expected targets of the references in the
    // other tables.
    const std::string nord = SectionId(n2, "Abschnitt Nord"), ua = SectionId(n2, "UA Nord 1");
    // One fewer than through IEF, although both files stem from the same four sections.
    EXPECT_EQ(S("SELECT COUNT(*) FROM einsatzabschnitte WHERE EINSATZNUMMER = " + e2), "3");
    EXPECT_EQ(S("SELECT PARENT FROM einsatzabschnitte WHERE ID = " + ua), nord);
    EXPECT_EQ(S("SELECT CONCAT_WS('|', ABSCHNITT_ID, NAME, VORNAME, GEBDATUM) FROM patienten WHERE "
                "EINSATZNUMMER = " +
                e2),
              nord + "|Schmidt|Jörg|01.02.1980");
    // The file refers to 800013, the fixture's id of "UA Nord 1"; the import must have translated
    // it.
    EXPECT_EQ(S("SELECT EA_ID FROM ea_schaeden WHERE EINSATZNUMMER = " + e2), ua);
    // -1 means no section and matches no id in the file, so it is kept while 800012 is replaced by
    // the new id.
    EXPECT_EQ(
        S("SELECT GROUP_CONCAT(CONCAT(BEZEICHNUNG, ':', ABSCHNITT_ID) ORDER BY ID) FROM ressourcen_einsatz "
          "WHERE EINSATZNUMMER = " +
          e2),
        "Atemschutz:" + nord + ",Wasser:-1");
    // The seal is the fixture's row of 64 letters, which no calculation would produce, so it was
    // copied. The user name also stays bare here, without the "IEF " in front.
    EXPECT_EQ(S("SELECT GROUP_CONCAT(CONCAT_WS('|', ADD_USER, CHECKSUM, ADD_TIMESTAMP) ORDER BY ID) FROM "
                "einsatzverlauf WHERE EINSATZNUMMER = " +
                e2 + " AND VERLAUFID = 'V1'"),
              "Meier|" + std::string(64, 'a') + "|2026-12-16 08:16:00");
    EXPECT_EQ(S("SELECT MELDUNG FROM rueckmeldungen WHERE EINSATZNUMMER = " + e2), "Feuer aus");
    // Identified by the user "Import". HLF and DLK are listed because the first file of the same
    // upload already holds them; ELW ALT is not, as its deployment is inactive and asks for no
    // assignment.
    EXPECT_EQ(
        S("SELECT EINTRAG FROM massnahmen WHERE EINSATZNUMMER = " + e2 + " AND ADD_USER = 'Import'"),
        "Einsatz aus XML-Import erzeugt.\r\n\r\nDer Import hat folgende Einschränkungen: \r\n"
        "- Das Einsatzmittel \"ZWEI HLF 1\" wurde ignoriert, da es sich noch in einem anderen Einsatz "
        "befindet.\r\n- Das Einsatzmittel \"ZWEI DLK 1\" wurde ignoriert, da es sich noch in einem anderen "
        "Einsatz befindet.");
    // The fixture's own measure plus the import note.
    EXPECT_EQ(S("SELECT COUNT(*) FROM massnahmen WHERE EINSATZNUMMER = " + e2), "2");
    // the inactive deployment is a history row; the unit stays free
    EXPECT_EQ(S("SELECT CONCAT_WS('|', AKTIV, DISPONIERT) FROM em_einsaetze WHERE EINSATZNUMMER = " + e2),
              "0|2026-12-16 08:15:30");
    EXPECT_EQ(S("SELECT EINSATZNUMMER FROM einsatzmittel WHERE RUFNAME = 'ZWEI ELW ALT'"), "<NULL>");
}

namespace {
// The rows of each element as name=value maps, the given names left out.
std::map<std::string, std::vector<std::map<std::string, std::string>>>
Rows(const std::string& doc, const std::set<std::string>& skip) {
    // Groups the rows by table name and keeps their order within each table. Names are compared in
    // capitals, so `skip` has to be given in capitals as well.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> r;
    for (const auto& row : ParseEinsatzXML(doc).Children) {
        std::map<std::string, std::string> m;
        for (const auto& c : row.Children)
            if (!skip.count(UpperCase(c.Name))) m[UpperCase(c.Name)] = DecodeXMLValue(XMLElementText(c));
        // The note is added by the import and has no counterpart in the original document, so it
        // would break the comparison.
        if (row.Name == "massnahmen" && m["ADD_USER"] == "Import") continue;
        r[row.Name].push_back(m);
    }
    return r;
}

// Section references as the names of the sections they point to.
std::vector<std::string> References(const std::string& doc) {
    // A first pass collects the names of all sections, because a row may stand in the document
    // before the section it refers to.
    std::map<std::string, std::string> names;
    auto root = ParseEinsatzXML(doc);
    for (const auto& row : root.Children)
        if (row.Name == "einsatzabschnitte")
            names[XMLChildValue(row.Children, "ID", "")] = XMLChildValue(row.Children, "BEZEICHNUNG", "");
    std::vector<std::string> r;
    for (const auto& row : root.Children) {
        // These four columns can hold a section id. The incident's own row is left out, and empty
        // or absent values give no entry.
        for (const char* ref : {"ABSCHNITT", "ABSCHNITT_ID", "EA_ID", "PARENT"}) {
            if (row.Name == "einsatzkopf") continue;
            std::string v = XMLChildValue(row.Children, ref, "");
            if (v.empty()) continue;
            // A translated reference reads "patienten.ABSCHNITT_ID=Abschnitt Nord". A value that
            // is no section id stays as it is, as in "einsatzabschnitte.PARENT=-1". Testing with
            // count() first avoids adding an empty name to the map.
            r.push_back(row.Name + "." + ref + "=" + (names.count(v) ? names[v] : v));
        }
    }
    return r;
}
} // namespace

// Exports, imports and exports again, then compares the two documents in two steps: first the
// plain values with ids left out, then the references by section name. Without the second step a
// row attached to the wrong section would go unnoticed.
TEST_F(EinsatzImport, XMLRoundTripAgreesIdsAside) {
    CreateFixture(70001, "DREI");
    const std::string first = ExportBody(70001, "xml");
    // If the units stayed assigned, the import would leave them out and the second document would
    // lack their rows.
    ReleaseUnits("DREI");
    ASSERT_EQ(Upload({{"einsatz.xml", first}}, Env().Meier()).Status, 200);
    const int n = LastEinsatz();
    const std::string second = ExportBody(n, "xml");
    // Columns that rightly differ after an import: numbers and ids given anew, the section
    // references checked separately, the change time, and STATUS, since the incident turns from
    // "Alarmiert" to "Erfasst". VYXCID is left out as well.
    const std::set<std::string> ids = {"EINSATZNUMMER", "ID",        "PARENT",     "ABSCHNITT",
                                       "ABSCHNITT_ID",  "EA_ID",     "VYXCID",     "LASTCHANGE",
                                       "STATUS",        "UNIQUE_ID", "EXTERNAL_ID"};
    auto a = Rows(first, ids), b = Rows(second, ids);
    // child sections are inserted before the top ones
    std::sort(a["einsatzabschnitte"].begin(), a["einsatzabschnitte"].end());
    // Sections are the one table sorted before comparing; the rows of the others have to come back
    // in the same order.
    std::sort(b["einsatzabschnitte"].begin(), b["einsatzabschnitte"].end());
    EXPECT_EQ(a, b);
    // The order depends on the order of the section rows, hence the sorting. Duplicates are kept,
    // so the number of references is compared as well.
    auto ra = References(first), rb = References(second);
    std::sort(ra.begin(), ra.end());
    std::sort(rb.begin(), rb.end());
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(S("SELECT STATUS FROM einsaetze WHERE EINSATZNUMMER = " + std::to_string(n)), "Erfasst");
    // The exact text without a list of restrictions proves that no row and no unit was left
    // behind.
    EXPECT_EQ(S("SELECT COUNT(*) FROM massnahmen WHERE EINSATZNUMMER = " + std::to_string(n) +
                " AND EINTRAG = 'Einsatz aus XML-Import erzeugt.'"),
              "1");
}

// Imports the same file twice and compares three incidents: the fixture and its two copies. The
// file's UNIQUE_ID may live on as EXTERNAL_ID, but must not be handed to a second incident.
TEST_F(EinsatzImport, EveryXMLImportGetsNewUniqueIds) {
    CreateFixture(50001, "FUENF");
    const std::string xml = ExportBody(50001, "xml");
    std::vector<int> neu;
    for (int i = 0; i < 2; ++i) {
        // Needed in every pass, because the previous import has assigned the units to its own
        // incident.
        ReleaseUnits("FUENF");
        ASSERT_EQ(Upload({{"einsatz.xml", xml}}, Env().Meier()).Status, 200);
        neu.push_back(LastEinsatz());
    }
    // Restricts the queries to the three incidents, for example "(50001, 50002, 50003)" if the
    // copies received those numbers.
    const std::string in = "(50001, " + std::to_string(neu[0]) + ", " + std::to_string(neu[1]) + ")";
    EXPECT_EQ(S("SELECT COUNT(DISTINCT UNIQUE_ID) FROM einsaetze WHERE EINSATZNUMMER IN " + in), "3");
    EXPECT_EQ(S("SELECT COUNT(*) FROM einsaetze WHERE UNIQUE_ID = 'u-e-50001'"), "1");
    for (int n : neu)
        EXPECT_EQ(S("SELECT EXTERNAL_ID FROM einsaetze WHERE EINSATZNUMMER = " + std::to_string(n)),
                  "u-e-50001");
    // the rows of the incidents too (the fixtures of other tests share the file's row ids)
    for (const char* table : {"einsatzabschnitte", "einsatzverlauf", "patienten", "massnahmen",
                              "rueckmeldungen", "ea_schaeden", "ressourcen_einsatz"}) {
        const std::string t = table;
        // Joins the table with itself and counts pairs of rows with equal UNIQUE_ID. The condition
        // a.ID < b.ID keeps a row from pairing with itself and counts each pair once.
        EXPECT_EQ(S("SELECT COUNT(*) FROM " + t + " a JOIN " + t +
                    " b ON a.UNIQUE_ID = b.UNIQUE_ID AND a.ID < b.ID WHERE a.EINSATZNUMMER IN " + in +
                    " AND b.EINSATZNUMMER IN " + in),
                  "0")
            << t;
        // Without this check the zero above would also hold if the import had written no rows at
        // all.
        EXPECT_NE(S("SELECT COUNT(*) FROM " + t + " WHERE EINSATZNUMMER = " + std::to_string(neu[1])), "0")
            << t;
    }
}

// IEF does not return everything unchanged, so the test compares selected keys directly and
// corrects for the known differences in journal and sections before comparing the rest.
TEST_F(EinsatzImport, IEFRoundTripAgreesOnWhatTheReaderTakes) {
    CreateFixture(60001, "VIER");
    const std::string first = ExportBody(60001, "ief");
    ReleaseUnits("VIER");
    ASSERT_EQ(Upload({{"einsatz.json", first}}, Env().Meier()).Status, 200);
    const std::string second = ExportBody(LastEinsatz(), "ief");
    auto a = nlohmann::json::parse(first), b = nlohmann::json::parse(second);
    // The keys are JSON pointers, so one loop reaches both plain and nested values of the basic
    // data.
    for (const char* key :
         {"/keyword", "/phrase", "/situation", "/reporter", "/location/geoLocation", "/officerInCharge"})
        EXPECT_EQ(a["basicData"][nlohmann::json::json_pointer(key)],
                  b["basicData"][nlohmann::json::json_pointer(key)])
            << key;
    // The number of the exported incident comes back as the external number, not the fixture's
    // INTERNE_NUMMER "L-2026-17".
    EXPECT_EQ(b["basicData"]["externalNumber"], "60001");
    // The import joins street, house number and city in the one column ORT, and the next export
    // gives the whole text as the city.
    EXPECT_EQ(b["basicData"]["location"]["detailedAddress"]["city"], "Hauptstraße 12a, Musterstadt");
    ASSERT_EQ(a["journal"].size(), b["journal"].size());
    // The last entry, the fixture's row of NULLs, is left out of the comparison. Writing i + 1 <
    // size() instead of i < size() - 1 keeps an empty list from wrapping the unsigned value.
    for (size_t i = 0; i + 1 < a["journal"].size(); ++i) {
        auto ja = a["journal"][i], jb = b["journal"][i];
        // The prefix is checked here and the key then removed from both copies, so that the
        // remaining entry can be compared as a whole.
        EXPECT_EQ(jb["editor"], "IEF " + ja["editor"].get<std::string>());
        ja.erase("editor"), jb.erase("editor");
        // INFO is stored as "Meldung" and does not turn back on export, so the original side is
        // adjusted.
        if (ja["type"] == "INFO") ja["type"] = "Meldung";
        // a missing value comes back as an empty text
        for (auto it = jb.begin(); it != jb.end();) {
            // Removes a key only if it is empty and absent from the original; an empty text in
            // place of a real value still fails. erase() returns the next position, so the loop
            // must not advance in that branch.
            if (*it == "" && !ja.contains(it.key()))
                it = jb.erase(it);
            else
                ++it;
        }
        EXPECT_EQ(ja, jb);
    }
    // sections by name, units by call sign with their section's name
    auto sectionNames = [](const nlohmann::json& d) {
        // Maps section ids to names. Ids differ between the documents, so the names are what makes
        // units comparable. Two levels are walked, which is as deep as the fixture goes.
        std::map<std::string, std::string> m;
        std::vector<std::string> tree;
        for (const auto& s : d["sections"]) {
            m[s["id"]] = s["name"];
            tree.push_back(s["name"].get<std::string>() + "/" + s["officerInCharge"].dump());
            if (s.contains("subsections"))
                for (const auto& c : s["subsections"]) {
                    m[c["id"]] = c["name"];
                    tree.push_back(s["name"].get<std::string>() + ">" + c["name"].get<std::string>());
                }
        }
        std::vector<std::string> units;
        for (auto u : d["units"]) {
            // `u` is a copy, so the document itself stays untouched. An id without a known section
            // turns into an empty name, the same on both sides.
            u["sectionId"] = m[u["sectionId"]];
            units.push_back(u.dump());
        }
        // Sections and units end up in one list that is compared in order, so a changed sequence
        // of units fails too.
        tree.insert(tree.end(), units.begin(), units.end());
        return tree;
    };
    EXPECT_EQ(sectionNames(a), sectionNames(b));
}

// Feeds a handwritten document with competing keys, numbers given as texts, an unreadable time, an
// undefined section and three levels of sections, and checks which value wins in each case.
TEST_F(EinsatzImport, IEFReaderKeysUnitsAndNestedSections) {
    // This unit is already bound to incident 1 and must stay there after the import.
    ExecScript("INSERT INTO einsatzmittel (RUFNAME, EINSATZ, EINSATZNUMMER) VALUES ('FUENF BESETZT', 1, 1);");
    // The prefix has 6 characters including its space, so 29 more make 35, five over the length at
    // which the call sign is cut.
    const std::string longName = "FUENF " + std::string(29, 'X'); // 35 characters
    const std::string doc =
        R"({"version": "0.2", "basicData": {"externalID": "E-77", "externalId": "ignoriert",
        "keyword": "THL", "location": {"completeAddress": "Am Hang 3", "geoLocation": {"lat": 50.25, "lng": 8.5,
        "lon": 1.0}}},
        "journal": [{"type": "LOG REQUEST", "time": "keine Zeit", "text": "a&lt;b"}, {"type": "SITUATION", "time": 86400}],
        "units": [{"callsign": ")" +
        longName + R"(", "tacticalForce": {"leader": "x", "subleader": 2, "worker": "3",
            "scba": "1"}, "type": "RTW", "primaryRadio": {"issi": "123456789"}, "sectionId": "9"},
          {"callsign": "FUENF BESETZT", "sectionId": "1"}, {"callsign": "FUENF OHNE", "sectionId": ""}],
        "sections": [{"id": "1", "name": "Oben", "subsections": [{"id": "2", "name": "Mitte", "subsections": [
          {"id": "3", "name": "Unten"}]}]}]})";
    const int before = LastEinsatz();
    THttpResult r;
    auto telegrams = Env().Telegrams([&] { r = Upload({{"fuenf.json", doc}}, Env().Meier()); });
    ASSERT_EQ(r.Status, 200) << r.Body;
    const int n = before + 1;
    const std::string e = std::to_string(n);
    // The telegram carries the call sign in full length although the table holds just 30
    // characters. The occupied unit is announced as well.
    EXPECT_EQ(telegrams,
              (std::vector<std::string>{"EINSATZ|NEW|" + e, "UPDATE|EMITTEL|" + longName,
                                        "UPDATE|EMITTEL|FUENF BESETZT", "UPDATE|EMITTEL|FUENF OHNE"}));
    // "externalID" is taken and "externalId" ignored; likewise "lng" (8.5) prevails over "lon"
    // (1.0). KOORDX is the longitude and KOORDY the latitude.
    EXPECT_EQ(
        S("SELECT CONCAT_WS('|', INTERNE_NUMMER, ORT, KOORDX, KOORDY) FROM einsaetze WHERE EINSATZNUMMER = " +
          e),
        "E-77|Am Hang 3|8.5|50.25");
    // The two English type names of the document are translated to the server's own types.
    EXPECT_EQ(
        S("SELECT GROUP_CONCAT(TYP ORDER BY ID SEPARATOR '|') FROM einsatzverlauf WHERE EINSATZNUMMER = " +
          e),
        "Dokumentation Anforderung|Lagemeldung");
    EXPECT_EQ(S("SELECT EINTRAG FROM einsatzverlauf WHERE EINSATZNUMMER = " + e + " ORDER BY ID LIMIT 1"),
              "a<b");
    // "keine Zeit" cannot be read as a time, so the entry gets the current one. Allowing an hour
    // keeps the check independent of how long the test takes.
    EXPECT_EQ(S("SELECT ADD_TIMESTAMP > NOW() - INTERVAL 1 HOUR FROM einsatzverlauf WHERE EINSATZNUMMER = " +
                e + " ORDER BY ID LIMIT 1"),
              "1");
    // A number counts as seconds since the start of 1970. 86400 seconds are one day, hence
    // midnight on 2 January.
    EXPECT_EQ(S("SELECT ADD_TIMESTAMP FROM einsatzverlauf WHERE EINSATZNUMMER = " + e +
                " ORDER BY ID DESC LIMIT 1"),
              "02.01.1970 00:00:00");
    // The row has to be looked up by the shortened name; a query with all 35 characters would find
    // nothing.
    const std::string cut = longName.substr(0, 30);
    // The leader "x" is no number and counts as 0, the worker "3" is read as a number, so the
    // total is 0 + 2 + 3 = 5. The nine digits of the ISSI are cut to eight for FMSKENNUNG. Section
    // "9" does not exist in the document, which leaves ABSCHNITT at NULL.
    EXPECT_EQ(
        S("SELECT CONCAT_WS('|', FREMDFAHRZEUG, TYP, FMSKENNUNG, EINSATZNUMMER, IFNULL(ABSCHNITT, 'NULL'), "
          "BESATZUNG_1, BESATZUNG_GES, BESATZUNG_PA) FROM einsatzmittel WHERE RUFNAME = '" +
          cut + "'"),
        "1|RTW|12345678|" + e + "|NULL|0|5|1");
    // Both values are as before the upload: still incident 1, and no section although the document
    // names "1".
    EXPECT_EQ(S("SELECT CONCAT_WS('|', EINSATZNUMMER, IFNULL(ABSCHNITT, 'NULL')) FROM einsatzmittel WHERE "
                "RUFNAME = "
                "'FUENF BESETZT'"),
              "1|NULL");
    // One for the long call sign and one for "FUENF OHNE"; the occupied unit gets no deployment.
    EXPECT_EQ(S("SELECT COUNT(*) FROM em_einsaetze WHERE EINSATZNUMMER = " + e), "2");
    EXPECT_EQ(S("SELECT IFNULL(ABSCHNITT, 'NULL') FROM einsatzmittel WHERE RUFNAME = 'FUENF OHNE'"), "NULL");
    // "Unten" sits on the third level, so the reader has to follow nested sections beyond the
    // first step.
    EXPECT_EQ(
        S("SELECT PARENT FROM einsatzabschnitte WHERE EINSATZNUMMER = " + e + " AND BEZEICHNUNG = 'Unten'"),
        SectionId(n, "Mitte"));
    EXPECT_EQ(
        S("SELECT PARENT FROM einsatzabschnitte WHERE EINSATZNUMMER = " + e + " AND BEZEICHNUNG = 'Mitte'"),
        SectionId(n, "Oben"));
}

// Every case must be refused as a whole: the given status and message, no telegram, no incident
// and no journal row. One case puts a good file before a wrong one, so files accepted earlier in
// the same upload must not remain either.
TEST_F(EinsatzImport, BadDocumentsWriteNothing) {
    CreateFixture(90001, "GOLD");
    const std::string xml = ExportBody(90001, "xml"), ief = ExportBody(90001, "ief");
    // Files is a list because the effect of a bad file on its neighbour is tested too. In the
    // message for "falsch.xml", 40 is the position of the wrong end tag: the three start tags take
    // 14, 13 and 11 characters and the "a" is number 39. The byte E4 in "latin1.json" would need
    // two continuation bytes in UTF-8, but "n" follows.
    struct TCase {
        std::vector<std::pair<std::string, std::string>> Files;
        long Status;
        std::string Text;
    } cases[] = {
        {{{"kurz.xml", xml.substr(0, 300)}}, 400, "Ungültiger Aufruf: Die XML-Datei ist unvollständig"},
        {{{"dtd.xml", "<!DOCTYPE einsatzdaten [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><einsatzdaten>"
                      "<einsatzkopf><stichwort>&x;</stichwort></einsatzkopf></einsatzdaten>"}},
         400,
         "Ungültiger Aufruf: Die XML-Datei enthält eine DTD; sie wird nicht gelesen"},
        {{{"entitaet.xml",
           "<einsatzdaten><einsatzkopf><stichwort>&x;</stichwort></einsatzkopf></einsatzdaten>"}},
         400,
         "Ungültiger Aufruf: Die XML-Datei enthält eine unbekannte Entität (&x;)"},
        {{{"ohne.xml", "<einsatzdaten><massnahmen><eintrag>x</eintrag></massnahmen></einsatzdaten>"}},
         400,
         "Ungültiger Aufruf: Die Datei enthält keinen Einsatz"},
        {{{"spalten.xml",
           "<einsatzdaten><einsatzkopf><gibtsnicht>1</gibtsnicht><einsatznummer>5</einsatznummer>"
           "</einsatzkopf></einsatzdaten>"}},
         400,
         "Ungültiger Aufruf: Die Datei enthält keinen Einsatz"},
        {{{"falsch.xml", "<einsatzdaten><einsatzkopf><stichwort>a</ort></einsatzkopf></einsatzdaten>"}},
         400,
         "Ungültiger Aufruf: Die XML-Datei ist fehlerhaft (Zeichen 40): Endtag </ort> passt nicht zu "
         "<stichwort>"},
        {{{"latin1.json", "{\"version\": \"0.2\", \"basicData\": {\"keyword\": \"Br\xE4nde\"}}"}},
         400,
         "Ungültiger Aufruf: Die IEF-Datei ist nicht in UTF-8 kodiert"},
        {{{"kurz.json", ief.substr(0, 120)}},
         400,
         "Ungültiger Aufruf: Die IEF-Datei ist kein gültiges JSON-Dokument"},
        {{{"liste.json", "[1, 2]"}}, 400, "Ungültiger Aufruf: Die IEF-Datei ist kein gültiges JSON-Dokument"},
        {{{"notiz.txt", "hallo"}}, 400, "Ungültige Dateiendung: .txt"},
        {{{"gut.json", ief}, {"danach.txt", "x"}}, 400, "Ungültige Dateiendung: .txt"},
        {{{"..", ief}}, 400, "Ungültiger Dateiname: .."},
    };
    // Taken once before the loop and compared once after it, so a row left by any of the cases is
    // found.
    const int before = LastEinsatz();
    const std::string journal = S("SELECT COUNT(*) FROM einsatzverlauf");
    for (const auto& c : cases) {
        std::vector<std::string> telegrams;
        THttpResult r;
        telegrams = Env().Telegrams([&] { r = Upload(c.Files, Env().Meier()); });
        EXPECT_EQ(r.Status, c.Status) << c.Files[0].first;
        // The file name in the output tells which case failed, since they all run in one test.
        EXPECT_EQ(Fehler(r), c.Text) << c.Files[0].first;
        EXPECT_TRUE(telegrams.empty()) << c.Files[0].first;
    }
    EXPECT_EQ(LastEinsatz(), before);
    EXPECT_EQ(S("SELECT COUNT(*) FROM einsatzverlauf"), journal);
}

// Reads a document with character references, CDATA, indentation and local number and date
// formats, and checks the stored form of each.
TEST_F(EinsatzImport, OldReferencesAreReadAndLongTextsCut) {
    const std::string doc =
        "<?xml version=\"1.0\"?><!-- alt --><einsatzdaten><einsatzkopf><stichwort>A&#x01;B</stichwort>"
        "<meldung>  Smiley &#xD83D;&#xDE00; &#xFC; &#252; &amp;lt; <![CDATA[<roh>]]></meldung>"
        "<schlagwort>" +
        std::string(260, 's') +
        "</schlagwort><status>Geschlossen</status>"
        "<eroeff>16.12.2026</eroeff><bemerkung>Zeile 1\r\n    eingerückt\r\n      tiefer</bemerkung>"
        "<koordx>7.5</koordx><koordy>51,25</koordy></einsatzkopf></einsatzdaten>";
    const int before = LastEinsatz();
    auto r = Upload({{"alt.xml", doc}}, Env().Meier());
    ASSERT_EQ(r.Status, 200) << r.Body;
    const std::string e = std::to_string(before + 1);
    // HEX makes the control character visible: 41 01 42 is "A", the character 1 and "B". The
    // reference is accepted here even though the export leaves such characters out.
    EXPECT_EQ(S("SELECT HEX(STICHWORT) FROM einsaetze WHERE EINSATZNUMMER = " + e), "410142");
    // D83D and DE00 are the two halves of a surrogate pair and must become one character.
    // "&amp;lt;" is decoded once and stays "&lt;", and CDATA passes its tags as text. The leading
    // blanks are gone.
    EXPECT_EQ(S("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + e),
              "Smiley \xF0\x9F\x98\x80 ü ü &lt; <roh>");
    // 260 characters were sent. The text is shortened and the row kept; the log entry checked next
    // records the cut.
    EXPECT_EQ(S("SELECT CHAR_LENGTH(SCHLAGWORT) FROM einsaetze WHERE EINSATZNUMMER = " + e), "250");
    EXPECT_TRUE(LogHas("Import: Text für einsaetze.SCHLAGWORT auf 250 Zeichen gekürzt"));
    // The date without a time becomes midnight, and the decimal comma in 51,25 is read like a
    // point.
    EXPECT_EQ(
        S("SELECT CONCAT_WS('|', STATUS, EROEFF, KOORDX, KOORDY) FROM einsaetze WHERE EINSATZNUMMER = " + e),
        "Geschlossen|2026-12-16 00:00:00|7.5|51.25");
    // The lines after the first are indented by four and six blanks. Four are taken from both, so
    // the deeper line keeps two and their relative indentation survives.
    EXPECT_EQ(S("SELECT BEMERKUNG FROM einsaetze WHERE EINSATZNUMMER = " + e),
              "Zeile 1\r\neingerückt\r\n  tiefer");
}

// One document mixes good rows with rows that cannot be stored. The incident must still be
// created, each failed row be named in the import note or leave no trace if it is a unit without a
// call sign, and journal seals be kept whether they match or not.
TEST_F(EinsatzImport, FailedRowsBecomeRestrictionsAndSealsStayAsStored) {
    // Journal row 7 has an unreadable date, the resource a word for its count, and section 4 a
    // name of 201 characters and a word for its flag. The unit refers to section 4, which stands
    // after it in the file. SIEGEL is a marker that is replaced below.
    const std::string doc =
        "<einsatzdaten><einsatzkopf><stichwort>R1</stichwort></einsatzkopf>"
        "<einsatzverlauf><id>5</id><add_timestamp>01.12.2026 "
        "10:00:00</add_timestamp><add_user>Meier</add_user>"
        "<eintrag>echt</eintrag><checksum>" +
        std::string("SIEGEL") +
        "</checksum></einsatzverlauf>"
        "<einsatzverlauf><id>6</id><add_timestamp>01.12.2026 "
        "10:00:00</add_timestamp><add_user>Meier</add_user>"
        "<eintrag>gefälscht</eintrag><checksum>" +
        std::string(64, 'f') +
        "</checksum></einsatzverlauf>"
        "<einsatzverlauf><id>7</id><add_timestamp>kein Datum</add_timestamp></einsatzverlauf>"
        "<ressourcen_einsatz><bezeichnung>Pumpe</bezeichnung><anzahl>viele</anzahl></ressourcen_einsatz>"
        "<einsatzmittel><aktiv>1</aktiv><status>2</status></einsatzmittel>"
        "<einsatzmittel><id>1</id><rufname>SECHS NEU</rufname><aktiv>1</aktiv><status>2</status>"
        "<abschnitt>4</abschnitt><auftrag>Sichern</auftrag><besatzung_1>3</besatzung_1><unbekannt>x</"
        "unbekannt>"
        "</einsatzmittel>"
        "<einsatzabschnitte><id>4</id><parent>-1</parent><bezeichnung>" +
        std::string(201, 'b') +
        "</bezeichnung><einsatzleitung>viel</einsatzleitung></einsatzabschnitte></einsatzdaten>";
    // the first row carries the seal the server would have written
    std::string sealed = S("SELECT SHA2(CONCAT('2026-12-01 10:00:00', 'Meier', 'VYX', 'echt'), 256)");
    // The seal is computed by the database over the timestamp in SQL form, the user, "VYX" and the
    // text. It therefore has to be put into the finished document afterwards.
    std::string text = ReplaceAll(doc, "SIEGEL", sealed);
    const int before = LastEinsatz();
    THttpResult r;
    auto telegrams = Env().Telegrams([&] { r = Upload({{"r.xml", text}}, Env().Meier()); });
    ASSERT_EQ(r.Status, 200) << r.Body;
    const std::string e = std::to_string(before + 1);
    // The unit without a call sign causes no telegram.
    EXPECT_EQ(telegrams, (std::vector<std::string>{"EINSATZ|NEW|" + e, "UPDATE|EMITTEL|SECHS NEU"}));
    // a unit missing here is created as a foreign vehicle and assigned; its section failed, so it has none
    EXPECT_EQ(
        S("SELECT CONCAT_WS('|', FREMDFAHRZEUG, EINSATZ, STATUS, AUFTRAG, BESATZUNG_1, IFNULL(ABSCHNITT, "
          "'NULL')) FROM einsatzmittel WHERE RUFNAME = 'SECHS NEU'"),
        "1|" + e + "|2|Sichern|3|NULL");
    // The new vehicle also gets its active deployment, with the crew figure from the file.
    EXPECT_EQ(S("SELECT CONCAT_WS('|', AKTIV, BESATZUNG_1) FROM em_einsaetze WHERE EINSATZNUMMER = " + e),
              "1|3");
    // Recomputes the seal from the stored columns and compares. "echt" matches; "gefälscht" keeps
    // its 64 letters and gives 0, so the import neither corrects nor rejects it. Row 7 is missing
    // from the result because it was not stored.
    EXPECT_EQ(
        S("SELECT GROUP_CONCAT(CONCAT(EINTRAG, ':', CHECKSUM = SHA2(CONCAT(ADD_TIMESTAMP, ADD_USER, 'VYX', "
          "EINTRAG), 256)) ORDER BY ID) FROM einsatzverlauf WHERE EINSATZNUMMER = " +
          e),
        "echt:1,gefälscht:0");
    // Failed rows are listed in the order of the file. The resource has no id in the document and
    // is therefore named with "n/a"; the section is named by both its full title and its id 4.
    EXPECT_EQ(S("SELECT EINTRAG FROM massnahmen WHERE EINSATZNUMMER = " + e),
              "Einsatz aus XML-Import erzeugt.\r\n\r\nDer Import hat folgende Einschränkungen: \r\n"
              "- Einsatztagebucheintrag mit Ursprungs-ID \"7\" konnte nicht importiert werden.\r\n"
              "- Ressource mit Ursprungs-ID \"n/a\" konnte nicht importiert werden.\r\n"
              "- Abschnitt \"" +
                  std::string(201, 'b') + "\" mit Ursprungs-ID \"4\" konnte nicht importiert werden.");
    EXPECT_EQ(S("SELECT ADD_USER FROM massnahmen WHERE EINSATZNUMMER = " + e), "Import");
    EXPECT_TRUE(LogHas("Fehler bei Verarbeitung von Einsatz-Element (einsatzverlauf) bei XML-Import: "));
    EXPECT_TRUE(LogHas("Fehler bei Verarbeitung von Abschnitt bei XML-Import: "));
}

// The document is valid, so the missing login is the sole reason for the refusal.
TEST_F(EinsatzImport, NotLoggedInIsRefused) {
    const int before = LastEinsatz();
    auto r = Upload(
        {{"a.xml", "<einsatzdaten><einsatzkopf><stichwort>x</stichwort></einsatzkopf></einsatzdaten>"}}, "");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(LastEinsatz(), before);
}

// The exchange reader takes a peer's texts as the API does: the entities of "<" and ">" once.
TEST_F(EinsatzImport, IEFTextsArriveOnceAsTheApiReadsThem) {
    // Each sample text takes two ways into the database, as the situation of the incident and as a
    // journal entry, and must arrive in the same form on both.
    for (const TPeerText& t : PeerTexts()) {
        // json::array states outright that the journal is a list; bare braces would leave it to
        // the library to choose between a list and an object.
        const nlohmann::json doc = {
            {"version", "0.2"},
            {"basicData", {{"situation", t.Sent}, {"keyword", "THL"}}},
            {"journal", nlohmann::json::array({{{"type", "LOG REQUEST"}, {"text", t.Sent}}})}};
        const int before = LastEinsatz();
        auto r = Upload({{"texte.json", doc.dump()}}, Env().Meier());
        ASSERT_EQ(r.Status, 200) << r.Body;
        const std::string e = std::to_string(before + 1);
        EXPECT_EQ(S("SELECT MELDUNG FROM einsaetze WHERE EINSATZNUMMER = " + e), t.Stored) << t.Sent;
        EXPECT_EQ(S("SELECT EINTRAG FROM einsatzverlauf WHERE EINSATZNUMMER = " + e), t.Stored) << t.Sent;
    }
}

// A carriage return leaves as a reference, so that a reader of the document keeps CR LF, and comes back.
TEST_F(EinsatzImport, XMLKeepsCarriageReturns) {
    CreateFixture(80007, "CRLF");
    // The line end is built from character codes, so the stored bytes are certainly 0D 0A.
    ExecScript(
        "UPDATE einsaetze SET MELDUNG = CONCAT('Zeile 1', CHAR(13 USING utf8mb4), CHAR(10 USING utf8mb4), "
        "'Zeile 2') WHERE EINSATZNUMMER = 80007");
    const std::string xml = ExportBody(80007, "xml");
    // A conforming XML parser turns a raw CR LF into a single LF, so the carriage return has to be
    // written as a reference, while the line feed can stay as it is.
    EXPECT_NE(xml.find("Zeile 1&#13;\nZeile 2"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("Zeile 1\r"), std::string::npos);
    ReleaseUnits("CRLF");
    const int before = LastEinsatz();
    auto r = Upload({{"crlf.xml", xml}}, Env().Meier());
    ASSERT_EQ(r.Status, 200) << r.Body;
    // Comparing the bytes in HEX shows a lost carriage return, which would be hard to spot in
    // plain text.
    EXPECT_EQ(S("SELECT HEX(MELDUNG) FROM einsaetze WHERE EINSATZNUMMER = " + std::to_string(before + 1)),
              S("SELECT HEX(MELDUNG) FROM einsaetze WHERE EINSATZNUMMER = 80007"));
}
