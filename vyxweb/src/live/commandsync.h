#pragma once
// The command-sync engine: takes the JSON records a sync system sends into the database and writes the
// records a sync system fetches. It reaches the database, the log and the bus only through its context,
// so the same class serves the master (this server) and a client installation.
//
// Records are JSON objects with upper-case members matched exactly; the engine writes JSON with every
// control character and every character above U+007F as a "\u" escape, date-times as
// "dd.mm.yyyy hh:nn:ss" (the reader also takes ISO 8601).

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/db.h"
#include "live/apihelpercontext.h"

namespace vyx {

class TCommandSync {
public:
    // Raises "TCommandSync: Context darf nicht nil sein" without a context.
    explicit TCommandSync(TAPIHelperContextPtr AContext);
    ~TCommandSync();
    TCommandSync(const TCommandSync&) = delete;
    TCommandSync& operator=(const TCommandSync&) = delete;

    // Situations and messages in and out; integer results count the records processed.
    int ProcessIncomingLage(const std::string& JSON, const std::string& User);
    int ProcessIncomingNachricht(const std::string& JSON, const std::string& User);
    std::string ExportLagen2JSON(int id, bool nurAktive);
    std::string ExportLagenByAccess2JSON(const std::string& User, int LageID);
    std::string ExportNachrichten2JSON(const std::string& User);
    std::string ExportNachrichtenByLage2JSON(int LageID, int LastID, const std::string& NurFuerEmpfaenger);
    std::string ExportNachrichtenByEmpfaenger2JSON(const std::string& Empfaenger, int LastID);
    std::string ExportNachrichtenForSyncUser2JSON(const std::string& User, int LastID);
    void MarkNachrichtenSynced(const std::string& User);

    // Address translation between systems (an address as the sender wrote it, as stored here, as the
    // master expects it).
    std::string ToLocalRecipient(const std::string& Source) const;
    std::string ToMasterRecipient(const std::string& Source) const;
    bool IsOwnRecipient(const std::string& Name) const;
    bool IsSyncSystem(TDBConnection& Connection, const std::string& Name) const;

    // The sync systems for which the last message operation buffered a direct message.
    const std::set<std::string>& DirectForwardTargets() const { return FDirectForwardTargets; }

    // Direct messages (records without a situation) and the sync queue lf_sync_logger.
    int ProcessIncomingDirectNachricht(const std::string& JSON, const std::string& SenderSystem);
    // The copies buffered for User; those up to AckID are acknowledged and deleted first.
    std::string ExportDirectNachrichten2JSON(const std::string& User, int AckID);
    void DeleteSyncLoggerEntry(int EntryID);
    // A client's outbox: messages and situations of LageID queued for its sync interface program.
    int QueueNachrichtForSync(int LageID, int SchnittstellenID, const std::string& MasterKennung,
                              const std::vector<std::string>& WeitereSysteme);
    int QueueLageForSync(int LageID, int SchnittstellenID);
    // True when the situation is released in full to a system that is no sync-system user here.
    bool HasRemoteFullRelease(int LageID);

    // A client installation sets its names and the callback of new situations; the master never does.
    void SetOwnKennung(const std::string& Kennung) { FOwnKennung = Kennung; }
    void SetMasterKennung(const std::string& Kennung) { FMasterKennung = Kennung; }
    void SetOnNewLage(std::function<void(int)> OnNewLage) { FOnNewLage = std::move(OnNewLage); }

    // Releases of situations to other systems, and the staff functions each system reports.
    int ProcessIncomingLageFreigabe(const std::string& JSON, const std::string& SenderSystem);
    std::string ExportLageFreigaben2JSON(int LageID);
    int QueueLageFreigabenForSync(int LageID, int SchnittstellenID);
    std::string ExportLocalFunktionen2JSON(int LageID);
    int ProcessIncomingFunktionen(const std::string& JSON, const std::string& Syncsystem,
                                  const std::string& MasterKennung);
    std::string ExportAllFunktionen2JSON(const std::string& ExcludeSyncsystem, int LageID);
    void CleanupStaleSyncFunktionen();
    void DeleteSyncFunktionenForLage(const std::string& Syncsystem, int LageID);

private:
    // Connection use: one per operation, handed back on every exit.
    class TConnectionScope {
    public:
        explicit TConnectionScope(IAPIHelperContext& context);
        ~TConnectionScope();
        TConnectionScope(const TConnectionScope&) = delete;
        TConnectionScope& operator=(const TConnectionScope&) = delete;
        TDBConnection& operator*() { return *FConn; }

    private:
        IAPIHelperContext& FContext;
        TDBConnectionHandle FConn;
    };

    void Log(int level, const std::string& text);
    void Fehler(const std::string& operation, const std::exception& e);
    int GetIDByUniqueID(TQuery& q, const char* table, const std::string& uuid, const char* column);
    // The records of the message rows; `where` and `bind` are the rows' selection (on "n", the messages).
    std::string MessagesToJSON(TDBConnection& conn, TQuery& rows, const std::string& where,
                               const std::function<void(TQuery&)>& bind);
    // `byLastID`: the rows stop below the lowest message id still being written, so that a reader that
    // goes on from the highest id it got misses none.
    std::string ExportNachrichten(const std::string& operation, std::string where,
                                  const std::function<void(TQuery&)>& bind, const std::string& logText,
                                  bool logErrors, bool byLastID);
    // Stores one message record in its situation (message, recipients, attachments in one transaction).
    void StoreNachricht(TDBConnection& conn, const nlohmann::json& record, int lage, const std::string& User);
    // Delivers a record without a situation as a direct message; false when it was not delivered.
    bool RouteDirectMessage(TDBConnection& conn, const nlohmann::json& record,
                            const std::string& SenderSystem);
    bool NamesSystem(const std::string& address, const std::string& name, std::string* rest) const;
    // Takes a direct message into this system's external incoming messages; false when not stored.
    bool StoreExternalMessage(TDBConnection& conn, const nlohmann::json& record,
                              const std::string& SenderSystem, const std::string& LocalRecipient);
    bool HasRemoteFullRelease(TDBConnection& conn, int LageID);

    TAPIHelperContextPtr FContext;
    std::function<void(int)> FOnNewLage;
    std::string FOwnKennung;
    std::string FMasterKennung;
    std::set<std::string> FDirectForwardTargets;
};

// The engine's JSON text of a value.
std::string CommandSyncJSON(const nlohmann::ordered_json& value);

// An integer setting of the command sync from [API] of vyxweb.ini ("MaxAnlagen": attachments of one
// message at most; "DirektAblaufTage": days a direct message waits for a system that does not fetch).
int CommandSyncSetting(const char* key, int def);

// At start: attachments left in the staging folder are placed when their row was committed and removed
// otherwise; files of message folders without a row are removed.
void SweepCommandFiles();

} // namespace vyx
