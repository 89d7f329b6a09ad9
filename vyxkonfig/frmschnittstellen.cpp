/*
 * Lists the interface definitions held in the database and lets the user add, edit, delete, switch
 * on or off and configure them. The page connects its TSchnittstellenDB when shown, then
 * Aktualisieren copies the rows into FRows and draws one grid line per entry; grid row and FRows
 * index must stay equal, since the actions find their target that way. One dialog object, sharing
 * the page's database by reference, serves both new and existing rows: it is filled, run modally
 * and stored on acceptance. Queries and writes run inside gui::ImHintergrund, widget access
 * outside it.
 */
#include "vyxkonfig/frmschnittstellen.h"
#include "common/gui/dateidialog.h"
#include "common/gui/hintergrund.h"
#include "vyxkonfig/kennwortabfrage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include "common/fileutil.h"
#include "common/processrunner.h"
#include "common/textutil.h"

namespace vyx {

using gui::QStr;
using gui::StdStr;

// --- dialog --------------------------------------------------------------------

TfrmSchnittstelle::TfrmSchnittstelle(TKonfigContext& Context, TSchnittstellenDB& Db, QWidget* Parent)
    : QDialog(Parent), FContext(Context), FDb(Db) {
    setWindowTitle(QStringLiteral("Grunddaten Schnittstelle"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    txtBeschreibung = new QLineEdit(this);
    txtBeschreibung->setObjectName(QStringLiteral("txtBeschreibung"));
    txtDateiSchnittstelle = new QLineEdit(this);
    txtDateiSchnittstelle->setObjectName(QStringLiteral("txtDateiSchnittstelle"));
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    auto* fileRow = new QHBoxLayout();
    fileRow->addWidget(txtDateiSchnittstelle, 1);
    fileRow->addWidget(browse);
    chkAktiv = new QCheckBox(QStringLiteral("Aktiv"), this);
    chkAktiv->setObjectName(QStringLiteral("chkAktiv"));
    form->addRow(QStringLiteral("Beschreibung:"), txtBeschreibung);
    form->addRow(QStringLiteral("Schnittstelle:"), fileRow);
    form->addRow(QString(), chkAktiv);
    layout->addLayout(form);
    konfigpanel = new QWidget(this);
    auto* panelLayout = new QVBoxLayout(konfigpanel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    konfigmemo = new QPlainTextEdit(konfigpanel);
    konfigmemo->setObjectName(QStringLiteral("konfigmemo"));
    konfigmemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    panelLayout->addWidget(konfigmemo);
    layout->addWidget(konfigpanel, 1);
    auto* buttons = new QHBoxLayout();
    btnKonfig = new QPushButton(QStringLiteral("&Konfig-Datei anzeigen"), this);
    btnKonfig->setObjectName(QStringLiteral("btnKonfig"));
    auto* abbrechen = new QPushButton(QStringLiteral("&Abbrechen"), this);
    auto* speichern = new QPushButton(QStringLiteral("&Speichern"), this);
    speichern->setDefault(true);
    buttons->addWidget(btnKonfig);
    buttons->addStretch();
    buttons->addWidget(abbrechen);
    buttons->addWidget(speichern);
    layout->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, [this] {
        QString f = gui::WaehleDatei(this, QString(), txtDateiSchnittstelle->text(),
                                     QStringLiteral("Alle Dateien (*)"));
        if (!f.isEmpty()) txtDateiSchnittstelle->setText(f);
    });
    // clicked fires for user input but not for setChecked, so Vorbereiten can set the tick without
    // marking the dialog as changed.
    connect(chkAktiv, &QCheckBox::clicked, this, [this] { bChanged = true; });
    connect(konfigmemo, &QPlainTextEdit::textChanged, this, [this] {
        // textChanged also fires when the program sets the text, so FFilling separates loading a
        // row from typing.
        if (!FFilling) bChanged = true;
    });
    connect(btnKonfig, &QPushButton::clicked, this, [this] {
        konfigpanel->show();
        btnKonfig->hide();
        resize(width(), 407);
    });
    connect(abbrechen, &QPushButton::clicked, this, [this] { reject(); });
    connect(speichern, &QPushButton::clicked, this, [this] {
        // A failed check leaves the dialog open with the input intact; storing happens later, in
        // ShowModal after exec has returned.
        if (PruefeSpeichern()) accept();
    });
}

std::string TfrmSchnittstelle::getactive() const {
    return chkAktiv->isChecked() ? "1" : "0";
}

// The dialog object is reused, so each run resets what the last one left: memo hidden, size shrunk
// back, fields overwritten. A negative ID means a new row with preset values and no button for the
// configuration text.
void TfrmSchnittstelle::Vorbereiten(int ID) {
    FID = ID;
    konfigpanel->hide();
    btnKonfig->setVisible(ID >= 0);
    resize(520, 160);
    FFilling = true;
    if (ID < 0) {
        txtBeschreibung->setText(QStringLiteral("Neue Schnittstelle"));
        txtDateiSchnittstelle->clear();
        chkAktiv->setChecked(false);
        konfigmemo->clear();
    } else {
        TSchnittstelle s;
        gui::ImHintergrund([&] { s = FDb.Laden(ID); });
        txtBeschreibung->setText(QStr(s.Beschreibung));
        txtDateiSchnittstelle->setText(QStr(s.Dateiname));
        // Starttyp is text; "1" counts as active and any other value leaves the box unticked,
        // matching the icon choice in Aktualisieren.
        chkAktiv->setChecked(s.Starttyp == "1");
        // The editor works with \n line ends, so a stored "a=1\r\nb=2" is shown as two lines and
        // comes back from toPlainText with a single \n between them.
        konfigmemo->setPlainText(QStr(ReplaceAll(s.Konfig, "\r\n", "\n")));
    }
    FFilling = false;
    bChanged = false;
    txtBeschreibung->setFocus();
}

// Stops at the first failing field, shows one message and moves the focus there. The file is
// looked up at the time of saving, so a path that has since vanished blocks the save even if only
// the description was edited.
bool TfrmSchnittstelle::PruefeSpeichern() {
    if (txtBeschreibung->text().isEmpty()) {
        FContext.Dialogs.ShowError("Bitte geben Sie eine Beschreibung ein.");
        txtBeschreibung->setFocus();
        return false;
    }
    if (!FileExists(StdStr(txtDateiSchnittstelle->text()))) {
        FContext.Dialogs.ShowError("Bitte geben Sie eine gültige Schnittstellendatei an.");
        txtDateiSchnittstelle->setFocus();
        return false;
    }
    return true;
}

// Widget contents are copied into plain strings before the database call, because Qt widgets may
// only be used from the GUI thread.
void TfrmSchnittstelle::Uebernehmen() {
    std::string beschreibung = StdStr(txtBeschreibung->text());
    std::string datei = StdStr(txtDateiSchnittstelle->text());
    bool aktiv = getactive() == "1";
    // New rows carry FID -1 from ShowModal(-1) and are inserted without configuration text, as the
    // memo cannot be opened for them; the restart notice follows only once the insert has
    // returned.
    if (FID <= 0) {
        gui::ImHintergrund([&] { FDb.Einfuegen(beschreibung, datei, aktiv); });
        FContext.Dialogs.ShowInfo(
            "Bitte beachten Sie, dass später der VYX-Server neu gestartet werden muss, damit "
            "die Schnittstelle aktiv ist.");
    } else {
        const std::string konfig = StdStr(konfigmemo->toPlainText());
        // bChanged tells whether the tick box was clicked or the configuration text edited since
        // filling; edits to description or path alone leave it false.
        gui::ImHintergrund([&] { FDb.Aendern(FID, beschreibung, datei, aktiv, bChanged, konfig); });
    }
}

int TfrmSchnittstelle::ShowModal(int ID) {
    Vorbereiten(ID);
    int result = exec();
    // Only storing is guarded here; errors from Vorbereiten pass through to the caller, and
    // Grunddaten wraps the whole call in its own guard.
    if (result == QDialog::Accepted) gui::Guarded(FContext.Dialogs, [&] { Uebernehmen(); });
    return result;
}

// --- page ----------------------------------------------------------------------

Tfrmschnittstellenv2::Tfrmschnittstellenv2(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("Schnittstellen", Parent), FContext(Context) {
    FDialog = new TfrmSchnittstelle(Context, FDb, this);
    auto* hinweis =
        new QLabel(QStringLiteral("Bitte beachten Sie, dass Änderungen in diesem Bereich erst nach einem "
                                  "Neustart des VYX-Servers bzw. der Schnittstelle aktiv sind."),
                   this);
    hinweis->setWordWrap(true);
    Body()->addWidget(hinweis);

    auto* buttons = new QHBoxLayout();
    auto button = [&](const QString& text, const char* name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromUtf8(name));
        buttons->addWidget(b);
        return b;
    };
    QPushButton* add = button(QStringLiteral(" Hinzufügen"), "hinzufuegen");
    QPushButton* del = button(QStringLiteral(" Löschen"), "loeschen");
    QPushButton* on = button(QString(), "aktivieren");
    on->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    on->setToolTip(QStringLiteral("Schnittstelle aktivieren"));
    QPushButton* off = button(QString(), "deaktivieren");
    off->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    off->setToolTip(QStringLiteral("Schnittstelle deaktivieren"));
    QPushButton* edit = button(QStringLiteral(" Grunddaten"), "grunddaten");
    QPushButton* conf = button(QStringLiteral(" Konfigurieren"), "konfigurieren");
    buttons->addStretch();
    Body()->addLayout(buttons);

    grid = new QTableWidget(0, 4, this);
    grid->setObjectName(QStringLiteral("grid"));
    grid->setHorizontalHeaderLabels(
        {QString(), QStringLiteral("ID"), QStringLiteral("Beschreibung"), QStringLiteral("Dateiname")});
    grid->setColumnWidth(0, 25);
    grid->setColumnWidth(1, 35);
    grid->setColumnWidth(2, 250);
    grid->setColumnWidth(3, 404);
    grid->horizontalHeaderItem(1)->setTextAlignment(Qt::AlignCenter);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    // The cells only mirror FRows; changes go through the dialog or the actions, so text typed
    // into the grid would not reach the database.
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    Body()->addWidget(grid, 1);

    menu = new QMenu(this);
    auto item = [&](const QString& text, const QString& hint, auto f) {
        QAction* a = menu->addAction(text);
        a->setToolTip(hint);
        connect(a, &QAction::triggered, this, f);
        return a;
    };
    item(QStringLiteral("Schnittstelle &hinzufügen"), QStringLiteral("Schnittstelle hinzufügen"),
         [this] { Hinzufuegen(); });
    item(QStringLiteral("Schnittstelle &löschen"), QStringLiteral("Schnittstelle löschen"),
         [this] { Loeschen(); });
    menu->addSeparator();
    item(QStringLiteral("Schnittstelle &aktivieren"), QStringLiteral("Schnittstelle aktivieren"),
         [this] { Aktivieren(true); });
    item(QStringLiteral("Schnittstelle &deaktivieren"), QStringLiteral("Schnittstelle deaktivieren"),
         [this] { Aktivieren(false); });
    menu->addSeparator();
    item(QStringLiteral("De&finition"), QStringLiteral("Schnittstellen-Definition bearbeiten"),
         [this] { Grunddaten(); });
    QAction* k = item(QStringLiteral("&Konfiguration"),
                      QStringLiteral("Schnittstellen-Konfiguration bearbeiten"), [this] { Konfigurieren(); });
    menu->setDefaultAction(k);
    // For a scroll area such as the table, the signal's position is relative to the viewport, so
    // mapping from the grid itself would shift the menu by the header height.
    connect(grid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { menu->popup(grid->viewport()->mapToGlobal(p)); });
    connect(grid, &QTableWidget::cellDoubleClicked, this, [this] { Konfigurieren(); });
    connect(add, &QPushButton::clicked, this, [this] { Hinzufuegen(); });
    connect(del, &QPushButton::clicked, this, [this] { Loeschen(); });
    connect(on, &QPushButton::clicked, this, [this] { Aktivieren(true); });
    connect(off, &QPushButton::clicked, this, [this] { Aktivieren(false); });
    connect(edit, &QPushButton::clicked, this, [this] { Grunddaten(); });
    connect(conf, &QPushButton::clicked, this, [this] { Konfigurieren(); });
}

// Each call connects again with freshly read settings, but the list is filled only when there was
// no connection before. Later showings keep the rows and the selection, as the page's own actions
// reload the grid themselves.
void Tfrmschnittstellenv2::PageShow() {
    gui::Guarded(FContext.Dialogs, [&] {
        bool before = FDb.Verbunden();
        try {
            std::string ini;
            gui::ImHintergrund([&] { ini = VYXServerIniPath(FContext.Services); });
            const TVYXServerKonfig k = ServerKonfigMitKennwort(FContext, ini);
            gui::ImHintergrund([&] { FDb.Verbinden(k); });
        } catch (const std::exception& e) {
            FContext.Dialogs.ShowError(e.what());
            return;
        }
        if (!before) Aktualisieren();
    });
}

void Tfrmschnittstellenv2::Aktualisieren() {
    // Read before FRows is replaced, since CurrentID looks up the grid row in FRows.
    int current = CurrentID();
    std::vector<TSchnittstelle> rows;
    // The result goes into a local list first, so an exception from the query leaves FRows and the
    // grid as they were. Without a connection the list stays empty and the grid is cleared.
    if (FDb.Verbunden()) gui::ImHintergrund([&] { rows = FDb.Liste(); });
    FRows = std::move(rows);
    grid->setRowCount(int(FRows.size()));
    for (int i = 0; i < int(FRows.size()); ++i) {
        const TSchnittstelle& s = FRows[size_t(i)];
        auto* icon = new QTableWidgetItem();
        icon->setIcon(style()->standardIcon(s.Starttyp == "1" ? QStyle::SP_DialogApplyButton
                                                              : QStyle::SP_DialogCancelButton));
        icon->setData(Qt::UserRole, QStr(s.Starttyp));
        grid->setItem(i, 0, icon);
        auto* id = new QTableWidgetItem(QString::number(s.ID));
        id->setTextAlignment(Qt::AlignCenter);
        grid->setItem(i, 1, id);
        grid->setItem(i, 2, new QTableWidgetItem(QStr(s.Beschreibung)));
        grid->setItem(i, 3, new QTableWidgetItem(QStr(s.Dateiname)));
        // Selection follows the ID, not the position: with IDs 4, 7, 9 and 7 selected in row 1, a
        // reload that returns 7, 9 selects row 0.
        if (s.ID == current) grid->selectRow(i);
    }
    if (grid->currentRow() < 0 && !FRows.empty()) grid->selectRow(0);
}

// Returns -1 when no row is current or the grid row has no counterpart in FRows; the actions take
// a negative value as nothing to do. The lookup by position holds only while the grid stays
// unsorted.
int Tfrmschnittstellenv2::CurrentID() const {
    int row = grid->currentRow();
    if (row < 0 || row >= int(FRows.size())) return -1;
    return FRows[size_t(row)].ID;
}

void Tfrmschnittstellenv2::Hinzufuegen() {
    // The other actions depend on a loaded row, but adding does not, so the connection is checked
    // directly.
    if (!FDb.Verbunden()) return;
    FDialog->ShowModal(-1);
    gui::Guarded(FContext.Dialogs, [&] { Aktualisieren(); });
}

void Tfrmschnittstellenv2::Grunddaten() {
    int id = CurrentID();
    if (id < 0) return;
    gui::Guarded(FContext.Dialogs, [&] { FDialog->ShowModal(id); });
    gui::Guarded(FContext.Dialogs, [&] { Aktualisieren(); });
}

void Tfrmschnittstellenv2::Loeschen() {
    int id = CurrentID();
    if (id < 0) return;
    if (!FContext.Dialogs.AskYesNo("Möchten sie die ausgewählte Schnittstelle wirklich löschen?", false))
        return;
    gui::Guarded(FContext.Dialogs, [&] {
        gui::ImHintergrund([&] { FDb.Loeschen(id); });
        Aktualisieren();
    });
}

// The new state is written without looking at the old one, and the grid shows it because the rows
// are read back from the database, not patched in place.
void Tfrmschnittstellenv2::Aktivieren(bool Aktiv) {
    int id = CurrentID();
    if (id < 0) return;
    gui::Guarded(FContext.Dialogs, [&] {
        gui::ImHintergrund([&] { FDb.SetzeAktiv(id, Aktiv); });
        Aktualisieren();
        FContext.Dialogs.ShowInfo(
            "Bitte beachten Sie, dass Ihre Änderung erst nach einem Neustart des VYX-Server "
            "aktiv wird.");
    });
}

void Tfrmschnittstellenv2::Konfigurieren() {
    int row = grid->currentRow();
    if (row < 0 || row >= int(FRows.size())) return;
    const TSchnittstelle& s = FRows[size_t(row)];
    std::string reason = PruefeSchnittstellenProgramm(s.Dateiname);
    if (!reason.empty()) {
        FContext.Dialogs.ShowError(reason);
        return;
    }
    if (!FContext.Dialogs.AskYesNo("Soll das Schnittstellenprogramm\n" + s.Dateiname +
                                       "\nim Konfigurationsmodus gestartet werden?",
                                   false))
        return;
    std::string error;
    // The program is started detached and nothing waits for it, so the grid is not reloaded and
    // only a failed start is reported.
    if (!StartDetachedProcess(FDb.KonfigArgumente(s), &error))
        FContext.Dialogs.ShowError("Das Schnittstellenprogramm konnte nicht gestartet werden: " + error);
}

} // namespace vyx
