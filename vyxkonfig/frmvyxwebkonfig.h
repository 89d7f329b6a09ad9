#pragma once
// The web server's settings page (vyxweb.ini of the web service's folder).

#include "common/gui/page.h"
#include "vyxkonfig/konfigcontext.h"
#include "vyxkonfig/webkonfig.h"

class QLineEdit;
class QCheckBox;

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

    QLineEdit *db_host, *db_path, *user, *passwort, *host, *port, *httpport;
    QCheckBox* ssl;

private:
    TVyxwebFelder Felder() const;
    TKonfigContext& FContext;
    TVyxwebKonfig FKonfig;
};

} // namespace vyx
