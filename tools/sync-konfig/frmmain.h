#pragma once
// The main window of VYXsync_Konfig: a tool bar with the three pages' buttons, one page at a time in the
// content area.

#include <QWidget>

#include "tools/sync-konfig/synccontext.h"

class QPushButton;
class QStackedWidget;
class QTimer;

namespace vyx {

class Tfrmstart;
class TfrmEinsatz;
class TfrmStammdaten;

class Tfrmmain : public QWidget {
public:
    explicit Tfrmmain(TSyncContext& Context, QWidget* Parent = nullptr);
    // What the first showing does: connect, then the start page; a connection failure ends the program
    // half a second later, a password this machine cannot read leaves it open without a page.
    void FormShow();
    void dockform(gui::TPage* Page);

    QPushButton *btnGrundkonfiguration, *btnEinsatzaustausch, *btnStammdaten;
    QStackedWidget* dockpanel;
    gui::TPage* dockedform = nullptr;
    QTimer* closetimer;

    Tfrmstart* frmstart;
    TfrmEinsatz* frmEinsatz;
    TfrmStammdaten* frmStammdaten;

protected:
    void showEvent(QShowEvent* e) override;

private:
    TSyncContext& FContext;
    bool FShown = false;
};

} // namespace vyx
