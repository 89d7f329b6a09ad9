/*
 * Turns an identity confirmed elsewhere into a session. ResolveExternUser maps the provider's
 * identifier to a user name, either the linked database user or a name from a claim that no
 * database user has. ExternAnmelden then takes the name, function and level, checks them in order,
 * and creates the session and its cookie. Refusals leave by exception through Refuse, so the steps
 * after a check can rely on it having passed. Much of the detail goes to the log, while the caller
 * gets a shorter text.
 */
#include "auth/extern.h"

#include <stdexcept>

#include "auth/benutzer.h"
#include "auth/rechte.h"
#include "auth/sessions.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// Both limits must follow the column widths. They count characters, not bytes, because Utf8Length
// and Utf8Copy are used with them.
constexpr size_t kMaxBenutzername = 20; // BENUTZER.BENUTZERNAME
constexpr size_t kMaxFunktion = 24;     // LF_FUNKTIONEN.FUNKTION

std::string Q(const std::string& s) {
    return "'" + ReplaceAll(s, "'", "''") + "'";
}

std::string TooLongDetail(const std::string& label, const std::string& nameClaim, size_t length) {
    return "Anmeldung über " + label + " abgelehnt: Der Benutzername aus dem Feld " + Q(nameClaim) + " ist " +
           std::to_string(length) + " Zeichen lang, zulässig sind " + std::to_string(kMaxBenutzername) +
           " (BENUTZER.BENUTZERNAME). Gekürzt wird hier bewusst nicht: zwei verschiedene Identitäten des "
           "Anbieters fielen sonst auf denselben vyx:web-Benutzer zusammen.";
}

// A level a claim may name: one whose page folder the template preprocessing built (in the folder's
// spelling); the levels of the login steps, the reserved "info" and the station levels (a station logs
// in with its own password) never.
std::string BuiltUserlevel(const std::string& level) {
    // Compared without regard to case, so "INFO" or "2FA" from a claim is refused too.
    for (const char* reserved : {"2fa", "force2fa", "resetpw", "info", "uhs", "betreuung"})
        if (SameText(level, reserved)) return std::string();
    // The name comes from a claim and becomes part of a path below, so it must pass this test
    // before the folder is looked up.
    if (!IsValidUserlevelName(level)) return std::string();
    std::string folder = FindAppPath("html/" + level);
    if (folder.empty() || !DirectoryExists(folder)) return std::string();
    // The trailing slash has to go first, since the part after the last slash would otherwise be
    // empty.
    return ExtractFileName(ExcludeTrailingSlash(folder));
}
} // namespace

// Both outputs are reset first, so nothing old survives a miss. A linked user without web access
// still returns true with enabled false, which lets the caller tell "not linked" from "linked but
// not released".
bool FindUserByKennung(const std::string& kennung, std::string& benutzer, bool& enabled) {
    benutzer.clear();
    enabled = false;
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT BENUTZERNAME, VYXWEB FROM BENUTZER WHERE OIDC_KENNUNG = :kennung");
    q.ParamByName("kennung").SetString(kennung);
    q.Open();
    if (q.Eof()) return false;
    benutzer = q.FieldByName("BENUTZERNAME").AsString();
    enabled = q.FieldByName("VYXWEB").AsInteger() > 0;
    return true;
}

// The order decides. A linked user is judged by its release alone, so a missing or 25-character
// claim name does not matter, because the stored name is used. Without a link, RequireDBUser
// refuses before the name is looked at; otherwise a name of 20 characters passes and one of 21
// gives eoNameZuLang.
int ClassifyExternUser(bool found, bool enabled, bool requireDBUser, const std::string& nameClaimValue) {
    if (found) return enabled ? eoVerknuepft : eoNichtFreigegeben;
    if (requireDBUser) return eoDBUserFehlt;
    if (nameClaimValue.empty()) return eoNameFehlt;
    if (Utf8Length(nameClaimValue) > kMaxBenutzername) return eoNameZuLang;
    return eoNichtVerknuepft;
}

namespace {
// True when the user may act as a function of the level "abteilung" or "abschnitt".
bool HasRestrictedFunktion(const std::string& benutzer) {
    // Counts only functions assigned to the user in LF_BENUTZER_FUNKTIONEN; a function open to
    // everyone does not make a user restricted.
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT COUNT(*) AS N FROM LF_BENUTZER_FUNKTIONEN BF JOIN LF_FUNKTIONEN F ON F.FUNKTION = "
             "BF.FUNKTION WHERE LOWER(BF.BENUTZER) = :benutzer AND LOWER(F.USERLEVEL) IN ('abteilung', "
             "'abschnitt')");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    return q.FieldByName("N").AsInteger() > 0;
}

// The level of a function the user may act as; "" when it may not or the function has none.
std::string AllowedFunktionUserlevel(const std::string& funktion, const std::string& benutzer) {
    // A function that is not allowed and one without a usable level both end as an empty string,
    // so the caller has a single case to refuse.
    if (!IsFunktionAllowed(funktion, benutzer)) return std::string();
    try {
        return GetFunktionUserlevel(funktion);
    } catch (const std::exception&) {
        return std::string();
    }
}
} // namespace

// The reason is written to the log only; the user sees one fixed text for all these cases. It does
// not return, since Refuse raises, and the switch in ResolveExternUser depends on that.
void RejectExternLogin(const std::string& detail) {
    TryWriteLog(detail, 6);
    Refuse("Keine Berechtigung: Anmeldung nicht möglich. Bitte wenden Sie sich an Ihren Administrator.");
}

// Sets benutzer and nameSource together on success; nameSource tells which column or claim the
// name came from.
void ResolveExternUser(const std::string& externId, const std::string& idClaim,
                       const std::string& nameClaimValue, const std::string& nameClaim, bool requireDBUser,
                       const std::string& label, std::string& benutzer, std::string& nameSource) {
    std::string stored;
    bool enabled = false;
    bool found = FindUserByKennung(externId, stored, enabled);
    const std::string prefix = "Anmeldung über " + label + " abgelehnt: ";
    // The refusing cases have no break because RejectExternLogin raises. If it ever returned, they
    // would fall through into the next case.
    switch (ClassifyExternUser(found, enabled, requireDBUser, nameClaimValue)) {
    case eoVerknuepft:
        benutzer = stored;
        nameSource = "BENUTZER.OIDC_KENNUNG";
        TryWriteLog("Anmeldung über " + label + ": Kennung " + Q(externId) + " (Feld " + Q(idClaim) +
                        ") gehört zum Benutzer " + Q(benutzer) + " (" + nameSource + ").",
                    6);
        return;
    case eoNichtFreigegeben:
        RejectExternLogin(prefix + "Der Benutzer " + Q(stored) + " zur Kennung " + Q(externId) +
                          " ist nicht für vyx:web freigegeben (Feld VYXWEB).");
    case eoDBUserFehlt:
        RejectExternLogin(
            prefix + "Zur Kennung " + Q(externId) + " (Feld " + Q(idClaim) +
            ") ist kein Benutzer in BENUTZER.OIDC_KENNUNG hinterlegt, RequireDBUser=1 verlangt aber "
            "einen.");
    case eoNameFehlt:
        RejectExternLogin(prefix + "Zur Kennung " + Q(externId) +
                          " gehört kein Datenbankbenutzer, und das Token enthält keinen Wert im Feld " +
                          Q(nameClaim) + " (UsernameClaim).");
    case eoNameZuLang:
        RejectExternLogin(TooLongDetail(label, nameClaim, Utf8Length(nameClaimValue)));
    default:
        break;
    }
    // Reached only for an identity without a link whose claim name is present and short enough.
    benutzer = nameClaimValue;
    // A claim name must not stand for a database user that is not linked to this identity.
    // UserExists also finds users without web access, so their names are refused too.
    if (UserExists(benutzer))
        RejectExternLogin(
            prefix + "Zur Kennung " + Q(externId) + " (Feld " + Q(idClaim) +
            ") gehört kein Datenbankbenutzer, der Benutzername " + Q(benutzer) + " aus dem Feld " +
            Q(nameClaim) +
            " ist aber in der Benutzerverwaltung vergeben. Den Benutzer über BENUTZER.OIDC_KENNUNG "
            "verknüpfen.");
    nameSource = nameClaim;
    TryWriteLog("Anmeldung über " + label + ": Zur Kennung " + Q(externId) + " (Feld " + Q(idClaim) +
                    ") gehört kein Datenbankbenutzer, Benutzername " + Q(benutzer) + " aus dem Feld " +
                    Q(nameSource) + ".",
                6);
}

// Cuts both names in place to the column widths. The length test must come before the cut, which
// would hide the excess: a 23-character name is TooLong with refuseLong and is otherwise shortened
// to 20. A function name is shortened to 24 in either case.
TExternNameCheck CheckExternNames(std::string& benutzer, std::string& funktion, bool refuseLong) {
    if (refuseLong && Utf8Length(benutzer) > kMaxBenutzername) return TExternNameCheck::TooLong;
    benutzer = Utf8Copy(benutzer, kMaxBenutzername);
    funktion = Utf8Copy(funktion, kMaxFunktion);
    if (benutzer.empty() || funktion.empty()) return TExternNameCheck::Missing;
    return TExternNameCheck::Ok;
}

// Takes the level from the one source the data names and never falls back to the other. An empty
// level sets refusal to a text that fits the source; otherwise refusal is cleared.
std::string ChooseExternUserlevel(const TExternAnmeldungDaten& data, const std::string& funktionUserlevel,
                                  std::string& refusal) {
    bool fromClaim = data.UserlevelQuelle == TExternUserlevelQuelle::euqAusClaim;
    std::string level = fromClaim ? data.UserlevelClaim : funktionUserlevel;
    refusal.clear();
    if (level.empty())
        refusal = fromClaim ? "Es wurde kein Userlevel übermittelt"
                            : "Zur gewählten Funktion konnte kein Userlevel ermittelt werden";
    return level;
}

// Takes the data by value because the checks below shorten the names and correct the spelling; the
// caller's copy stays as it was.
void ExternAnmelden(TExternAnmeldungDaten data, TRequestInfo& request, TResponseInfo& response) {
    const std::string label =
        data.QuelleBezeichnung.empty() ? std::string("externe Anmeldung") : data.QuelleBezeichnung;
    TryWriteLog("Anmeldeversuch über " + label + ": " + request.RemoteIP, 6);
    const size_t nameLength = Utf8Length(data.Benutzername);
    switch (CheckExternNames(data.Benutzername, data.Funktion, data.BenutzernameZuLangAblehnen)) {
    case TExternNameCheck::Missing:
        Refuse("Keine Berechtigung: Anmeldeversuch über " + label +
               " fehlgeschlagen: Benutzername oder Funktion fehlen");
    case TExternNameCheck::TooLong:
        TryWriteLog(TooLongDetail(label, data.BenutzernameQuelle, nameLength), 6);
        Refuse("Keine Berechtigung: Anmeldung nicht möglich.");
    case TExternNameCheck::Ok:
        break;
    }
    // A reference into the local data, so the stored spelling that CheckWebUser writes is used by
    // the function check, the log rows and the session.
    std::string& benutzer = data.Benutzername;
    const std::string& funktion = data.Funktion;
    const std::string failed = "Fehlerhafte Anmeldung mit Funktion " + Q(funktion);
    // With RequireDBUser false this is skipped, and a name without a BENUTZER row may go on.
    if (data.RequireDBUser && !CheckWebUser(benutzer)) {
        TryWriteLog(
            "Anmeldung über " + label + " abgelehnt: Benutzer " + Q(benutzer) +
                " ist nicht in der Benutzerverwaltung angelegt oder nicht für vyx:web freigegeben (Feld "
                "VYXWEB).",
            6);
        LogUserLogin(benutzer, failed, request.RemoteIP);
        Refuse("Keine Berechtigung: Anmeldung nicht möglich.");
    }
    // RequireDBUser implies the function check; FunktionPruefen asks for it without requiring a
    // database user. It runs after CheckWebUser so that it sees the stored name.
    if ((data.RequireDBUser || data.FunktionPruefen) && !IsFunktionAllowed(funktion, benutzer)) {
        TryWriteLog("Anmeldung über " + label + " abgelehnt: Benutzer " + Q(benutzer) +
                        " darf sich nicht als Funktion " + Q(funktion) +
                        " anmelden - dazu fehlt sowohl ein Eintrag in LF_BENUTZER_FUNKTIONEN als auch die "
                        "Kennzeichnung LF_FUNKTIONEN.ALLGEMEIN=1.",
                    6);
        LogUserLogin(benutzer, failed, request.RemoteIP);
        Refuse("Keine Berechtigung: Für die gewählte Funktion besteht keine Berechtigung.");
    }
    const std::string noLevel = "Keine Berechtigung: Anmeldeversuch über " + label +
                                " fehlgeschlagen: Zur gewählten Funktion konnte kein "
                                "Userlevel ermittelt werden";
    // Stays empty for a level from a claim, so a function without a level row does not stop such a
    // login here.
    std::string funktionLevel;
    if (data.UserlevelQuelle == TExternUserlevelQuelle::euqAusFunktion) {
        try {
            funktionLevel = GetFunktionUserlevel(funktion);
        } catch (const std::exception& e) {
            TryWriteLog(
                "Anmeldung über " + label + " für Funktion " + Q(funktion) + " abgelehnt: " + e.what(), 6);
            Refuse(noLevel);
        }
    }
    std::string refusal;
    std::string userlevel = ChooseExternUserlevel(data, funktionLevel, refusal);
    if (userlevel.empty())
        Refuse("Keine Berechtigung: Anmeldeversuch über " + label + " fehlgeschlagen: " + refusal);
    if (data.UserlevelQuelle == TExternUserlevelQuelle::euqAusClaim) {
        std::string built = BuiltUserlevel(userlevel);
        if (built.empty()) {
            TryWriteLog("Anmeldung über " + label + " abgelehnt: Zum Userlevel " + Q(userlevel) +
                            " gibt es keine Seiten (Ordner html/" + ReplaceAll(userlevel, "'", "''") + ").",
                        6);
            Refuse(noLevel);
        }
        // From here on the level has the spelling of the page folder, not that of the claim.
        userlevel = built;
    }
    std::string abteilung = data.Abteilung;
    int mfaTyp = 0;
    std::string target;
    // Applies only when the claim sets the level and the name belongs to a database user; a name
    // without a row has neither assigned functions nor a second factor to look up.
    if (data.UserlevelQuelle == TExternUserlevelQuelle::euqAusClaim && UserExists(benutzer)) {
        // A user with a department or sector function keeps its limits: the level and department are
        // those of the function, whatever the token claims.
        if (HasRestrictedFunktion(benutzer)) {
            std::string level = AllowedFunktionUserlevel(funktion, benutzer);
            // Being restricted is not enough to refuse; the chosen function must also be one the
            // user may act as and must have a level.
            if (level.empty())
                RejectExternLogin("Anmeldung über " + label + " abgelehnt: Der Benutzer " + Q(benutzer) +
                                  " hat eine Abteilungs- oder Abschnittsfunktion, die Funktion " +
                                  Q(funktion) + " ist ihm aber nicht zugeordnet.");
            // Affects the log only. The function's level is taken over below in either case, even
            // when just the spelling differs.
            if (!SameText(level, userlevel))
                TryWriteLog("Anmeldung über " + label + ": Userlevel " + Q(userlevel) +
                                " aus dem Token durch " + Q(level) + " der Funktion " + Q(funktion) +
                                " ersetzt.",
                            6);
            userlevel = level;
            // The department from the token is dropped: it is read anew for "abteilung" and empty
            // for other levels, so a restricted user cannot bring in a different one.
            abteilung = SameText(userlevel, "abteilung") ? GetFunktionAbteilung(funktion) : std::string();
        }
        // the token does not replace the user's second factor
        mfaTyp = GetMfaTyp(benutzer);
        // The session starts at the level "2fa" and the real level is kept in target. With level
        // "abteilung" and type 1, the session gets "2fa" and target "abteilung"; with type 0 the
        // level stays and target is empty.
        if (mfaTyp > 0) {
            target = userlevel;
            userlevel = "2fa";
        }
    }
    // Supplies the department of the function when the level needs one and neither the data nor
    // the steps above gave it. It raises if the function has no unique row.
    if (abteilung.empty() && SameText(userlevel, "abteilung")) abteilung = GetFunktionAbteilung(funktion);
    // Done after the checks, so a login refused by them leaves the previous session in place.
    if (data.BeendeVorherigeSession) KillSessionOfCookie(request);
    TSessionPtr s =
        CreateLoginSession(request.RemoteIP, benutzer, funktion, userlevel, abteilung, mfaTyp, false, target);
    // Needs the finished session, since the cookie is made from it.
    SetSessionCookie(response, *s, "");
    TryWriteLog("Anmeldeversuch über " + label + " erfolgreich: " + benutzer + " (" + funktion + ")", 6);
}

} // namespace vyx
