// The export route: the fixture incident as XML and IEF documents byte for byte, and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "austausch.h"
#include "support/testdb.h"

using namespace vyx;
using namespace vyx::test;

namespace {
// CreateFixture() gives this number the short UNIQUE_IDs, and the row ids are derived from it as
// well. Another number would therefore change the documents and require new golden files.
constexpr int kFixture = 90001;

// The tests share one fixture incident and read it without altering it. A test that needs other
// rows inserts an incident under a different number.
class EinsatzExport : public ::testing::Test {
protected:
    // Env() has to run first so that the environment is prepared before rows are inserted. From
    // the second test on, CreateFixture() returns at once.
    void SetUp() override {
        Env();
        CreateFixture(kFixture, "GOLD");
    }
};
} // namespace

// The body passes through Golden(), so a run with the update variable set stores the new document
// and then compares it with itself.
TEST_F(EinsatzExport, XMLDocumentOfTheFixture) {
    auto r = Export(std::to_string(kFixture), "xml", Env().Meier());
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type"), "text/xml");
    EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"vyx.xml\"");
    EXPECT_EQ(r.Body, Golden("einsatz.xml", r.Body));
    // plain ASCII; the forbidden control character is left out and logged
    for (unsigned char c : r.Body) EXPECT_LT(c, 128);
    // The character in question is the CHAR(1) that the fixture places in BEMERKUNG.
    EXPECT_TRUE(LogHas("in XML unzulässige Steuerzeichen ausgelassen"));
}

// The format is written in capitals here and in small letters elsewhere, so the route has to
// accept both.
TEST_F(EinsatzExport, IEFDocumentOfTheFixture) {
    auto r = Export(std::to_string(kFixture), "IEF", Env().Meier());
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("content-type"), "text/json; charset=utf-8");
    EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"vyx.json\"");
    EXPECT_EQ(r.Body, Golden("einsatz.json", r.Body));
}

// No fixture uses number 7. A well-formed number without an incident is no error: the answer is
// 200 with an empty frame.
TEST_F(EinsatzExport, UnknownIncidentGivesEmptyDocuments) {
    auto x = Export("7", "XML", Env().Meier());
    EXPECT_EQ(x.Status, 200);
    EXPECT_EQ(x.Body, "<einsatzdaten></einsatzdaten>");
    auto j = Export("7", "ief", Env().Meier());
    EXPECT_EQ(j.Status, 200);
    EXPECT_EQ(j.Body, Golden("leer.json", j.Body));
}

// An unknown format answers 400, while a missing format or an unusable number is reported as a
// missing right with 403. "12x" shows that a number with trailing letters is not read as 12.
TEST_F(EinsatzExport, Refusals) {
    struct TCase {
        std::string Nummer, Format;
        long Status;
        std::string Text;
    } cases[] = {
        {"90001", "pdf", 400, "Ungültiger Aufruf: Unbekanntes Format"},
        {"90001", "", 403, "Keine Berechtigung: Format fehlt"},
        {"12x", "xml", 403, "Keine Berechtigung: Einsatznummer fehlt oder ist ungültig"},
        {"", "ief", 403, "Keine Berechtigung: Einsatznummer fehlt oder ist ungültig"},
    };
    for (const auto& c : cases) {
        auto r = Export(c.Nummer, c.Format, Env().Meier());
        EXPECT_EQ(r.Status, c.Status) << c.Nummer << "/" << c.Format;
        EXPECT_EQ(Fehler(r), c.Text) << c.Nummer << "/" << c.Format;
    }
    // The parameters are valid, so the method alone causes the refusal.
    auto get = Env().Get("/einsatzexport?einsatznummer=90001&format=xml", Env().Meier());
    EXPECT_EQ(get.Status, 400);
    EXPECT_TRUE(LogHas("Ungültiger Aufruf: Falsche Request Methode"));
    auto anonym = Export("90001", "xml", "");
    EXPECT_EQ(anonym.Status, 403);
    EXPECT_EQ(Fehler(anonym), "Keine Berechtigung: Nutzer nicht eingeloggt");
}

// The body is checked besides the status, since a refusal must not carry the document along.
TEST_F(EinsatzExport, DepartmentSeesOnlyReleasedIncidents) {
    auto r = Export(std::to_string(kFixture), "xml", Env().Abteilung());
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body.find("<einsatzdaten>"), std::string::npos);
}

// INSERT IGNORE lets the function row survive from an earlier run. The login itself must succeed,
// otherwise the 403 below would say nothing about the user level.
TEST_F(EinsatzExport, LevelWithoutIncidentFolderGets403) {
    ExecScript("INSERT IGNORE INTO lf_funktionen (FUNKTION, USERLEVEL, ABTEILUNG, ALLGEMEIN) VALUES "
               "('Lager', 'lager', NULL, 1);");
    std::string info = Env().Login("Meier", "Lager");
    ASSERT_FALSE(info.empty()) << Env().Server().LogText().substr(Env().Server().LogText().size() - 2000);
    auto r = Export(std::to_string(kFixture), "xml", info);
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(r.Body.empty());
}

// Of the three sections, 900111 has NULL and 900113 has -1 as parent, so both are top level;
// 900112 points to 900111 and must appear beneath it and not in the outer list.
TEST_F(EinsatzExport, IEFSectionsWithoutParentAreTopLevel) {
    // the sector actions write no parent (NULL) for a top-level sector; older rows hold -1
    ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (90011, 'Erfasst');"
               "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, PARENT) VALUES "
               "(900111, 90011, 'Nord', NULL), (900112, 90011, 'Nord 1', 900111), "
               "(900113, 90011, 'Süd', -1);");
    auto r = Export("90011", "ief", Env().Meier());
    ASSERT_EQ(r.Status, 200) << r.Body;
    auto doc = nlohmann::json::parse(r.Body);
    // The sizes are asserted, not just expected, because the lines below index into the lists.
    ASSERT_EQ(doc["sections"].size(), 2u) << r.Body;
    EXPECT_EQ(doc["sections"][0]["name"], "Nord");
    ASSERT_EQ(doc["sections"][0]["subsections"].size(), 1u) << r.Body;
    EXPECT_EQ(doc["sections"][0]["subsections"][0]["name"], "Nord 1");
    EXPECT_EQ(doc["sections"][1]["name"], "Süd");
}
