#pragma once
// User levels and rights: admin level, function and situation rights, the request checks for
// restricted levels, file access, action rights (rechte/actions.dat) and file tokens (rechte/files.dat).

#include <string>
#include <vector>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

class Tvyxwebservice;

int GetAdminRechte(const std::string& benutzer);
// The admin level of a session's user, read now; 0 without a session and for a collection point's own
// login (whose name may equal a user's).
int SessionAdminRechte(const TSession* session);
bool IsPointLogin(const TSession* session);
bool IsFunktionAllowed(const std::string& funktion, const std::string& benutzer);
void CheckLageAdmin(const TSession* session);
void CheckLageFunktion(const TSession* session, int lageId);
void CheckChannelFreigabe(const std::string& channel, const std::vector<std::string>& released);

std::string GetUniqueParam(const std::string& name, const TNameValueList& params);
bool StrictParamToInt(const std::string& text, int& value);

void CheckAbteilungRequest(const TSession* session, const TRequestInfo& request);
void CheckAbteilungEinsatz(const TSession* session, int einsatznummer);
void CheckAbschnittRequest(const TSession* session, const TRequestInfo& request);
// The sector check for one incident number (given as text).
void CheckAbschnittEinsatz(const TSession* session, const std::string& einsatznummer);
void CheckUHSPatientRequest(const TSession* session, const TRequestInfo& request);
void CheckUHSPatient(const TSession* session, int patid);
// A casualty collection point or care station ("uhs", "betreuung").
bool IsStationLevel(const std::string& level);
// A station's login reaches only "/", its pages, actions and the public files.
void CheckStationRequest(const TSession* session, const TRequestInfo& request);
void CheckRequestAccess(const TSession* session, const TRequestInfo& request);

void CheckActionRight(const TSession* session, const std::string& action);

// actions.dat: kept in memory and written through by FlushActionRights.
void SetActionRight(const std::string& userlevel, const std::string& action, bool allowed);
bool GetActionRight(const std::string& userlevel, const std::string& action);
void FlushActionRights();
// Reads rechte/actions.dat again (after it was written by hand).
void ReloadActionRights();
// Empties rechte/files.dat and rechte/actions.dat (start step 18).
void ResetRightsFiles();

std::string EncodeFileToken(const std::string& path);
std::string DecodeFileToken(const std::string& token);

// A user level that may become a folder name: [A-Za-z0-9_-]+.
bool IsValidUserlevelName(const std::string& level);

// Start steps 17 and 18.
void RegisterRechte(Tvyxwebservice& service);

} // namespace vyx
