#pragma once
// The switches of vyxapi.ini with the values the web server takes when a key is missing; the server's API
// and the sync configuration program read them from here.

#include <string_view>

namespace vyx {

struct TApiSchalterDef {
    const char* Section;
    const char* Key;
    const char* Switch; // the server's name of the switch
    bool Default;
};

// In the order the server reads them.
inline constexpr TApiSchalterDef kApiSchalter[] = {
    {"Empfangen", "Einsaetze", "REinsatz", true},
    {"Empfangen", "Einsatzabschluss", "REAbschl", true},
    {"Empfangen", "Rueckmeldungen", "RRueck", true},
    {"Empfangen", "Verlauf", "RVerlauf", true},
    {"Empfangen", "Massnahmen", "RMass", true},
    {"Empfangen", "Ressourcen", "RRess", true},
    {"Empfangen", "Schaeden", "RScha", true},
    {"Empfangen", "Patienten", "RPat", true},
    {"Empfangen", "Helfer", "RHelfer", false},
    {"Empfangen", "Abschnitte", "RAbschn", true},
    {"Empfangen", "Ereignisse", "REreignisse", true},
    {"Empfangen", "EMDisposition", "REMDisp", true},
    {"Empfangen", "EMStatus", "REMStatus", true},
    {"Empfangen", "EMPos", "REMPos", true},
    {"Empfangen", "EMBesEa", "REMBesEa", true},
    {"Empfangen", "Lagekarte", "RLagekarte", true},
    {"Empfangen", "Fotos", "RFoto", true},
    {"Empfangen", "UHSPatienten", "RUHSPat", false},
    {"Senden", "Einsaetze", "SEinsatz", true},
    {"Senden", "EinsatzStatus", "SEinsatzStatus", false},
    {"Senden", "Einsatzabschluss", "SEAbschl", true},
    {"Senden", "Rueckmeldungen", "SRueck", true},
    {"Senden", "Verlauf", "SVerlauf", true},
    {"Senden", "Massnahmen", "SMass", true},
    {"Senden", "Ressourcen", "SRess", true},
    {"Senden", "Schaeden", "SScha", true},
    {"Senden", "Patienten", "SPat", true},
    {"Senden", "Helfer", "SHelfer", false},
    {"Senden", "Abschnitte", "SAbschn", true},
    {"Senden", "Ereignisse", "SEreignisse", true},
    {"Senden", "EMDisposition", "SEMDisp", true},
    {"Senden", "EMStatus", "SEMStatus", true},
    {"Senden", "EMPos", "SEMPos", true},
    {"Senden", "EMBesEa", "SEMBesEa", true},
    {"Senden", "Lagekarte", "SLagekarte", true},
    {"Senden", "Fotos", "SFoto", true},
    {"Senden", "Lagen", "SLagen", true},
    {"Empfangen", "Lagen", "RLagen", true},
    {"Allgemein", "EinsatzAbschlussRes", "EinsatzAbschlussRes", true},
    {"Allgemein", "Dokumentation", "Doku", false},
    {"Allgemein", "DispoToRueck", "DispoToRueck", false},
};

// The server's value for a missing key (sections and keys compared without regard to case); false for a
// key the server does not read.
bool ApiSchalterDefault(std::string_view Section, std::string_view Key);

} // namespace vyx
