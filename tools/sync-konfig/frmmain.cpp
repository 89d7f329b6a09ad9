/*
 * Connects when the window is first shown and then displays one of three pages in a stacked
 * widget. The page buttons stay disabled until FormShow has connected. Buttons and pages switch
 * through the same dockform, which the pages reach by FContext.Zeigen, so PageLeave and PageShow
 * are called in one place. The two kinds of start error differ: a connection failure closes the
 * window by timer, another error leaves it open on the empty page.
 */
#include "tools/sync-konfig/frmmain.h"
#include "common/gui/hintergrund.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "tools/sync-konfig/frmeinsatz.h"
#include "tools/sync-konfig/frmstammdaten.h"
#include "tools/sync-konfig/frmstart.h"

namespace vyx {

namespace {
// The white text relies on the dark background that the constructor gives the bar.
QPushButton* ToolButton(QWidget* parent, const char* name, const QString& text, QStyle::StandardPixmap icon) {
    auto* b = new QPushButton(parent->style()->standardIcon(icon), text, parent);
    b->setObjectName(QString::fromUtf8(name));
    b->setFlat(true);
    b->setStyleSheet(QStringLiteral("color: white; padding: 6px 12px;"));
    return b;
}
} // namespace

Tfrmmain::Tfrmmain(TSyncContext& Context, QWidget* Parent) : QWidget(Parent), FContext(Context) {
    setWindowTitle(QStringLiteral("VYXsync Konfiguration"));
    resize(960, 640);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbar"));
    // Without this a plain child widget would not paint the palette colour set below.
    bar->setAutoFillBackground(true);
    QPalette p = bar->palette();
    p.setColor(QPalette::Window, QColor(0x36, 0x36, 0x36));
    bar->setPalette(p);
    auto* barLayout = new QHBoxLayout(bar);
    btnGrundkonfiguration = ToolButton(bar, "btnGrundkonfiguration", QStringLiteral(" Grundkonfiguration"),
                                       QStyle::SP_DirHomeIcon);
    btnEinsatzaustausch =
        ToolButton(bar, "btnEinsatzaustausch", QStringLiteral(" Einsatzaustausch"), QStyle::SP_BrowserReload);
    btnStammdaten = ToolButton(bar, "btnStammdaten", QStringLiteral(" Stammdaten"), QStyle::SP_DriveNetIcon);
    barLayout->addWidget(btnGrundkonfiguration);
    barLayout->addWidget(btnEinsatzaustausch);
    barLayout->addWidget(btnStammdaten);
    barLayout->addStretch();
    outer->addWidget(bar);

    dockpanel = new QStackedWidget(this);
    dockpanel->setObjectName(QStringLiteral("dockpanel"));
    outer->addWidget(dockpanel, 1);

    frmstart = new Tfrmstart(Context, dockpanel);
    frmEinsatz = new TfrmEinsatz(Context, dockpanel);
    frmStammdaten = new TfrmStammdaten(Context, dockpanel);
    // The start page gets pointers to the other two pages, so these lines have to follow the
    // creation of all three.
    frmstart->PageEinsatz = frmEinsatz;
    frmstart->PageStammdaten = frmStammdaten;
    // An empty page until the start page may be shown.
    dockpanel->addWidget(new QWidget(dockpanel));
    // The list type is spelled out because the three pointers have different classes and need
    // their common base. The order does not matter, since dockform selects a page by pointer and
    // not by index.
    for (gui::TPage* page : std::initializer_list<gui::TPage*>{frmstart, frmEinsatz, frmStammdaten})
        dockpanel->addWidget(page);
    // The function captures this window and is stored in the shared context, so it must not be
    // called once the window is gone.
    FContext.Zeigen = [this](gui::TPage* page) { dockform(page); };

    closetimer = new QTimer(this);
    closetimer->setObjectName(QStringLiteral("closetimer"));
    closetimer->setInterval(500);
    closetimer->setSingleShot(true);
    connect(closetimer, &QTimer::timeout, this, [this] { close(); });

    // The pages are for a connected program only.
    for (QPushButton* b : {btnGrundkonfiguration, btnEinsatzaustausch, btnStammdaten}) b->setEnabled(false);
    connect(btnGrundkonfiguration, &QPushButton::clicked, this, [this] { dockform(frmstart); });
    connect(btnEinsatzaustausch, &QPushButton::clicked, this, [this] { dockform(frmEinsatz); });
    connect(btnStammdaten, &QPushButton::clicked, this, [this] { dockform(frmStammdaten); });
}

void Tfrmmain::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Show events come again when a hidden window is shown once more; the flag keeps the
    // connection to the first one.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void Tfrmmain::FormShow() {
    // Also set here, so that a direct call before the window is shown is not followed by a second
    // connection from showEvent.
    FShown = true;
    try {
        gui::ImHintergrund([&] { FContext.Konfig.Verbinden(); });
    } catch (const TVerbindungsFehler& e) {
        FContext.Dialogs.ShowError(e.what());
        // Closing by timer lets FormShow, and the show event it may run in, finish first. The half
        // second starts only after ShowError has returned.
        closetimer->start();
        return;
    } catch (const std::exception& e) {
        // a stored password of another computer: the program stays open, without a page
        FContext.Dialogs.ShowError(e.what());
        return;
    }
    // Reached only when Verbinden raised nothing.
    for (QPushButton* b : {btnGrundkonfiguration, btnEinsatzaustausch, btnStammdaten}) b->setEnabled(true);
    dockform(frmstart);
}

void Tfrmmain::dockform(gui::TPage* Page) {
    if (!Page) return;
    // The old page is told before it is replaced. Docking the current page again skips PageLeave
    // but still calls PageShow, so a second click on its button reloads it.
    if (dockedform && dockedform != Page) dockedform->PageLeave();
    // Set before PageShow, so that a page which docks another one from there is itself seen as the
    // page to leave.
    dockedform = Page;
    dockpanel->setCurrentWidget(Page);
    Page->PageShow();
    update();
}

} // namespace vyx
