#include "vyxkonfig/frmstart.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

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

    statustimer = new QTimer(this);
    statustimer->setInterval(1000);
    connect(statustimer, &QTimer::timeout, this, [this] { makeservicestatus(); });
}

void Tfrmstart::ShowErrors(const std::vector<std::string>& Errors) {
    std::string text;
    for (const std::string& e : Errors)
        if (!e.empty()) text += (text.empty() ? "" : "\n") + e;
    if (!text.empty()) FContext.Dialogs.ShowError(text);
}

void Tfrmstart::AlleStarten() {
    if (FOverview.Rows().empty() && !FOverview.QueryError().empty()) {
        FContext.Dialogs.ShowError("Die Dienste sind nicht bekannt und werden nicht gestartet:\n" +
                                   FOverview.QueryError());
        return;
    }
    ShowErrors(FOverview.StartAll());
    makeservicestatus();
}

void Tfrmstart::AlleBeenden() {
    if (FOverview.Rows().empty()) {
        if (!FOverview.QueryError().empty())
            FContext.Dialogs.ShowError("Die Dienste sind nicht bekannt und werden nicht beendet:\n" +
                                       FOverview.QueryError());
        return;
    }
    std::string text = "Sollen diese Dienste beendet werden (in dieser Reihenfolge)?\n";
    for (const TServiceRow* row : FOverview.StopOrder()) text += "\n" + row->Anzeige + " (" + row->Name + ")";
    if (!FContext.Dialogs.AskYesNo(text, true)) return;
    ShowErrors(FOverview.StopAll());
    makeservicestatus();
}

void Tfrmstart::PageShow() {
    makeservicestatus();
    statustimer->start();
}

void Tfrmstart::listdienste() {
    bool fill = FOverview.Rows().empty();
    FOverview.Refresh();
    const std::string& error = FOverview.QueryError();
    lblFehler->setText(error.empty() ? QString() : QStr("Die Dienste konnten nicht abgefragt werden: " + error));
    lblFehler->setVisible(!error.empty());
    const auto& rows = FOverview.Rows();
    if (fill || liste->topLevelItemCount() != int(rows.size())) {
        liste->clear();
        for (const TServiceRow& r : rows)
            liste->addTopLevelItem(new QTreeWidgetItem({QStr(r.Name), QStr(r.Anzeige), QStr(r.Status)}));
        return;
    }
    for (int i = 0; i < int(rows.size()); ++i)
        liste->topLevelItem(i)->setText(2, QStr(rows[size_t(i)].Status));
}

void Tfrmstart::makeservicestatus() {
    listdienste();
    if (OnStatus) OnStatus();
}

void Tfrmstart::PreparePopup() {
    QAction* starten = PopupMenu1->findChild<QAction*>(QStringLiteral("Starten"));
    QAction* beenden = PopupMenu1->findChild<QAction*>(QStringLiteral("Beenden"));
    starten->setEnabled(false);
    beenden->setEnabled(false);
    QTreeWidgetItem* item = liste->currentItem();
    if (!item || !item->isSelected()) return;
    if (item->text(2) == QStringLiteral("Beendet."))
        starten->setEnabled(true);
    else
        beenden->setEnabled(true);
}

void Tfrmstart::StartSelected() {
    if (QTreeWidgetItem* item = liste->currentItem())
        FContext.Services.StartWithWatchdog(item->text(0).toStdString());
    makeservicestatus();
}

void Tfrmstart::StopSelected() {
    if (QTreeWidgetItem* item = liste->currentItem())
        FContext.Services.StopWithWatchdog(item->text(0).toStdString());
    makeservicestatus();
}

} // namespace vyx
