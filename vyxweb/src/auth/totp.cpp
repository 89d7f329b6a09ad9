/*
 * Implements time-based one-time codes as the second login factor, from Base32 and HMAC up to the
 * request handlers. A code is computed from the user's stored secret and the number of 30-second
 * steps since 1970, and is compared with the steps around the current one. Auth2FA then records
 * the matching step in the database so that it cannot be used twice, raises the session's level
 * and moves a waiting login to a new session id. Setup goes through the password check in
 * Verify2FA first, then through Setup2FA, which switches the factor on after a correct code.
 */
#include "auth/totp.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

#include "auth/benutzer.h"
#include "auth/sessions.h"
#include "common/dpapi.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/crypto.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// RFC 4226 asks for a shared secret of at least 128 bits.
const size_t kMinSecretBytes = 16;

bool SecretLongEnough(const std::string& secret) {
    return Base32::Decode(secret).size() >= kMinSecretBytes;
}
} // namespace

// Emits 5 bits at a time, highest first. Old bits running out of the top of `buffer` do no harm,
// as fewer than 13 are in use at any time. No "=" padding is written.
std::string Base32Encode(const std::string& bytes) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Fills the last group with zero bits on the right. The single byte FF gives 11111 and 111,
    // the latter becomes 11100, so the text is "74".
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string Base32::Decode(const std::string& text) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char ch : UpperCase(text)) {
        const char* p = std::strchr(kAlphabet, ch);
        // Characters outside the alphabet, such as spaces, hyphens or "=", are skipped, so a
        // secret typed in groups decodes too. The second test is needed because strchr also finds
        // the terminating zero when `ch` is 0. Bits left over at the end that do not fill a byte
        // are dropped.
        if (!p || !*p) continue;
        buffer = (buffer << 5) | uint32_t(p - kAlphabet);
        bits += 5;
        if (bits >= 8) {
            out += char((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

std::string HmacSha1(const std::string& key, const std::string& message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

int TotpCode(const std::string& secret, int64_t step) {
    // -1 stands for the current step.
    if (step == -1) step = UnixNow() / 30;
    std::string counter(8, '\0');
    for (int i = 7; i >= 0; --i) {
        // The step goes in as 8 bytes, highest first: step 1 becomes seven zero bytes and a 1.
        counter[size_t(i)] = char(step & 0xFF);
        step >>= 8;
    }
    std::string d = HmacSha1(Base32::Decode(secret), counter);
    // The low 4 bits of the last of the 20 HMAC bytes choose where the value is read. A last byte
    // of 1F gives offset 15 and bytes 15 to 18, so the read stays inside the digest. The mask 127
    // below clears the top bit and keeps the number positive.
    int offset = static_cast<unsigned char>(d[19]) & 15;
    uint32_t value = ((uint32_t(static_cast<unsigned char>(d[size_t(offset)])) & 127) << 24) |
                     (uint32_t(static_cast<unsigned char>(d[size_t(offset) + 1])) << 16) |
                     (uint32_t(static_cast<unsigned char>(d[size_t(offset) + 2])) << 8) |
                     uint32_t(static_cast<unsigned char>(d[size_t(offset) + 3]));
    // Leading zeros are lost: 007123 is returned as 7123. Codes are therefore compared as numbers,
    // not as text.
    return int(value % 1000000);
}

int64_t MatchTOTPStep(const std::string& secret, int code, int window) {
    // Without a secret, or with one too short to be guessed only by chance, no code passes.
    if (!SecretLongEnough(secret)) return -1;
    // With a window of 1 and a clock at 3000 s the steps 99, 100 and 101 are tried, which allows
    // for clocks that differ by about half a minute. The matching step is returned, not just a
    // yes, because AcceptStep has to store it.
    int64_t s = UnixNow() / 30;
    for (int64_t t = s - window; t <= s + window; ++t)
        if (TotpCode(secret, t) == code) return t;
    return -1;
}

// Does not record the step, so the same code passes again while it is in the window. A login has
// to go through MatchTOTPStep and AcceptStep, as Auth2FA does.
bool VerifyTOTP(const std::string& secret, int code, int window) {
    return MatchTOTPStep(secret, code, window) >= 0;
}

std::string GenerateTotpSecret() {
    // 20 bytes are 160 bits and give exactly 32 characters, with no partial group at the end and
    // well above the minimum length.
    return Base32Encode(RandomBytes(20));
}

namespace {
// The stored secret as Base32; `plain` tells whether the row holds it unprotected.
std::string ReadMfaToken(const std::string& benutzer, bool& plain) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "SELECT mfa_token FROM benutzer WHERE benutzername = :benutzer");
    q.ParamByName("benutzer").SetString(benutzer);
    q.Open();
    if (q.RecordCount() == 0) throw std::runtime_error("Benutzer nicht gefunden");
    if (q.RecordCount() > 1) throw std::runtime_error("Mehrere Benutzer gefunden");
    std::string stored = q.FieldByName("mfa_token").AsString();
    // An empty value means that no secret is set. It is neither plain nor protected and is
    // returned as it is, without a call to DPAPIUnprotect.
    plain = !stored.empty() && !IsDPAPIProtected(stored);
    return plain || stored.empty() ? stored : DPAPIUnprotect(stored);
}
} // namespace

std::string GetMfaToken(const std::string& benutzer) {
    bool plain = false;
    return ReadMfaToken(benutzer, plain);
}

void SetMfaToken(const std::string& benutzer, const std::string& secret) {
    auto conn = GetDBConnection();
    TQuery q(*conn, "UPDATE benutzer SET mfa_token = :secret WHERE benutzername = :benutzer");
    // An empty secret is stored empty, not protected, because ReadMfaToken recognises a missing
    // secret by the empty column.
    q.ParamByName("secret").SetString(secret.empty() ? std::string() : DPAPIProtect(secret));
    q.ParamByName("benutzer").SetString(benutzer);
    q.ExecSQL();
}

// A due password reset wins over the target: "2fa" with target "uhs" becomes "resetpw" if a reset
// is due, otherwise "uhs". Without a target the level stays as it is.
std::string UserlevelAfter2FA(const std::string& current, const std::string& target, bool resetDue) {
    if (resetDue) return "resetpw";
    if (!target.empty()) return target;
    return current;
}

namespace {
// A step is accepted once per user: a code seen before is refused.
bool AcceptStep(const std::string& benutzer, int64_t step) {
    auto conn = GetDBConnection();
    // Test and update are one statement, so of two parallel requests with the same code only one
    // changes the row. Older steps are refused as well: once step 101 is stored, the code of step
    // 100 no longer passes although it is still in the window.
    TQuery q(*conn, "UPDATE benutzer SET mfa_last_step = :step WHERE benutzername = :benutzer AND "
                    "(mfa_last_step IS NULL OR mfa_last_step < :step)");
    q.ParamByName("step").SetInteger(step);
    q.ParamByName("benutzer").SetString(benutzer);
    q.ExecSQL();
    return q.RowsAffected() > 0;
}
} // namespace

void Auth2FA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string text = GetRequestParam("totp", request.Params);
    auto code = TryStrToInt(Trim(text));
    // A text with x, X or $ is refused even if it parses as a number, so hexadecimal notation does
    // not count as a code.
    if (!code || Trim(text).find_first_of("xX$") != std::string::npos)
        throw std::runtime_error("Ungültiger Aufruf: TOTP fehlt");
    std::string benutzer = LoginContext(session).Benutzer;
    TLoginLock attempt(benutzer);
    if (!BelowFailedLoginLimit(benutzer, request.RemoteIP))
        Refuse("Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen "
               "fehlerhaften Logins in den letzten 5 Minuten abgelehnt.");
    bool plain = false;
    std::string secret = ReadMfaToken(benutzer, plain);
    int64_t step = MatchTOTPStep(secret, *code, 1);
    // The step is stored only after the code has matched, so a wrong code does not use one up. A
    // wrong and a repeated code get the same answer.
    if (step < 0 || !AcceptStep(benutzer, step)) {
        LogUserLogin(benutzer, "Fehlerhafte Anmeldung - 2FA Token nicht korrekt.", request.RemoteIP);
        Refuse("Keine Berechtigung: TOTP ungültig");
    }
    // An old row with the plain secret is stored protected from now on.
    if (plain) {
        // A failure here is only logged. The code was correct, so the login goes on, and the row
        // is tried again at the next one.
        try {
            SetMfaToken(benutzer, secret);
        } catch (const std::exception& e) {
            TryWriteLog(std::string("TOTP-Schlüssel konnte nicht geschützt gespeichert werden: ") + e.what(),
                        3);
        }
    }
    // Must be read before the level is overwritten in the next statement.
    bool codePending = SameText(session->Context().Userlevel, "2fa");
    session->SetValue(sessionkey::Userlevel,
                      UserlevelAfter2FA(session->Context().Userlevel, session->Context().TargetUserlevel,
                                        GetResetPassword(benutzer)));
    // The login that waited for this code goes on under a new session id (the id known before the
    // second factor opens nothing), and ends the user's older sessions now.
    if (codePending) {
        TSessionPtr fresh = RenewSessionId(*session, response);
        if (vyxwebservice && vyxwebservice->IniOptions.Session.KillSessions)
            KillOtherSessions(benutzer, fresh.get());
    }
}

void Verify2FA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    RequireOwnPassword(session);
    std::string password = GetRequestParam("password", request.Params);
    if (password.empty()) throw std::runtime_error("Ungültiger Aufruf: Passwort fehlt");
    std::string benutzer = session->Context().Benutzer;
    TLoginLock attempt(benutzer);
    if (!BelowFailedLoginLimit(benutzer, request.RemoteIP))
        Refuse("Keine Berechtigung: Zu viele fehlerhafte Logins: Anmeldung wegen zu vielen "
               "fehlerhaften Logins in den letzten 5 Minuten abgelehnt.");
    std::string name = benutzer;
    if (!CheckUserPassword(name, password)) {
        LogUserLogin(benutzer, "Fehlerhafte Anmeldung mit Funktion " + session->Context().Funktion,
                     request.RemoteIP);
        Refuse("Keine Berechtigung: Passwort ungültig");
    }
    // Set only after the password has been confirmed; a wrong one ends the request above.
    session->SetValue("2FA Setup", "true");
    response.Redirect("/html/2fa_setup");
}

void Setup2FA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    RequireOwnPassword(session);
    // Checked up front because MatchTOTPStep rejects a short secret for any code, and the user
    // would be told that the code was wrong. The minimum of 16 bytes takes at least 26 Base32
    // characters.
    if (!SecretLongEnough(GetMfaToken(session->Context().Benutzer)))
        Refuse("Ungültiger Aufruf: Der gespeicherte Schlüssel für den zweiten Faktor ist zu "
               "kurz. Bitte die Einrichtung neu beginnen.");
    // Throws on a wrong code, so the factor is switched on below only once the user has shown that
    // the authenticator works. Otherwise the next login could ask for a code the user cannot
    // produce.
    Auth2FA(request, response, session);
    auto conn = GetDBConnection();
    TQuery q(*conn, "UPDATE benutzer SET mfa_typ = 1 WHERE benutzername = :benutzer");
    q.ParamByName("benutzer").SetString(session->Context().Benutzer);
    q.ExecSQL();
    session->RemoveValue("2fa_secret");         // shown once, on the setup page
    session->SetValue(sessionkey::MfaTyp, "1"); // the pages no longer offer the setup
}

void CanSetup2FA(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    (void)request;
    SendAllowedAnswer(
        response, session,
        "Diese Anmeldung verwendet kein vyx:web-Passwort. Ein zweiter Faktor lässt sich dafür nicht in "
        "vyx:web einrichten.");
}

} // namespace vyx
