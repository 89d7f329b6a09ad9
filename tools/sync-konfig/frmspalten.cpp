/*
 * Lets the user tick which columns of one table may be fetched by subordinate systems. The caller
 * fills the list with Vorbereiten, runs the dialog and reads the result with Wahl. The list items
 * are the only store of the choice, the text being the column name and the tick the release.
 * Nothing is saved here, so keeping the result is up to the caller.
 */
#include "tools/sync-konfig/frmspalten.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/gui/page.h"

namespace vyx {

using gui::QStr;
using gui::StdStr;

TfrmSpalten::TfrmSpalten(QWidget* Parent) : QDialog(Parent) {
    setWindowTitle(QStringLiteral("Felder bearbeiten"));
    auto* l = new QVBoxLayout(this);
    lblTabelle = new QLabel(this);
    lblTabelle->setObjectName(QStringLiteral("lblTabelle"));
    lblTabelle->setWordWrap(true);
    l->addWidget(lblTabelle);
    lbspalten = new QListWidget(this);
    lbspalten->setObjectName(QStringLiteral("lbspalten"));
    l->addWidget(lbspalten, 1);
    auto* buttons = new QHBoxLayout();
    auto* alle = new QPushButton(QStringLiteral("Alle"), this);
    auto* keine = new QPushButton(QStringLiteral("Keine"), this);
    btnAbbrechen = new QPushButton(QStringLiteral("&Abbrechen"), this);
    btnSpeichern = new QPushButton(QStringLiteral("&Speichern"), this);
    btnSpeichern->setDefault(true);
    buttons->addWidget(alle);
    buttons->addWidget(keine);
    buttons->addStretch();
    buttons->addWidget(btnAbbrechen);
    buttons->addWidget(btnSpeichern);
    l->addLayout(buttons);
    // Captures only `this` and is copied into both connections, because the local variable ends
    // with the constructor.
    auto setzeAlle = [this](Qt::CheckState s) {
        for (int i = 0; i < lbspalten->count(); ++i) lbspalten->item(i)->setCheckState(s);
    };
    connect(alle, &QPushButton::clicked, this, [setzeAlle] { setzeAlle(Qt::Checked); });
    connect(keine, &QPushButton::clicked, this, [setzeAlle] { setzeAlle(Qt::Unchecked); });
    // Cancelling does not restore the ticks, so the caller has to check the dialog's result before
    // it uses Wahl.
    connect(btnAbbrechen, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnSpeichern, &QPushButton::clicked, this, &QDialog::accept);
    resize(420, 520);
}

void TfrmSpalten::Vorbereiten(const std::string& Tabelle, const std::vector<TSpaltenWahl>& Wahl) {
    lblTabelle->setText(QStr("Spalten der Tabelle " + Tabelle +
                             ", die untergeordnete Systeme abrufen dürfen (angehakt: freigegeben):"));
    // Removes the rows of an earlier table, so the dialog can be prepared again.
    lbspalten->clear();
    for (const TSpaltenWahl& w : Wahl) {
        auto* item = new QListWidgetItem(QStr(w.Name), lbspalten);
        // The flags are set as a whole, without the editable one: Wahl and Setze take the text as
        // the column name, so it must not change.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(w.Freigegeben ? Qt::Checked : Qt::Unchecked);
    }
}

// Returns every row in list order, unticked ones included: ID ticked and Name unticked give {ID,
// true} and {Name, false}.
std::vector<TSpaltenWahl> TfrmSpalten::Wahl() const {
    std::vector<TSpaltenWahl> r;
    for (int i = 0; i < lbspalten->count(); ++i)
        r.push_back({StdStr(lbspalten->item(i)->text()), lbspalten->item(i)->checkState() == Qt::Checked});
    return r;
}

// Sets one tick from code. The name must match exactly, including case, so "name" does not find
// "Name"; without a match nothing changes and the result is false.
bool TfrmSpalten::Setze(const std::string& Spalte, bool Freigegeben) {
    for (int i = 0; i < lbspalten->count(); ++i)
        if (StdStr(lbspalten->item(i)->text()) == Spalte) {
            lbspalten->item(i)->setCheckState(Freigegeben ? Qt::Checked : Qt::Unchecked);
            return true;
        }
    return false;
}

} // namespace vyx
