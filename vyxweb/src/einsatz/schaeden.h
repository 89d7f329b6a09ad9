#pragma once
// Damages of a sector (`ea_schaeden`): created, changed and deleted with their own statuses.

#include <string>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

class TSession;

struct TSchaden {
    int ID = 0; // -1 after a deletion
    int Einsatznummer = 0;
    int AbschnittID = 0;
    std::string Beschreibung;
    int Anzahl = 0;
    int Fraglich = 0;
    std::string Taktzeichen;
    std::string UUID;
};

// Ids above 0 must name an open sector of the incident (TVYXError 403 otherwise); 0 and below pass.
void CheckAbschnittImEinsatz(TDBConnection& conn, int abschnittId, int einsatznummer);
[[noreturn]] void ThrowAbschnittNichtImEinsatz(int abschnittId, int einsatznummer);
// Changes or deletes the damage named by the request's `id`.
TSchaden UpdateSchaden(TRequestInfo& request, TSession* session);
// Inserts a damage and applies UpdateSchaden to it, in one transaction.
TSchaden CreateSchaden(TRequestInfo& request, TSession* session);

void EinsatzSaveSchaden(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
