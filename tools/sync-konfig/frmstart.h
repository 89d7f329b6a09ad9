#pragma once
// The start page: the two master switches of the API, written at each click.

#include "common/gui/page.h"
#include "tools/sync-konfig/synccontext.h"

class QCheckBox;
class QPushButton;

namespace vyx {

class Tfrmstart : public gui::TPage {
public:
    explicit Tfrmstart(TSyncContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;

    QCheckBox *cbEinsatzdaten, *cbStammdaten;
    QPushButton *btnEinsatz, *btnStammdaten;
    // The pages the buttons show (set by the main window).
    gui::TPage *PageEinsatz = nullptr, *PageStammdaten = nullptr;

private:
    void Schalten(QCheckBox* Box, bool Stammdaten);
    TSyncContext& FContext;
};

} // namespace vyx
