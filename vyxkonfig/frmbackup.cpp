/*
 * Shows the page from which the user starts a backup or a restore and follows its course. A click
 * handler reads the account with Konto, asks for a file and passes the job to Run, which calls the
 * backup runner and shows its result in the status label and a dialog. The runner works on the
 * window's own thread and calls back into the page to keep events flowing, report progress and ask
 * for cancellation. FAbbrechen links the two sides: the cancel button sets it and the runner's
 * Cancel callback reads it.
 */
#include "vyxkonfig/frmbackup.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

#include "common/gui/hintergrund.h"
#include "common/inifile.h"
#include "common/vyxserverkonfig.h"
#include "vyxkonfig/kennwortabfrage.h"
#include "vyxkonfig/webkonfig.h"

namespace vyx {

namespace {
const char* const kFilter = "SQL-Datei (*.sql);;Alle Dateien (*)";
const char* const kRestoreHinweis =
    "Bitte beachten Sie, dass nach dem Einspielen eines Backups einer älteren Version im Anschluss noch die "
    "Anwendung \"Tessvarn.exe\" aus dem Verzeichnis des VYX-Servers starten müssen.";

// The texts hold umlauts as UTF-8, hence fromUtf8. The label belongs to `parent`, which deletes
// it.
QLabel* Text(QWidget* parent, const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setWordWrap(true);
    return l;
}
} // namespace

Tfrmbackup::Tfrmbackup(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("Backup / Restore", Parent), FContext(Context) {
    // Handling events for up to 20 ms per call repaints the window and delivers clicks while a
    // tool runs. Without it CancelClick would not be reached before the tool ends.
    FRunner.Idle = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };
    FRunner.Cancel = [this] { return FAbbrechen; };
    // Bytes are shown in units of 1024 * 1024 with one decimal: 1572864 bytes appear as 1.5 MB.
    FRunner.Progress = [this](uint64_t bytes) {
        FStatus->setText(QStringLiteral("Datensicherung läuft: %1 MB geschrieben")
                             .arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1));
    };
    Heading("Datenbank - Backup erstellen");
    FKontoLabel = new QLabel(this);
    FKontoLabel->setObjectName(QStringLiteral("konto"));
    FKontoLabel->setWordWrap(true);
    Body()->addWidget(FKontoLabel);
    Body()->addWidget(
        Text(this, "Über den Klick auf den Button unten können Sie ein Backup der Datenbank erstellen.  "
                   "Backups können auch automatisch erstellt werden. Sie dazu den zweiten Button."));
    auto* backup = new QPushButton(QStringLiteral("Backup der Datenbank erstellen"), this);
    backup->setObjectName(QStringLiteral("backup"));
    auto* info = new QPushButton(QStringLiteral("Informationen zu automatischen Backups"), this);
    info->setObjectName(QStringLiteral("info"));
    Body()->addWidget(backup);
    Body()->addWidget(info);
    FStatus = new QLabel(this);
    FStatus->setObjectName(QStringLiteral("status"));
    FStatus->setWordWrap(true);
    Body()->addWidget(FStatus);
    FCancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    FCancel->setObjectName(QStringLiteral("abbrechen"));
    // Run enables the button for as long as a job lasts; outside of that there is nothing to
    // cancel.
    FCancel->setEnabled(false);
    Body()->addWidget(FCancel);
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
    connect(FCancel, &QPushButton::clicked, this, [this] { CancelClick(); });
}

// Besides returning the account, this refreshes the label that shows it. It raises when no account
// can be read, so the callers in this class wrap it in Guarded.
TVYXDatabaseConnectionInfo Tfrmbackup::Konto() {
    TVYXDatabaseConnectionInfo k;
    std::string serverFolder, webFolder;
    // The two folders are used right after this call, so the lookup has to be finished when it
    // returns.
    gui::ImHintergrund([&] {
        serverFolder = FContext.Services.ServiceGetBinaryFolder(kServiceVYXServer);
        webFolder = FContext.Services.ServiceGetBinaryFolder(kServiceVYXweb);
    });
    // The server's account wins when both services are installed; the web service's file is read
    // only if the server has no folder.
    if (!serverFolder.empty()) {
        k = ServerKonfigMitKennwort(FContext, serverFolder + "VYXServer.ini").VYXDatenbank;
    } else if (!webFolder.empty()) {
        // Without the incident server the web service's account is the product's account.
        TVyxwebKonfig web;
        web.SetFolder(webFolder);
        // Laden reports a failure as text. It is raised here so that no half-filled account
        // reaches a backup.
        std::string message = web.Laden();
        if (!message.empty()) throw std::runtime_error(message);
        const TVyxwebFelder& f = web.Felder();
        TIniFile ini(web.FileName());
        k.Reset();
        k.ServerName = f.DBHost;
        k.DatabaseName = f.DBName;
        k.Username = f.User;
        k.Password = f.Passwort;
        // Port and certificate come directly from the ini file, not from the fields loaded above;
        // a file without a port gives 3306.
        k.ServerPort = ini.ReadInteger("Database", "Port", 3306);
        k.CACertificate = ini.ReadString("Database", "CACertificate", "");
    } else {
        throw std::runtime_error("Weder der VYX-Server noch VYXweb ist auf diesem Rechner installiert: "
                                 "es gibt keine Datenbank, die gesichert werden kann.");
    }
    // The warning matches ConnectionArgs, which asks the tools to verify the server only when a CA
    // file is set.
    FKontoLabel->setText(QString::fromStdString(
        "Datenbank \"" + k.DatabaseName + "\" auf " + k.ServerName + ":" + std::to_string(k.ServerPort) +
        ", Benutzer \"" + k.Username + "\"" +
        (k.CACertificate.empty() ? std::string(" (Warnung: ohne CA-Zertifikat wird der "
                                               "Datenbankserver nicht geprüft)")
                                 : std::string())));
    // read again at every showing until it has succeeded once
    FGelesen = true;
    return k;
}

// Only the label matters here, so the returned account is dropped. The backup and restore handlers
// call Konto again and thus work with the current content of the ini file.
void Tfrmbackup::PageShow() {
    if (!FGelesen) gui::Guarded(FContext.Dialogs, [&] { Konto(); });
}

void Tfrmbackup::Run(const std::function<TBackupErgebnis()>& action) {
    // A cancel from an earlier job would otherwise stop this one at the first question.
    FAbbrechen = false;
    FCancel->setEnabled(true);
    TBackupErgebnis e;
    try {
        e = action();
    } catch (...) {
        FCancel->setEnabled(false);
        FStatus->clear();
        // The button and the status text are reset before the exception goes on, so the page
        // doesn't look as if a job were still running.
        throw;
    }
    FCancel->setEnabled(false);
    FStatus->setText(QString::fromStdString(e.Meldung));
    if (e.Erfolg)
        FContext.Dialogs.ShowInfo(e.Meldung);
    else
        FContext.Dialogs.ShowError(e.Meldung);
}

void Tfrmbackup::BackupClick() {
    gui::Guarded(FContext.Dialogs, [&] {
        // The account is read before the file is asked for, so a missing installation or
        // unreadable configuration is reported at once.
        TVYXDatabaseConnectionInfo konto = Konto();
        std::string ziel = FContext.Dialogs.SaveFileName("Datensicherung erstellen", kFilter, "sql");
        // An empty name ends the handler before anything has been started.
        if (ziel.empty()) return;
        FStatus->setText(QStringLiteral("Datensicherung läuft …"));
        Run([&] { return FRunner.BackupDatabase(ziel, konto); });
    });
}

void Tfrmbackup::RestoreClick() {
    gui::Guarded(FContext.Dialogs, [&] {
        // Leaving at the file dialog or at the question skips the hint at the end too, as nothing
        // was loaded.
        TVYXDatabaseConnectionInfo konto = Konto();
        std::string datei = FContext.Dialogs.OpenFileName("Datensicherung wiederherstellen", kFilter);
        if (datei.empty()) return;
        if (!FContext.Dialogs.AskYesNo(
                "Soll das Backup eingespielt werden?\nACHTUNG: Vorhandene Daten in Ihrer "
                "aktuellen Datenbank werden damit überschrieben!",
                true))
            return;
        FStatus->setText(
            QStringLiteral("Die Datensicherung wird zur Probe und dann in die Datenbank eingespielt …"));
        // The hint on the update tool follows every restore, also one that failed.
        try {
            Run([&] { return FRunner.RestoreDatabase(datei, konto); });
        } catch (const std::exception& e) {
            // Caught here and not left to Guarded, because an exception leaving this block would
            // skip the hint below.
            FContext.Dialogs.ShowError(e.what());
        }
        FContext.Dialogs.ShowInfo(kRestoreHinweis);
    });
}

void Tfrmbackup::InfoClick() {
    FContext.Dialogs.OpenUrl(FContext.BackupHilfeURL);
}

} // namespace vyx
