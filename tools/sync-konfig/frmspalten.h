#pragma once
// The column list of one shared table: a check box per column that may be shared.

#include <QDialog>
#include <string>
#include <vector>

#include "tools/sync-konfig/synckonfig.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace vyx {

class TfrmSpalten : public QDialog {
public:
    explicit TfrmSpalten(QWidget* Parent = nullptr);
    // Fills the list with the table's columns, checked as shared.
    void Vorbereiten(const std::string& Tabelle, const std::vector<TSpaltenWahl>& Wahl);
    // The columns with their check boxes as now set, in list order.
    std::vector<TSpaltenWahl> Wahl() const;
    // Checks or clears the column of that name; false when the list has none.
    bool Setze(const std::string& Spalte, bool Freigegeben);

    QLabel* lblTabelle;
    QListWidget* lbspalten;
    QPushButton *btnSpeichern, *btnAbbrechen;
};

} // namespace vyx
