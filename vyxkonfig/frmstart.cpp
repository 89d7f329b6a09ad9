/*
 * Shows the services in a list, keeps their status fresh and sends start and stop requests without
 * freezing the window. AbfrageStarten runs a query on a worker thread; the watcher then calls
 * AbfrageFertig on the window's thread, which hands the answer to FOverview, redraws the list and
 * calls OnStatus. Queries are numbered: FBegonnen is the last one begun, FAngezeigt the last one
 * shown, and a query is running while the two differ. The buttons and the context menu send their
 * requests through Dienstaktion, which pauses the timer, lets a running query finish, acts and
 * then refreshes.
 */
#include "vyxkonfig/frmstart.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtConcurrent/QtConcurrentRun>

#include "common/gui/hintergrund.h"

namespace vyx {

using gui::QStr;

Tfrmstart::Tfrmstart(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("VYX Konfiguration", Parent), FContext(Context), FOverview(Context.Services) {
    Heading("Installierte Dienste");
    liste = new QTreeWidget(this);
    liste->setObjectName(QStringLiteral("liste"));
    liste->setColumnCount(3);
    liste->setHeaderLabels(
        {QStringLiteral("Dienstname"), QStringLiteral("Dienstbezeichnung"), QStringLiteral("Status")});
    liste->setColumnWidth(0, 120);
    liste->setColumnWidth(1, 280);
    liste->setColumnWidth(2, 100);
    liste->setRootIsDecorated(false);
    liste->setSelectionBehavior(QAbstractItemView::SelectRows);
    liste->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without this policy the list does not emit customContextMenuRequested, and the menu below
    // would not open.
    liste->setContextMenuPolicy(Qt::CustomContextMenu);
    lblFehler = new QLabel(this);
    lblFehler->setObjectName(QStringLiteral("lblFehler"));
    lblFehler->setWordWrap(true);
    lblFehler->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblFehler->setStyleSheet(QStringLiteral("color: #B00000; font-weight: bold;"));
    lblFehler->hide();
    Body()->addWidget(lblFehler);
    Body()->addWidget(liste, 1);

    PopupMenu1 = new QMenu(this);
    QAction* starten = PopupMenu1->addAction(QStringLiteral("Starten"));
    starten->setObjectName(QStringLiteral("Starten"));
    PopupMenu1->addSeparator();
    QAction* beenden = PopupMenu1->addAction(QStringLiteral("Beenden"));
    beenden->setObjectName(QStringLiteral("Beenden"));
    connect(starten, &QAction::triggered, this, [this] { StartSelected(); });
    connect(beenden, &QAction::triggered, this, [this] { StopSelected(); });
    connect(liste, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        PreparePopup();
        // The position comes in the viewport's coordinates, not those of the whole list with its
        // header, so the viewport maps it to the screen.
        PopupMenu1->popup(liste->viewport()->mapToGlobal(pos));
    });

    auto* buttons = new QHBoxLayout();
    auto* alleStarten = new QPushButton(QStringLiteral("  Alle starten"), this);
    auto* alleBeenden = new QPushButton(QStringLiteral("  Alle beenden"), this);
    alleStarten->setObjectName(QStringLiteral("AlleStarten"));
    alleBeenden->setObjectName(QStringLiteral("AlleBeenden"));
    buttons->addWidget(alleStarten);
    buttons->addWidget(alleBeenden);
    buttons->addStretch();
    Body()->addLayout(buttons);
    connect(alleStarten, &QPushButton::clicked, this, [this] { AlleStarten(); });
    connect(alleBeenden, &QPushButton::clicked, this, [this] { AlleBeenden(); });

    FAbfrage = new QFutureWatcher<TServiceQuery>(this);
    connect(FAbfrage, &QFutureWatcherBase::finished, this, [this] { AbfrageFertig(); });
    statustimer = new QTimer(this);
    // Only set up here; PageShow starts the timer after its first refresh.
    statustimer->setInterval(1000);
    connect(statustimer, &QTimer::timeout, this, [this] { statustimerTimer(); });
}

Tfrmstart::~Tfrmstart() {
    // the query's thread holds nothing of the page; its answer goes with the watcher
    FAbbrechen->store(true);
}

void Tfrmstart::AbfrageStarten() {
    // Counted before the start, so AbfrageLaeuft is true from here until AbfrageFertig has taken
    // the answer.
    ++FBegonnen;
    // The lambda owns its TServiceControl and a share of the stop flag, so both stay valid when
    // the page is gone before the thread ends.
    FAbfrage->setFuture(QtConcurrent::run([services = TServiceControl(FContext.Services.Program()),
                                           abbrechen = FAbbrechen] {
        return services.ShowServices(TServiceOverview::Names(), [abbrechen] { return abbrechen->load(); });
    }));
}

void Tfrmstart::AbfrageFertig() {
    // One query runs at a time, so the answer that just came belongs to the number begun last.
    FAngezeigt = FBegonnen;
    FOverview.Apply(FAbfrage->result());
    listdienste();
    if (OnStatus) OnStatus();
    if (FNochmal) {
        // Cleared before the start, so a request made during the next query can ask for yet
        // another. Several requests during one query share a single follow-up.
        FNochmal = false;
        AbfrageStarten();
    }
}

void Tfrmstart::statustimerTimer() {
    if (!AbfrageLaeuft()) AbfrageStarten();
}

// A running query may have read a state from before the call, so its answer is not enough. With
// query 4 running, the wait is for 5: the end of 4 sets FAngezeigt to 4 and starts 5 through
// FNochmal, and only the end of 5 ends the wait.
void Tfrmstart::makeservicestatus() {
    if (AbfrageLaeuft()) {
        FNochmal = true;
        WartenAuf(FBegonnen + 1);
    } else {
        AbfrageStarten();
        WartenAuf(FBegonnen);
    }
}

void Tfrmstart::WartenAuf(unsigned Nummer) {
    if (FAngezeigt >= Nummer) return;
    QEventLoop warten;
    // after AbfrageFertig, which was connected first
    connect(FAbfrage, &QFutureWatcherBase::finished, &warten, [&] {
        if (FAngezeigt >= Nummer) warten.quit();
    });
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // once: while the program ends, exec returns at once, without the answer
    warten.exec(QEventLoop::ExcludeUserInputEvents);
    QApplication::restoreOverrideCursor();
}

void Tfrmstart::Dienstaktion(const std::function<std::vector<std::string>()>& Aktion) {
    const bool zeitgeber = statustimer->isActive();
    // A tick during the action would begin a query that may see the services halfway through the
    // requests.
    statustimer->stop();
    // a running query's answer comes first, so nothing answers from before the requests
    if (AbfrageLaeuft()) WartenAuf(FBegonnen);
    std::vector<std::string> errors;
    gui::ImHintergrund([&] { errors = Aktion(); });
    ShowErrors(errors);
    makeservicestatus();
    // Restarted only if it ran before, so an action does not switch on a timer that PageShow has
    // not started.
    if (zeitgeber) statustimer->start();
}

void Tfrmstart::ShowErrors(const std::vector<std::string>& Errors) {
    std::string text;
    // Empty messages are skipped and the rest joined by line breaks: "A", "", "B" gives two lines,
    // and a list of empty ones opens no box.
    for (const std::string& e : Errors)
        if (!e.empty()) text += (text.empty() ? "" : "\n") + e;
    if (!text.empty()) FContext.Dialogs.ShowError(text);
}

void Tfrmstart::AlleStarten() {
    // An empty list with a query error means the services are unknown, so the user gets the reason
    // instead of a start that does nothing.
    if (FOverview.Rows().empty() && !FOverview.QueryError().empty()) {
        FContext.Dialogs.ShowError("Die Dienste sind nicht bekannt und werden nicht gestartet:\n" +
                                   FOverview.QueryError());
        return;
    }
    // the rows as they are now: answers that come meanwhile do not change what the thread reads
    const TServiceOverview stand = FOverview;
    // The copy can be captured by reference, because Dienstaktion returns only after the action
    // has run.
    Dienstaktion([&stand] { return stand.StartAll(); });
}

void Tfrmstart::AlleBeenden() {
    if (FOverview.Rows().empty()) {
        if (!FOverview.QueryError().empty())
            FContext.Dialogs.ShowError("Die Dienste sind nicht bekannt und werden nicht beendet:\n" +
                                       FOverview.QueryError());
        return;
    }
    std::string text = "Sollen diese Dienste beendet werden (in dieser Reihenfolge)?\n";
    // The names are listed as StopOrder gives them, which can differ from the order of the rows in
    // the list.
    for (const TServiceRow* row : FOverview.StopOrder()) text += "\n" + row->Anzeige + " (" + row->Name + ")";
    if (!FContext.Dialogs.AskYesNo(text, true)) return;
    const TServiceOverview stand = FOverview;
    Dienstaktion([&stand] { return stand.StopAll(); });
}

void Tfrmstart::PageShow() {
    // Waits for a first answer before the timer starts, so the page does not begin with an
    // outdated list.
    makeservicestatus();
    statustimer->start();
}

void Tfrmstart::listdienste() {
    const std::string& error = FOverview.QueryError();
    lblFehler->setText(error.empty() ? QString()
                                     : QStr("Die Dienste konnten nicht abgefragt werden: " + error));
    lblFehler->setVisible(!error.empty());
    const auto& rows = FOverview.Rows();
    // The items are rebuilt only when the number of rows changes. Otherwise just the status texts
    // are replaced, so the selection and the scroll position survive the refresh each second.
    if (liste->topLevelItemCount() != int(rows.size())) {
        liste->clear();
        for (const TServiceRow& r : rows)
            liste->addTopLevelItem(new QTreeWidgetItem({QStr(r.Name), QStr(r.Anzeige), QStr(r.Status)}));
        return;
    }
    for (int i = 0; i < int(rows.size()); ++i)
        liste->topLevelItem(i)->setText(2, QStr(rows[size_t(i)].Status));
}

void Tfrmstart::PreparePopup() {
    QAction* starten = PopupMenu1->findChild<QAction*>(QStringLiteral("Starten"));
    QAction* beenden = PopupMenu1->findChild<QAction*>(QStringLiteral("Beenden"));
    starten->setEnabled(false);
    beenden->setEnabled(false);
    QTreeWidgetItem* item = liste->currentItem();
    // The current item can be unselected; then both actions stay disabled.
    if (!item || !item->isSelected()) return;
    // The status text itself decides: exactly "Beendet." offers the start, and any other text, an
    // unknown state included, offers the stop. A changed wording in the overview must be changed
    // here too.
    if (item->text(2) == QStringLiteral("Beendet."))
        starten->setEnabled(true);
    else
        beenden->setEnabled(true);
}

void Tfrmstart::StartSelected() {
    QTreeWidgetItem* item = liste->currentItem();
    // The name is copied before Dienstaktion, since a refresh in there may clear the list and
    // delete the item. With no item the name stays empty: no request is sent, but the refresh
    // still runs.
    const std::string name = item ? item->text(0).toStdString() : std::string();
    Dienstaktion([&] {
        if (!name.empty()) FContext.Services.StartWithWatchdog(name);
        return std::vector<std::string>();
    });
}

void Tfrmstart::StopSelected() {
    QTreeWidgetItem* item = liste->currentItem();
    const std::string name = item ? item->text(0).toStdString() : std::string();
    Dienstaktion([&] {
        if (!name.empty()) FContext.Services.StopWithWatchdog(name);
        return std::vector<std::string>();
    });
}

} // namespace vyx
