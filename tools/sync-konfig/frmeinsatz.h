#pragma once
// The incident-data page: which kinds subordinate systems may send (clbEmpfang) and which this system
// provides (clbSenden).

#include <vector>

#include "common/gui/page.h"
#include "tools/sync-konfig/synccontext.h"

class QListWidget;
class QPushButton;

namespace vyx {

class TfrmEinsatz : public gui::TPage {
public:
    explicit TfrmEinsatz(TSyncContext& Context, QWidget* Parent = nullptr);
    // Fills both lists anew from vyxapi.ini.
    void PageShow() override;
    // Writes the 32 keys, with no message.
    void Speichern();

    static std::vector<bool> Zustaende(QListWidget* Liste);

    QListWidget *clbEmpfang, *clbSenden;
    QPushButton* btnSpeichern;

private:
    TSyncContext& FContext;
};

} // namespace vyx
