#pragma once
// Sondar's only window, the dialog "Datenbankverbindung prüfen": shown only when the stored credentials
// fail at start.

#include <QDialog>

#include "common/gui/dialogs.h"
#include "tools/db-konfig/sondar.h"

class QLineEdit;
class QPushButton;
class QLabel;

namespace vyx {

class Tfrmmain : public QDialog {
public:
    Tfrmmain(TSondar& Sondar, gui::TDialogs& Dialogs, QWidget* Parent = nullptr);
    // The repairs and the silent login test; true when the stored credentials work (the dialog is then
    // not needed).
    bool FormShow();
    // Shows what the start found: the decryption error in the error box (the fields keep their first
    // texts), else the file's values in the fields. True when the credentials worked.
    bool Anzeigen(const TStartErgebnis& Start);
    // "&Bestätigen": saves the fields and tests them; true when the login worked (the dialog closes).
    bool btnnextClick();
    bool Erfolgreich() const { return FErfolgreich; }

    QLineEdit *host, *datenbank, *user, *pw, *port, *ca;
    // Why the test with the stored credentials failed (hidden when there is nothing to say).
    QLabel* lblGrund;
    QPushButton* btnnext;
    // "&Durchsuchen …" beside the CA field: a file chooser for the certificate.
    QPushButton* btnca;
    void btncaClick();

private:
    void Grund(const std::string& Text);
    void ZeigeCA(const std::string& Datei);
    TSondar& FSondar;
    gui::TDialogs& FDialogs;
    bool FErfolgreich = false;
};

} // namespace vyx
