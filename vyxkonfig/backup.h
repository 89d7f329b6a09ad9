#pragma once
// Backup and restore of the product database with the database's client tools (mariadb-dump, mariadb),
// run from an argument vector with the account of VYXServer.ini handed over in a defaults file.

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

    // The dump is written beside the target and moved over it only when the tool succeeded.
    TBackupErgebnis BackupDatabase(const std::string& Ziel, const TVYXDatabaseConnectionInfo& Konto);
    // Refuses a dump whose USE names another database than the account's.
    TBackupErgebnis RestoreDatabase(const std::string& Datei, const TVYXDatabaseConnectionInfo& Konto);

    // The databases a dump file selects with USE (empty when none).
    static std::vector<std::string> DumpDatabases(const std::string& Datei);
};

} // namespace vyx
