/*
 * Turns clicks on the master-data page into changes of the shared-table list. The add buttons, the
 * trash button and the edit paths end in AddTable2Freigabe, DeleteTableFromFreigabe and EditTable,
 * which run their TSyncKonfig call inside gui::Guarded. These three finish with LoadList, so the
 * list is rebuilt from the settings file and not patched by hand. Calls that query the database
 * are wrapped in gui::ImHintergrund, while reading the list and erasing a section are called
 * directly.
 */
#include "tools/sync-konfig/frmstammdaten.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/gui/hintergrund.h"
#include "tools/sync-konfig/frmspalten.h"

namespace vyx {

using gui::QStr;
using gui::StdStr;

namespace {
const char* const kErklaerung =
    "Legen Sie fest, welche Stammdaten via VYXsync abgerufen werden dürfen. In der Liste der freigegebenen "
    "Stammdaten werden die freigegebenen Tabellen aus der Datenbank aufgelistet. Per Doppelklick auf eine "
    "Tabelle können Sie auch die freigegebenen Spalten anpassen. Alternativ kann hierfür auch die Datei "
    "\"stammdatensync.ini\" bearbeitet werden.";

QToolButton* IconButton(QWidget* parent, const char* name, QStyle::StandardPixmap icon, const char* hint) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QString::fromUtf8(name));
    b->setIcon(parent->style()->standardIcon(icon));
    b->setToolTip(QStr(hint));
    return b;
}
} // namespace

TfrmStammdaten::TfrmStammdaten(TSyncContext& Context, QWidget* Parent)
    : gui::TPage("Austausch Stammdaten", Parent), FContext(Context) {
    auto* erklaerung = new QLabel(QStr(kErklaerung), this);
    erklaerung->setObjectName(QStringLiteral("erklaerung"));
    erklaerung->setWordWrap(true);
    Body()->addWidget(erklaerung);

    auto* row = new QHBoxLayout();
    auto* listBox = new QGroupBox(QStringLiteral("Freigegebene Stammdaten"), this);
    auto* listLayout = new QVBoxLayout(listBox);
    lbtables = new QListWidget(listBox);
    lbtables->setObjectName(QStringLiteral("lbtables"));
    listLayout->addWidget(lbtables);
    auto* icons = new QHBoxLayout();
    btnEntfernen = IconButton(listBox, "btnEntfernen", QStyle::SP_TrashIcon, "Freigabe entfernen");
    btnBearbeiten =
        IconButton(listBox, "btnBearbeiten", QStyle::SP_FileDialogDetailedView, "Felder bearbeiten");
    icons->addWidget(btnEntfernen);
    icons->addWidget(btnBearbeiten);
    icons->addStretch();
    listLayout->addLayout(icons);
    row->addWidget(listBox, 1);

    auto* addBox = new QGroupBox(QStringLiteral("Daten in Freigabe hinzufügen"), this);
    auto* grid = new QGridLayout(addBox);
    int n = 0;
    for (const TStammdatenButton& b : StammdatenButtons()) {
        auto* button = new QPushButton(QStr(b.Caption), addBox);
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 4px 8px;"));
        // Fills column by column, ten rows each: n = 9 lands in row 9 of column 0, n = 10 in row 0
        // of column 1, and the last of the 19 buttons (n = 18) in row 8 of column 1.
        grid->addWidget(button, n % 10, n / 10);
        ++n;
        AddButtons.push_back(button);
        // The click handler keeps its own copy of the vector; the pointers in it refer to string
        // literals, which live as long as the program.
        const std::vector<const char*> tables = b.Tabellen;
        connect(button, &QPushButton::clicked, this, [this, tables] {
            for (const char* t : tables) AddTable2Freigabe(t);
        });
    }
    row->addWidget(addBox, 1);
    Body()->addLayout(row, 1);

    connect(btnEntfernen, &QToolButton::clicked, this, [this] { EntfernenClick(); });
    // One dialog, owned by the page as its Qt parent, serves every edit; EditTable has to refill
    // it through Vorbereiten before it is shown.
    frmSpalten = new TfrmSpalten(this);
    SpaltenZeigen = [](TfrmSpalten& d) { return d.exec() == QDialog::Accepted; };
    connect(btnBearbeiten, &QToolButton::clicked, this, [this] {
        const std::string t = Auswahl();
        if (!t.empty()) EditTable(t);
    });
    connect(lbtables, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        // The name is converted to its own string first, because the LoadList at the end of
        // EditTable deletes the item.
        if (item) EditTable(StdStr(item->text()));
    });
}

void TfrmStammdaten::PageShow() {
    LoadList();
}

void TfrmStammdaten::LoadList() {
    // Cleared outside the guard, so a failed read leaves an empty list instead of stale names.
    // Clearing also drops the selection, and Auswahl then returns an empty string.
    lbtables->clear();
    gui::Guarded(FContext.Dialogs, [this] {
        for (const std::string& t : FContext.Konfig.LoadList()) lbtables->addItem(QStr(t));
    });
}

std::string TfrmStammdaten::Auswahl() const {
    QListWidgetItem* item = lbtables->currentItem();
    // The current item only marks the keyboard position and can exist without being selected, so
    // both conditions are checked before a table counts as chosen.
    if (!item || !item->isSelected()) return std::string();
    return StdStr(item->text());
}

void TfrmStammdaten::AddTable2Freigabe(const std::string& Tabelle) {
    gui::Guarded(FContext.Dialogs,
                 [&] { gui::ImHintergrund([&] { FContext.Konfig.AddTable2Freigabe(Tabelle); }); });
    LoadList();
}

void TfrmStammdaten::DeleteTableFromFreigabe(const std::string& Tabelle) {
    // Erasing drops the section together with its column list; adding the table again later starts
    // from the default columns, not from an edited list.
    gui::Guarded(FContext.Dialogs, [&] { FContext.Konfig.DeleteTableFromFreigabe(Tabelle); });
    LoadList();
}

void TfrmStammdaten::EntfernenClick() {
    const std::string t = Auswahl();
    if (t.empty()) return;
    if (!FContext.Dialogs.AskYesNo("Soll die Freigabe der Tabelle " + t +
                                       " entfernt werden? Untergeordnete Systeme können ihre Daten dann "
                                       "nicht mehr abrufen.",
                                   true))
        return;
    DeleteTableFromFreigabe(t);
}

void TfrmStammdaten::EditTable(const std::string& Tabelle) {
    gui::Guarded(FContext.Dialogs, [&] {
        std::vector<TSpaltenWahl> wahl;
        // The result is written through a reference and used on the next line, so this relies on
        // ImHintergrund returning only after the work is done.
        gui::ImHintergrund([&] { wahl = FContext.Konfig.SpaltenWahl(Tabelle); });
        frmSpalten->Vorbereiten(Tabelle, wahl);
        // Leaves only the lambda; LoadList below still runs after a cancelled dialog.
        if (!SpaltenZeigen(*frmSpalten)) return;
        const std::vector<TSpaltenWahl> neu = frmSpalten->Wahl();
        // confirmed unchanged: the file stays as it is
        if (neu == wahl) return;
        // With no box checked this raises an exception, which skips the success message and leaves
        // the stored list alone.
        gui::ImHintergrund([&] { FContext.Konfig.SpeichernSpalten(Tabelle, neu); });
        FContext.Dialogs.ShowInfo("Die freigegebenen Spalten der Tabelle " + Tabelle +
                                  " wurden gespeichert.");
    });
    LoadList();
}

} // namespace vyx
