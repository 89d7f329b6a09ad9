/*
 * Builds the main window: a dark bar with service, log and help buttons, a navigation list on the
 * left and a stack of pages beside it. The constructor creates the widgets and pages; the first
 * show event runs FormShow, which asks which services are installed and takes away the entries and
 * buttons that don't apply. Page changes go through dockform, which lets the page on display
 * refuse to be left. The flags set by FormShow later steer the log menu and the header buttons,
 * and those buttons also follow the states reported by frmstart.
 */
#include "vyxkonfig/frmmain.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/fileutil.h"
#include "common/gui/hintergrund.h"
#include "vyxkonfig/frmbackup.h"
#include "vyxkonfig/frmlogfile.h"
#include "vyxkonfig/frmschnittstellen.h"
#include "vyxkonfig/frmserverkonfig.h"
#include "vyxkonfig/frmstart.h"
#include "vyxkonfig/frmvyxwebkonfig.h"

namespace vyx {

using gui::QStr;

namespace {
// These texts double as keys: PageOf maps them to pages and FormShow removes entries by them. A
// changed text has to be changed in both places, and the order has to match the icons in the
// constructor.
const char* const kItems[] = {"Übersicht", "VYX-Server", "Schnittstellen",
                              "Logfiles",  "VYXweb",     "Backup / Restore"};

// `File` is relative to the folder of `Service`; OpenLog joins the two when the entry is chosen.
struct TLogEntry {
    const char* Text;
    const char* Service;
    const char* File;
};
// PrepareLogMenu shows and hides these entries by position, so a new or moved row needs the same
// change in its `visible` array.
const TLogEntry kLogs[] = {
    {"VYX-Server", "VYXSrv", "Logfiles/VYXServer.log"},
    {"VYXweb", "vyxwebservice", "vyxweb.log"},
    {"Einsatzserver", "VYXeinsatzservice", "einsatzserver.log"},
    {"KEZ-Schnittstelle", "lomidsvc", "kez-schnittstelle.log"},
    {"BMA-Server", "vyxbmaservice", "tulkano.log"},
};

// Start (a green triangle) and stop (a red square), drawn so they stand out on the dark bar.
QIcon DienstSymbol(bool start) {
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1));
    if (start) {
        p.setBrush(QColor(0x3C, 0xC8, 0x50));
        const QPointF tri[] = {{5, 3}, {17, 10}, {5, 17}};
        p.drawPolygon(tri, 3);
    } else {
        p.setBrush(QColor(0xE0, 0x40, 0x40));
        p.drawRect(QRectF(4, 4, 12, 12));
    }
    return QIcon(pm);
}

QPushButton* HeaderButton(QWidget* parent, const char* name, const QString& text, bool start,
                          const QString& hint) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromUtf8(name));
    b->setIcon(DienstSymbol(start));
    b->setIconSize(QSize(20, 20));
    b->setToolTip(hint);
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("color: white;"));
    return b;
}
} // namespace

Tfrmmain::Tfrmmain(TKonfigContext& Context, QWidget* Parent) : QWidget(Parent), FContext(Context) {
    setWindowTitle(QStringLiteral("VYX Konfiguration"));
    resize(1100, 700);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* top = new QWidget(this);
    top->setObjectName(QStringLiteral("topbar"));
    top->setFixedHeight(57);
    // A plain child widget doesn't paint its palette's window colour by itself; without this the
    // bar would not turn dark and the white texts would be hard to read.
    top->setAutoFillBackground(true);
    QPalette tp = top->palette();
    tp.setColor(QPalette::Window, QColor(0x36, 0x36, 0x36));
    top->setPalette(tp);
    auto* topLayout = new QHBoxLayout(top);
    auto* home = new QToolButton(top);
    home->setObjectName(QStringLiteral("home"));
    home->setIcon(style()->standardIcon(QStyle::SP_DirHomeIcon));
    home->setAutoRaise(true);
    topLayout->addWidget(home);
    auto* caption = new QLabel(QStringLiteral("vyx: Konfiguration"), top);
    caption->setStyleSheet(QStringLiteral("color: white; font-size: 16pt;"));
    topLayout->addWidget(caption);
    topLayout->addStretch();
    btn_hilfe = new QPushButton(QStringLiteral("Hilfe"), top);
    btn_hilfe->setObjectName(QStringLiteral("btn_hilfe"));
    btn_hilfe->setIcon(style()->standardIcon(QStyle::SP_DialogHelpButton));
    btn_hilfe->setToolTip(QStringLiteral("Hilfe"));
    btn_hilfe->setFlat(true);
    btn_hilfe->setStyleSheet(QStringLiteral("color: white;"));
    btn_logfiles = new QToolButton(top);
    btn_logfiles->setObjectName(QStringLiteral("btn_logfiles"));
    btn_logfiles->setText(QStringLiteral("Log-Files"));
    btn_logfiles->setStyleSheet(QStringLiteral("color: white;"));
    btn_logfiles->setAutoRaise(true);
    // A click opens the menu at once, as the button has no action of its own.
    btn_logfiles->setPopupMode(QToolButton::InstantPopup);
    popmenu = new QMenu(btn_logfiles);
    for (const TLogEntry& l : kLogs) {
        QAction* a = popmenu->addAction(QStr(l.Text));
        // The handler keeps its own copies of both texts, because it runs long after this loop has
        // ended.
        std::string service = l.Service, file = l.File;
        connect(a, &QAction::triggered, this, [this, service, file] { OpenLog(service, file); });
    }
    btn_logfiles->setMenu(popmenu);
    // Visibility is set each time the menu opens, since the service flags aren't known yet when
    // the constructor runs.
    connect(popmenu, &QMenu::aboutToShow, this, [this] { PrepareLogMenu(); });
    btn_vyxweb_start = HeaderButton(top, "btn_vyxweb_start", QStringLiteral("VYXweb"), true,
                                    QStringLiteral("VYXweb starten"));
    btn_vyxweb_stop = HeaderButton(top, "btn_vyxweb_stop", QStringLiteral("VYXweb"), false,
                                   QStringLiteral("VYXweb beenden"));
    btn_server_start = HeaderButton(top, "btn_server_start", QStringLiteral("VYX-Server"), true,
                                    QStringLiteral("VYX-Server starten"));
    btn_server_stop = HeaderButton(top, "btn_server_stop", QStringLiteral("VYX-Server"), false,
                                   QStringLiteral("VYX-Server beenden"));
    for (QWidget* w : std::initializer_list<QWidget*>{btn_hilfe, btn_logfiles, btn_vyxweb_start,
                                                      btn_vyxweb_stop, btn_server_start, btn_server_stop})
        topLayout->addWidget(w);
    outer->addWidget(top);

    auto* middle = new QHBoxLayout();
    middle->setSpacing(0);
    lb1 = new QListWidget(this);
    lb1->setObjectName(QStringLiteral("lb1"));
    lb1->setFixedWidth(203);
    lb1->setStyleSheet(
        QStringLiteral("QListWidget { background: #F8F8F8; border: none; border-right: 1px solid #D0D0D0; }"
                       "QListWidget::item { height: 25px; padding-left: 8px; border: none; }"
                       "QListWidget::item:selected { background: #0070C0; color: white; }"));
    // one icon per item, in the items' order
    const QStyle::StandardPixmap icons[] = {
        QStyle::SP_ComputerIcon,           QStyle::SP_DriveNetIcon, QStyle::SP_FileDialogContentsView,
        QStyle::SP_FileDialogDetailedView, QStyle::SP_DirLinkIcon,  QStyle::SP_DialogSaveButton};
    lb1->setIconSize(QSize(20, 20));
    // `icons` is read with the index of kItems, so it must have at least as many elements.
    for (size_t i = 0; i < std::size(kItems); ++i)
        lb1->addItem(new QListWidgetItem(style()->standardIcon(icons[i]), QStr(kItems[i])));
    middle->addWidget(lb1);
    dockpanel = new QStackedWidget(this);
    dockpanel->setObjectName(QStringLiteral("dockpanel"));
    middle->addWidget(dockpanel, 1);
    outer->addLayout(middle, 1);

    frmstart = new Tfrmstart(Context, dockpanel);
    frmvyxwebkonfig = new Tfrmvyxwebkonfig(Context, dockpanel);
    frmbackup = new Tfrmbackup(Context, dockpanel);
    frmschnittstellenv2 = new Tfrmschnittstellenv2(Context, dockpanel);
    frmserverkonfig = new Tfrmserverkonfig(Context, dockpanel);
    frmlogfile = new Tfrmlogfile(Context, dockpanel);
    // The order in the stack has no effect on navigation, because dockform selects a page by its
    // pointer and not by an index.
    for (gui::TPage* p : std::initializer_list<gui::TPage*>{frmstart, frmserverkonfig, frmschnittstellenv2,
                                                            frmlogfile, frmvyxwebkonfig, frmbackup})
        dockpanel->addWidget(p);
    // frmstart calls this when it has new states, which keeps the start and stop buttons in step
    // with its overview.
    frmstart->OnStatus = [this] { UpdateHeaderButtons(); };

    // Pages hang on the click and not on a change of the current row, so setCurrentRow can move
    // the highlight from code without switching pages.
    connect(lb1, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        gui::TPage* page = PageOf(item->text().toStdString());
        if (!page) return;
        // The click has already moved the highlight. If, say, the VYXweb page refuses to be left
        // for Logfiles, the loop finds the entry whose page is still docked and puts the highlight
        // back on VYXweb.
        if (!dockform(page)) {
            // the page shown stays: so does its item
            for (int i = 0; i < lb1->count(); ++i)
                if (PageOf(lb1->item(i)->text().toStdString()) == dockedform) lb1->setCurrentRow(i);
        }
    });
    connect(home, &QToolButton::clicked, this, [this] { dockform(frmstart); });
    connect(btn_hilfe, &QPushButton::clicked, this, [this] { FContext.Dialogs.OpenUrl(FContext.HilfeURL); });
    // The handlers keep the `name` pointer, not a copy, so it must point to text that outlives the
    // window, as a string constant does. The action runs through frmstart, from which the header
    // buttons also get their states.
    auto dienst = [this](QPushButton* button, const char* name, bool starten) {
        connect(button, &QPushButton::clicked, this, [this, name, starten] {
            frmstart->Dienstaktion([this, name, starten] {
                return std::vector<std::string>{starten ? FContext.Services.StartWithWatchdog(name)
                                                        : FContext.Services.StopWithWatchdog(name)};
            });
        });
    };
    dienst(btn_vyxweb_start, kServiceVYXweb, true);
    dienst(btn_vyxweb_stop, kServiceVYXweb, false);
    dienst(btn_server_start, kServiceVYXServer, true);
    dienst(btn_server_stop, kServiceVYXServer, false);
}

// Gives null for a text that isn't in the navigation; the click handler then does nothing.
gui::TPage* Tfrmmain::PageOf(const std::string& Text) const {
    if (Text == "Übersicht") return frmstart;
    if (Text == "VYX-Server") return frmserverkonfig;
    if (Text == "Schnittstellen") return frmschnittstellenv2;
    if (Text == "Logfiles") return frmlogfile;
    if (Text == "VYXweb") return frmvyxwebkonfig;
    if (Text == "Backup / Restore") return frmbackup;
    return nullptr;
}

// Qt sends this event again when a hidden window is shown once more, but the setup may run just
// once. The flag is set before FormShow, so a show event arriving while FormShow has a dialog open
// doesn't start it a second time.
void Tfrmmain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// Only the docked page is asked. If its PageClose returns false the window stays open; with no
// page docked yet it closes at once.
void Tfrmmain::closeEvent(QCloseEvent* e) {
    if (dockedform && !dockedform->PageClose()) {
        e->ignore();
        return;
    }
    e->accept();
}

void Tfrmmain::FormShow() {
    FShown = true;
    auto states = FContext.Services.QueryServices(
        {kServiceVYXweb, kServiceVYXServer, "lomidsvc", "VYXeinsatzservice", "vyxbmaservice"});
    // A failed query says nothing about what is installed: it is shown, and nothing is taken away.
    const std::string queryError = FContext.Services.LastError();
    bool unbekannt = !queryError.empty();
    if (unbekannt)
        FContext.Dialogs.ShowError("Die Dienste dieses Rechners konnten nicht abgefragt werden:\n" +
                                   queryError);
    // After a failed query both flags are true, so the six navigation entries stay and the header
    // buttons remain available.
    bvyxweb = unbekannt || states[kServiceVYXweb].State != SERVICE_UNKNOWN;
    bvyxserver = unbekannt || states[kServiceVYXServer].State != SERVICE_UNKNOWN;
    bkez = states["lomidsvc"].State != SERVICE_UNKNOWN;
    beinsatzserver = states["VYXeinsatzservice"].State != SERVICE_UNKNOWN;
    bbmaserver = states["vyxbmaservice"].State != SERVICE_UNKNOWN;
    btn_vyxweb_start->setVisible(bvyxweb);
    btn_vyxweb_stop->setVisible(bvyxweb);
    btn_server_start->setVisible(bvyxserver);
    btn_server_stop->setVisible(bvyxserver);
    dockform(frmstart);
    lb1->setCurrentRow(0);
    // Walks from the end because taking an item moves the later ones up. takeItem hands the item
    // over to the caller, hence the delete.
    auto remove = [this](const char* text) {
        for (int i = lb1->count() - 1; i >= 0; --i)
            if (lb1->item(i)->text() == QStr(text)) delete lb1->takeItem(i);
    };
    // With neither service only "Übersicht" is left. With VYXweb alone "Übersicht", "VYXweb" and
    // "Backup / Restore" stay, and with the server alone just "VYXweb" goes.
    if (!bvyxweb && !bvyxserver) {
        for (const char* t : {"VYX-Server", "Schnittstellen", "Logfiles", "VYXweb", "Backup / Restore"})
            remove(t);
    } else if (!bvyxserver) {
        for (const char* t : {"VYX-Server", "Schnittstellen", "Logfiles"}) remove(t);
    } else if (!bvyxweb) {
        remove("VYXweb");
    }
    // "Übersicht" is in none of the lists above, so row 0 still belongs to the start page docked
    // before.
    lb1->setCurrentRow(0);
    // After a failed query the flag doesn't prove that the server is installed, so a warning about
    // its ini file would have no basis.
    if (bvyxserver && !unbekannt) {
        std::string folder = FContext.Services.ServiceGetBinaryFolder(kServiceVYXServer);
        if (!FileExists(folder + "VYXServer.ini"))
            FContext.Dialogs.ShowWarning(
                "Achtung die Ini-Datei für den VYX-Server (VYXServer.ini) ist im Verzeichnis \"" + folder +
                "\" nicht vorhanden.");
    }
}

// Returns false, with nothing changed, when the docked page refuses to be left. Docking the page
// that is already shown skips that question but runs its PageShow again. `dockedform` is set
// before PageShow, so code called from there already sees the new page.
bool Tfrmmain::dockform(gui::TPage* Page) {
    if (dockedform && dockedform != Page && !dockedform->PageLeave()) return false;
    dockedform = Page;
    dockpanel->setCurrentWidget(Page);
    Page->PageShow();
    update();
    return true;
}

std::vector<std::string> Tfrmmain::NavigationItems() const {
    std::vector<std::string> r;
    for (int i = 0; i < lb1->count(); ++i) r.push_back(lb1->item(i)->text().toStdString());
    return r;
}

// Setting the row moves just the highlight, so the click signal is emitted as well to switch the
// page as a user's click would. True means that the entry exists, even if the page shown refused
// to be left; false means that no entry has this text.
bool Tfrmmain::SelectNavigation(const std::string& Text) {
    for (int i = 0; i < lb1->count(); ++i)
        if (lb1->item(i)->text().toStdString() == Text) {
            lb1->setCurrentRow(i);
            emit lb1->itemClicked(lb1->item(i));
            return true;
        }
    return false;
}

void Tfrmmain::PrepareLogMenu() {
    // Same order as kLogs: server, VYXweb, Einsatzserver, KEZ, BMA. The entries are hidden and not
    // removed, so the positions stay valid for the next opening.
    const bool visible[] = {bvyxserver, bvyxweb, beinsatzserver, bkez, bbmaserver};
    QList<QAction*> actions = popmenu->actions();
    for (int i = 0; i < actions.size() && i < 5; ++i) actions[i]->setVisible(visible[i]);
}

// The folder is looked up at each call and joined to `File` without a separator, so it has to end
// with a slash.
void Tfrmmain::OpenLog(const std::string& Service, const std::string& File) {
    gui::Guarded(FContext.Dialogs, [&] {
        std::string folder;
        gui::ImHintergrund([&] { folder = KnownServiceFolder(FContext.Services, Service); });
        FContext.Dialogs.OpenUrl(folder + File);
    });
}

// A service whose flag is false is skipped, because FormShow has hidden both its buttons and they
// must stay hidden. Otherwise exactly one of the pair is shown: stop for a running service, start
// for any other state, including one that is still starting or can't be determined.
void Tfrmmain::UpdateHeaderButtons() {
    const TServiceOverview& o = frmstart->Overview();
    if (bvyxweb) {
        bool running = o.State(kServiceVYXweb) == SERVICE_RUNNING;
        btn_vyxweb_stop->setVisible(running);
        btn_vyxweb_start->setVisible(!running);
    }
    if (bvyxserver) {
        bool running = o.State(kServiceVYXServer) == SERVICE_RUNNING;
        btn_server_stop->setVisible(running);
        btn_server_start->setVisible(!running);
    }
}

} // namespace vyx
