// Two browsers on one record in headless Chromium: a save from a page built before another user's change
// is refused beside its form with the other user's name and writes nothing; from the fresh page the save
// writes only what the user changed (a sector's telephone keeps the channel another user set, a
// patient's name keeps the triage class and tag another user set).
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/passwordhash.h"
#include "support/browsersuite.h"
#include "support/scalar.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;

namespace {
std::string Wert(const std::string& sql) {
    return test::ScalarText(sql, "<keine>", "<keine>");
}

class BrowserZeilenstand : public test::TBrowserSuite {
protected:
    static void SetUpTestSuite() {
        if (!StartServer()) return;
        test::TruncateTables({"benutzer", "user_logins", "lf_funktionen", "lf_benutzer_funktionen"});
        test::ExecScript(
            "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, mfa_typ) VALUES "
            "('Leiter', '" +
            HashPassword("Leiter", "Lage#2024") + "', 1, 0, 0), ('Vertreter', '" +
            HashPassword("Vertreter", "Lage#2024") +
            "', 1, 0, 0);\n"
            "INSERT INTO lf_funktionen (FUNKTION, userlevel, abteilung, ALLGEMEIN, HIDE_ON_LOGIN) "
            "VALUES ('ELW 1', '', NULL, 1, '0')");
        StartBrowsers(2);
        A = Browser(0);
        B = Browser(1);
    }
    void SetUp() override {
        TBrowserSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::TruncateTables({"einsaetze", "einsatzabschnitte", "patienten", "patientenverlauf",
                              "ea_schaeden", "ressourcen_einsatz"});
        test::ExecScript("INSERT INTO einsaetze (EINSATZNUMMER, STATUS) VALUES (7, 'Alarmiert')");
    }

    static void Oeffnen(test::TWebDriver& d, const std::string& benutzer, const std::string& pfad,
                        const std::string& titel) {
        ASSERT_TRUE(LoginThroughForm(d, benutzer, "Lage#2024")) << d.CurrentUrl();
        d.Navigate(Base + pfad);
        ASSERT_TRUE(d.WaitForText("h1.seitentitel", titel)) << d.CurrentUrl();
    }

    static inline test::TWebDriver* A = nullptr;
    static inline test::TWebDriver* B = nullptr;
};
} // namespace

TEST_F(BrowserZeilenstand, SectorChannelAndTelephoneFromTwoBrowsers) {
    test::ExecScript(
        "INSERT INTO einsatzabschnitte (ID, EINSATZNUMMER, BEZEICHNUNG, KANAL, TELEFON) VALUES (21, 7, "
        "'Abschnitt Nord', 'K1', '0611-1')");
    const std::string seite = "/html/einsatz/abschnitte?einsatznummer=7";
    Oeffnen(*A, "Leiter", seite, "Einsatz 7");
    Oeffnen(*B, "Vertreter", seite, "Einsatz 7"); // built before the first change
    const std::string bearbeiten = "#abschnitt-baum li[data-id='21'] > .abschnitt-bearbeiten";
    const std::string formular = "#abschnitt-bearbeiten-21";
    auto gespeichert = [] {
        return Wert(
            "SELECT CONCAT_WS('|', KANAL, TELEFON, LASTCHANGE_USER) FROM einsatzabschnitte WHERE ID = 21");
    };

    // the second has the sector's form open (an open form keeps its values while the page follows
    // others' changes live) when the first sets the channel
    B->Click(bearbeiten);
    A->Click(bearbeiten);
    A->Type("#ab-21-kanal", "K7");
    A->MarkPage();
    A->Click(formular + " button[type=submit]");
    ASSERT_TRUE(A->WaitForNewPage());
    EXPECT_EQ(gespeichert(), "K7|0611-1|Leiter");

    // the second changes only the telephone in the older form: refused beside the form
    EXPECT_EQ(B->Property(B->Element("#ab-21-kanal"), "value"), "K1");
    B->Type("#ab-21-telefon", "0611-2");
    B->Click(formular + " button[type=submit]");
    ASSERT_TRUE(B->WaitForText(formular + "-meldung", "Der Abschnitt wurde inzwischen von Leiter geändert"));
    EXPECT_EQ(gespeichert(), "K7|0611-1|Leiter");
    Shot(*B, "zeilenstand-abschnitt-abgelehnt");

    // from the fresh page the telephone goes alone: the channel stays
    B->Navigate(Base + seite);
    ASSERT_TRUE(B->WaitForText("h1.seitentitel", "Einsatz 7"));
    B->Click(bearbeiten);
    EXPECT_EQ(B->Property(B->Element("#ab-21-kanal"), "value"), "K7");
    B->Type("#ab-21-telefon", "0611-2");
    B->MarkPage();
    B->Click(formular + " button[type=submit]");
    ASSERT_TRUE(B->WaitForNewPage());
    EXPECT_EQ(gespeichert(), "K7|0611-2|Vertreter");
}

TEST_F(BrowserZeilenstand, TriageAndNameOfOnePatientFromTwoBrowsers) {
    test::ExecScript(
        "INSERT INTO patienten (ID, EINSATZNUMMER, PATNUMMER, NAME, SICHTUNGSKATEGORIE, TAGS) VALUES "
        "(31, 7, 'P-31', 'Adler', 'SK2', '')");
    const std::string seite = "/html/manv/manveinsatz?einsatznummer=7";
    Oeffnen(*A, "Leiter", seite, "MANV");
    Oeffnen(*B, "Vertreter", seite, "MANV");
    const std::string bearbeiten = "#manvpatienten tr[data-patient='31'] .patient-bearbeiten";
    auto gespeichert = [] {
        return Wert(
            "SELECT CONCAT_WS('|', NAME, SICHTUNGSKATEGORIE, TAGS, LASTCHANGE_USER) FROM patienten WHERE "
            "ID = 31");
    };
    // the second user has opened the patient before the first user's change
    B->Click(bearbeiten);
    EXPECT_EQ(B->Property(B->Element("#p-kat"), "value"), "SK2");

    // the first user triages SK1 and tags the emergency doctor
    A->Click(bearbeiten);
    A->Click("#p-kat option[value='SK1']");
    A->Click("#manv-patient input[name='TAG_NOTARZT']");
    A->MarkPage();
    A->Click("#manv-patient button[type=submit]");
    ASSERT_TRUE(A->WaitForNewPage());
    EXPECT_EQ(gespeichert(), "Adler|SK1|Notarzt|Leiter");

    // the second changes only the name in the older form: refused beside the form, nothing written
    B->Type("#p-name", "Falke");
    B->Click("#manv-patient button[type=submit]");
    ASSERT_TRUE(B->WaitForText("#manv-patient-meldung", "Der Patient wurde inzwischen von Leiter geändert"));
    EXPECT_EQ(gespeichert(), "Adler|SK1|Notarzt|Leiter");
    Shot(*B, "zeilenstand-manv-abgelehnt");

    // opened again from the list as it stands now, the name goes alone: class and tag stay
    B->Navigate(Base + seite);
    ASSERT_TRUE(B->WaitForText("h1.seitentitel", "MANV"));
    B->Click(bearbeiten);
    EXPECT_EQ(B->Property(B->Element("#p-kat"), "value"), "SK1");
    EXPECT_EQ(B->Property(B->Element("#manv-patient input[name='TAG_NOTARZT']"), "checked"), true);
    B->Type("#p-name", "Falke");
    B->MarkPage();
    B->Click("#manv-patient button[type=submit]");
    ASSERT_TRUE(B->WaitForNewPage());
    EXPECT_EQ(gespeichert(), "Falke|SK1|Notarzt|Vertreter");
    EXPECT_EQ(Wert("SELECT EINTRAG FROM patientenverlauf ORDER BY ID DESC LIMIT 1"),
              "Patientendaten mit Kategorie \"SK1\" gespeichert.");
}
