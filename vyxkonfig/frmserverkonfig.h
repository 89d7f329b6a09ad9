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
    // Connects with what the fields say and shows the version or the error.
    void VerbindungTestenClick();
    TServerFelder Felder() const;
    TServerKonfigSeite& Seite() { return FSeite; }

    QSpinBox* txtServerPort;
    QComboBox* cmbLogfileLevel;
    QSpinBox* txtDatenbankPort;
    QLineEdit *txtDatenbankServer, *txtDatenbankDatei, *txtBenutzername, *txtPasswort, *txtCACertificate;
    QLabel *lbldbversion, *lblCAWarnung;

private:
    TKonfigContext& FContext;
    TServerKonfigSeite FSeite;
};

} // namespace vyx
