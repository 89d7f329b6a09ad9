/*
 * Builds the dialog that asks for the database credentials and hands what was typed to TSondar,
 * which holds the ini file and the connection. The constructor fills the fields with standard
 * values; Anzeigen then replaces them with the stored ones and shows why the first login failed.
 * The confirm button saves before it tests, because the test takes everything but the password
 * from the saved file. The dialog closes itself only after a successful login, and FErfolgreich
 * keeps that result for the caller.
 */
#include "tools/db-konfig/frmmain.h"
#include "common/gui/hintergrund.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/gui/page.h"

namespace vyx {

using gui::QStr;
using gui::StdStr;

namespace {
// The parent owns the field, so nothing deletes it by hand; the form layout only places it. The
// object name makes the field findable with findChild.
QLineEdit* Feld(QWidget* parent, const char* name, const char* text) {
    auto* e = new QLineEdit(QStr(text), parent);
    e->setObjectName(QString::fromUtf8(name));
    e->setMinimumWidth(300);
    return e;
}
} // namespace

Tfrmmain::Tfrmmain(TSondar& Sondar, gui::TDialogs& Dialogs, QWidget* Parent)
    : QDialog(Parent), FSondar(Sondar), FDialogs(Dialogs) {
    setWindowTitle(QStringLiteral("Datenbankverbindung prüfen"));
    setSizeGripEnabled(false);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(20, 16, 20, 16);
    auto* heading = new QLabel(QStringLiteral("Zugangsdaten Datenbank"), this);
    heading->setObjectName(QStringLiteral("heading"));
    QFont f = heading->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 4);
    heading->setFont(f);
    l->addWidget(heading);
    auto* text =
        new QLabel(QStringLiteral("Die Zugangsdaten zur Datenbank von VYX sind aktuell nicht korrekt in "
                                  "der Konfigurationsdatei von VYXweb hinterlegt. Bitte überprüfen Sie "
                                  "die Daten und geben das von Ihnen festgelegte Passwort an."),
                   this);
    text->setWordWrap(true);
    l->addWidget(text);

    auto* form = new QFormLayout();
    // These standard values stay visible only when Anzeigen stops at a decryption error; otherwise
    // it overwrites host, database and user with the values of the file.
    host = Feld(this, "host", "127.0.0.1");
    datenbank = Feld(this, "datenbank", "VYXdb");
    user = Feld(this, "user", "root");
    pw = Feld(this, "pw", "");
    pw->setEchoMode(QLineEdit::Password);
    pw->setPlaceholderText(QStringLiteral("Geben Sie das Passwort an"));
    // The red border marks the one field that Anzeigen never fills: the stored password is not
    // shown and has to be typed anew.
    pw->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid #D00000; padding: 2px; }"));
    form->addRow(QStringLiteral("Host (Standard \"127.0.0.1\")"), host);
    form->addRow(QStringLiteral("Datenbank (Standard \"VYXdb\")"), datenbank);
    form->addRow(QStringLiteral("Benutzername (Standard \"root\")"), user);
    form->addRow(QStringLiteral("Passwort"), pw);
    port = Feld(this, "port", "3306");
    ca = Feld(this, "ca", "");
    ca->setPlaceholderText(QStringLiteral("Datei des CA-Zertifikats, das den Datenbankserver prüft"));
    form->addRow(QStringLiteral("Port (Standard 3306)"), port);
    auto* caZeile = new QHBoxLayout();
    caZeile->addWidget(ca, 1);
    btnca = new QPushButton(QStringLiteral("&Durchsuchen …"), this);
    btnca->setObjectName(QStringLiteral("btnca"));
    caZeile->addWidget(btnca);
    form->addRow(QStringLiteral("CA-Zertifikat"), caZeile);
    connect(btnca, &QPushButton::clicked, this, [this] { btncaClick(); });
    l->addLayout(form);
    lblGrund = new QLabel(this);
    lblGrund->setObjectName(QStringLiteral("lblGrund"));
    lblGrund->setWordWrap(true);
    // Selectable text lets the user copy the driver's message out of the dialog.
    lblGrund->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblGrund->setStyleSheet(QStringLiteral("color: #B00000;"));
    lblGrund->hide();
    l->addWidget(lblGrund);

    btnnext = new QPushButton(QStringLiteral("&Bestätigen"), this);
    btnnext->setObjectName(QStringLiteral("btnnext"));
    // As the default button it is also triggered by Return in one of the fields.
    btnnext->setDefault(true);
    l->addWidget(btnnext, 0, Qt::AlignRight);
    connect(btnnext, &QPushButton::clicked, this, [this] { btnnextClick(); });
    setMinimumWidth(520);
    // a fixed dialog border that grows with the reason shown
    l->setSizeConstraint(QLayout::SetFixedSize);
}

bool Tfrmmain::FormShow() {
    // Runs the start and shows its result in one call. main runs Starten itself before a window
    // exists and passes the result to Anzeigen, so the login is not tried twice there.
    return Anzeigen(FSondar.Starten());
}

void Tfrmmain::ZeigeCA(const std::string& Datei) {
    ca->setText(QStr(Datei));
    // a long path shows its beginning; the whole path stands in the tool tip
    ca->setCursorPosition(0);
    ca->setToolTip(QStr(Datei));
}

void Tfrmmain::btncaClick() {
    gui::Guarded(FDialogs, [&] {
        std::string datei = FDialogs.OpenFileName("CA-Zertifikat auswählen",
                                                  "Zertifikate (*.pem *.crt *.cer);;Alle Dateien (*)");
        // An empty result keeps the path that is already in the field.
        if (!datei.empty()) ZeigeCA(datei);
    });
}

void Tfrmmain::Grund(const std::string& Text) {
    lblGrund->setText(QStr(Text));
    // An empty text hides the label, and through the fixed size constraint of the layout the
    // dialog shrinks again.
    lblGrund->setVisible(!Text.empty());
}

bool Tfrmmain::Anzeigen(const TStartErgebnis& Start) {
    // Port and certificate are set before the error check, so they show the file's values even
    // when the password could not be decrypted. A missing port key shows 3306.
    port->setText(QStr(FSondar.Port()));
    ZeigeCA(FSondar.CACertificate());
    if (!Start.Fehler.empty()) {
        // a stored password of another computer: the dialog stays with its first texts
        Grund(Start.Fehler);
        FDialogs.ShowError(Start.Fehler);
        // FErfolgreich is left as it is here, because no login was tried.
        return false;
    }
    // After a successful login AnmeldeFehler is empty, which hides the label; otherwise the
    // driver's message follows on its own line.
    Grund(Start.AnmeldeFehler.empty()
              ? std::string()
              : "Die Anmeldung mit den gespeicherten Zugangsdaten ist fehlgeschlagen:\n" +
                    Start.AnmeldeFehler);
    // Read from the file after the repairs, so a stored "localhost" appears here as 127.0.0.1.
    host->setText(QStr(FSondar.Host()));
    user->setText(QStr(FSondar.Benutzer()));
    datenbank->setText(QStr(FSondar.Datenbank()));
    FErfolgreich = Start.Angemeldet;
    return FErfolgreich;
}

bool Tfrmmain::btnnextClick() {
    // Becomes true only when Speichern returns normally. A rejected field, such as port 70000,
    // leaves it false, and no login is tried.
    bool saved = false;
    gui::Guarded(FDialogs, [&] {
        FSondar.Speichern(StdStr(host->text()), StdStr(datenbank->text()), StdStr(user->text()),
                          StdStr(pw->text()), StdStr(port->text()), StdStr(ca->text()));
        saved = true;
    });
    if (!saved) return false;
    std::string fehler;
    bool angemeldet = false;
    // Copied out of the widget first, so the work given to ImHintergrund touches no widget. That
    // work writes to local variables by reference, so it has to be finished when the call returns.
    const std::string passwort = StdStr(pw->text());
    gui::ImHintergrund([&] { angemeldet = FSondar.Anmelden(passwort, fehler); });
    if (!angemeldet) {
        // The new values are already in the file at this point and stay there; the dialog remains
        // open so that they can be corrected and saved again.
        Grund("Die Anmeldung mit diesen Zugangsdaten ist fehlgeschlagen:\n" + fehler);
        FDialogs.ShowError(
            "Bitte überprüfen Sie die Zugangsdaten. Eine Anmeldung am Datenbankserver war nicht "
            "erfolgreich.\n" +
            fehler);
        return false;
    }
    FErfolgreich = true;
    FDialogs.ShowInfo("Konfiguration erfolgreich angepasst!");
    // Ends exec() in main, which then takes the exit code from Erfolgreich().
    accept();
    return true;
}

} // namespace vyx
