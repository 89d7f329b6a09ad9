#pragma once
// The master-data page: the shared tables of stammdatensync.ini, removing and editing one, and the add
// buttons of the master-data tables.

#include <functional>
#include <string>
#include <vector>

#include "common/gui/page.h"
#include "tools/sync-konfig/synccontext.h"

class QListWidget;
class QPushButton;
class QToolButton;

namespace vyx {

class TfrmSpalten;

class TfrmStammdaten : public gui::TPage {
public:
    explicit TfrmStammdaten(TSyncContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;

    void LoadList();
    void AddTable2Freigabe(const std::string& Tabelle);
    void DeleteTableFromFreigabe(const std::string& Tabelle);
    // Shows the table's columns with a check box each and writes the checked ones when they changed.
    void EditTable(const std::string& Tabelle);
    // Asks, then erases the table's section.
    void EntfernenClick();
    // The table selected in the list, empty when none.
    std::string Auswahl() const;

    QListWidget* lbtables;
    QToolButton *btnEntfernen, *btnBearbeiten;
    std::vector<QPushButton*> AddButtons; // in the order of the table of buttons
    TfrmSpalten* frmSpalten;
    // Shows the column list modally; true when it was saved (tests answer it themselves).
    std::function<bool(TfrmSpalten&)> SpaltenZeigen;

private:
    TSyncContext& FContext;
};

} // namespace vyx
