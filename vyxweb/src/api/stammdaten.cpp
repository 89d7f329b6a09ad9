/*
 * Sends master data to API clients as compact CSV, limited to the tables and columns that the ini
 * file shares. Loading fills one process-wide list; getStammdaten answers the list of tables from
 * it and looks up the columns of a requested table in it. For a table it puts a stream into the
 * response: the constructor checks the names against the schema and starts the query, and rows
 * become text only later, as Read asks for bytes. ExportStammdaten2CSV drives the same stream but
 * collects the whole text in memory.
 */
#include "api/stammdaten.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "api/apiroutes.h"
#include "common/inifile.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/jsonhelper.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

// A vector rather than a map, so the answer to "all" keeps the order of the ini file.
// StammdatenFelder hands out a reference to it, so its content changes under the holder with the
// next load or clear.
std::vector<std::pair<std::string, std::string>> gFelder;

bool IsFloatType(TFieldType t) {
    return t == TFieldType::ftSingle || t == TFieldType::ftFloat || t == TFieldType::ftFMTBcd;
}

// These four characters separate values and records or would break the single line. Example:
// "Nord, Süd" becomes "Nord#44 Süd".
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

// Runs after AppendEscaped, so a quoted value contains no raw "," or ";" either. Example: 5" Rohr
// becomes "5"" Rohr".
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

// The list is emptied first, so a missing file leaves no table shared even if an earlier load had
// filled it.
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
        // Section names that differ only in case count as one table: the later Felder wins, but
        // the entry keeps its first position.
        for (auto& [n, f] : gFelder)
            if (n == name) {
                f = felder;
                replaced = true;
            }
        if (!replaced) gFelder.emplace_back(name, felder);
    }
}

// Compares in upper case. The first test looks for parts of a name, so "ApiToken" is caught by
// "TOKEN"; the MFA and OIDC names must match in full.
bool IsSecretColumn(const std::string& table, const std::string& column) {
    const std::string c = UpperCase(column), t = UpperCase(table);
    if (c.find("PASSW") != std::string::npos || c.find("TOKEN") != std::string::npos ||
        c.find("SECRET") != std::string::npos)
        return true;
    if (c == "MFA_TYP" || c == "MFA_LAST_STEP" || c == "OIDC_KENNUNG") return true;
    return (t == "BENUTZER" || t == "UHS") && c == "PASSWORT";
}

namespace {

// The statement of the export: table and columns as the schema names them; nothing of the
// configuration reaches SQL unchecked. Sets the shared column names.
std::string StammdatenSQL(TDBConnection& conn, const std::string& table, const std::string& Felder,
                          std::vector<std::string>& shared) {
    std::vector<std::string> columns;
    {
        TQuery q(conn,
                 "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = :t");
        q.ParamByName("t").SetString(LowerCase(table));
        q.Open();
        for (; !q.Eof(); q.Next()) columns.push_back(q.Field(0).AsString());
    }
    // No columns in the schema is taken as an unknown table. The lookup above and the from clause
    // below both use the lower-cased name.
    if (columns.empty()) throw std::runtime_error("Die Tabelle " + table + " gibt es in der Datenbank nicht");
    for (const std::string& item : SplitString(Felder, ',')) {
        std::string name = Trim(item);
        const std::string* column = nullptr;
        for (const std::string& c : columns)
            if (SameText(c, name)) column = &c;
        if (!column)
            throw std::runtime_error("Die Spalte \"" + name + "\" gibt es in der Tabelle " + table +
                                     " nicht");
        // A secret column is dropped silently, while an unknown one above stops the export. Felder
        // "NAME,PASSWORT" therefore exports NAME alone, and "PASSWORT" alone ends in the exception
        // below.
        if (IsSecretColumn(table, *column)) continue;
        shared.push_back(name);
    }
    if (shared.empty())
        throw std::runtime_error("Für die Tabelle " + table + " ist keine Spalte freigegeben");

    std::string sql = "Select ";
    for (size_t i = 0; i < shared.size(); ++i) sql += (i ? "," : "") + QuoteIdentifier(shared[i]);
    sql += " from " + QuoteIdentifier(LowerCase(table));
    // settings rows that hold passwords, secrets or tokens stay on this server
    if (SameText(table, "optionen") || SameText(table, "vyxweb_optionen"))
        sql += " where UPPER(NAME) not like '%PASSW%' and UPPER(NAME) not like '%SECRET%' and "
               "UPPER(NAME) not like '%TOKEN%'";
    return sql;
}

// The export written as it is read: the statement runs (and its first row is read) when the object
// is made; a failure of a later row raises from Read.
class TStammdatenCSVStream : public TResponseStream {
public:
    // An exception here leaves no stream, so getStammdaten can still answer with status 500.
    // FHandle is declared before FQuery, so the query is destroyed first in that case too.
    TStammdatenCSVStream(TDBConnectionHandle handle, TDBConnection& conn, const std::string& table,
                         const std::string& Felder)
        : FHandle(std::move(handle)) {
        std::vector<std::string> shared;
        const std::string sql = StammdatenSQL(conn, table, Felder, shared);
        FPending = JoinStrings(shared, ",");
        FQuery = std::make_unique<TQuery>(conn, sql);
        FQuery->SetUnidirectional(true);
        FQuery->Open();
    }
    ~TStammdatenCSVStream() override { FQuery.reset(); } // before the connection goes back

    // Produces records until the unread part of FPending covers the request or the rows run out.
    // Less than `size` is returned only at the end, and 0 once everything has been handed over.
    size_t Read(char* buf, size_t size) override {
        while (FPending.size() - FOffset < size && Produce()) {
        }
        const size_t n = std::min(size, FPending.size() - FOffset);
        std::memcpy(buf, FPending.data() + FOffset, n);
        FOffset += n;
        // Read bytes are dropped when the buffer is used up, or once more than 1048576 of them lie
        // in front. Erasing after each call would move the unread rest every time.
        if (FOffset == FPending.size()) {
            FPending.clear();
            FOffset = 0;
        } else if (FOffset > 1 << 20) {
            FPending.erase(0, FOffset);
            FOffset = 0;
        }
        return n;
    }

    std::string ReadAll() {
        while (Produce()) {
        }
        return FPending.substr(FOffset);
    }

private:
    // Appends one record with its ";" in front, so the header needs no separator of its own and
    // the text has none at the end. An empty table gives just the header.
    bool Produce() {
        if (!FQuery) return false;
        TQuery& q = *FQuery;
        if (q.Eof()) {
            // After the last row the query goes first and then the connection, so a slow client
            // does not hold the connection while the rest is being sent.
            FQuery.reset();
            FHandle = TDBConnectionHandle();
            return false;
        }
        FPending += ';';
        FRecord.clear();
        const size_t n = q.FieldCount();
        for (size_t i = 0; i < n; ++i) {
            TField& f = q.Field(i);
            std::string text;
            if (f.IsNull()) {
                text = "(NULL)";
            } else {
                text = f.AsString();
                // Has to happen before the escaping: "3,5" becomes "3.5" here, whereas
                // AppendEscaped would turn it into "3#445".
                if (IsFloatType(f.DataType())) {
                    size_t comma = text.find(',');
                    if (comma != std::string::npos) text[comma] = '.';
                }
            }
            FValue.clear();
            AppendEscaped(FValue, text);
            if (i) FRecord += ',';
            if (FValue.find('"') != std::string::npos)
                FRecord += Quoted(FValue);
            else
                FRecord += FValue;
        }
        // With a single column an empty value would leave nothing between two ";", so it is
        // written as a pair of quotes.
        if (n == 1 && FRecord.empty()) FRecord = "\"\"";
        FPending += FRecord;
        q.Next();
        return true;
    }

    TDBConnectionHandle FHandle;
    std::unique_ptr<TQuery> FQuery;
    std::string FPending, FRecord, FValue;
    size_t FOffset = 0;
};

} // namespace

std::string ExportStammdaten2CSV(TDBConnection& conn, const std::string& table, const std::string& Felder) {
    // The empty handle leaves the connection with the caller; the stream only borrows it until
    // ReadAll is done.
    return TStammdatenCSVStream(TDBConnectionHandle(), conn, table, Felder).ReadAll();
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
            response.CharSet = "utf-8";
            response.ContentText = "{\"Stammdaten\":[" + list + "]}";
        } else {
            // The comparison is exact and the stored names are lower case, so a request for
            // "Einheiten" does not find "einheiten". A section named "all" cannot be requested,
            // because the branch above takes that word.
            const std::string* felder = nullptr;
            for (auto& [name, f] : gFelder)
                if (name == tabelle) felder = &f;
            if (!felder) {
                SetReasonAnswer(response, 400, "Die übergebene Tabelle kann nicht übermittelt werden");
            } else {
                auto conn = GetDBConnection();
                // The reference is taken before the handle moves into the stream; afterwards
                // `conn` no longer leads to the connection.
                TDBConnection& c = *conn;
                response.Stream =
                    std::make_shared<TStammdatenCSVStream>(std::move(conn), c, tabelle, *felder);
                response.ContentType = "text/csv";
                response.CharSet = "utf-8";
            }
        }
        if (!response.Stream) ApiDebugLog("Outgoing Stammdaten: " + response.ContentText);
    } catch (const std::exception& e) {
        if (AnswerDatabaseUnreachable(e, response)) return;
        TryWriteLog(std::string("[getStammdaten] ") + e.what(), 3);
        // Starts again from an empty response, so no content type or text set before the failure
        // is mixed into the error answer.
        response = TResponseInfo();
        response.ResponseNo = 500;
        response.ContentType = "text/plain";
        response.CharSet = "utf-8";
        response.ContentText = e.what();
    }
}

} // namespace vyx
