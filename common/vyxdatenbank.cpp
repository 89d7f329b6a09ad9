/*
 * Manages one database connection and, on top of it, queries, stored options and catalogue
 * lookups. OpenDatabase checks the settings in FKonfig, connects, keeps the settings used in
 * FConfig and accepts the database only after VerifyDBIdentity. Each query is created through
 * Conn(), which tests a connection that has been idle and replaces a lost one from FConfig, with
 * the same proof of identity. The typed option getters read text through GetOptionString and fall
 * back to the caller's default. Settings changed through the setters need a closed connection.
 */
#include "common/vyxdatenbank.h"

#include <cmath>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/firedachelper.h"
#include "common/netinfo.h"
#include "common/textutil.h"

namespace vyx {

namespace {
const char* const kNichtVerbunden = "Datenbank nicht verbunden";

// Each condition gets its own brackets, so an OR inside it stays together: "a=1" and then "b=2 OR
// c=3" joined with " AND " give "(a=1) AND (b=2 OR c=3)". An empty condition raises an error,
// since "()" is not valid SQL.
void AddFilter(std::string& filter, std::string_view add, const char* op) {
    if (add.empty()) throw std::runtime_error("SQL-Bedingung ist leer");
    if (filter.empty())
        filter = "(" + std::string(add) + ")";
    else
        filter += std::string(op) + "(" + std::string(add) + ")";
}
} // namespace

// --- connection record ---------------------------------------------------------

void TVYXDatabaseConnectionInfo::Reset() {
    ServerName = "127.0.0.1";
    DatabaseName = "VYXdb";
    Username = "root";
    Password.clear();
    DBVersionMin.clear();
    SSLCertificate.clear();
    SSLKey.clear();
    CACertificate.clear();
    ServerPort = 3306;
    SSLConnection = true;
}

// The password is replaced by a fixed "****", so not even its length shows.
std::string TVYXDatabaseConnectionInfo::ToInfoString() const {
    return "mariadb://" + Username + ":****@" + ServerName + ":" + std::to_string(ServerPort) + "/" +
           DatabaseName;
}

std::string LocalComputerName() {
    return LowerCase(ComputerName());
}

bool TVYXDatabaseConnectionInfo::IsLokal() const {
    if (ServerName == "localhost" || ServerName == "127.0.0.1") return true;
    std::string computer = LocalComputerName();
    // An empty computer name must not match an empty ServerName.
    return !computer.empty() && ServerName == computer;
}

// --- component -----------------------------------------------------------------

TVYXDatabase::TVYXDatabase() {
    FKonfig.Reset();
}

// The separate minimum version is set last and replaces the one inside Konfig, even when it is
// empty.
TVYXDatabase::TVYXDatabase(const TVYXDatabaseConnectionInfo& Konfig, std::string_view DBVersionMin) {
    FKonfig.Reset();
    AssignKonfig(Konfig);
    SetDBVersionCheckMin(DBVersionMin);
}

TVYXDatabase::~TVYXDatabase() {
    // CloseDatabase calls event handlers that may throw, and an exception leaving a destructor
    // would end the program.
    try {
        if (Connected()) CloseDatabase();
    } catch (...) {
    }
}

void TVYXDatabase::CheckNotConnected() const {
    if (Connected())
        throw std::runtime_error(
            "Die Datenbank-Konfiguration kann nicht geändert werden, während die Datenbank verbunden ist.");
}

void TVYXDatabase::Reset() {
    CheckNotConnected();
    FKonfig.Reset();
}

void TVYXDatabase::AssignKonfig(const TVYXDatabaseConnectionInfo& Konfig) {
    FKonfig = Konfig;
}

// Generates one setter per text field. Each refuses to run while connected and trims its value, so
// a setting of blanks counts as empty in the checks of OpenDatabase.
#define VYX_TEXT_SETTER(Name, Field)                                                                         \
    void TVYXDatabase::Set##Name(std::string_view v) {                                                       \
        CheckNotConnected();                                                                                 \
        FKonfig.Field = Trim(v);                                                                             \
    }
VYX_TEXT_SETTER(ServerName, ServerName)
VYX_TEXT_SETTER(DatabaseName, DatabaseName)
VYX_TEXT_SETTER(Username, Username)
VYX_TEXT_SETTER(Password, Password)
VYX_TEXT_SETTER(DBVersionCheckMin, DBVersionMin)
VYX_TEXT_SETTER(SSLCertificate, SSLCertificate)
VYX_TEXT_SETTER(SSLKey, SSLKey)
VYX_TEXT_SETTER(CACertificate, CACertificate)
#undef VYX_TEXT_SETTER

void TVYXDatabase::SetServerPort(int32_t v) {
    CheckNotConnected();
    FKonfig.ServerPort = v;
}

void TVYXDatabase::SetSSLConnection(bool v) {
    CheckNotConnected();
    FKonfig.SSLConnection = v;
}

bool TVYXDatabase::Connected() const {
    // Tells only that a connection object exists. A connection lost on the way still counts as
    // connected until Conn() notices it.
    return FConnection != nullptr;
}

// Gives the live connection for the next statement. The ping is sent only after a pause of at
// least PruefenNachLeerlauf, so statements in quick succession don't pay for an extra round trip.
// The reference holds only until the connection is closed or replaced, so callers should fetch it
// anew rather than keep it.
TDBConnection& TVYXDatabase::Conn() const {
    if (!FConnection) throw std::runtime_error(kNichtVerbunden);
    const auto now = std::chrono::steady_clock::now();
    const bool idle = now - FLetzteNutzung >= PruefenNachLeerlauf;
    // Set before the reconnect because VerifyDBIdentity comes back into this method through its
    // own queries; it then finds a connection just used and does not ping again.
    FLetzteNutzung = now;
    if (FConnection->Broken() || (idle && !FConnection->Ping())) {
        // automatic reconnect: the lost connection is replaced before the next statement
        auto* self = const_cast<TVYXDatabase*>(this);
        // The old connection goes first. If the new connect fails, FConnection stays empty and
        // later calls report "not connected" until OpenDatabase is called again.
        self->FConnection.reset();
        self->Guard([&] { self->FConnection = TDBConnection::Connect(FConfig); });
        try {
            // The address may now lead to another database, so the proof is repeated.
            // OnBeforeConnect and OnAfterConnect are not called for a reconnect.
            self->VerifyDBIdentity();
        } catch (...) {
            self->FConnection.reset();
            throw;
        }
    }
    return *FConnection;
}

// The handler is told about the error but can't swallow it: the exception goes on to the caller
// afterwards.
void TVYXDatabase::RaiseError(std::exception_ptr e) {
    if (OnError) OnError(*this, e);
    std::rethrow_exception(e);
}

void TVYXDatabase::OpenDatabase() {
    if (FConnection) CloseDatabase();
    // Runs before the checks and with no connection open, so a handler can still fill in or change
    // the settings.
    if (OnBeforeConnect) OnBeforeConnect(*this);
    if (FKonfig.ServerName.empty()) throw std::runtime_error("Kein Datenbank-Server definiert");
    if (FKonfig.DatabaseName.empty()) throw std::runtime_error("Kein Datenbankname definiert");
    if (FKonfig.Username.empty()) throw std::runtime_error("Kein Datenbank-Benutzer definiert");
    // A certificate needs its key. The certificate and key files are checked even when SSL is off,
    // although their paths are passed on only with SSL.
    if (!FKonfig.SSLCertificate.empty() && FKonfig.SSLKey.empty())
        throw std::runtime_error("Privater Schlüsel für SSL/TSL nicht definiert");
    if (!FKonfig.SSLCertificate.empty() && !FileExists(FKonfig.SSLCertificate))
        throw std::runtime_error("Zertifikatsdatei für SSL/TSL nicht gefunden");
    if (!FKonfig.SSLKey.empty() && !FileExists(FKonfig.SSLKey))
        throw std::runtime_error("Schlüsseldatei für SSL/TSL nicht gefunden");
    if (!FKonfig.CACertificate.empty() && !FileExists(FKonfig.CACertificate))
        throw std::runtime_error("CA-Zertifikat für Server-Verifikation nicht gefunden");

    TDBConfig config;
    config.Host = FKonfig.ServerName;
    // A negative port must not reach the cast: -1 would become 4294967295. Zero and negative
    // values are passed on as 0.
    config.Port = FKonfig.ServerPort > 0 ? unsigned(FKonfig.ServerPort) : 0;
    config.User = FKonfig.Username;
    config.Password = FKonfig.Password;
    config.Database = FKonfig.DatabaseName;
    config.UseSSL = FKonfig.SSLConnection;
    if (config.UseSSL) {
        config.CACertificate = FKonfig.CACertificate;
        config.SSLCertificate = FKonfig.SSLCertificate;
        config.SSLKey = FKonfig.SSLKey;
    }
    FConnection = Guard([&] { return TDBConnection::Connect(config); });
    // Stored only after a successful connect, and before DoAfterConnect, whose queries may already
    // need it for a reconnect in Conn().
    FConfig = config;
    try {
        DoAfterConnect();
    } catch (...) {
        // A database that failed its proof is not kept open.
        FConnection.reset();
        throw;
    }
}

// The identity comes first, so the handler gets only a database that passed the proof. An
// exception from the handler also makes OpenDatabase drop the connection.
void TVYXDatabase::DoAfterConnect() {
    VerifyDBIdentity();
    if (OnAfterConnect) OnAfterConnect(*this);
}

// OnBeforeClose can still use the connection; OnAfterClose already finds it gone. If OnBeforeClose
// throws, the connection stays open. Closing twice does nothing.
void TVYXDatabase::CloseDatabase() {
    if (!FConnection) return;
    if (OnBeforeClose) OnBeforeClose(*this);
    FConnection.reset();
    if (OnAfterClose) OnAfterClose(*this);
}

// --- queries -------------------------------------------------------------------

std::unique_ptr<TQuery> TVYXDatabase::CreateNewDBQuery() {
    return std::make_unique<TQuery>(Conn());
}

std::unique_ptr<TQuery> TVYXDatabase::PrepareNewDBQuery(std::string_view SQLCommand) {
    auto q = CreateNewDBQuery();
    q->SetSQL(SQLCommand);
    return q;
}

// For statements that return rows; the query comes back open and belongs to the caller.
// ExecuteDBCommand is the counterpart for statements without a result.
std::unique_ptr<TQuery> TVYXDatabase::ExecuteNewDBQuery(std::string_view SQLCommand) {
    auto q = PrepareNewDBQuery(SQLCommand);
    Guard([&] { q->Open(); });
    return q;
}

void TVYXDatabase::ExecuteDBCommand(std::string_view SQLCommand) {
    auto q = PrepareNewDBQuery(SQLCommand);
    Guard([&] { q->ExecSQL(); });
}

// The statement is really run, not just parsed. ErrorMsg is written only on failure and otherwise
// keeps its old content.
bool TVYXDatabase::CheckSQLExecute(std::string_view SQLQuery, std::string& ErrorMsg) {
    try {
        auto q = PrepareNewDBQuery(SQLQuery);
        Guard([&] { q->Open(); });
        q->Close();
        return true;
    } catch (const std::exception& e) {
        ErrorMsg = e.what();
        return false;
    }
}

// --- options -------------------------------------------------------------------

namespace {
std::string ReadOption(TVYXDatabase& db, const char* sql, std::string_view option, std::string_view def,
                       const char* field) {
    auto q = db.PrepareNewDBQuery(sql);
    q->ParamByName("optname") = option;
    q->Open();
    // A missing row and a NULL value both mean that the option is not set.
    if (q->Eof() || FieldIsNull(*q, field)) return std::string(def);
    return FieldAsStringDef(*q, field, def);
}
} // namespace

std::string TVYXDatabase::GetOptionString(std::string_view Option, std::string_view DEFAULT) {
    return Guard([&] {
        return ReadOption(*this, "SELECT WERT FROM OPTIONEN WHERE (UPPER(NAME) = UPPER(:optname));", Option,
                          DEFAULT, "WERT");
    });
}

void TVYXDatabase::SetOptionString(std::string_view Option, std::string_view Value) {
    // One statement both creates and changes an option. It relies on a unique key over NAME;
    // without one each call would add another row.
    auto q = PrepareNewDBQuery("INSERT INTO OPTIONEN (NAME, WERT) VALUES (:optname, :optwert) ON DUPLICATE "
                               "KEY UPDATE WERT=:optwert;");
    q->ParamByName("optname") = Option;
    q->ParamByName("optwert") = Value;
    Guard([&] { q->ExecSQL(); });
}

void TVYXDatabase::DeleteOptionValue(std::string_view Option) {
    auto q = PrepareNewDBQuery("DELETE FROM OPTIONEN WHERE (UPPER(NAME) = UPPER(:optname));");
    q->ParamByName("optname") = Option;
    Guard([&] { q->ExecSQL(); });
}

std::string TVYXDatabase::GetOptionChar(std::string_view Option, std::string_view DEFAULT) {
    std::string text = GetOptionString(Option, "");
    // An empty stored value counts as not set.
    if (text.empty()) return std::string(DEFAULT);
    // One character, not one byte: "Ä" comes back whole.
    return Utf8Copy(text, 1);
}

void TVYXDatabase::SetOptionChar(std::string_view Option, std::string_view Value) {
    SetOptionString(Option, Utf8Copy(Value, 1));
}

int32_t TVYXDatabase::GetOptionInteger(std::string_view Option, int32_t DEFAULT) {
    // The default goes in as text for a missing option and again as the fallback for text that is
    // no integer. A stored "$10" is read as hex and gives 16.
    return TryStrToInt(GetOptionString(Option, std::to_string(DEFAULT))).value_or(DEFAULT);
}

// Bounds and default are checked before the database is asked, so a wrong call fails whatever is
// stored. A stored value outside the range moves to the nearer bound, not to the default: with 1
// to 10 a stored 50 gives 10.
int32_t TVYXDatabase::GetOptionIntegerRange(std::string_view Option, int32_t MinValue, int32_t MaxValue,
                                            int32_t DEFAULT) {
    if (MaxValue <= MinValue)
        throw std::out_of_range("Grenzen der Option sind fehlerhaft definiert (MaxValue <= MinValue)");
    if (DEFAULT < MinValue || DEFAULT > MaxValue)
        throw std::out_of_range(
            "Standartwert liegt außerhalb der Grenzen [MinValue ... MaxValue] der Option");
    int32_t v = GetOptionInteger(Option, DEFAULT);
    if (v < MinValue) return MinValue;
    if (v > MaxValue) return MaxValue;
    return v;
}

void TVYXDatabase::SetOptionInteger(std::string_view Option, int32_t Value) {
    SetOptionString(Option, std::to_string(Value));
}

bool TVYXDatabase::GetOptionBoolean(std::string_view Option, bool DEFAULT) {
    std::string text = GetOptionString(Option, "");
    if (text.empty()) return DEFAULT;
    // Any other text, "true" included, means false; DEFAULT applies only when the option is
    // missing or empty.
    return text == "1";
}

void TVYXDatabase::SetOptionBoolean(std::string_view Option, bool Value) {
    SetOptionString(Option, Value ? "1" : "0");
}

TDateTime TVYXDatabase::GetOptionTime(std::string_view Option, TDateTime DEFAULT) {
    std::string text = GetOptionString(Option, TimeToStr(DEFAULT));
    auto t = TryStrToTime(Trim(text));
    if (!t) return DEFAULT;
    // Keeps only the time of day: 1.25 becomes 0.25, which is 06:00. A missing option takes
    // DEFAULT through its "hh:nn:ss" text and so loses its date and milliseconds too.
    return *t - std::floor(*t);
}

// Reads like GetOptionString but from the table optionen_runtime, which has no setter here.
std::string TVYXDatabase::GetLaufzeitString(std::string_view Option, std::string_view DEFAULT) {
    return Guard([&] {
        return ReadOption(*this, "SELECT * FROM optionen_runtime WHERE (UPPER(name) = UPPER(:optname));",
                          Option, DEFAULT, "wert");
    });
}

int32_t TVYXDatabase::GetLaufzeitInteger(std::string_view Option, int32_t DEFAULT) {
    return TryStrToInt(GetLaufzeitString(Option, std::to_string(DEFAULT))).value_or(DEFAULT);
}

// A missing DBVERSION row raises an error, while a NULL value gives an empty text that
// VerifyDBIdentity refuses.
std::string TVYXDatabase::GetDBVersion() {
    if (!Connected()) throw std::runtime_error(kNichtVerbunden);
    return Guard([&] {
        // The name is compared exactly, unlike the option getters.
        auto q = PrepareNewDBQuery("SELECT * FROM OPTIONEN WHERE BINARY NAME=:name;");
        q->ParamByName("name") = "DBVERSION";
        q->Open();
        if (q->Eof()) throw std::runtime_error("Datenbank fehlerhaft (DBVERSION nicht gefunden).");
        return FieldAsStringDef(*q, "WERT", "");
    });
}

// --- conditions and catalogue ----------------------------------------------------

void TVYXDatabase::AddFilterORToSQL(std::string& Filter, std::string_view AddFilter) {
    // The parameter hides the helper of the same name, so the call needs the namespace in front.
    vyx::AddFilter(Filter, AddFilter, " OR ");
}

void TVYXDatabase::AddFilterANDToSQL(std::string& Filter, std::string_view AddFilter) {
    vyx::AddFilter(Filter, AddFilter, " AND ");
}

// The search is limited to the configured database, so a table of the same name elsewhere on the
// server does not count.
bool TVYXDatabase::CheckTabelleExistiert(std::string_view NameTabelle) {
    return Guard([&] {
        auto q = PrepareNewDBQuery("SELECT COUNT(*) AS anz FROM information_schema.tables WHERE "
                                   "TABLE_NAME=:tabelle AND TABLE_SCHEMA=:dbname;");
        q->ParamByName("tabelle") = LowerCase(NameTabelle);
        q->ParamByName("dbname") = LowerCase(FKonfig.DatabaseName);
        q->Open();
        return FieldAsIntegerDef(*q, "anz", 0) > 0;
    });
}

// A missing table gives false as well, not an error.
bool TVYXDatabase::CheckColumnExistiert(std::string_view NameTabelle, std::string_view NameColumn) {
    return Guard([&] {
        auto q = PrepareNewDBQuery("SELECT COUNT(*) AS anz FROM information_schema.columns WHERE "
                                   "TABLE_NAME=:tabelle AND TABLE_SCHEMA=:dbname AND COLUMN_NAME=:colname;");
        q->ParamByName("tabelle") = LowerCase(NameTabelle);
        q->ParamByName("dbname") = LowerCase(FKonfig.DatabaseName);
        q->ParamByName("colname") = LowerCase(NameColumn);
        q->Open();
        return FieldAsIntegerDef(*q, "anz", 0) > 0;
    });
}

// An empty text stands for "no such trigger"; CheckTriggerExistiert relies on that.
std::string TVYXDatabase::TriggerRumpf(std::string_view NameTrigger) {
    return Guard([&] {
        auto q = PrepareNewDBQuery("SELECT ACTION_STATEMENT FROM information_schema.triggers WHERE "
                                   "TRIGGER_SCHEMA=:dbname AND TRIGGER_NAME=:trg;");
        q->ParamByName("dbname") = LowerCase(FKonfig.DatabaseName);
        q->ParamByName("trg") = LowerCase(NameTrigger);
        q->Open();
        if (q->Eof()) return std::string();
        return FieldAsStringDef(*q, "ACTION_STATEMENT", "");
    });
}

bool TVYXDatabase::CheckTriggerExistiert(std::string_view NameTrigger) {
    return !TriggerRumpf(NameTrigger).empty();
}

// Filter is a complete SQL condition without the word WHERE, such as "id>5", and goes into the
// statement unchanged. Only the table name is quoted. An empty Filter counts all rows.
int64_t TVYXDatabase::CountRecordsets(std::string_view NameTabelle, std::string_view Filter) {
    std::string sql = "SELECT COUNT(*) AS result FROM " + QuoteIdentifier(NameTabelle);
    if (!Filter.empty()) sql += " WHERE " + std::string(Filter);
    sql += ";";
    return Guard([&] {
        auto q = ExecuteNewDBQuery(sql);
        return q->Eof() ? int64_t(0) : q->FieldByName("result").AsLargeInt();
    });
}

bool TVYXDatabase::CheckTabelleExistiertAndContainsData(std::string_view NameTabelle,
                                                        std::string_view Filter) {
    // The order matters: counting in a missing table would raise an SQL error instead of giving
    // false.
    return CheckTabelleExistiert(NameTabelle) && CountRecordsets(NameTabelle, Filter) > 0;
}

// --- identity and version ----------------------------------------------------------

void TVYXDatabase::VerifyDBIdentity() {
    if (!Connected()) throw std::runtime_error(kNichtVerbunden);
    if (!CheckTabelleExistiert("OPTIONEN"))
        throw std::runtime_error("Datenbank fehlerhaft (Tabelle OPTIONEN nicht vorhanden)");
    bool identity = Guard([&] {
        // The identity is compared exactly (the column's collation ignores case).
        auto q = PrepareNewDBQuery("SELECT * FROM OPTIONEN WHERE NAME=:name AND BINARY WERT=:wert;");
        q->ParamByName("name") = "DBNAME";
        q->ParamByName("wert") = "VYX4MDB";
        q->Open();
        return !q->Eof();
    });
    if (!identity) throw std::runtime_error("Datenbank fehlerhaft (DBNAME ungültig)");
    std::string version = GetDBVersion();
    if (version.empty()) throw std::runtime_error("Datenbank fehlerhaft (DBVERSION fehlerhaft).");
    std::string minimum = Trim(FKonfig.DBVersionMin);
    // Without a minimum any non-empty version is accepted.
    if (minimum.empty()) return;
    if (!IsVersionAtLeast(version, minimum))
        throw std::runtime_error("Die VYX-Datenbank hat die falsche Version\r\n" + version + " (ist) < " +
                                 minimum + " (soll)");
}

// Compares part by part as numbers, so "4.10" is newer than "4.9". The shorter version is filled
// up with zeros, which makes "4.2" equal to "4.2.0". A part that is no number gives false, but
// only if the comparison gets that far: "5.x" against "4.1" is already decided by 5 over 4.
bool TVYXDatabase::IsVersionAtLeast(std::string_view Version, std::string_view MinVersion) {
    std::vector<std::string> v = SplitString(Version, '.');
    std::vector<std::string> m = SplitString(MinVersion, '.');
    while (v.size() < m.size()) v.push_back("0");
    while (m.size() < v.size()) m.push_back("0");
    for (size_t i = 0; i < v.size(); ++i) {
        auto a = TryStrToInt64(v[i]);
        auto b = TryStrToInt64(m[i]);
        if (!a || !b) return false;
        if (*b < *a) return true;
        if (*b > *a) return false;
    }
    return true;
}

} // namespace vyx
