#pragma once
// The incident server's settings page (VYXServer.ini of the VYXSrv folder) with the database version.

#include "common/gui/page.h"
#include "vyxkonfig/konfigcontext.h"
#include "vyxkonfig/serverkonfigpage.h"

class QLineEdit;
class QSpinBox;
class QComboBox;
class QLabel;

namespace vyx {

class Tfrmserverkonfig : public gui::TPage {
public:
    explicit Tfrmserverkonfig(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    void Laden();
    void Speichern();
    TServerKonfigSeite& Seite() { return FSeite; }

    QSpinBox* txtServerPort;
    QComboBox* cmbLogfileLevel;
    QLineEdit *txtDatenbankServer, *txtDatenbankDatei, *txtBenutzername, *txtPasswort;
    QLabel* lbldbversion;

private:
    TKonfigContext& FContext;
    TServerKonfigSeite FSeite;
};

} // namespace vyx
