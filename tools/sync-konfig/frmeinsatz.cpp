/*
 * Shows the kinds of incident data in two check lists, one for receiving and one for providing,
 * and saves the ticks through FContext.Konfig. A row is tied to its kind by position alone:
 * Fuellen follows the order of kDatenarten, and Zustaende returns the flags in row order. The rows
 * must therefore not be sorted or filtered. PageShow reloads both lists, so ticks that were not
 * saved are lost; saving happens only through Speichern.
 */
#include "tools/sync-konfig/frmeinsatz.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace vyx {

using gui::QStr;

namespace {
const char* const kErklaerung =
    "Legen Sie fest, welche Daten über dieses System als Zentralsystem ausgetauscht werden dürfen. Wenn Sie "
    "bestimmte Funktionen deaktiveren, können untergeordnete Systeme diese Daten nicht mehr senden oder "
    "abfragen. Unter \"Empang von Daten\" legen Sie fest, welche Daten untergeordnete Systeme an dieses "
    "System "
    "senden dürfen. Unter \"Bereitstellen von Daten\" legen Sie fest, welche Daten dieses System den "
    "untergeordneten System bereitstellt. Nur diese Daten können untergeordnete Systeme dann abrufen.";

// Puts a titled box with a list into `row` and returns the list. The box belongs to `parent` and
// the list to the box, so the returned pointer must not be deleted by the caller.
QListWidget* CheckListe(QHBoxLayout* row, QWidget* parent, const char* title, const char* text,
                        const char* name) {
    auto* group = new QGroupBox(QStr(title), parent);
    auto* l = new QVBoxLayout(group);
    l->addWidget(new QLabel(QStr(text), group));
    auto* list = new QListWidget(group);
    list->setObjectName(QString::fromUtf8(name));
    l->addWidget(list);
    row->addWidget(group);
    return list;
}

void Fuellen(QListWidget* list, const std::vector<bool>& states) {
    list->clear();
    for (size_t i = 0; i < kDatenartenAnzahl; ++i) {
        auto* item = new QListWidgetItem(QStr(kDatenarten[i].Text), list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // The size check has to come before the access. Kinds without a stored state are unticked:
        // with three states, the rows from index 3 on stay empty.
        item->setCheckState(i < states.size() && states[i] ? Qt::Checked : Qt::Unchecked);
    }
}
} // namespace

TfrmEinsatz::TfrmEinsatz(TSyncContext& Context, QWidget* Parent)
    : gui::TPage("Austausch Einsatzdaten", Parent), FContext(Context) {
    auto* erklaerung = new QLabel(QStr(kErklaerung), this);
    erklaerung->setObjectName(QStringLiteral("erklaerung"));
    erklaerung->setWordWrap(true);
    Body()->addWidget(erklaerung);
    auto* row = new QHBoxLayout();
    clbEmpfang = CheckListe(row, this, "Empfang von Daten",
                            "Folgende Daten werden vom System verarbeitet:", "clbEmpfang");
    clbSenden = CheckListe(row, this, "Bereitstellen von Daten",
                           "Folgende Daten stellt das System bereit:", "clbSenden");
    // The stretch of 1 gives the lists the spare height, and the button row keeps its own.
    Body()->addLayout(row, 1);
    auto* buttons = new QHBoxLayout();
    btnSpeichern = new QPushButton(QStringLiteral("  Speichern"), this);
    btnSpeichern->setObjectName(QStringLiteral("btnSpeichern"));
    buttons->addStretch();
    buttons->addWidget(btnSpeichern);
    Body()->addLayout(buttons);
    connect(btnSpeichern, &QPushButton::clicked, this, [this] { Speichern(); });
}

void TfrmEinsatz::PageShow() {
    // Both lists are emptied before anything is read, so a failure while reading leaves no old
    // ticks on the screen.
    clbEmpfang->clear();
    clbSenden->clear();
    gui::Guarded(FContext.Dialogs, [this] {
        Fuellen(clbEmpfang, FContext.Konfig.Empfangen());
        Fuellen(clbSenden, FContext.Konfig.Senden());
    });
}

// Gives one flag per row in row order; ticks on the first and third of three rows give true,
// false, true.
std::vector<bool> TfrmEinsatz::Zustaende(QListWidget* Liste) {
    std::vector<bool> r;
    for (int i = 0; i < Liste->count(); ++i) r.push_back(Liste->item(i)->checkState() == Qt::Checked);
    return r;
}

void TfrmEinsatz::Speichern() {
    // Both lists are passed in full, with unticked rows as false, so a removed tick is saved too.
    gui::Guarded(FContext.Dialogs,
                 [this] { FContext.Konfig.SpeichernEinsatz(Zustaende(clbEmpfang), Zustaende(clbSenden)); });
}

} // namespace vyx
