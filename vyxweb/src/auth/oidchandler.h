#pragma once
// The routes of the OpenID Connect login: /oidc/start, the callback path, /oidc/funktionen and
// /oidc/anmelden, the cookie "vyxweb-oidc" and the pending function choices.

#include <cstdint>
#include <string>

#include "auth/oidchttp.h"
#include "core/request.h"

namespace vyx {

class Tvyxwebservice;
class TSession;

struct TOIDCFunktionswahl {
    std::string BrowserToken;
    std::string Benutzername;
    std::string BenutzernameQuelle;
    int64_t CreatedAt = 0; // MonotonicMSec; 0 becomes now when stored
    std::string RemoteIP;
};

constexpr int64_t kOidcChoiceLifeMs = 5LL * 60 * 1000;

void PruefeOidcAktiv();
[[noreturn]] void BrichOidcAnmeldungAb(const std::string& message);
void SetzeOidcCookie(TResponseInfo& response, const std::string& value, int seconds);
void LoescheOidcCookie(TResponseInfo& response);
std::string LeseOidcCookie(const TRequestInfo& request);

// When a cap is reached the oldest choice (of that address, or in all) is dropped.
bool LegeFunktionswahlAb(TOIDCFunktionswahl choice, std::string& message);
bool LeseFunktionswahl(const std::string& token, TOIDCFunktionswahl& choice);
bool NimmFunktionswahl(const std::string& token, TOIDCFunktionswahl& choice);
void LeereFunktionswahlen();

void MeldeExternAn(const std::string& benutzername, const std::string& quelle, const std::string& funktion,
                   TRequestInfo& request, TResponseInfo& response);

void HandleOidcStart(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleOidcCallback(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleOidcFunktionen(TRequestInfo& request, TResponseInfo& response, TSession* session);
void HandleOidcAnmelden(TRequestInfo& request, TResponseInfo& response, TSession* session);

void RegisterOidc(Tvyxwebservice& service);

} // namespace vyx
