#pragma once
// The incident server's log files (Logfiles/) and the archive clean-up (Log_Archiv/).

#include <ctime>
#include <functional>

#include "common/gui/page.h"
#include "vyxkonfig/konfigcontext.h"

class QListWidget;

namespace vyx {

class Tfrmlogfile : public gui::TPage {
public:
    explicit Tfrmlogfile(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    void FillList();
    void OpenSelected();
    void OpenArchive();
    void DeleteOld();
    QListWidget* lb_logs;
    // The clock of the clean-up (tests set it).
    std::function<time_t()> Now = [] { return time(nullptr); };

private:
    std::string Folder(const char* sub) const;
    TKonfigContext& FContext;
};

} // namespace vyx
