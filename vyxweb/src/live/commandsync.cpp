// The engine itself: the readers of peer records, its JSON writer, the connection scope, the log and the
// translation of addresses. Records in: commandsyncincoming.cpp; records out: commandsyncoutgoing.cpp.

#include "live/commandsync.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/collation.h"
#include "common/inifile.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/jsonentities.h"
#include "core/jsonhelper.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "live/commandsyncauth.h"
#include "live/commandsyncintern.h"

namespace vyx {

using nlohmann::json;
using nlohmann::ordered_json;

namespace commandsyncintern {

// The name that stands for the master in addresses and function reports, whatever name a client
// has stored for it.
constexpr const char* kMaster = "MASTER";

// A peer's text: the parser decoded its backslash sequences, the entities of "<" and ">" follow once.
std::string ValueText(const json& v) {
    // Only strings are unescaped; any other value is taken as its JSON text, so 5 gives "5" and
    // true gives "true". The replace handler keeps invalid UTF-8 inside a nested value from
    // raising.
    return v.is_string() ? JSONUnescapeEntities(v.get_ref<const std::string&>())
                         : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Absent gives empty; an array gives its values joined by ", ".
std::string TextMember(const json& record, const char* name) {
    const json* v = JSONMember(record, name);
    if (!v) return std::string();
    if (!v->is_array()) return ValueText(*v);
    std::string r;
    for (size_t i = 0; i < v->size(); ++i) {
        if (i) r += ", ";
        r += ValueText((*v)[i]);
    }
    return r;
}

bool HasMember(const json& record, const char* name) {
    return JSONMember(record, name) != nullptr;
}

// Absent or not an integer gives -1.
int IntMember(const json& record, const char* name) {
    const int64_t n = FindJSONInteger(JSONMember(record, name), "");
    // The range is tested before the cast, since 4294967297 cut to 32 bits would pass as 1.
    return n < INT32_MIN || n > INT32_MAX ? -1 : int(n);
}

// An optional text column: absent gives NULL.
void BindOptionalText(TParam& p, const json& record, const char* name) {
    // Unlike in TextMember, an array is bound as its JSON text here, and an empty string stays an
    // empty string instead of becoming NULL.
    const json* v = JSONMember(record, name);
    if (v)
        p.SetString(ValueText(*v));
    else
        p.Clear();
}

void CheckLength(const json& record, const char* name, size_t max) {
    // The decoded text is measured, the same one BindOptionalText binds; an absent member passes.
    if (const json* v = JSONMember(record, name)) CheckTextLaenge(name, ValueText(*v), max);
}

// Appends to `out` recursively and keeps the members in insertion order. Keys and strings go
// through JSONQuoteAscii at every depth, which leaves dump() only scalars such as numbers,
// booleans and null.
void WriteJSON(const ordered_json& v, std::string& out) {
    switch (v.type()) {
    case ordered_json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += JSONQuoteAscii(it.key());
            out += ':';
            WriteJSON(it.value(), out);
        }
        out += '}';
        break;
    }
    case ordered_json::value_t::array: {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            WriteJSON(v[i], out);
        }
        out += ']';
        break;
    }
    case ordered_json::value_t::string:
        out += JSONQuoteAscii(v.get_ref<const std::string&>());
        break;
    default:
        out += v.dump();
    }
}

} // namespace commandsyncintern

using namespace commandsyncintern;

int CommandSyncSetting(const char* key, int def) {
    Tvyxwebservice* service = vyxwebservice;
    if (!service || !service->IniFile) return def;
    return service->IniFile->ReadInteger("API", key, def);
}

std::string CommandSyncJSON(const ordered_json& value) {
    std::string out;
    WriteJSON(value, out);
    return out;
}

TCommandSync::TConnectionScope::TConnectionScope(IAPIHelperContext& context)
    : FContext(context), FConn(context.GetConnection()) {
    // A throw here means the destructor does not run, so an empty handle is not handed back to the
    // context.
    if (!FConn) throw std::runtime_error("Keine Datenbankverbindung");
}

TCommandSync::TConnectionScope::~TConnectionScope() {
    // An exception that leaves a destructor ends the program, so a failed release is swallowed.
    try {
        FContext.ReleaseConnection(FConn);
    } catch (...) {
    }
}

TCommandSync::TCommandSync(TAPIHelperContextPtr AContext) {
    if (!AContext) throw std::runtime_error("TCommandSync: Context darf nicht nil sein");
    FContext = std::move(AContext);
    // A client's own name stays empty until SetOwnKennung; until then IsOwnRecipient is false
    // there for every address.
    if (FContext->IsMaster()) FOwnKennung = kMaster;
    FContext->Log(7, "[CommandSync] TCommandSync erstellt für System: " + FContext->GetSystemID());
}

TCommandSync::~TCommandSync() {
    try {
        FContext->Log(7, "[CommandSync] TCommandSync destroyed");
    } catch (...) {
    }
}

void TCommandSync::Log(int level, const std::string& text) {
    FContext->Log(level, "[CommandSync] " + text);
}

// Logs only. A caller whose own caller must learn of the failure has to rethrow after it.
void TCommandSync::Fehler(const std::string& operation, const std::exception& e) {
    Log(3, "Fehler bei " + operation + ": " + e.what());
}

int TCommandSync::GetIDByUniqueID(TQuery& q, const char* table, const std::string& uuid, const char* column) {
    if (uuid.empty()) return 0;
    // Table and column are fixed by the calling code.
    q.SetSQL(std::string("SELECT ") + column + " FROM " + table + " WHERE UNIQUE_ID = :uuid");
    q.ParamByName("uuid").SetString(uuid);
    q.Open();
    // No row and a NULL column both give 0. The query is closed afterwards so that the caller can
    // use it again.
    int id = q.Eof() || q.Field(0).IsNull() ? 0 : q.Field(0).AsInteger();
    q.Close();
    return id;
}

// ---- addresses ----

bool TCommandSync::NamesSystem(const std::string& address, const std::string& name, std::string* rest) const {
    // An empty name matches nothing; otherwise an address such as ":S2" would match a system whose
    // name was not set.
    if (name.empty()) return false;
    // Only the first colon separates the system: "MASTER:S2:x" names MASTER with the rest "S2:x".
    // A bare "MASTER" matches too, with an empty rest. On a mismatch `rest` is left untouched.
    size_t colon = address.find(':');
    if (colon == std::string::npos) {
        if (!SameCollatedText(address, name)) return false;
        if (rest) rest->clear();
        return true;
    }
    if (!SameCollatedText(std::string_view(address).substr(0, colon), name)) return false;
    if (rest) *rest = address.substr(colon + 1);
    return true;
}

std::string TCommandSync::ToLocalRecipient(const std::string& Source) const {
    // Mail addresses pass unchanged. On a client named NORD that calls its master ZENTRALE,
    // "NORD:S2" becomes "S2", "MASTER:S2" becomes "ZENTRALE:S2", a plain "S2" also becomes
    // "ZENTRALE:S2", and "SUED:S3" stays as it is.
    if (Source.empty() || Source.find('@') != std::string::npos) return Source;
    std::string rest;
    const bool hasColon = Source.find(':') != std::string::npos;
    if (FContext->IsMaster()) {
        if (NamesSystem(Source, kMaster, &rest)) return rest;
        return Source;
    }
    // The own name has to be tested first: a bare "NORD" has no colon and would otherwise be taken
    // for a function of the master by the last rule below.
    if (!FOwnKennung.empty()) {
        if (NamesSystem(Source, FOwnKennung, &rest)) return rest;
    }
    if (!FMasterKennung.empty()) {
        if (NamesSystem(Source, kMaster, &rest))
            return rest.empty() && !hasColon ? FMasterKennung : FMasterKennung + ":" + rest;
        if (!hasColon) return FMasterKennung + ":" + Source;
    }
    return Source;
}

std::string TCommandSync::ToMasterRecipient(const std::string& Source) const {
    if (Source.empty() || Source.find('@') != std::string::npos || FContext->IsMaster()) return Source;
    if (FMasterKennung.empty()) return Source;
    std::string rest;
    // The counterpart for outgoing addresses: "ZENTRALE:S2" becomes "MASTER:S2" and a bare
    // "ZENTRALE" becomes "MASTER". Anything else keeps its text, including the client's own
    // function names.
    if (NamesSystem(Source, FMasterKennung, &rest))
        return Source.find(':') == std::string::npos ? std::string(kMaster)
                                                     : std::string(kMaster) + ":" + rest;
    return Source;
}

bool TCommandSync::IsOwnRecipient(const std::string& Name) const {
    // The master is always addressed by the constant, even if SetOwnKennung was called on it.
    const std::string own = FContext->IsMaster() ? std::string(kMaster) : FOwnKennung;
    return NamesSystem(Name, own, nullptr);
}

bool TCommandSync::IsSyncSystem(TDBConnection& Connection, const std::string& Name) const {
    // A client answers false without a query. The name must be the bare system name, without a ":"
    // part.
    if (!FContext->IsMaster() || Name.empty()) return false;
    TQuery q(Connection, "SELECT 1 FROM benutzer WHERE SYNC_COMMAND = 1 AND BENUTZERNAME = :kennung");
    q.ParamByName("kennung").SetString(Name);
    q.Open();
    return !q.Eof();
}

} // namespace vyx
