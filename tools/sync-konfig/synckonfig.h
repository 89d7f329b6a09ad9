#pragma once
// What VYXsync_Konfig edits, without widgets: the API switches of vyxweb.ini, the kinds of incident data of
// vyxapi.ini and the shared master-data tables of stammdatensync.ini, all in the program's folder; the
// database only to learn a table's columns.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/db.h"
#include "common/inifile.h"

namespace vyx {

// A kind of incident data: its list text and its key in the sections Empfangen and Senden.
struct TDatenart {
    const char* Text;
    const char* Key;
};
inline constexpr TDatenart kDatenarten[] = {
    {"Einsätze", "Einsaetze"},
    {"Einsatzabschluss", "Einsatzabschluss"},
    {"Rückmeldungen", "Rueckmeldungen"},
    {"Einsatztagebuch", "Verlauf"},
    {"Maßnahmen", "Massnahmen"},
    {"Einsatzabschnitte", "Abschnitte"},
    {"Ereignisse", "Ereignisse"},
    {"EM-Zuteilungen", "EMDisposition"},
    {"Statusmeldungen von Einsatzmitteln", "EMStatus"},
    {"Besatzungsstärken + Zuordnung zu Abschnitten", "EMBesEa"},
    {"Positionsmeldungen von EM", "EMPos"},
    {"Ressourcen", "Ressourcen"},
    {"Schäden", "Schaeden"},
    {"Patienten", "Patienten"},
    {"Helfer im Einsatz", "Helfer"},
    {"Lagekarte", "Lagekarte"},
};
inline constexpr size_t kDatenartenAnzahl = sizeof(kDatenarten) / sizeof(kDatenarten[0]);

// An add button of the master-data page and the tables it shares.
struct TStammdatenButton {
    const char* Caption;
    std::vector<const char*> Tabellen;
};
const std::vector<TStammdatenButton>& StammdatenButtons();
// True for a table of one of the buttons (compared without regard to case).
bool IstStammdatenTabelle(const std::string& Tabelle);

// A column of a shared table as the column list offers it.
struct TSpaltenWahl {
    std::string Name;
    bool Freigegeben = false;
    bool operator==(const TSpaltenWahl&) const = default;
};

// The database could not be reached (the program ends).
class TVerbindungsFehler : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSyncKonfig {
public:
    // `Folder`: the program folder, with trailing "/".
    explicit TSyncKonfig(const std::string& Folder);

    // Connects as vyxweb.ini [Database] says. Raises the decryption error of a stored password this machine
    // cannot read as it is, any connection failure as "Es konnte keine Verbindung zur Datenbank aufgebaut
    // werden! " and the driver's text.
    void Verbinden();
    bool Verbunden() const { return database != nullptr; }

    // [API] Aktiv and StammDatenSync of vyxweb.ini (missing: off); written at once as 1 or 0.
    bool EinsatzdatenAktiv() const;
    void SetEinsatzdatenAktiv(bool Aktiv);
    bool StammdatenAktiv() const;
    void SetStammdatenAktiv(bool Aktiv);

    // The 16 kinds in list order as the server takes them (a missing key: the server's default).
    std::vector<bool> Empfangen() const;
    std::vector<bool> Senden() const;
    // Writes the 32 keys; every other key stays.
    void SpeichernEinsatz(const std::vector<bool>& Empfangen, const std::vector<bool>& Senden);

    // The shared tables: the sections of stammdatensync.ini in file order.
    std::vector<std::string> LoadList() const;
    // Shares a table of the buttons with its columns (not date-time columns, not EINSATZNUMMER, EINSATZ,
    // SYNC_IMPORTED, and of BENUTZER never the password and second-factor columns); a table already shared
    // keeps its list.
    void AddTable2Freigabe(const std::string& Tabelle);
    void DeleteTableFromFreigabe(const std::string& Tabelle);
    std::string Felder(const std::string& Tabelle) const;
    // Writes an edited column list after checking every name against the table's columns; a German
    // message and no change otherwise.
    void EditTable(const std::string& Tabelle, const std::string& Felder);
    // The table's columns that may be shared (never a secret column), in the database's order, checked
    // when its Felder names them.
    std::vector<TSpaltenWahl> SpaltenWahl(const std::string& Tabelle);
    // Writes the checked columns as Felder, with the checks of EditTable.
    void SpeichernSpalten(const std::string& Tabelle, const std::vector<TSpaltenWahl>& Wahl);
    // The table's columns in the database's order.
    std::vector<TFieldDef> Spalten(const std::string& Tabelle);

    TIniFile IniFile_vyxweb;
    TIniFile Inifile_stammdaten;
    TIniFile Inifile_api;
    std::unique_ptr<TDBConnection> database;

private:
    TDBConnection& Conn();
    std::vector<bool> Lesen(const char* Section) const;
};

} // namespace vyx
