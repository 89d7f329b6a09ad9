/*
 * Lists the server's log files and opens them, opens the log archive and deletes old logs from it.
 * The list is filled again whenever the page is shown. The actions get their path from Folder,
 * which looks up the server's folder anew each time, and run it inside Guarded because that lookup
 * may fail.
 */
#include "vyxkonfig/frmlogfile.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>

#include "common/gui/hintergrund.h"
#include "vyxkonfig/logfiles.h"

namespace vyx {

using gui::QStr;

Tfrmlogfile::Tfrmlogfile(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("Logfiles", Parent), FContext(Context) {
    Heading("Logfiles VYX-Server und Schnittstellen");
    lb_logs = new QListWidget(this);
    lb_logs->setObjectName(QStringLiteral("lb_logs"));
    // the names come sorted without regard to case; the list keeps that order
    lb_logs->setSortingEnabled(false);
    Body()->addWidget(lb_logs, 1);
    auto* archiv = new QPushButton(QStringLiteral(" Log-Archiv anzeigen"), this);
    archiv->setObjectName(QStringLiteral("archiv"));
    Body()->addWidget(archiv);
    Heading("Alte Logfiles löschen");
    auto* loeschen = new QPushButton(QStringLiteral(" Alle Logfiles älter 30 Tage löschen"), this);
    loeschen->setObjectName(QStringLiteral("loeschen"));
    Body()->addWidget(loeschen);
    connect(lb_logs, &QListWidget::itemDoubleClicked, this, [this] { OpenSelected(); });
    connect(archiv, &QPushButton::clicked, this, [this] { OpenArchive(); });
    connect(loeschen, &QPushButton::clicked, this, [this] { DeleteOld(); });
}

// `sub` has to end with a slash, since OpenSelected appends the file name directly: "Logfiles/"
// and "a.log" give "Logfiles/a.log" below the server's folder.
std::string Tfrmlogfile::Folder(const char* sub) const {
    std::string folder;
    gui::ImHintergrund([&] { folder = KnownServiceFolder(FContext.Services, kServiceVYXServer); });
    return folder + sub;
}

void Tfrmlogfile::PageShow() {
    FillList();
}

void Tfrmlogfile::FillList() {
    // Clearing comes before the lookup, so a failure leaves an empty list and not outdated names.
    lb_logs->clear();
    gui::Guarded(FContext.Dialogs, [&] {
        for (const std::string& name : ListLogFiles(Folder("Logfiles/"))) lb_logs->addItem(QStr(name));
    });
}

void Tfrmlogfile::OpenSelected() {
    QListWidgetItem* item = lb_logs->currentItem();
    // In Qt the current item need not be selected, so both are checked.
    if (!item || !item->isSelected()) return;
    gui::Guarded(FContext.Dialogs,
                 [&] { FContext.Dialogs.OpenUrl(Folder("Logfiles/") + item->text().toStdString()); });
}

void Tfrmlogfile::OpenArchive() {
    gui::Guarded(FContext.Dialogs, [&] { FContext.Dialogs.OpenUrl(Folder("Log_Archiv/")); });
}

void Tfrmlogfile::DeleteOld() {
    if (!FContext.Dialogs.AskYesNo("Alle Logfiles älter 30 Tage löschen?", false)) return;
    // The clock is passed in, so a replaced `Now` decides which logs count as old.
    gui::Guarded(FContext.Dialogs, [&] { DeleteOldArchivedLogs(Folder("Log_Archiv/"), Now()); });
}

} // namespace vyx
