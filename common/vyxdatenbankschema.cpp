// Schema upkeep of the database component.
#include <regex>
#include <stdexcept>

#include "common/vyxdatenbank.h"

namespace vyx {

namespace {

// Separator between the lines of one message and also between the messages of Protokoll.
const char* const kCRLF = "\r\n";

std::string Label(const TDbSchemaSchritt& s) {
    switch (s.Art) {
    case TDbObjektArt::doaTabelle:
        return "Tabelle " + s.Tabelle;
    case TDbObjektArt::doaSpalte:
        return "Spalte " + s.Tabelle + "." + s.Objekt;
    case TDbObjektArt::doaTrigger:
        return "Trigger " + s.Objekt + " auf " + s.Tabelle;
    }
    // Reached only by a value outside the three kinds; the table name then has to do as label.
    return s.Tabelle;
}

std::string Lines(std::initializer_list<std::string> parts) {
    std::string r;
    for (const std::string& p : parts) {
        // The break goes before a part and only once text is there, so the result neither starts
        // nor ends with one because of the joining.
        if (!r.empty()) r += kCRLF;
        r += p;
    }
    return r;
}

// Takes the statement apart from the step, because a renewed trigger is run with a rewritten text
// that differs from Schritt.Ddl.
std::string MeldungFuer(const TDbSchemaSchrittBefund& b, const std::string& statement) {
    const std::string l = Label(b.Schritt);
    switch (b.Ergebnis) {
    case TDbSchemaErgebnis::dseVorhanden:
        return l + ": bereits vorhanden.";
    case TDbSchemaErgebnis::dseAngelegt:
        return l + ": fehlte und wurde angelegt.";
    case TDbSchemaErgebnis::dseErneuert:
        return l + ": war vorhanden, wich aber vom erwarteten Stand ab und wurde erneuert.";
    case TDbSchemaErgebnis::dseFehltUngeprueft:
        // Shows Ddl itself: with this result nothing was run, so no rewritten statement exists.
        return Lines({l + " fehlt und wurde NICHT angelegt, weil die automatische",
                      "Schemapflege abgeschaltet ist.", "Benoetigt fuer: " + b.Schritt.Zweck,
                      "Von Hand auszufuehren:", "  " + b.Schritt.Ddl});
    case TDbSchemaErgebnis::dseFehltFremd:
        return Lines({l + " fehlt in der Datenbank.", "Benoetigt fuer: " + b.Schritt.Zweck,
                      "Dieses Objekt gehoert zum VYX-Kern und wird von mehreren Produkten geteilt.",
                      "Die Anwendung legt es deshalb NICHT selbst an - und es sollte auch nicht von",
                      "Hand angelegt werden. Der richtige Weg ist das Datenbank-Update-Werkzeug",
                      "(Tessvarn). Steht die Datenbank auf einem aelteren Stand, bringt das Update",
                      "sie nach; fehlt das Objekt danach immer noch, ist die Datenbank nicht die,",
                      "fuer die diese Anwendung gebaut wurde."});
    case TDbSchemaErgebnis::dseFehlgeschlagen:
        // Shows the statement as it was attempted together with Fehlertext, so both must be set
        // before the message is built.
        return Lines(
            {l + " fehlt und konnte NICHT angelegt werden.", "Benoetigt fuer: " + b.Schritt.Zweck,
             "Meldung der Datenbank: " + b.Fehlertext, "Ausgefuehrtes Statement:", "  " + statement,
             "Haeufigste Ursache sind fehlende Rechte (CREATE / ALTER / TRIGGER) fuer den",
             "Datenbankbenutzer der Anwendung. Das Statement laesst sich auch von Hand ausfuehren."});
    }
    return l + ": unbekanntes Ergebnis.";
}

// The trigger's statement as one that replaces the trigger in a single step ("CREATE [DEFINER=...]
// TRIGGER" becomes "CREATE OR REPLACE [DEFINER=...] TRIGGER"), so that a failed renewal keeps the old
// trigger. Any other statement stays as it is.
std::string ErneuernderTrigger(const std::string& ddl) {
    // Compiled once, on the first call. Group 1 is the CREATE, group 2 the white space after it,
    // group 3 the optional DEFINER clause up to the word TRIGGER; upper and lower case are alike.
    static const std::regex create(R"(^(\s*CREATE)(\s+)(?!OR\s)((DEFINER\s*=\s*\S+\s+)?TRIGGER\b))",
                                   std::regex::icase);
    std::smatch m;
    // A text that already says CREATE OR REPLACE does not match either, so applying the function
    // twice changes nothing more.
    if (!std::regex_search(ddl, m, create)) return ddl;
    // Everything from group 3 on is copied from ddl, which keeps the trigger body untouched:
    // "CREATE DEFINER=a@b TRIGGER t" becomes "CREATE OR REPLACE DEFINER=a@b TRIGGER t".
    return m[1].str() + " OR REPLACE" + m[2].str() + ddl.substr(size_t(m.position(3)));
}

} // namespace

// Used on both sides of the comparison in StelleSchemaSicher, so that a body stored with other
// indentation or line ends does not count as different.
std::string NormalisiereTriggerRumpf(std::string_view Rumpf) {
    std::string r;
    r.reserve(Rumpf.size());
    for (char c : Rumpf) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            // Adds no blank at the start or after another blank, so at most one is left to trim at
            // the end: "\tBEGIN\r\n  SET" becomes "BEGIN SET".
            if (!r.empty() && r.back() != ' ') r += ' ';
        } else {
            r += c;
        }
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
}

// Works through the steps in the order given, and a failed one does not stop those after it. A
// table must therefore stand before its columns and triggers. An empty list gives success and an
// empty protocol.
TDbSchemaBefund TVYXDatabase::StelleSchemaSicher(const std::vector<TDbSchemaSchritt>& Schritte,
                                                 bool NurPruefen) {
    TDbSchemaBefund befund;
    befund.Schritte.reserve(Schritte.size());
    for (const TDbSchemaSchritt& s : Schritte) {
        TDbSchemaSchrittBefund b;
        b.Schritt = s;
        // Declared outside the try block, since the message built after the catch still needs it.
        std::string statement = s.Ddl;
        try {
            // For tables and columns different stays false: only their existence is checked, not
            // their definition.
            bool present = false, different = false;
            switch (s.Art) {
            case TDbObjektArt::doaTabelle:
                present = CheckTabelleExistiert(s.Tabelle);
                break;
            case TDbObjektArt::doaSpalte:
                present = CheckColumnExistiert(s.Tabelle, s.Objekt);
                break;
            case TDbObjektArt::doaTrigger:
                present = CheckTriggerExistiert(s.Objekt);
                // The stored body is fetched only if the trigger exists and an expected body is
                // given.
                if (present && !s.Sollrumpf.empty())
                    different = NormalisiereTriggerRumpf(TriggerRumpf(s.Objekt)) !=
                                NormalisiereTriggerRumpf(s.Sollrumpf);
                break;
            }
            if (present && !different) {
                b.Ergebnis = TDbSchemaErgebnis::dseVorhanden;
            } else if (s.Fremd) {
                // Tested before NurPruefen, so an object of the shared core gets its own advice in
                // a checking run too, and its Ddl is never run.
                b.Ergebnis = TDbSchemaErgebnis::dseFehltFremd;
            } else if (NurPruefen) {
                b.Ergebnis = TDbSchemaErgebnis::dseFehltUngeprueft;
            } else {
                // Only a trigger that exists with another body is rewritten; a missing one is
                // created with its Ddl as given.
                if (different) statement = ErneuernderTrigger(s.Ddl);
                // Text protocol: colons in trigger bodies stay literal.
                Guard([&] { Conn().ExecDirect(statement); });
                b.Ergebnis = different ? TDbSchemaErgebnis::dseErneuert : TDbSchemaErgebnis::dseAngelegt;
            }
        } catch (const std::exception& e) {
            // Covers the existence checks as well as the statement, so a failed lookup also ends
            // here.
            b.Ergebnis = TDbSchemaErgebnis::dseFehlgeschlagen;
            b.Fehlertext = e.what();
        }
        b.Meldung = MeldungFuer(b, statement);
        // One such step makes the whole run unsuccessful; later steps never set the flag back.
        if (b.Ergebnis == TDbSchemaErgebnis::dseFehltUngeprueft ||
            b.Ergebnis == TDbSchemaErgebnis::dseFehltFremd ||
            b.Ergebnis == TDbSchemaErgebnis::dseFehlgeschlagen)
            befund.Erfolgreich = false;
        if (!befund.Protokoll.empty() || !befund.Schritte.empty()) befund.Protokoll += kCRLF;
        befund.Protokoll += b.Meldung;
        // Moves b away, so its message must be in the protocol before this.
        befund.Schritte.push_back(std::move(b));
    }
    return befund;
}

} // namespace vyx
