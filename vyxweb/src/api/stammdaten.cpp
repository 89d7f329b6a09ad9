#include "api/stammdaten.h"

#include <memory>
#include <stdexcept>

#include "api/api.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

std::vector<std::pair<std::string, std::string>> gFelder;

bool IsFloatType(TFieldType t) {
    return t == TFieldType::ftSingle || t == TFieldType::ftFloat || t == TFieldType::ftFMTBcd;
}

void AppendEscaped(std::string& out, const std::string& value) {
    for (char c : value) {
        switch (c) {
        case '\r':
            out += "#13";
            break;
        case '\n':
            out += "#10";
            break;
        case ';':
            out += "#59";
            break;
        case ',':
            out += "#44";
            break;
        default:
            out += c;
        }
    }
}

std::string Quoted(const std::string& value) {
    return "\"" + ReplaceAll(value, "\"", "\"\"") + "\"";
}

} // namespace

const std::vector<std::pair<std::string, std::string>>& StammdatenFelder() {
    return gFelder;
}

void ClearStammdatenFelder() {
    gFelder.clear();
}

void LoadStammdatenFelder() {
    gFelder.clear();
    std::string file = FindAppPath("stammdatensync.ini");
    if (file.empty()) {
        WriteLog("Stammdatenexport ist aktiviert, aber es konnte keine stammdatensync.ini Datei eingelesen "
                 "werden. "
                 "Bitte Datei prüfen. Der Stammdatenexport wurde deaktiviert!",
                 3);
        if (vyxwebservice) vyxwebservice->IniOptions.API.StammDatenSync = false;
        return;
    }
    TIniFile ini(file);
    for (const std::string& section : ini.ReadSections()) {
        std::string name = LowerCase(section);
        std::string felder = ini.ReadString(section, "Felder", "");
        bool replaced = false;
        for (auto& [n, f] : gFelder)
            if (n == name) {
                f = felder;
                replaced = true;
            }
        if (!replaced) gFelder.emplace_back(name, felder);
    }
}

bool IsSecretColumn(const std::string& table, const std::string& column) {
    const std::string c = UpperCase(column), t = UpperCase(table);
    if (c.find("PASSW") != std::string::npos || c.find("TOKEN") != std::string::npos) return true;
    if (c == "MFA_TYP" || c == "OIDC_KENNUNG") return true;
    return (t == "BENUTZER" || t == "UHS") && c == "PASSWORT";
}

std::string ExportStammdaten2CSV(TDBConnection& conn, const std::string& table, const std::string& Felder) {
    // Table and columns as the schema names them; nothing of the configuration reaches SQL unchecked.
    std::vector<std::string> columns;
    {
        TQuery q(conn,
                 "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = :t");
        q.ParamByName("t").SetString(LowerCase(table));
        q.Open();
        for (; !q.Eof(); q.Next()) columns.push_back(q.Field(0).AsString());
    }
    if (columns.empty()) throw std::runtime_error("Die Tabelle " + table + " gibt es in der Datenbank nicht");
    std::vector<std::string> shared;
    for (const std::string& item : SplitString(Felder, ',')) {
        std::string name = Trim(item);
        const std::string* column = nullptr;
        for (const std::string& c : columns)
            if (SameText(c, name)) column = &c;
        if (!column)
            throw std::runtime_error("Die Spalte \"" + name + "\" gibt es in der Tabelle " + table +
                                     " nicht");
        if (IsSecretColumn(table, *column)) continue;
        shared.push_back(name);
    }
    if (shared.empty())
        throw std::runtime_error("Für die Tabelle " + table + " ist keine Spalte freigegeben");

    std::string sql = "Select ";
    for (size_t i = 0; i < shared.size(); ++i) sql += (i ? "," : "") + QuoteIdentifier(shared[i]);
    sql += " from " + QuoteIdentifier(LowerCase(table));
    TQuery q(conn, sql);
    q.Open();

    std::string out = JoinStrings(shared, ",");
    std::string value, record;
    for (; !q.Eof(); q.Next()) {
        out += ';';
        record.clear();
        const size_t n = q.FieldCount();
        for (size_t i = 0; i < n; ++i) {
            TField& f = q.Field(i);
            std::string text;
            if (f.IsNull()) {
                text = "(NULL)";
            } else {
                text = f.AsString();
                if (IsFloatType(f.DataType())) {
                    size_t comma = text.find(',');
                    if (comma != std::string::npos) text[comma] = '.';
                }
            }
            value.clear();
            AppendEscaped(value, text);
            if (i) record += ',';
            if (value.find('"') != std::string::npos)
                record += Quoted(value);
            else
                record += value;
        }
        if (n == 1 && record.empty()) record = "\"\"";
        out += record;
    }
    return out;
}

void getStammdaten(TRequestInfo& request, TResponseInfo& response) {
    try {
        const std::string tabelle = request.Params.Value("tabelle");
        if (tabelle.empty()) {
            SetReasonAnswer(response, 400, "Es muss eine Tabelle übergeben werden");
        } else if (tabelle == "all") {
            std::string list;
            for (auto& [name, felder] : gFelder) {
                if (!list.empty()) list += ",";
                list += "\"" + JSONEscape(name) + "\"";
            }
            if (gFelder.empty()) list = "\"\"";
            response.ContentType = "application/json";
            response.ContentText = "{\"Stammdaten\":[" + list + "]}";
        } else {
            const std::string* felder = nullptr;
            for (auto& [name, f] : gFelder)
                if (name == tabelle) felder = &f;
            if (!felder) {
                SetReasonAnswer(response, 400, "Die übergebene Tabelle kann nicht übermittelt werden");
            } else {
                auto conn = GetDBConnection();
                response.ContentText = ExportStammdaten2CSV(*conn, tabelle, *felder);
                response.ContentType = "text/csv";
            }
        }
        ApiDebugLog("Outgoing Stammdaten: " + response.ContentText);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("[getStammdaten] ") + e.what(), 3);
        response = TResponseInfo();
        response.ResponseNo = 500;
        response.ContentType = "text/plain";
        response.ContentText = e.what();
    }
}

} // namespace vyx
