/*
 * Handles password logins, from the choice of a function to the session and its cookie, as well as
 * logout, password changes and the first administrator. AnmeldenPruefen checks the credentials and
 * collects the functions the user may choose; a single one goes straight to Anmelden, otherwise
 * the client gets the list and calls again with its choice. Anmelden checks everything anew,
 * because nothing is kept between the two calls. Password checks run under a TLoginLock for the
 * user name and after the failed-login limit, and failures are recorded through LogUserLogin. The
 * code after a Refuse relies on it not returning.
 */
#include "auth/anmelden.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <pcre2.h>
#include <stdexcept>

#include "auth/benutzer.h"
#include "auth/rechte.h"
#include "auth/sessions.h"
#include "common/collation.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
const char* kThrottleLogin =
    "Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen fehlerhaften "
    "Logins in den letzten 5 Minuten abgelehnt.";

// True when the text contains a non-empty match of the pattern.
bool MatchesRule(const std::string& pattern, const std::string& text) {
    // A pattern that does not compile counts as no match, so a faulty rule makes
    // UserChangePassword refuse the new password.
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF,
                                   &err, &off, nullptr);
    if (!re) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    bool found = false;
    PCRE2_SIZE start = 0;
    // The start may equal the length, as a pattern can still match at the end; it grows with each
    // round, so the loop ends. A negative result, whether no match or an error, ends the search as
    // well.
    while (start <= text.size()) {
        int rc =
            pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), start, 0, md, nullptr);
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        // Example: "a*" on "ba" first matches empty at 0, then the search goes on at 1 and finds
        // "a". The step over continuation bytes is needed because PCRE2 in UTF mode reports an
        // error for a start inside a character, which would end the search too early.
        if (ov[1] > ov[0]) {
            found = true;
            break;
        }
        // after an empty match go on at the next character (not inside a UTF-8 sequence)
        start = ov[1] + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return found;
}
} // namespace

// Both login routes call this before they read the credentials, so no password is checked on a
// server limited to single sign-on. While OIDC is inactive, AllowLocalLogin has no effect.
void RefuseLocalLoginIfSSOOnly(const TRequestInfo& request) {
    if (!vyxwebservice) return;
    const TOIDCOptions& o = vyxwebservice->IniOptions.OIDC;
    if (o.Aktiv && !o.AllowLocalLogin) {
        TryWriteLog(
            "Anmeldung mit Kennwort abgewiesen (" + request.RemoteIP +
                "): [OIDC] AllowLocalLogin=0 - auf diesem Server ist nur die Anmeldung über Single Sign-On "
                "zugelassen.",
            6);
        Refuse("Keine Berechtigung: Die Anmeldung mit Benutzername und Kennwort ist auf diesem Server "
               "abgeschaltet. "
               "Bitte melden Sie sich über Single Sign-On an.");
    }
}

// `funktionIn` replaces the request parameter when AnmeldenPruefen has found exactly one choice;
// with null the function comes from the request.
void Anmelden(TRequestInfo& request, TResponseInfo& response, const std::string* funktionIn) {
    RefuseLocalLoginIfSSOOnly(request);
    std::string benutzer = GetRequestParam("benutzer", request.Params);
    std::string passwort = GetRequestParam("passwort", request.Params);
    std::string funktion = funktionIn ? *funktionIn : GetRequestParam("funktion", request.Params);
    if (benutzer.empty()) throw std::runtime_error("Ungültiger Aufruf: Kein Benutzername angegeben");
    if (passwort.empty()) throw std::runtime_error("Ungültiger Aufruf: Kein Passwort angegeben");
    if (funktion.empty()) throw std::runtime_error("Ungültiger Aufruf: Keine Funktion angegeben");
    // Held until the function returns, so the limit check, the password check and the record of a
    // failure form one unit per user name. The limit comes first: once it is reached, even the
    // right password is refused.
    TLoginLock attempt(benutzer);
    if (!BelowFailedLoginLimit(benutzer, request.RemoteIP)) Refuse(kThrottleLogin);

    const std::string failed = "Fehlerhafte Anmeldung mit Funktion " + funktion;
    std::string userlevel, abteilung;
    bool uhsLogin = false;
    // These prefixes come from AddUHSFunktion, for example "*UHS*12" for the entry with ID 12. If
    // the data report a UHS login, the account password is not checked; otherwise the user must
    // pass with it.
    if (StartsStr("*UHS*", funktion) || StartsStr("*BETREUUNG*", funktion)) {
        TUHSData uhs = GetUHSLoginData(funktion, benutzer, passwort);
        if (!uhs.Exists) {
            LogUserLogin(benutzer, failed, request.RemoteIP);
            Refuse("UHS oder Betreuungsstelle nicht gefunden oder nicht aktiv.", 500, 3);
        }
        uhsLogin = uhs.IsUHSLogin;
        if (!uhsLogin && !CheckUserPassword(benutzer, passwort)) {
            LogUserLogin(benutzer, failed, request.RemoteIP);
            Refuse("Keine Berechtigung: Benutzername oder Kennwort falsch");
        }
        // From here on the name of the entry replaces the prefixed value, so the session carries
        // the readable name.
        funktion = uhs.Bezeichnung;
        userlevel = uhs.Userlevel;
    } else {
        // The password is checked before the function, so the answer about a missing permission is
        // only reached with the right password.
        if (!CheckUserPassword(benutzer, passwort)) {
            LogUserLogin(benutzer, failed, request.RemoteIP);
            Refuse("Keine Berechtigung: Benutzername oder Kennwort falsch");
        }
        if (!IsFunktionAllowed(funktion, benutzer)) {
            LogUserLogin(benutzer, failed, request.RemoteIP);
            Refuse("Keine Berechtigung: Benutzer hat keine Berechtigung für die gewählte Funktion.");
        }
        userlevel = GetFunktionUserlevel(funktion);
        // The department stays empty for other user levels, and with it the limit below does not
        // apply.
        if (SameText(userlevel, "abteilung")) abteilung = GetFunktionAbteilung(funktion);
    }

    // `target` keeps the real level while `userlevel` may become an interim one. Example: a user
    // with a second factor and a function of level "default" gets a session with "2fa" and target
    // "default". The first case that applies wins, so a pending password reset is not looked at
    // while a code is due. UHS logins skip all this.
    std::string target = userlevel;
    bool ownPassword = !uhsLogin;
    int mfaTyp = 0;
    if (ownPassword) {
        mfaTyp = GetMfaTyp(benutzer);
        if (mfaTyp > 0)
            userlevel = "2fa";
        else if (GetForce2FA(benutzer))
            userlevel = "force2fa";
        else if (GetResetPassword(benutzer))
            userlevel = "resetpw";
    }
    // The user's own older sessions go before the department's sessions are counted. A login that still
    // waits for its second factor ends none: the accepted code does (2fa_auth), so the password alone
    // cannot throw the user out.
    bool killSessions = vyxwebservice && vyxwebservice->IniOptions.Session.KillSessions;
    bool codePending = userlevel == "2fa";
    if (killSessions && !codePending) KillOtherSessions(benutzer, nullptr, uhsLogin);

    // Logins of a limited department are counted and made one at a time, so two at once cannot both pass.
    static std::mutex limitLock;
    // Created unlocked, so logins without a limit do not wait. Once locked it is held to the end
    // of the function, past CreateLoginSession; released earlier, a second login could count
    // before the new session exists.
    std::unique_lock<std::mutex> limited(limitLock, std::defer_lock);
    if (!abteilung.empty() && vyxwebservice) {
        // 0 means no limit, which is also the result for a missing entry or a value that is not a
        // number. With a limit of 3, a login passes at 2 counted sessions and is refused at 3.
        int limit = 0;
        for (auto& [key, value] : vyxwebservice->IniFile->ReadSectionValues("Abteilungslimit"))
            if (Utf8LowerCase(key) == Utf8LowerCase(abteilung)) limit = StrToIntDef(value, 0);
        if (limit > 0) limited.lock();
        // the sessions the accepted code will end do not count
        if (limit > 0 &&
            CountDepartmentSessions(abteilung, killSessions && codePending ? benutzer : "") >= limit) {
            LogUserLogin(benutzer, "Abgelehnte Anmeldung wegen Abteilungslimit mit Funktion " + funktion);
            Refuse("Keine Berechtigung: Maximale Anzahl gleichzeitiger Anmeldungen für Abteilung \"" +
                   abteilung + "\" erreicht (" + std::to_string(limit) + ").");
        }
    }

    TSessionPtr s = CreateLoginSession(request.RemoteIP, benutzer, funktion, userlevel, abteilung, mfaTyp,
                                       ownPassword, target, uhsLogin);
    SetSessionCookie(response, *s, "");
    // Only a GET is sent on to the start page; other methods get the cookie without a redirect.
    if (SameText(request.Command, "GET")) response.Redirect("/");
}

// Without a session there is nothing to end, but the redirect still follows.
void Abmelden(TResponseInfo& response, TSession* session) {
    if (session) KillSession(session->SessionID());
    response.Redirect("/");
}

// The user name comes from the session and not from the request, so a user can change only their
// own password. Checks that need no database access for the old password come first; the password
// is written only after all of them have passed.
void UserChangePassword(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    RequireOwnPassword(session);
    std::string neu = GetRequestParam("newpassword", request.Params);
    std::string neu2 = GetRequestParam("newpassword2", request.Params);
    std::string alt = GetRequestParam("oldpassword", request.Params);
    if (neu != neu2) Refuse("Keine Berechtigung: Passwörter stimmen nicht überein!");
    if (alt == neu) Refuse("Keine Berechtigung: Das alte und neue Passwort müssen unterschiedlich sein!");
    // Counts characters, not bytes, so an umlaut counts once although it takes two bytes in UTF-8.
    if (Utf8Length(neu) < kMinPasswortLaenge)
        Refuse("Keine Berechtigung: Das neue Passwort muss mindestens " + std::to_string(kMinPasswortLaenge) +
               " Zeichen lang sein!");
    std::string benutzer = session->Context().Benutzer;
    // the user name, as the database compares names, anywhere in it
    const std::string nameKey = CollationKey(benutzer);
    // Without the test for an empty key, find would report a hit at position 0 and refuse each new
    // password.
    if (!nameKey.empty() && CollationKey(neu).find(nameKey) != std::string::npos)
        Refuse("Keine Berechtigung: Das neue Passwort darf den Benutzernamen nicht enthalten!");
    TLoginLock attempt(benutzer);
    if (!BelowFailedLoginLimit(benutzer, request.RemoteIP)) Refuse(kThrottleLogin);
    auto conn = GetDBConnection();
    {
        // The old password is confirmed by comparing hashes in the query, and the account must
        // still be enabled for the web (VYXWEB > 0). A wrong one is recorded like a failed login.
        TQuery q(*conn,
                 "SELECT BENUTZERNAME FROM BENUTZER WHERE LOWER(BENUTZERNAME) = :benutzer AND PASSWORT = "
                 ":passwortHash AND VYXWEB > 0");
        q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
        q.ParamByName("passwortHash").SetString(HashPassword(benutzer, alt));
        q.Open();
        if (q.Eof()) {
            LogUserLogin(benutzer, "Fehlerhafte Anmeldung mit Funktion " + session->Context().Funktion,
                         request.RemoteIP);
            Refuse("Keine Berechtigung: Das eingegebene Passwort ist nicht korrekt!");
        }
    }
    // Stays empty without a row in OPTIONEN, and then no rule applies. A rule only has to match
    // somewhere: "[0-9]" is met by one digit anywhere, so a rule for the whole password needs "^"
    // and "$".
    std::string rule;
    {
        TQuery q(*conn, "SELECT WERT FROM OPTIONEN WHERE NAME='REGEX_PASSWORD'");
        q.Open();
        if (!q.Eof()) rule = q.FieldByName("WERT").AsString();
    }
    // An empty password never passes.
    if (neu.empty() || (!rule.empty() && !MatchesRule(rule, neu)))
        Refuse("Keine Berechtigung: Das Passwort entspricht nicht den Regeln!");
    {
        // Clearing RESETPASSWORD together with the new hash keeps the next login from being put
        // into "resetpw" again.
        TQuery q(*conn,
                 "UPDATE BENUTZER SET PASSWORT=:password,RESETPASSWORD=0 WHERE BENUTZERNAME=:benutzer");
        q.ParamByName("password").SetString(HashPassword(benutzer, neu));
        q.ParamByName("benutzer").SetString(benutzer);
        q.ExecSQL();
    }
    // The other sessions of the user end, while the current one goes on. A session that existed
    // just for the reset ends too, so the user logs in again with the new password. The level is
    // read before KillSession, while the session is still in place.
    KillOtherSessions(benutzer, session);
    if (SameText(session->Context().Userlevel, "resetpw")) KillSession(session->SessionID());
    (void)response;
}

void UserCanChangePassword(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)request;
    SendAllowedAnswer(
        response, session,
        "Diese Anmeldung verwendet kein vyx:web-Passwort. Das Passwort wird bei Ihrem Anmeldedienst "
        "geändert.");
}

// Offers general functions to everyone and others only to users assigned to them. EXISTS keeps a
// function to one row even if the assignment is stored twice. Names containing "@" and hidden
// functions are left out.
void GetLoginFunktionen(const std::string& benutzer, nlohmann::json& list) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT F.FUNKTION FROM LF_FUNKTIONEN F\n"
             "WHERE F.FUNKTION NOT LIKE '%@%' AND (F.HIDE_ON_LOGIN IS NULL OR F.HIDE_ON_LOGIN != '1')\n"
             "AND (F.ALLGEMEIN = 1 OR EXISTS (\n"
             "SELECT 1 FROM LF_BENUTZER_FUNKTIONEN BF\n"
             "WHERE BF.FUNKTION = F.FUNKTION AND LOWER(BF.BENUTZER) = :benutzer))\n"
             "ORDER BY F.FUNKTION");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.Open();
    for (; !q.Eof(); q.Next()) {
        std::string f = q.FieldByName("FUNKTION").AsString();
        list.push_back({{"wert", f}, {"bezeichnung", f}, {"art", "funktion"}});
    }
}

// Puts the kind and the ID into "wert", which the client sends back as the function. Example: ID 7
// gives "*BETREUUNG*7" for type 1 and "*UHS*7" otherwise.
void AddUHSFunktion(int id, const std::string& name, int typ, nlohmann::json& list) {
    if (typ == 1)
        list.push_back(
            {{"wert", "*BETREUUNG*" + std::to_string(id)}, {"art", "betreuung"}, {"bezeichnung", name}});
    else
        list.push_back({{"wert", "*UHS*" + std::to_string(id)}, {"art", "uhs"}, {"bezeichnung", name}});
}

// These entries are added for any user with a valid account password, without a check of
// assignments. An entry without BEGINN or ENDE does not appear, since BETWEEN is not true with
// NULL.
void AddActiveUHSFunktionen(nlohmann::json& list) {
    auto conn = GetDBConnection();
    TQuery q(
        *conn,
        "SELECT ID, BEZEICHNUNG, TYP FROM UHS WHERE CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE AND TYP IN "
        "(0,1) ORDER BY TYP, BEZEICHNUNG");
    q.Open();
    for (; !q.Eof(); q.Next())
        AddUHSFunktion(q.FieldByName("ID").AsInteger(), q.FieldByName("BEZEICHNUNG").AsString(),
                       q.FieldByName("TYP").AsInteger(), list);
}

// The login name is compared in lower case, the password byte for byte because of BINARY, so its
// case matters. Several entries may share the same credentials; each is added, and the result
// tells whether there was one.
bool AddUHSFunktionenByLogin(const std::string& benutzer, const std::string& passwort, nlohmann::json& list) {
    auto conn = GetDBConnection();
    TQuery q(*conn,
             "SELECT ID, BEZEICHNUNG, TYP FROM UHS WHERE LOWER(LOGIN) = :benutzer AND BINARY PASSWORT = "
             "BINARY :passwort AND CURRENT_TIMESTAMP BETWEEN BEGINN AND ENDE AND TYP IN (0,1) ORDER BY TYP, "
             "BEZEICHNUNG");
    q.ParamByName("benutzer").SetString(Utf8LowerCase(benutzer));
    q.ParamByName("passwort").SetString(passwort);
    q.Open();
    bool any = false;
    for (; !q.Eof(); q.Next()) {
        AddUHSFunktion(q.FieldByName("ID").AsInteger(), q.FieldByName("BEZEICHNUNG").AsString(),
                       q.FieldByName("TYP").AsInteger(), list);
        any = true;
    }
    return any;
}

void AnmeldenPruefen(TRequestInfo& request, TResponseInfo& response) {
    RefuseLocalLoginIfSSOOnly(request);
    std::string benutzer = GetRequestParam("benutzer", request.Params);
    std::string passwort = GetRequestParam("passwort", request.Params);
    if (benutzer.empty()) throw std::runtime_error("Ungültiger Aufruf: Kein Benutzername angegeben");
    if (passwort.empty()) throw std::runtime_error("Ungültiger Aufruf: Kein Passwort angegeben");
    nlohmann::json list = nlohmann::json::array();
    {
        // released before the login of a single entry, which takes it again
        TLoginLock attempt(benutzer);
        if (!BelowFailedLoginLimit(benutzer, request.RemoteIP))
            Refuse("Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen fehlerhaften "
                   "Logins in den "
                   "letzten 5 Minuten abgelehnt.");
        // CheckUserPassword gets a copy, so the UHS lookup and the failure record below work with
        // the name as it was typed.
        std::string stored = benutzer;
        bool matched = false;
        if (CheckUserPassword(stored, passwort)) {
            matched = true;
            GetLoginFunktionen(stored, list);
            AddActiveUHSFunktionen(list);
        } else {
            matched = AddUHSFunktionenByLogin(benutzer, passwort, list);
        }
        if (!matched) {
            LogUserLogin(benutzer, "Fehlerhafte Anmeldung bei der Vorprüfung", request.RemoteIP);
            Refuse("Keine Berechtigung: Benutzername oder Kennwort falsch");
        }
    }
    // Reached with correct credentials when the account has no function and no UHS entry is
    // active.
    if (list.empty()) Refuse("Keine Berechtigung: Für diesen Benutzer ist keine Funktion freigegeben.");
    response.ContentType = "application/json";
    // Anmelden may have set a redirect for a GET. It is replaced by status 200 with JSON, so the
    // client can read the result; the session cookie set there remains.
    if (list.size() == 1) {
        std::string funktion = list[0]["wert"].get<std::string>();
        Anmelden(request, response, &funktion);
        response.ResponseNo = 200;
        response.Location.clear();
        response.ContentType = "application/json";
        response.ContentText = "{\"status\":\"angemeldet\"}";
        return;
    }
    // Written by hand, so "wert" comes first in each entry; dumping the nlohmann object would sort
    // the keys by name.
    std::string text = "{\"funktionen\":[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += ",";
        const auto& e = list[i];
        if (e["art"] == "funktion")
            text += "{\"wert\":" + JSONQuoteAscii(e["wert"].get<std::string>()) +
                    ",\"bezeichnung\":" + JSONQuoteAscii(e["bezeichnung"].get<std::string>()) +
                    ",\"art\":\"funktion\"}";
        else
            text += "{\"wert\":" + JSONQuoteAscii(e["wert"].get<std::string>()) +
                    ",\"art\":" + JSONQuoteAscii(e["art"].get<std::string>()) +
                    ",\"bezeichnung\":" + JSONQuoteAscii(e["bezeichnung"].get<std::string>()) + "}";
    }
    text += "],\"status\":\"funktionswahl\"}";
    response.ContentText = text;
}

// Does nothing and returns false as soon as one user exists.
bool CreateFirstAdmin(const std::string& benutzer, const std::string& passwort, const std::string& funktion) {
    auto conn = GetDBConnection();
    {
        TQuery q(*conn, "SELECT COUNT(*) AS N FROM BENUTZER");
        q.Open();
        if (q.FieldByName("N").AsInteger() > 0) return false;
    }
    // Both rows are written in one transaction, so a failure leaves no administrator without a
    // function to log in with. An existing function keeps its user level and only becomes general,
    // which makes GetLoginFunktionen offer it, unless it is hidden or its name contains "@".
    RunWriteTransaction(*conn, [&] {
        {
            TQuery q(
                *conn,
                "INSERT INTO BENUTZER (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE) VALUES (:name, :hash, 1, "
                "5)");
            q.ParamByName("name").SetString(benutzer);
            q.ParamByName("hash").SetString(HashPassword(benutzer, passwort));
            q.ExecSQL();
        }
        {
            TQuery q(
                *conn,
                "INSERT INTO LF_FUNKTIONEN (FUNKTION, userlevel, ALLGEMEIN) VALUES (:f, 'default', 1) ON "
                "DUPLICATE KEY UPDATE ALLGEMEIN = 1");
            q.ParamByName("f").SetString(funktion);
            q.ExecSQL();
        }
    });
    return true;
}

} // namespace vyx
