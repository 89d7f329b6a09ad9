#pragma once
// The interface definitions page and the dialog that edits one definition.

#include <QDialog>
#include <vector>

#include "common/gui/page.h"
#include "vyxkonfig/konfigcontext.h"
#include "vyxkonfig/schnittstellen.h"

class QLineEdit;
class QCheckBox;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QMenu;
class QWidget;

namespace vyx {

class TfrmSchnittstelle : public QDialog {
public:
    TfrmSchnittstelle(TKonfigContext& Context, TSchnittstellenDB& Db, QWidget* Parent = nullptr);
    // Fills the dialog for a new row (-1) or an existing one, runs it and stores on OK.
    int ShowModal(int ID);
    // The steps of ShowModal, for callers that drive the dialog themselves.
    void Vorbereiten(int ID);
    bool PruefeSpeichern(); // what "&Speichern" checks before the dialog closes
    void Uebernehmen();     // stores the fields
    std::string getactive() const;

    QLineEdit* txtBeschreibung;
    QLineEdit* txtDateiSchnittstelle;
    QCheckBox* chkAktiv;
    QPlainTextEdit* konfigmemo;
    QWidget* konfigpanel;
    QPushButton* btnKonfig;
    bool bChanged = false;

private:
    TKonfigContext& FContext;
    TSchnittstellenDB& FDb;
    int FID = -1;
    bool FFilling = false;
};

class Tfrmschnittstellenv2 : public gui::TPage {
public:
    explicit Tfrmschnittstellenv2(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    void Aktualisieren();
    int CurrentID() const;
    void Hinzufuegen();
    void Grunddaten();
    void Loeschen();
    void Aktivieren(bool Aktiv);
    void Konfigurieren();
    TSchnittstellenDB& Db() { return FDb; }
    TfrmSchnittstelle& Dialog() { return *FDialog; }

    QTableWidget* grid;
    QMenu* menu;

private:
    TKonfigContext& FContext;
    TSchnittstellenDB FDb;
    TfrmSchnittstelle* FDialog;
    std::vector<TSchnittstelle> FRows;
};

} // namespace vyx
