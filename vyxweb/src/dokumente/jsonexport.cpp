/*
 * Answers a GET request by running an SQL file chosen by the path and the session's user level,
 * and returns the rows as JSON. HandleJsonExport checks method and login, lets ExportFile resolve
 * the file, then binds request values, then session values. That order matters, because the later
 * binding replaces a request value of the same name. The statement is opened inside a read-only
 * transaction, and its rows are converted after the rollback.
 */
#include "dokumente/jsonexport.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/pathcheck.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "dokumente/xmlwerte.h"

namespace vyx {

namespace {
// Applies to a `limit` sent with the request; the rows a statement returns are not counted against
// it.
constexpr int kMaxLimit = 200;

// Both BindSessionValues and the check for unbound parameters use this list, so a name added here
// is filled from the session and no longer demanded from the request.
const char* const kSessionValues[] = {"funktion", "zusatzfunktionen", "lageid", "abteilung",
                                      "stufe",    "benutzer"};

bool IsSessionValue(const std::string& name) {
    for (const char* n : kSessionValues)
        if (SameText(name, n)) return true;
    return false;
}

std::string JSONText(const std::string& s) {
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // and lose the whole answer over one bad text.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// a name that leaves its folder is the caller's fault (400)
[[noreturn]] void UngueltigerName() {
    throw TRefusal("Ungültiger Name", 400);
}

// The export file of a name in the user level's folder: found without regard to case, on its real path.
std::string ExportFile(const std::string& level, const std::string& name) {
    if (!IsLevelFolderName(level)) UngueltigerName();
    const std::string html = ProgramFolder() + "html";
    std::string folder = FindBelowNoCase(html, level);
    if (folder.empty()) folder = html + "/" + level;
    std::string rel = SlashPath(name);
    if (!EndsStr(".sql", rel)) rel += ".sql";
    std::string full = NormalizePath(folder + "/" + rel);
    // The slash after the folder keeps out siblings with the same beginning: for level "el", the
    // name "../elx/a" normalizes to a path under "elx", which "el" alone would match as a prefix.
    if (!StartsStr(NormalizePath(folder) + "/", full) || !LiesInside(full, folder)) UngueltigerName();
    std::string found = FindBelowNoCase(folder, rel);
    if (found.empty() || !FileExists(found)) throw std::runtime_error("Datei nicht gefunden: " + name);
    // The earlier check saw only the path as written. A link inside the folder can still lead
    // elsewhere, so the resolved path is tested too.
    std::string real = RealPathOf(found);
    if (real.empty() || !LiesInside(real, folder)) UngueltigerName();
    return real;
}

// Expects the name in lower case, since it is compared exactly. The 32-bit range holds for both
// values; beyond that, limit 200 passes while 0 and 201 are refused, and offset may start at 0.
int64_t PagingValue(const std::string& name, const std::string& value) {
    auto v = TryStrToInt64(value);
    if (!v || *v < INT32_MIN || *v > INT32_MAX)
        throw TVYXError("Ungültiger Aufruf: " + name + " muss eine ganze Zahl sein, übergeben wurde \"" +
                            value + "\"",
                        6, 400);
    if (name == "limit" && (*v < 1 || *v > kMaxLimit))
        throw TVYXError("Ungültiger Aufruf: limit muss zwischen 1 und " + std::to_string(kMaxLimit) +
                            " liegen, übergeben wurde " + std::to_string(*v),
                        6, 400);
    if (name == "offset" && *v < 0)
        throw TVYXError("Ungültiger Aufruf: offset darf nicht negativ sein, übergeben wurde " +
                            std::to_string(*v),
                        6, 400);
    return *v;
}
} // namespace

bool IsLevelFolderName(const std::string& level) {
    if (level.empty()) return false;
    // The unsigned type is needed because isalnum is undefined for negative values. Dots and
    // slashes fail the test, so ".." is no level.
    for (unsigned char c : level)
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

TReadOnlyTransaction::TReadOnlyTransaction(TDBConnection& conn) : FConn(conn) {
    FConn.ExecDirect("START TRANSACTION READ ONLY");
}

TReadOnlyTransaction::~TReadOnlyTransaction() {
    try {
        FConn.ExecDirect("ROLLBACK");
    } catch (...) {
    }
}

void BindSessionValues(TQuery& q, const TSession* session) {
    for (const char* name : kSessionValues)
        if (TParam* p = q.FindParam(name)) p->SetString(session ? session->Value(name) : std::string());
}

// Builds the text by hand in column order, with the escaped keys prepared once for all rows. A row
// with id 7 and a null name gives [{"id":7,"name":null}]; no rows give [].
std::string QueryRowsToJSONArray(TQuery& q) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < q.FieldCount(); ++i) keys.push_back(JSONText(q.Field(i).FieldName()) + ":");
    std::string r = "[";
    for (q.First(); !q.Eof(); q.Next()) {
        if (r.size() > 1) r += ",";
        r += "{";
        for (size_t i = 0; i < q.FieldCount(); ++i) {
            TField& f = q.Field(i);
            if (i) r += ",";
            r += keys[i];
            if (f.IsNull()) {
                r += "null";
                continue;
            }
            switch (f.DataType()) {
            case TFieldType::ftSmallint:
            case TFieldType::ftInteger:
            case TFieldType::ftLongWord:
            case TFieldType::ftLargeint:
            case TFieldType::ftAutoInc:
                r += std::to_string(f.AsLargeInt());
                break;
            case TFieldType::ftBoolean:
                r += f.AsBoolean() ? "true" : "false";
                break;
            case TFieldType::ftFloat:
            case TFieldType::ftSingle:
            case TFieldType::ftFMTBcd: {
                double v = f.AsFloat();
                // JSON has no notation for infinity or NaN, so these become null.
                r += std::isfinite(v) ? nlohmann::json(v).dump() : "null";
                break;
            }
            default:
                r += JSONText(f.AsString());
            }
        }
        r += "}";
    }
    return r + "]";
}

void HandleJsonExport(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!StartsStr("/json", request.Document))
        throw std::runtime_error("JSON Export Handler wurde fälschlicherweise aufgerufen");
    if (!SameText(request.Command, "GET")) throw TRefusal("Ungültiger Aufruf: Falsche Request Methode");
    // Position 6 is the first character after "/json/", so "/json/lage" gives "lage".
    const std::string name = request.Document.size() > 6 ? request.Document.substr(6) : std::string();
    if (GetLoginState(session) != 1) {
        response.ResponseNo = 403;
        response.ContentType = "text/plain; charset=utf-8";
        return;
    }
    const std::string file = ExportFile(session->Context().Userlevel, name);
    std::string bytes;
    if (!ReadFileBytes(file, bytes)) throw std::runtime_error("Datei nicht gefunden: " + name);
    const std::string sql = DecodeTextFileBytes(bytes);

    auto conn = GetDBConnection();
    TQuery q(*conn, sql);
    std::set<std::string> set;
    for (const auto& p : request.Params) {
        std::string lower = LowerCase(p.Name);
        set.insert(lower);
        if (lower == "limit" || lower == "offset") {
            // the value is checked first: a bad one is refused also where the statement has no paging
            const int64_t value = PagingValue(lower, p.Value);
            q.ParamByName(p.Name).SetInteger(value);
        } else
            q.ParamByName(p.Name).SetString(p.Value);
    }
    BindSessionValues(q, session);
    // A parameter that neither the request nor the session list covers stops the export before the
    // statement runs.
    for (size_t i = 0; i < q.ParamCount(); ++i)
        if (!set.count(LowerCase(q.Param(i).Name())) && !IsSessionValue(q.Param(i).Name()))
            throw std::runtime_error("Parameter " + q.Param(i).Name() + " der Abfrage ist nicht belegt");
    {
        TReadOnlyTransaction ro(*conn);
        q.Open();
    }
    response.ContentType = "application/json";
    response.CharSet = "utf-8";
    response.ContentText = QueryRowsToJSONArray(q);
}

} // namespace vyx
