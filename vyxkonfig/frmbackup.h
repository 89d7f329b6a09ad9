#pragma once
// Backup and restore of the database with the client tools.

#include "common/gui/page.h"

class QLabel;
class QPushButton;
#include "vyxkonfig/backup.h"
#include "vyxkonfig/konfigcontext.h"

#include <functional>

namespace vyx {

class Tfrmbackup : public gui::TPage {
public:
    explicit Tfrmbackup(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    void BackupClick();
    void RestoreClick();
    void InfoClick();
    void CancelClick() { FAbbrechen = true; }
    TBackupRunner& Runner() { return FRunner; }
    // The account the page dumps with: VYXServer.ini of the incident server, or vyxweb.ini of the web
    // service on an installation without the incident server (raises when neither is installed).
    TVYXDatabaseConnectionInfo Konto();
    QLabel* KontoLabel() const { return FKontoLabel; }
    QLabel* StatusLabel() const { return FStatus; }

private:
    void Run(const std::function<TBackupErgebnis()>& action);
    TKonfigContext& FContext;
    TBackupRunner FRunner;
    bool FGelesen = false;
    bool FAbbrechen = false;
    QLabel* FKontoLabel = nullptr;
    QLabel* FStatus = nullptr;
    QPushButton* FCancel = nullptr;
};

} // namespace vyx
