#pragma once
// The overview page: the installed product services, refreshed once a second.

#include <functional>

#include "common/gui/page.h"
#include "vyxkonfig/konfigcontext.h"
#include "vyxkonfig/overview.h"

class QTreeWidget;
class QTimer;
class QMenu;
class QLabel;

namespace vyx {

class Tfrmstart : public gui::TPage {
public:
    explicit Tfrmstart(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    // listdienste, then the header buttons (OnStatus).
    void makeservicestatus();
    void listdienste();
    TServiceOverview& Overview() { return FOverview; }
    QTreeWidget* liste = nullptr;
    QTimer* statustimer = nullptr;
    QMenu* PopupMenu1 = nullptr;
    // The failure of the last service query, hidden while the queries succeed.
    QLabel* lblFehler = nullptr;
    // Called after each refresh (the main window sets its header buttons).
    std::function<void()> OnStatus;
    // Prepares the context menu for the selected row; the actions it enables.
    void PreparePopup();
    void StartSelected();
    void StopSelected();
    // "Alle starten" / "Alle beenden"; stopping asks first and names the services.
    void AlleStarten();
    void AlleBeenden();
    // Failed service requests in the error box.
    void ShowErrors(const std::vector<std::string>& Errors);

private:
    TKonfigContext& FContext;
    TServiceOverview FOverview;
};

} // namespace vyx
