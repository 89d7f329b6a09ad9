#pragma once
// Backup and restore of the database with the client tools.

#include "common/gui/page.h"
#include "vyxkonfig/backup.h"
#include "vyxkonfig/konfigcontext.h"

namespace vyx {

class Tfrmbackup : public gui::TPage {
public:
    explicit Tfrmbackup(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    void BackupClick();
    void RestoreClick();
    void InfoClick();
    TBackupRunner& Runner() { return FRunner; }

private:
    // The account of VYXServer.ini (raises its errors).
    TVYXDatabaseConnectionInfo Konto();
    TKonfigContext& FContext;
    TBackupRunner FRunner;
    bool FGelesen = false;
};

} // namespace vyx
