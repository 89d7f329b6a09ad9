#pragma once
// Sectors of an incident: the sector rows, their tree, sector templates, the command sector with its
// communication row, and the browser application's sector actions.

#include <string>

#include "core/request.h"
#include "einsatz/abschnitthierarchie.h"

namespace vyx {

class TSession;

// The incident's open sectors as the tree rules see them (NULL parent and kind as -1 and 0).
TAbschnittKnotenListe LoadAbschnittKnoten(int einsatznummer);
// "Ohne Zuordnung" for -1; else the sector's name (closed sectors too); raises for an unknown id.
std::string GetAbschnittBezeichnung(int id);
// A new sector (parent -1: top level); announces it and returns its id.
int CreateAbschnitt(const std::string& bezeichnung, int einsatznummer, int parent,
                    const std::string& taktzeichen, const std::string& rufname, const std::string& eal,
                    const std::string& kanal, const std::string& telefon, const std::string& benutzer);
// Checks the command kind against the tree rules and stores it; sends no telegram.
void SetAbschnittEinsatzleitung(int id, int einsatzleitung);
// True when no unit, open sub-sector, resource or damage of the incident refers to the sector.
bool IsAbschnittLeer(int id, int einsatznummer);

void EinsatzCreateAbschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzCreateUnterabschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzCreateAbschnitteByVorlage(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzSaveEinsatzleitung(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzEditAbschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzDeleteAbschnitt(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzSetAbschnittPos(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
