#pragma once
// The master-data page: the shared tables of stammdatensync.ini, removing and editing one, and the add
// buttons of the master-data tables.

#include <string>
#include <vector>

#include "common/gui/page.h"
#include "tools/sync-konfig/synccontext.h"

class QListWidget;
class QPushButton;
class QToolButton;

namespace vyx {

class TfrmStammdaten : public gui::TPage {
public:
    explicit TfrmStammdaten(TSyncContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;

    void LoadList();
    void AddTable2Freigabe(const std::string& Tabelle);
    void DeleteTableFromFreigabe(const std::string& Tabelle);
    // Asks for the table's new column list (not for a table without one) and writes it when it passes.
    void EditTable(const std::string& Tabelle);
    // The table selected in the list, empty when none.
    std::string Auswahl() const;

    QListWidget* lbtables;
    QToolButton *btnEntfernen, *btnBearbeiten;
    std::vector<QPushButton*> AddButtons; // in the order of the table of buttons

private:
    TSyncContext& FContext;
};

} // namespace vyx
