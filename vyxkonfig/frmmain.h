#pragma once
// The main window: top bar with the central services' buttons, the log-file menu and help; navigation on
// the left; one page at a time in the content area.

#include <QWidget>
#include <vector>

#include "vyxkonfig/konfigcontext.h"

class QListWidget;
class QStackedWidget;
class QPushButton;
class QToolButton;
class QMenu;

namespace vyx {

namespace gui {
class TPage;
}
class Tfrmstart;
class Tfrmserverkonfig;
class Tfrmschnittstellenv2;
class Tfrmlogfile;
class Tfrmvyxwebkonfig;
class Tfrmbackup;

class Tfrmmain : public QWidget {
public:
    explicit Tfrmmain(TKonfigContext& Context, QWidget* Parent = nullptr);
    // What the first showing does: installed flags, header buttons, overview, trimmed navigation.
    void FormShow();
    // Shows a page; the page shown before runs its close handling (and may stay).
    bool dockform(gui::TPage* Page);
    // The navigation texts in order.
    std::vector<std::string> NavigationItems() const;
    bool SelectNavigation(const std::string& Text);
    // The log-file menu's visible entries after it was prepared.
    void PrepareLogMenu();
    void OpenLog(const std::string& Service, const std::string& File);
    void UpdateHeaderButtons();

    bool bvyxweb = false, bvyxserver = false, bkez = false, beinsatzserver = false, bbmaserver = false;
    gui::TPage* dockedform = nullptr;
    QListWidget* lb1;
    QStackedWidget* dockpanel;
    QPushButton *btn_vyxweb_start, *btn_vyxweb_stop, *btn_server_start, *btn_server_stop, *btn_hilfe;
    QToolButton* btn_logfiles;
    QMenu* popmenu;

    Tfrmstart* frmstart;
    Tfrmserverkonfig* frmserverkonfig;
    Tfrmschnittstellenv2* frmschnittstellenv2;
    Tfrmlogfile* frmlogfile;
    Tfrmvyxwebkonfig* frmvyxwebkonfig;
    Tfrmbackup* frmbackup;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    gui::TPage* PageOf(const std::string& Text) const;
    TKonfigContext& FContext;
    bool FShown = false;
};

} // namespace vyx
