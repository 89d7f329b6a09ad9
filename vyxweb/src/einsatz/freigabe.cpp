/*
 * Releases incidents to a user role by adding rows to einsatz_freigabe. The action takes a list of
 * incident numbers apart, tests the user's level, checks a department's right to all of the
 * numbers and then releases them one by one, with a log line for each result and a telegram for
 * each success. AddEinsatzFreigabe does the single step and checks no rights itself, so its caller
 * has to.
 */
#include "einsatz/freigabe.h"

#include <stdexcept>

#include "auth/rechte.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/logging.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/telegram.h"
#include "core/vyxerror.h"

namespace vyx {

namespace {
// The parts of a comma text: separated by "," and blanks, double quotes group.
std::vector<std::string> CommaTextParts(const std::string& text) {
    // The text 12, 13 "a, b" gives the three parts 12, 13 and a, b. Two commas in a row give an
    // empty part, while a comma at the end adds none.
    std::vector<std::string> parts;
    size_t i = 0, n = text.size();
    // The cast to unsigned matters: with a signed char the bytes of an umlaut would be negative
    // and count as blanks.
    auto skip = [&] {
        while (i < n && (unsigned char)text[i] <= ' ') ++i;
    };
    skip();
    while (i < n) {
        std::string part;
        if (text[i] == '"') {
            ++i;
            while (i < n) {
                if (text[i] == '"') {
                    // A doubled quote inside quotes is one literal quote; a single one ends the
                    // part.
                    if (i + 1 < n && text[i + 1] == '"') {
                        part += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                part += text[i++];
            }
        } else {
            while (i < n && text[i] != ',' && (unsigned char)text[i] > ' ') part += text[i++];
        }
        parts.push_back(part);
        skip();
        if (i < n && text[i] == ',') {
            ++i;
            skip();
        }
    }
    return parts;
}
} // namespace

// An empty role is refused with false and id 0.
bool AddEinsatzFreigabe(int einsatznummer, const std::string& rolleIn, int& id) {
    id = 0;
    std::string rolle = Trim(rolleIn);
    if (rolle.empty()) return false;
    auto conn = GetDBConnection();
    // On the release's unique key, without a locking read of the table (core/dbchecks.cpp).
    TQuery ins(*conn,
               "INSERT IGNORE INTO einsatz_freigabe (einsatznummer, benutzerrolle) VALUES (:einsatznummer, "
               ":benutzerrolle)");
    ins.ParamByName("einsatznummer").SetInteger(einsatznummer);
    ins.ParamByName("benutzerrolle").SetString(rolle);
    ins.ExecSQL();
    // INSERT IGNORE adds nothing when the release already exists, so the id is read by a separate
    // query that serves both cases.
    TQuery q(*conn,
             "SELECT ID FROM einsatz_freigabe WHERE einsatznummer = :einsatznummer AND benutzerrolle = "
             ":benutzerrolle");
    q.ParamByName("einsatznummer").SetInteger(einsatznummer);
    q.ParamByName("benutzerrolle").SetString(rolle);
    q.Open();
    if (!q.Eof()) id = q.FieldByName("ID").AsInteger();
    return id > 0;
}

void EinsatzAddFreigabe(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::string rolle = GetRequestParam("rolle", request.Params);
    std::vector<std::string> parts = CommaTextParts(GetRequestParam("ids", request.Params));
    // Administrators release any incident; a department only incidents already released to it.
    bool admin = IsAdminSession(session);
    bool abteilung = session && SameText(session->Context().Userlevel, "abteilung");
    if (!admin && !abteilung) Refuse("Keine Berechtigung: Einsätze freigeben dürfen nur Administratoren");
    TryWriteLog("Neue vyx:sync Einsatzzuweisung für Einsatznummer " + std::to_string(parts.size()), 7);
    std::vector<int> numbers;
    for (auto& raw : parts) {
        auto enr = TryStrToInt(Trim(raw));
        // Entries that are no number are skipped without an error. The second test keeps out
        // hexadecimal spellings such as "$1F" or "0x1F", whatever TryStrToInt makes of them.
        if (!enr || Trim(raw).find_first_of("xX$") != std::string::npos) continue;
        numbers.push_back(*enr);
    }
    // A department's right is checked for every incident before any is released.
    if (!admin)
        for (int enr : numbers) CheckAbteilungEinsatz(session, enr);
    for (int enr : numbers) {
        int id = 0;
        // A release that fails is logged and the loop goes on with the next incident.
        if (AddEinsatzFreigabe(enr, rolle, id)) {
            TryWriteLog(
                "Einsatz " + std::to_string(enr) + " erfolgreich für Benutzer " + rolle + " freigegeben", 7);
            sendtelegramm("EINSATZ|FREIGABE|" + std::to_string(enr) + "|" + std::to_string(id));
        } else {
            TryWriteLog("Einsatz " + std::to_string(enr) + " konnte nicht für Benutzer " + rolle +
                            " freigegeben werden!",
                        7);
        }
    }
    (void)response;
}

} // namespace vyx
