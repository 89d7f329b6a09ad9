#pragma once
// Backup and restore of the product database with the database's client tools (mariadb-dump, mariadb),
// run from an argument vector with the account of VYXServer.ini handed over in a defaults file.
// A dump is taken in one consistent read (no table locks, so the running system keeps writing) and
// written without DEFINER clauses, so that the product's own account can load it. A restore loads into a
// probe database `<name>_restore` first and touches the live database only when that load succeeded.

#include <cstdint>
#include <functional>
#include <string>

#include "common/vyxdatenbank.h"

namespace vyx {

struct TBackupErgebnis {
    bool Ausgefuehrt = false; // the tool ran
    bool Erfolg = false;
    std::string Meldung; // what to show
};

class TBackupRunner {
public:
    // Program names (found on PATH unless given with a folder).
    std::string DumpProgram = "mariadb-dump";
    std::string ClientProgram = "mariadb";
    // Called while a tool runs (keeps a window responsive).
    std::function<void()> Idle;
    // Asked while a tool runs: true stops it; nothing is written then.
    std::function<bool()> Cancel;
    // Bytes of the dump written so far.
    std::function<void(uint64_t)> Progress;

    // The dump is written beside the target and moved over it only when the tool succeeded.
    TBackupErgebnis BackupDatabase(const std::string& Ziel, const TVYXDatabaseConnectionInfo& Konto);
    // Refuses a dump whose USE names another database than the account's.
    TBackupErgebnis RestoreDatabase(const std::string& Datei, const TVYXDatabaseConnectionInfo& Konto);

    // The databases a dump file selects with USE (empty when none).
    static std::vector<std::string> DumpDatabases(const std::string& Datei);
    // One line of a dump without its DEFINER clause (triggers, routines, views, events), so that the
    // objects belong to the account that loads it. Lines of data stay as they are.
    static std::string WithoutDefiner(const std::string& Zeile);
    // The probe database a restore loads into first.
    static std::string ProbeDatabase(const std::string& Datenbank);
};

} // namespace vyx
