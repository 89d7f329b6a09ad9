#pragma once
// The web server's settings page (vyxweb.ini of the web service's folder).

#include "common/gui/page.h"
#include "vyxkonfig/konfigcontext.h"
#include "vyxkonfig/webkonfig.h"

class QLineEdit;
class QCheckBox;
class QLabel;

namespace vyx {

class Tfrmvyxwebkonfig : public gui::TPage {
public:
    explicit Tfrmvyxwebkonfig(TKonfigContext& Context, QWidget* Parent = nullptr);
    void PageShow() override;
    bool PageLeave() override;
    bool PageClose() override;

    void Laden();
    // False when the ports are bad (nothing was written).
    bool Speichern();
    bool HatAenderungen() const;
    TVyxwebKonfig& Konfig() { return FKonfig; }

    void VerbindungTestenClick();

    QLineEdit *db_host, *db_port, *db_path, *db_ca, *user, *passwort, *host, *port, *httpport;
    QCheckBox* ssl;
    QLabel* lblCAWarnung;

    TVyxwebFelder Felder() const;

private:
    TKonfigContext& FContext;
    TVyxwebKonfig FKonfig;
};

} // namespace vyx
