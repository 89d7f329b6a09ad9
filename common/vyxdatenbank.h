#pragma once
// The desktop programs' database component: one connection to the product's database, proven to be one
// of its databases (OPTIONEN.DBNAME) and, when asked, recent enough (OPTIONEN.DBVERSION); queries on it,
// the options tables OPTIONEN and optionen_runtime, SQL condition joins and catalogue questions.
// Synchronous, used by one thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/db.h"
#include "common/sysformat.h"
#include "common/vyxdatenbanktypen.h"

namespace vyx {

// A connection record (a value, copied on assignment).
struct TVYXDatabaseConnectionInfo {
    std::string ServerName;
    std::string DatabaseName;
    std::string Username;
    std::string Password;
    std::string DBVersionMin; // empty: no version check
    std::string SSLCertificate;
    std::string SSLKey;
    std::string CACertificate;
    int32_t ServerPort = 0;
    bool SSLConnection = false;

    // 127.0.0.1, VYXdb, root, no password, port 3306, TLS on.
    void Reset();
    // "mariadb://user:****@server:port/database"; never the password.
    std::string ToInfoString() const;
    // "localhost", "127.0.0.1" or the computer's name in lower case (case-sensitive comparisons).
    bool IsLokal() const;

    // The connection as one XML document, or its Base64 form.
    std::string ToKonfigXML(bool EncodeBase64) const;
    // Fills the record from a document in either form; on failure the record stays as it was.
    void ParseKonfigXML(std::string_view XMLKonfig);

    bool operator==(const TVYXDatabaseConnectionInfo&) const = default;
};

// The computer's name as IsLokal compares it (gethostname, lower case).
std::string LocalComputerName();

class TVYXDatabase {
public:
    using TNotifyEvent = std::function<void(TVYXDatabase& Sender)>;
    // A database error on its way to the caller; the handler may replace it.
    using TErrorEvent = std::function<void(TVYXDatabase& Sender, std::exception_ptr& E)>;

    TVYXDatabase();
    TVYXDatabase(const TVYXDatabaseConnectionInfo& Konfig, std::string_view DBVersionMin);
    ~TVYXDatabase();
    TVYXDatabase(const TVYXDatabase&) = delete;
    TVYXDatabase& operator=(const TVYXDatabase&) = delete;

    // Refused while connected.
    void Reset();
    // Copies the whole record, without checks.
    void AssignKonfig(const TVYXDatabaseConnectionInfo& Konfig);
    const TVYXDatabaseConnectionInfo& DBKonfig() const { return FKonfig; }
    void SetDBKonfig(const TVYXDatabaseConnectionInfo& Konfig) { FKonfig = Konfig; }

    // Single fields; the setters are refused while connected, texts are stored trimmed.
    const std::string& ServerName() const { return FKonfig.ServerName; }
    const std::string& DatabaseName() const { return FKonfig.DatabaseName; }
    const std::string& Username() const { return FKonfig.Username; }
    const std::string& Password() const { return FKonfig.Password; }
    const std::string& DBVersionCheckMin() const { return FKonfig.DBVersionMin; }
    const std::string& SSLCertificate() const { return FKonfig.SSLCertificate; }
    const std::string& SSLKey() const { return FKonfig.SSLKey; }
    const std::string& CACertificate() const { return FKonfig.CACertificate; }
    int32_t ServerPort() const { return FKonfig.ServerPort; }
    bool SSLConnection() const { return FKonfig.SSLConnection; }
    void SetServerName(std::string_view v);
    void SetDatabaseName(std::string_view v);
    void SetUsername(std::string_view v);
    void SetPassword(std::string_view v);
    void SetDBVersionCheckMin(std::string_view v);
    void SetSSLCertificate(std::string_view v);
    void SetSSLKey(std::string_view v);
    void SetCACertificate(std::string_view v);
    void SetServerPort(int32_t v);
    void SetSSLConnection(bool v);

    // Closes an earlier connection, checks the record, connects and proves the database.
    void OpenDatabase();
    void CloseDatabase();
    bool Connected() const;
    // The open connection; none before the first OpenDatabase or after CloseDatabase.
    TDBConnection* Connection() const { return FConnection.get(); }

    TNotifyEvent OnBeforeConnect, OnAfterConnect, OnBeforeClose, OnAfterClose;
    TErrorEvent OnError;

    // Queries on the connection; "Datenbank nicht verbunden" without one. A connection the server dropped
    // is made anew (and proven again) before the next query.
    std::unique_ptr<TQuery> CreateNewDBQuery();
    std::unique_ptr<TQuery> PrepareNewDBQuery(std::string_view SQLCommand);
    std::unique_ptr<TQuery> ExecuteNewDBQuery(std::string_view SQLCommand);
    void ExecuteDBCommand(std::string_view SQLCommand);
    bool CheckSQLExecute(std::string_view SQLQuery, std::string& ErrorMsg);

    // OPTIONEN, names compared without regard to case.
    std::string GetOptionString(std::string_view Option, std::string_view DEFAULT);
    void SetOptionString(std::string_view Option, std::string_view Value);
    void DeleteOptionValue(std::string_view Option);
    // One character (UTF-8).
    std::string GetOptionChar(std::string_view Option, std::string_view DEFAULT);
    void SetOptionChar(std::string_view Option, std::string_view Value);
    int32_t GetOptionInteger(std::string_view Option, int32_t DEFAULT);
    int32_t GetOptionIntegerRange(std::string_view Option, int32_t MinValue, int32_t MaxValue,
                                  int32_t DEFAULT);
    void SetOptionInteger(std::string_view Option, int32_t Value);
    bool GetOptionBoolean(std::string_view Option, bool DEFAULT);
    void SetOptionBoolean(std::string_view Option, bool Value);
    // The time of day of the option's text ("hh:nn:ss").
    TDateTime GetOptionTime(std::string_view Option, TDateTime DEFAULT);
    // optionen_runtime
    std::string GetLaufzeitString(std::string_view Option, std::string_view DEFAULT);
    int32_t GetLaufzeitInteger(std::string_view Option, int32_t DEFAULT);
    // OPTIONEN.DBVERSION; raises when not connected or when the row is missing.
    std::string GetDBVersion();

    // Conditions composed by the calling code from its own constants.
    static void AddFilterORToSQL(std::string& Filter, std::string_view AddFilter);
    static void AddFilterANDToSQL(std::string& Filter, std::string_view AddFilter);

    bool CheckTabelleExistiert(std::string_view NameTabelle);
    bool CheckColumnExistiert(std::string_view NameTabelle, std::string_view NameColumn);
    std::string TriggerRumpf(std::string_view NameTrigger);
    bool CheckTriggerExistiert(std::string_view NameTrigger);
    int64_t CountRecordsets(std::string_view NameTabelle, std::string_view Filter);
    bool CheckTabelleExistiertAndContainsData(std::string_view NameTabelle, std::string_view Filter);

    void VerifyDBIdentity();
    // Dot-separated versions compared part by part as whole numbers.
    static bool IsVersionAtLeast(std::string_view Version, std::string_view MinVersion);

    // Schema upkeep: checks each step's object in order, creates what is missing and renews triggers whose
    // body differs (only reports with NurPruefen, and never creates a core object).
    TDbSchemaBefund StelleSchemaSicher(const std::vector<TDbSchemaSchritt>& Schritte, bool NurPruefen);

    // Users: the same password form as the web server; failures give false / -1.
    bool CheckVYXBenutzerAnmeldung(std::string_view Benutzername, std::string_view Passwort);
    int32_t GetVYXBenutzerRechte(std::string_view Benutzername);

    // System messages and the incident log (rows sealed like the web server's). AddSystemmeldung gives the
    // new row's ID, -2 on any failure.
    int32_t AddSystemmeldung(int32_t Level, int32_t Typ, int32_t SubID, std::string_view Meldung,
                             std::string_view Benutzer);
    void AddRueckmeldung(int32_t Einsatznummer, std::string_view Benutzer, std::string_view Meldung,
                         std::string_view Meldeweg, std::string_view Meldender);
    void AddMassnahmeLog(int32_t Einsatznummer, std::string_view Benutzer, std::string_view Meldung);
    // `Meldung` is a format pattern (%s, %d, %x, %f, %.Nf, %%) filled with `Args`.
    void AddMassnahmeLog(int32_t Einsatznummer, std::string_view Benutzer, std::string_view Meldung,
                         const std::vector<TFormatArg>& Args);

    // Incidents and their units.
    void EinsatzSetStatus(int32_t Einsatznummer, TEinsatzstatus Status, std::string_view sUser);
    TEinsatzstatus EinsatzGetStatus(int32_t Einsatznummer);
    TEinsatzstatus GetEinsatzStatus(int32_t ENR);
    int32_t CountEinsatzInStatus(const TEinsatzstatuus& Status);
    // `AdditionalFilter`: a condition the calling code composes from its own constants.
    int32_t CountEinsatzInStatus(const TEinsatzstatuus& Status, std::string_view AdditionalFilter);
    int32_t EinsatzCountEM(int32_t Einsatznummer);
    int32_t CountEinsatzmittelImEinsatz(int32_t ENR);

    // Proxy options of OPTIONEN (PROXY_SERVER, PROXY_PORT, PROXY_USERNAME, PROXY_PASSWORD).
    bool ProxyKonfigAvailable();
    void ProxyKonfigApplyTo(THTTPProxySettings& ProxyKonfig);
    void ProxyKonfigApplyToSGC(TWebSocketClientProxy* Client);

    // Radio.
    std::string GetFunkkreisKanal(int32_t Funkkreis);
    std::string GetAlarmierungAnalogKlartext(int32_t Kanal, std::string_view Kodierung);
    void AddAufgabeFunk(uint8_t TelegrammTyp, int32_t Funkkreis, std::string_view Benutzer,
                        std::string_view Daten);
    void AddAufgabeFunk(int32_t Einsatznummer, uint8_t TelegrammTyp, int32_t Funkkreis,
                        std::string_view Benutzer, std::string_view Daten);
    void AddHistorie(std::string_view Rufname, std::string_view Meldung, std::string_view MeldungKurz,
                     std::string_view Kanal, uint8_t Richtung, uint8_t TelegrammTyp,
                     std::string_view TelegrammData);

    // TETRA.
    std::string GetTETRAGruppeKlartext(int64_t GSSI);
    TTetraDeviceUser GetTETRADeviceUser(std::string_view ISSI);
    TTetraIdentityA GetTetraIdentity(std::string_view GoISSI, bool IncludeGroups, bool UseRufnameAddOn);

    // Situation map and casualties.
    void MAP_GetListUserLayer(std::vector<std::string>& slLayer);
    int32_t MAP_GetLayerIdByName(std::string_view LayerName);
    std::string MAP_GetLayerNameByID(int32_t LayerID);
    TVYXPatientenCounter UHS_GetPatientenNumber(std::string_view NameUHS);

    // A connection idle for longer than this is asked (ping) before its next statement, so that one the
    // server dropped meanwhile is made anew and the statement succeeds.
    std::chrono::milliseconds PruefenNachLeerlauf{1000};

private:
    void CheckNotConnected() const;
    TDBConnection& Conn() const;
    void DoAfterConnect();
    [[noreturn]] void RaiseError(std::exception_ptr e);
    // Database errors pass the error event on their way out.
    template <class F> auto Guard(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const TDBError&) {
            RaiseError(std::current_exception());
        }
    }

    TVYXDatabaseConnectionInfo FKonfig;
    std::unique_ptr<TDBConnection> FConnection;
    TDBConfig FConfig; // of the open connection, for reconnecting
    mutable std::chrono::steady_clock::time_point FLetzteNutzung{};
};

} // namespace vyx
