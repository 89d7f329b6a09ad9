#include "vyxkonfig/frmbackup.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/vyxserverkonfig.h"

namespace vyx {

namespace {
const char* const kFilter = "SQL-Datei (*.sql);;Alle Dateien (*)";

QLabel* Text(QWidget* parent, const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setWordWrap(true);
    return l;
}
} // namespace

Tfrmbackup::Tfrmbackup(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("Backup / Restore", Parent), FContext(Context) {
    FRunner.Idle = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };
    Heading("Datenbank - Backup erstellen");
    Body()->addWidget(
        Text(this, "Über den Klick auf den Button unten können Sie ein Backup der Datenbank erstellen.  "
                   "Backups können auch automatisch erstellt werden. Sie dazu den zweiten Button."));
    auto* backup = new QPushButton(QStringLiteral("Backup der Datenbank erstellen"), this);
    backup->setObjectName(QStringLiteral("backup"));
    auto* info = new QPushButton(QStringLiteral("Informationen zu automatischen Backups"), this);
    info->setObjectName(QStringLiteral("info"));
    Body()->addWidget(backup);
    Body()->addWidget(info);
    Heading("Backup wiederherstellen (Restore)");
    Body()->addWidget(Text(this, "Achtung: Beim Einspielen eines Backups werden eventuell vorhandene Daten "
                                 "überschrieben oder gelöscht."));
    Body()->addWidget(Text(this, "Beenden Sie zunächst sämtliche Anwendungen und Dienste von VYX."));
    auto* restore = new QPushButton(QStringLiteral("Datenbank aus Backup wiederherstellen"), this);
    restore->setObjectName(QStringLiteral("restore"));
    Body()->addWidget(restore);
    Body()->addStretch();
    connect(backup, &QPushButton::clicked, this, [this] { BackupClick(); });
    connect(restore, &QPushButton::clicked, this, [this] { RestoreClick(); });
    connect(info, &QPushButton::clicked, this, [this] { InfoClick(); });
}

TVYXDatabaseConnectionInfo Tfrmbackup::Konto() {
    TVYXServerKonfig k(VYXServerIniPath(FContext.Services));
    FGelesen = true;
    return k.VYXDatenbank;
}

void Tfrmbackup::PageShow() {
    if (!FGelesen) gui::Guarded(FContext.Dialogs, [&] { Konto(); });
}

void Tfrmbackup::BackupClick() {
    gui::Guarded(FContext.Dialogs, [&] {
        TVYXDatabaseConnectionInfo konto = Konto();
        std::string ziel = FContext.Dialogs.SaveFileName("Datensicherung erstellen", kFilter, "sql");
        if (ziel.empty()) return;
        TBackupErgebnis e = FRunner.BackupDatabase(ziel, konto);
        if (e.Erfolg)
            FContext.Dialogs.ShowInfo(e.Meldung);
        else
            FContext.Dialogs.ShowError(e.Meldung);
    });
}

void Tfrmbackup::RestoreClick() {
    gui::Guarded(FContext.Dialogs, [&] {
        TVYXDatabaseConnectionInfo konto = Konto();
        std::string datei = FContext.Dialogs.OpenFileName("Datensicherung wiederherstellen", kFilter);
        if (datei.empty()) return;
        if (!FContext.Dialogs.AskYesNo(
                "Soll das Backup eingespielt werden?\nACHTUNG: Vorhandene Daten in Ihrer "
                "aktuellen Datenbank werden damit überschrieben!",
                true))
            return;
        TBackupErgebnis e = FRunner.RestoreDatabase(datei, konto);
        if (e.Erfolg)
            FContext.Dialogs.ShowInfo(e.Meldung);
        else
            FContext.Dialogs.ShowError(e.Meldung);
        FContext.Dialogs.ShowInfo(
            "Bitte beachten Sie, dass nach dem Einspielen eines Backups einer älteren Version im "
            "Anschluss noch die Anwendung \"Tessvarn.exe\" aus dem Verzeichnis des VYX-Servers "
            "starten müssen.");
    });
}

void Tfrmbackup::InfoClick() {
    FContext.Dialogs.OpenUrl(FContext.HilfeURL + "server:datensicherung");
}

} // namespace vyx
