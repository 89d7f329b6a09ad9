/*
 * Decides what a sync system may do with a situation by looking for one matching active row in the
 * release matrix. The access checks share one base statement and append at most one condition, so
 * an inactive row grants nothing whatever its other columns hold. The two remaining functions find
 * a situation by its UNIQUE_ID and escape system names for LIKE.
 */
#include "live/commandsyncauth.h"

#include <stdexcept>

namespace vyx {

namespace {

// Binds both names, so each statement passed in must contain :lage and :user.
bool Exists(TDBConnection& conn, const std::string& sql, const std::string& user, int lage) {
    TQuery q(conn, sql);
    q.ParamByName("lage").SetInteger(lage);
    q.ParamByName("user").SetString(user);
    q.Open();
    return !q.Eof();
}

// Must end inside its WHERE clause, because callers append " AND ..." to it.
const char* kAccessSQL =
    "SELECT 1 FROM lf_sync_lage WHERE LAGE = :lage AND SYNC_BENUTZER = :user AND AKTIV = 1";

} // namespace

const char* CommandKindColumn(unsigned Kind) {
    // The order must match the values of TCommandKind, and the limit below its last one.
    static const char* const columns[] = {"SCHREIBEN", "EMAIL_VERSAND", "SICHTEN",      "EINSATZ_ZUORDNUNG",
                                          "EDIT_LAGE", "CLOSE_LAGE",    "FREIGABE_LAGE"};
    if (Kind > ckFreigabeLage) throw std::out_of_range("Unbekannte Command-Art " + std::to_string(Kind));
    return columns[Kind];
}

bool HasLageAccess(TDBConnection& Connection, const std::string& User, int LageID) {
    return Exists(Connection, kAccessSQL, User, LageID);
}

bool HasLageFullAccess(TDBConnection& Connection, const std::string& User, int LageID) {
    return Exists(Connection, std::string(kAccessSQL) + " AND NUR_GERICHTETE = 0", User, LageID);
}

bool HasLageCommandAccess(TDBConnection& Connection, const std::string& User, int LageID, unsigned Kind) {
    // The column comes from the fixed table only.
    return Exists(Connection, std::string(kAccessSQL) + " AND " + CommandKindColumn(Kind) + " = 1", User,
                  LageID);
}

int GetLageIDByUUID(TDBConnection& Connection, const std::string& UUID) {
    if (UUID.empty()) return 0;
    TQuery q(Connection, "SELECT ID FROM lf_lagen WHERE UNIQUE_ID = :uuid");
    q.ParamByName("uuid").SetString(UUID);
    q.Open();
    return q.Eof() ? 0 : q.Field(0).AsInteger();
}

std::string LikePrefixPattern(const std::string& name) {
    std::string r;
    r.reserve(name.size() + 4);
    for (char c : name) {
        // "A_1" gives "A\_1:%", so the underscore matches only itself.
        if (c == '\\' || c == '%' || c == '_') r += '\\';
        r += c;
    }
    return r + ":%";
}

} // namespace vyx
