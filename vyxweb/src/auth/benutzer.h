#pragma once
// Lookups of users, functions and collection points shared by the logins, session creation and the
// second factor.

#include <memory>
#include <mutex>
#include <string>

#include "core/request.h"
#include "core/session.h"

namespace vyx {

struct TUHSData {
    bool Exists = false;
    std::string Bezeichnung;
    bool IsUHSLogin = false;
    std::string Userlevel;
};

// Serialises the login attempts of one user name (lower case, on the 20 characters the failed-login limit
// counts) from the limit's check to the failure row, so parallel attempts cannot pass the limit together.
class TLoginLock {
public:
    explicit TLoginLock(const std::string& benutzer);
    TLoginLock(const TLoginLock&) = delete;
    TLoginLock& operator=(const TLoginLock&) = delete;

private:
    std::shared_ptr<std::mutex> FMutex;
    std::unique_lock<std::mutex> FLock;
};

// True while another login attempt of the user is allowed: fewer than 5 failures of the user name in 5
// minutes from any address and, with a client address, fewer than [Session] FailedLoginsPerAddress
// failures from that address (for any user names).
// [Session] FailedLoginsPerAddress (default 20; below 1: the default).
void SetFailedLoginsPerAddress(int most);
int FailedLoginsPerAddress();
bool BelowFailedLoginLimit(const std::string& benutzer, const std::string& adresse = std::string());
// One USER_LOGINS row of the module "VYXweb", with the client address when known.
void LogUserLogin(const std::string& benutzer, const std::string& aktion,
                  const std::string& adresse = std::string());
// On success the name takes the stored spelling.
bool FindWebUser(std::string& benutzer, const std::string& passwort, bool withPassword);
bool CheckUserPassword(std::string& benutzer, const std::string& passwort);
bool CheckWebUser(std::string& benutzer);
bool UserExists(const std::string& benutzer);
int getAdminLevel(const std::string& benutzer);
int GetMfaTyp(const std::string& benutzer);
bool GetForce2FA(const std::string& benutzer);
bool GetResetPassword(const std::string& benutzer);
TUHSData GetUHSLoginData(const std::string& funktion, const std::string& benutzer,
                         const std::string& passwort);
std::string GetFunktionUserlevel(const std::string& funktion);
std::string GetFunktionAbteilung(const std::string& funktion);
std::string GetUHSAnsicht(const std::string& bezeichnung);
bool IsEinsatzmittelFunktion(const std::string& funktion);
void MarkFunktionActive(const std::string& benutzer, const std::string& funktion);

void RequireOwnPassword(const TSession* session);
std::string AllowedAnswerJSON(bool allowed, const std::string& message);
void SendAllowedAnswer(TResponseInfo& response, const TSession* session, const std::string& message);

} // namespace vyx
