#pragma once
// The overview page: the installed product services, refreshed once a second. systemctl runs on a thread
// of its own; its answer is shown on the window's thread when it comes.

#include <QFutureWatcher>
#include <atomic>
#include <functional>
#include <memory>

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
    ~Tfrmstart() override;
    void PageShow() override;
    // Refreshes and waits for it while the window draws (input waits meanwhile): a query begins unless one
    // runs, else one more follows that one, which was asked before the call. Each answer of a query goes
    // to listdienste and OnStatus.
    void makeservicestatus();
    // The overview's rows and the failure of the last query in the list.
    void listdienste();
    // The timer's refresh: a query unless one runs; nobody waits for it.
    void statustimerTimer();
    // Whether a query of the services runs.
    bool AbfrageLaeuft() const { return FBegonnen != FAngezeigt; }
    // Start or stop requests on a thread of their own while the window draws (no refresh meanwhile);
    // then the messages `Aktion` returns in the error box, and a refresh.
    void Dienstaktion(const std::function<std::vector<std::string>()>& Aktion);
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
    void AbfrageStarten();
    void AbfrageFertig();
    // Waits, the window drawing, until the answer of query number `Nummer` is shown.
    void WartenAuf(unsigned Nummer);
    TKonfigContext& FContext;
    TServiceOverview FOverview;
    QFutureWatcher<TServiceQuery>* FAbfrage = nullptr;
    // Set when the page goes: a running systemctl is ended.
    std::shared_ptr<std::atomic<bool>> FAbbrechen = std::make_shared<std::atomic<bool>>(false);
    unsigned FBegonnen = 0, FAngezeigt = 0; // queries begun, the last one whose answer is shown
    bool FNochmal = false;                  // asked for while one ran
};

} // namespace vyx
