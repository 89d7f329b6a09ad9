/*
 * Reads and writes three INI files and asks the database for column descriptions. Verbinden must
 * succeed before AddTable2Freigabe, SpaltenWahl, SpeichernSpalten or EditTable can work, because
 * they go through Spalten and Conn; the switches, the kinds of incident data, LoadList and
 * DeleteTableFromFreigabe need no connection. A column list travels from the Felder entry through
 * SpaltenWahl to the caller, and back through SpeichernSpalten into EditTable, which validates it
 * before writing. Problems are raised as exceptions for the caller to show.
 */
#include "tools/sync-konfig/synckonfig.h"

#include <stdexcept>

#include "common/apischalter.h"
#include "common/fremdkennwort.h"
#include "common/textutil.h"
#include "common/vyxwebdatenbank.h"

namespace vyx {

namespace {

// Columns a subordinate system never receives.
bool Ausgeschlossen(const std::string& Tabelle, const TFieldDef& f) {
    if (f.DataType == TFieldType::ftDateTime) return true;
    if (f.Name == "EINSATZNUMMER" || f.Name == "EINSATZ" || f.Name == "SYNC_IMPORTED") return true;
    return false;
}

// Secrets: never shared, whatever the file says (the server leaves them out of the export too).
bool GeheimeSpalte(const std::string& Tabelle, const std::string& Spalte) {
    // Upper-casing makes the substring search independent of case: a column called Api_Token in
    // any table is caught by "TOKEN". The exact names further down count for BENUTZER alone.
    const std::string name = UpperCase(Spalte);
    for (const char* teil : {"PASSW", "SECRET", "TOKEN"})
        if (name.find(teil) != std::string::npos) return true;
    if (!SameText(Tabelle, "BENUTZER")) return false;
    for (const char* s : {"mfa_typ", "mfa_last_step", "OIDC_KENNUNG"})
        if (SameText(Spalte, s)) return true;
    return false;
}

} // namespace

const std::vector<TStammdatenButton>& StammdatenButtons() {
    // Built once at the first call and handed out by reference, so callers may keep pointers into
    // it. The order fixes the button positions, and the table names double as the list of tables
    // AddTable2Freigabe accepts.
    static const std::vector<TStammdatenButton> buttons = {
        {" &Benutzeraccounts", {"BENUTZER"}},
        {" &Funktionen", {"LF_FUNKTIONEN", "LF_BENUTZER_FUNKTIONEN"}},
        {" Straßen", {"STRASSEN"}},
        {" Objekte", {"OBJEKTE", "OBJEKT_KONTAKTE", "OBJEKTAUFGABEN"}},
        {" Einsatzmittel", {"EINSATZMITTEL"}},
        {" Tableaus", {"TABLEAUS", "TABLEAUS_EM"}},
        {" Stichworte", {"STICHWORTE"}},
        {" Meldebilder", {"MELDEBILDER"}},
        {" Hydranten", {"HYDRANTEN"}},
        {" Kontakte", {"KONTAKTE"}},
        {" &Ausrüstung", {"AUSRUESTUNG"}},
        {" Tetra-Geräte", {"TETRA_ENDGERAETE"}},
        {" Wachen", {"WACHEN"}},
        {" &Helfer", {"HELFER_STAMMDATEN"}},
        {" Einsatzabschnitte", {"STANDARD_ABSCHNITTE"}},
        {" Schnellzugriffe", {"QUICKLINKS"}},
        {" Kartensätze", {"MAP_SRC_MAPS"}},
        {" Overlays Karte", {"MAP_SRC_OVERLAYS"}},
        {" Taktische Zeichen", {"MAP_TZ"}},
    };
    return buttons;
}

bool IstStammdatenTabelle(const std::string& Tabelle) {
    for (const TStammdatenButton& b : StammdatenButtons())
        for (const char* t : b.Tabellen)
            if (SameText(t, Tabelle)) return true;
    return false;
}

TSyncKonfig::TSyncKonfig(const std::string& Folder)
    : IniFile_vyxweb(Folder + "vyxweb.ini"), Inifile_stammdaten(Folder + "stammdatensync.ini"),
      Inifile_api(Folder + "vyxapi.ini") {}

void TSyncKonfig::Verbinden() {
    // Dropping the old connection first means that Verbunden() is false after any failed attempt.
    database.reset();
    // A password this machine cannot decrypt is reported as it is, before any connection is tried.
    std::string passwort;
    try {
        passwort = VyxwebDBPasswort(IniFile_vyxweb);
    } catch (const std::exception&) {
        throw std::runtime_error(KennwortFehlerText());
    }
    // Stands outside both try blocks, so an exception raised here reaches the caller with its own
    // text.
    const TDBConfig config = VyxwebDBConfig(IniFile_vyxweb, passwort);
    try {
        database = TDBConnection::Connect(config);
    } catch (const std::exception& e) {
        // A type of its own lets callers tell an unreachable database from the password error.
        // Both derive from std::runtime_error, so a handler for this one must come before a
        // general one.
        throw TVerbindungsFehler(std::string("Es konnte keine Verbindung zur Datenbank aufgebaut werden! ") +
                                 e.what());
    }
}

TDBConnection& TSyncKonfig::Conn() {
    // Turns a missing connection into an exception instead of dereferencing a null pointer.
    if (!database) throw std::runtime_error("Datenbank nicht verbunden");
    return *database;
}

bool TSyncKonfig::EinsatzdatenAktiv() const {
    return IniFile_vyxweb.ReadBool("API", "Aktiv", false);
}

void TSyncKonfig::SetEinsatzdatenAktiv(bool Aktiv) {
    IniFile_vyxweb.WriteBool("API", "Aktiv", Aktiv);
}

bool TSyncKonfig::StammdatenAktiv() const {
    return IniFile_vyxweb.ReadBool("API", "StammDatenSync", false);
}

void TSyncKonfig::SetStammdatenAktiv(bool Aktiv) {
    IniFile_vyxweb.WriteBool("API", "StammDatenSync", Aktiv);
}

std::vector<bool> TSyncKonfig::Lesen(const char* Section) const {
    std::vector<bool> r;
    for (const TDatenart& a : kDatenarten) {
        // As the server reads it: a whole number, 0 off; anything else its default.
        bool value = ApiSchalterDefault(Section, a.Key);
        if (auto text = Inifile_api.ReadValue(Section, a.Key))
            if (auto n = TryStrToInt64(Trim(*text))) value = *n != 0;
        r.push_back(value);
    }
    return r;
}

std::vector<bool> TSyncKonfig::Empfangen() const {
    return Lesen("Empfangen");
}

std::vector<bool> TSyncKonfig::Senden() const {
    return Lesen("Senden");
}

void TSyncKonfig::SpeichernEinsatz(const std::vector<bool>& Empfangen, const std::vector<bool>& Senden) {
    // Checked before the first write, so a vector of the wrong length changes nothing, and the
    // unchecked indexing in the loop stays in range.
    if (Empfangen.size() != kDatenartenAnzahl || Senden.size() != kDatenartenAnzahl)
        throw std::invalid_argument("Ungültiger Aufruf: Es müssen alle 16 Datenarten angegeben werden");
    for (size_t i = 0; i < kDatenartenAnzahl; ++i) {
        Inifile_api.WriteBool("Empfangen", kDatenarten[i].Key, Empfangen[i]);
        Inifile_api.WriteBool("Senden", kDatenarten[i].Key, Senden[i]);
    }
}

std::vector<std::string> TSyncKonfig::LoadList() const {
    // Sections are not compared with StammdatenButtons, so a table entered in the file by hand is
    // listed too.
    return Inifile_stammdaten.ReadSections();
}

std::vector<TFieldDef> TSyncKonfig::Spalten(const std::string& Tabelle) {
    // Only the column descriptions, no rows; the name is quoted, whatever the file says.
    TQuery q(Conn(), "SELECT * FROM " + QuoteIdentifier(Tabelle) + " WHERE 1=0");
    q.Open();
    return q.FieldDefs();
}

void TSyncKonfig::AddTable2Freigabe(const std::string& Tabelle) {
    if (!IstStammdatenTabelle(Tabelle))
        throw std::invalid_argument("Ungültiger Aufruf: Die Tabelle " + Tabelle +
                                    " gehört nicht zu den Stammdaten");
    std::vector<std::string> felder;
    // Both filters shape this starting list, while SpaltenWahl applies only the secret one. A
    // date-time column is therefore missing here but is offered unchecked in the column list.
    for (const TFieldDef& f : Spalten(Tabelle))
        if (!Ausgeschlossen(Tabelle, f) && !GeheimeSpalte(Tabelle, f.Name)) felder.push_back(f.Name);
    // The query above has already run, so an unknown table or lost connection raises before
    // anything is written. A non-empty Felder is kept; a missing or empty one is filled.
    if (Inifile_stammdaten.ReadString(Tabelle, "Felder", "").empty())
        Inifile_stammdaten.WriteString(Tabelle, "Felder", JoinStrings(felder, ","));
}

void TSyncKonfig::DeleteTableFromFreigabe(const std::string& Tabelle) {
    Inifile_stammdaten.EraseSection(Tabelle);
}

std::string TSyncKonfig::Felder(const std::string& Tabelle) const {
    return Inifile_stammdaten.ReadString(Tabelle, "Felder", "");
}

std::vector<TSpaltenWahl> TSyncKonfig::SpaltenWahl(const std::string& Tabelle) {
    std::vector<std::string> freigegeben;
    // Tolerates hand-edited text: "A, B,," yields A and B.
    for (const std::string& item : SplitString(Felder(Tabelle), ','))
        if (!Trim(item).empty()) freigegeben.push_back(Trim(item));
    std::vector<TSpaltenWahl> r;
    // Goes by the database's columns, not by the file: a name in Felder that the table no longer
    // has does not appear, and is gone from the file after the next save.
    for (const TFieldDef& f : Spalten(Tabelle)) {
        if (GeheimeSpalte(Tabelle, f.Name)) continue;
        bool an = false;
        for (const std::string& n : freigegeben) an = an || SameText(n, f.Name);
        r.push_back({f.Name, an});
    }
    return r;
}

void TSyncKonfig::SpeichernSpalten(const std::string& Tabelle, const std::vector<TSpaltenWahl>& Wahl) {
    std::vector<std::string> liste;
    for (const TSpaltenWahl& w : Wahl)
        if (w.Freigegeben) liste.push_back(w.Name);
    // EditTable queries the columns again, so one dropped from the table while the dialog was open
    // is rejected here.
    EditTable(Tabelle, JoinStrings(liste, ","));
}

void TSyncKonfig::EditTable(const std::string& Tabelle, const std::string& Felder) {
    // All checks run before the single write at the end, so any exception leaves the old list in
    // place. For a table with columns A and B, " a ,,B" is stored as "a,B": blanks and empty items
    // go, the given order and spelling stay.
    const std::vector<TFieldDef> spalten = Spalten(Tabelle);
    std::vector<std::string> liste;
    for (const std::string& item : SplitString(Felder, ',')) {
        const std::string name = Trim(item);
        if (name.empty()) continue;
        bool bekannt = false;
        for (const TFieldDef& f : spalten)
            if (SameText(f.Name, name)) bekannt = true;
        if (!bekannt)
            throw std::invalid_argument("Die Spalte \"" + name + "\" gibt es in der Tabelle " + Tabelle +
                                        " nicht. Die Felder wurden nicht geändert.");
        if (GeheimeSpalte(Tabelle, name))
            throw std::invalid_argument("Die Spalte \"" + name + "\" der Tabelle " + Tabelle +
                                        " darf nicht freigegeben werden. Die Felder wurden nicht geändert.");
        liste.push_back(name);
    }
    // An empty Felder would look to AddTable2Freigabe like a table without a list, and it would
    // fill in the defaults.
    if (liste.empty())
        throw std::invalid_argument("Für die Tabelle " + Tabelle +
                                    " ist keine Spalte angegeben. Die Felder wurden nicht geändert.");
    Inifile_stammdaten.WriteString(Tabelle, "Felder", JoinStrings(liste, ","));
}

} // namespace vyx
