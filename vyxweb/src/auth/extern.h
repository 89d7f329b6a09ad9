#pragma once
// Login through an outside identity (OIDC or an outside JWT): the user, function and user-level rules
// and the session of such a login. No password, throttle, department limit or second factor applies.

#include <string>

#include "core/request.h"

namespace vyx {

enum class TExternUserlevelQuelle { euqAusFunktion, euqAusClaim };

struct TExternAnmeldungDaten {
    std::string Benutzername;
    std::string Funktion;
    std::string UserlevelClaim;
    std::string Abteilung;
    TExternUserlevelQuelle UserlevelQuelle = TExternUserlevelQuelle::euqAusFunktion;
    bool RequireDBUser = false;
    bool FunktionPruefen = false;
    bool BenutzernameZuLangAblehnen = false;
    std::string BenutzernameQuelle;
    bool BeendeVorherigeSession = false;
    std::string QuelleBezeichnung;
};

// Outcomes of ClassifyExternUser.
enum TExternUserOutcome {
    eoVerknuepft = 0,      // linked to an enabled user
    eoNichtVerknuepft = 1, // not linked: the name claim becomes the user name
    eoNichtFreigegeben = 2,
    eoDBUserFehlt = 3,
    eoNameFehlt = 4,
    eoNameZuLang = 5,
};

bool FindUserByKennung(const std::string& kennung, std::string& benutzer, bool& enabled);
int ClassifyExternUser(bool found, bool enabled, bool requireDBUser, const std::string& nameClaimValue);
// Logs the detail at level 6 and raises the short refusal.
[[noreturn]] void RejectExternLogin(const std::string& detail);
// Maps an outside identity to a user name or refuses; nameSource tells where the name came from.
void ResolveExternUser(const std::string& externId, const std::string& idClaim,
                       const std::string& nameClaimValue, const std::string& nameClaim, bool requireDBUser,
                       const std::string& label, std::string& benutzer, std::string& nameSource);

enum class TExternNameCheck { Ok, Missing, TooLong };
// Cuts the name to 20 and the function to 24 characters (unless a long name is refused).
TExternNameCheck CheckExternNames(std::string& benutzer, std::string& funktion, bool refuseLong);
// The user level by the data's source; empty with the refusal text when there is none.
std::string ChooseExternUserlevel(const TExternAnmeldungDaten& data, const std::string& funktionUserlevel,
                                  std::string& refusal);

void ExternAnmelden(TExternAnmeldungDaten data, TRequestInfo& request, TResponseInfo& response);

} // namespace vyx
