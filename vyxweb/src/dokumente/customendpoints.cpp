/*
 * Turns a form post into one INSERT or UPDATE on a table described by a section of the
 * configuration file. HandleCustomEndpoint works in a fixed order: method, login, endpoint name,
 * configuration, action right, parameter names, text lengths, the optional check query, and last
 * the write. Table and column names come from the configuration and are quoted, while request
 * values are bound as parameters. Refusals are thrown as exceptions, so the response is filled
 * only once the statement has run.
 */
#include "dokumente/customendpoints.h"

#include <stdexcept>

#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/pathcheck.h"
#include "core/requestparams.h"
#include "core/session.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "dokumente/importspalten.h"
#include "dokumente/jsonexport.h"

namespace vyx {

namespace {
std::vector<std::string> NameList(const std::string& text) {
    std::vector<std::string> r;
    for (const auto& part : SplitString(text, ',')) {
        std::string t = Trim(part);
        if (!t.empty()) r.push_back(t);
    }
    return r;
}

// Ignores case, as do the other comparisons of field names here, so a form may write a column
// differently from the configuration.
bool Contains(const std::vector<std::string>& list, const std::string& name) {
    for (const auto& n : list)
        if (SameText(n, name)) return true;
    return false;
}

// "0" switches updates off, and so do the words an administrator writes for it.
bool UpdateSwitch(const std::string& value) {
    std::string v = LowerCase(Trim(value));
    if (v == "false" || v == "nein" || v == "no" || v == "off") return false;
    auto n = TryStrToInt(v);
    // A value that is no number counts as on, and so does a number other than 0.
    return !n || *n != 0;
}

// The configuration file on its real path inside the folder "konfig"; empty when there is none.
std::string ConfigFile() {
    std::string folder = FindAppPath("konfig");
    if (folder.empty() || !DirectoryExists(folder)) return std::string();
    std::string file = FindBelowNoCase(folder, "custom_endpoints.ini");
    if (file.empty() || !FileExists(file)) return std::string();
    // The real path is what counts: a file that lies outside the folder once links are resolved is
    // treated as not configured.
    std::string real = RealPathOf(file);
    return !real.empty() && LiesInside(real, folder) ? real : std::string();
}

// A request text longer than its VARCHAR column is refused before anything is written.
void CheckTextFits(const TImportColumns& cols, const std::string& field, const std::string& value) {
    const TFieldDef* def = cols.Find(field);
    // Columns that are not found or hold no string are not measured here; the database judges them
    // when the statement runs.
    if (def && def->DataType == TFieldType::ftString) CheckTextLaenge(field, value, def->Size);
}

// A field's request value: an empty text is NULL for a column that holds no text.
void BindField(TParam& p, const TImportColumns& cols, const std::string& field, const std::string& value) {
    const TFieldDef* def = cols.Find(field);
    // Without this an empty form field for a date or number would reach the database as '' instead
    // of NULL. Text columns and columns not found keep the empty string.
    if (value.empty() && def && !IsTextType(def->DataType))
        p.Clear();
    else
        p.SetString(value);
}
} // namespace

// Keys other than table may be missing. An empty ID_field makes the endpoint insert only, an empty
// Check_select drops the check, and an empty Redirect gives a plain answer.
TEndpointConfig ReadEndpointConfig(const std::string& iniFile, const std::string& endpoint) {
    TIniFile ini(iniFile);
    if (!ini.SectionExists(endpoint)) throw TVYXError("Custom Endpoint nicht gefunden", 6, 404);
    TEndpointConfig c;
    c.Endpoint = endpoint;
    c.Table = Trim(ini.ReadString(endpoint, "table", ""));
    if (c.Table.empty()) throw TVYXError("Konfiguration fehlerhaft: table fehlt", 3, 500);
    c.FieldsSpec = NameList(ini.ReadString(endpoint, "fields", ""));
    c.IdField = Trim(ini.ReadString(endpoint, "ID_field", ""));
    c.CheckSql = Trim(ini.ReadString(endpoint, "Check_select", ""));
    c.Redirect = Trim(ini.ReadString(endpoint, "Redirect", ""));
    c.UpdateAllowed = UpdateSwitch(ini.ReadString(endpoint, "update_allowed", ""));
    c.AutoTimestampInsert = NameList(ini.ReadString(endpoint, "auto_timestamp_insert", ""));
    c.AutoTimestampUpdate = NameList(ini.ReadString(endpoint, "auto_timestamp_update", ""));
    c.AutoUsernameInsert = NameList(ini.ReadString(endpoint, "auto_username_insert", ""));
    c.AutoUsernameUpdate = NameList(ini.ReadString(endpoint, "auto_username_update", ""));
    return c;
}

void HandleCustomEndpoint(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (!SameText(request.Command, "POST"))
        throw TVYXError("Ungültige Request-Methode: Custom Endpoints nur per POST", 6, 405);
    if (GetLoginState(session) != 1) throw TVYXError("Benutzer nicht angemeldet", 6, 401);
    const std::string& path = request.Document;
    if (SameText(path, "/custom") || !StartsText("/custom/", path))
        throw TVYXError("Custom Endpoint nicht angegeben", 6, 404);
    // 8 is the length of "/custom/". What follows the name is ignored: "/custom/kontakt/7" gives
    // the endpoint "kontakt".
    std::string rest = path.substr(8);
    const std::string name = Trim(rest.substr(0, rest.find('/')));
    if (name.empty()) throw TVYXError("Custom Endpoint nicht angegeben", 6, 404);
    LogDebug("Custom Endpoint: " + name);
    const std::string file = ConfigFile();
    if (file.empty()) throw TVYXError("Custom Endpoints nicht konfiguriert", 3, 404);
    const TEndpointConfig cfg = ReadEndpointConfig(file, name);
    access::CheckActionRight(session, "custom/" + name);

    // A parameter that the section does not list is refused instead of dropped, so a form and a
    // configuration that disagree show up at once. Nameless parameters are skipped.
    for (const auto& p : request.Params) {
        if (p.Name.empty()) continue;
        if (!(!cfg.IdField.empty() && SameText(p.Name, cfg.IdField)) && !Contains(cfg.FieldsSpec, p.Name))
            throw TVYXError("Parameter " + p.Name + " ist nicht erlaubt", 6, 400);
    }
    std::vector<std::string> fields;
    // The key field stays out of the written columns even when the section lists it: an update
    // uses it in WHERE, and an insert leaves the key to the table.
    for (const auto& f : cfg.FieldsSpec)
        if (cfg.IdField.empty() || !SameText(f, cfg.IdField)) fields.push_back(f);
    // The key's value chooses the statement: a blank one inserts, anything else updates.
    const bool update = !cfg.IdField.empty() && !Trim(GetRequestParam(cfg.IdField, request)).empty();
    if (update && !cfg.UpdateAllowed) throw TVYXError("Update ist für diesen Endpoint nicht erlaubt", 6, 403);

    auto conn = GetDBConnection();
    const std::string user = session->Context().Benutzer;
    TImportColumns cols(*conn, cfg.Table);
    for (const auto& f : fields) {
        const TNameValue* p = request.Params.Find(f);
        // The statement names every configured field, so a missing one would fill its column with
        // something the form never sent.
        if (!p) throw TRefusal("Ungültiger Aufruf: Parameter " + f + " fehlt");
        CheckTextFits(cols, f, p->Value);
    }
    const auto& stamps = update ? cfg.AutoTimestampUpdate : cfg.AutoTimestampInsert;
    const auto& users = update ? cfg.AutoUsernameUpdate : cfg.AutoUsernameInsert;
    for (const auto& u : users) CheckTextFits(cols, u, user);
    if (fields.empty() && stamps.empty() && users.empty())
        throw TVYXError(update ? "Keine Felder zum Aktualisieren angegeben"
                               : "Keine Felder zum Anlegen angegeben",
                        6, 400);

    // The check query allows the update by returning at least one row. The read-only transaction
    // keeps it from writing and ends with this block, before the UPDATE.
    if (update && !cfg.CheckSql.empty()) {
        TQuery check(*conn, cfg.CheckSql);
        BindRequestParams(request, check);
        BindSessionValues(check, session);
        TReadOnlyTransaction ro(*conn);
        check.Open();
        if (check.Eof()) throw TVYXError("Update nicht erlaubt", 6, 403);
    }

    std::string sql;
    // Fields name and ort with key id give SET name = :f0, ort = :f1 WHERE id = :id, the
    // identifiers quoted; the index links a placeholder to its place in fields.
    if (update) {
        std::string sets;
        auto add = [&](const std::string& s) { sets += (sets.empty() ? "" : ", ") + s; };
        for (size_t i = 0; i < fields.size(); ++i)
            add(QuoteIdentifier(fields[i]) + " = :f" + std::to_string(i));
        for (const auto& s : stamps) add(QuoteIdentifier(s) + " = CURRENT_TIMESTAMP");
        for (const auto& u : users) add(QuoteIdentifier(u) + " = :auto_user");
        sql = "UPDATE " + QuoteIdentifier(cfg.Table) + " SET " + sets + " WHERE " +
              QuoteIdentifier(cfg.IdField) + " = :id";
    } else {
        std::string names, values;
        auto add = [&](const std::string& n, const std::string& v) {
            names += (names.empty() ? "" : ", ") + QuoteIdentifier(n);
            values += (values.empty() ? "" : ", ") + v;
        };
        for (size_t i = 0; i < fields.size(); ++i) add(fields[i], ":f" + std::to_string(i));
        for (const auto& s : stamps) add(s, "CURRENT_TIMESTAMP");
        for (const auto& u : users) add(u, ":auto_user");
        sql = "INSERT INTO " + QuoteIdentifier(cfg.Table) + " (" + names + ") VALUES (" + values + ")";
    }
    TQuery q(*conn, sql);
    for (size_t i = 0; i < fields.size(); ++i)
        BindField(q.ParamByName("f" + std::to_string(i)), cols, fields[i],
                  GetRequestParam(fields[i], request));
    // The user columns share one placeholder, which does not exist when the section names none;
    // hence FindParam.
    if (TParam* p = q.FindParam("auto_user")) p->SetString(user);
    if (update)
        BindField(q.ParamByName("id"), cols, cfg.IdField, Trim(GetRequestParam(cfg.IdField, request)));
    q.ExecSQL();

    if (!cfg.Redirect.empty()) {
        response.Redirect(cfg.Redirect);
    } else {
        response.ResponseNo = 200;
        response.ContentType = "text/plain; charset=utf-8";
        response.ContentText.clear();
    }
}

} // namespace vyx
