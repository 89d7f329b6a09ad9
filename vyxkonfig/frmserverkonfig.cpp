/*
 * Edits the VYX-Server's settings: port and log level, database access, CA certificate and login.
 * FSeite holds the loaded values; Laden copies them into the widgets, Felder gathers the widgets
 * back into one TServerFelder, and both saving and the connection test work from that. Unsaved
 * input lives only in the widgets, so showing the page again or discarding changes replaces it
 * with what Laden reads. A new setting therefore has to be added to the constructor, to Laden and
 * to Felder alike.
 */
#include "vyxkonfig/frmserverkonfig.h"
#include "common/gui/hintergrund.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace vyx {

using gui::QStr;
using gui::StdStr;

Tfrmserverkonfig::Tfrmserverkonfig(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("VYX-Server", Parent), FContext(Context) {
    auto* grund = new QGroupBox(QStringLiteral("Grundkonfiguration"), this);
    auto* grundForm = new QFormLayout(grund);
    txtServerPort = new QSpinBox(grund);
    txtServerPort->setObjectName(QStringLiteral("txtServerPort"));
    // setValue clamps to this range: a stored port of 0 would appear as 1, and Felder would then
    // pass 1 on.
    txtServerPort->setRange(1, 65535);
    cmbLogfileLevel = new QComboBox(grund);
    cmbLogfileLevel->setObjectName(QStringLiteral("cmbLogfileLevel"));
    // The position in the list is the level itself: "5 - Notice" sits at index 5, and Laden and
    // Felder exchange only the index. Reordering or inserting entries would change the meaning of
    // saved values.
    cmbLogfileLevel->addItems({QStringLiteral("0 - Ermergency"), QStringLiteral("1 - Alert"),
                               QStringLiteral("2 - Critical"), QStringLiteral("3 - Error"),
                               QStringLiteral("4 - Warning"), QStringLiteral("5 - Notice"),
                               QStringLiteral("6 - Info"), QStringLiteral("7 - Debug"),
                               QStringLiteral("8 - Debug 1"), QStringLiteral("9 - Debug 2")});
    cmbLogfileLevel->setToolTip(QStringLiteral(
        "Die Einstellungen für das Log-Level sind an das UNIX-Systemprotokoll (syslog) angelehnt. \n"
        "Stadard-Einstellung ist \"5 - Notice\". \n"
        "Wird ein höherer Wert gewählt, werden mehr Ereignisse geloggt, jedoch kann dadurch die "
        "Performance des Servers nachlassen."));
    grundForm->addRow(QStringLiteral("Server-Port:"), txtServerPort);
    grundForm->addRow(QStringLiteral("Logging - Level:"), cmbLogfileLevel);
    Body()->addWidget(grund);

    auto* server = new QGroupBox(QStringLiteral("Datenbank - Server"), this);
    auto* serverForm = new QFormLayout(server);
    txtDatenbankServer = new QLineEdit(server);
    txtDatenbankServer->setObjectName(QStringLiteral("txtDatenbankServer"));
    txtDatenbankDatei = new QLineEdit(server);
    txtDatenbankDatei->setObjectName(QStringLiteral("txtDatenbankDatei"));
    txtDatenbankPort = new QSpinBox(server);
    txtDatenbankPort->setObjectName(QStringLiteral("txtDatenbankPort"));
    txtDatenbankPort->setRange(1, 65535);
    txtCACertificate = new QLineEdit(server);
    txtCACertificate->setObjectName(QStringLiteral("txtCACertificate"));
    auto* caWahl = new QPushButton(QStringLiteral("…"), server);
    caWahl->setObjectName(QStringLiteral("caWahl"));
    caWahl->setToolTip(QStringLiteral("CA-Zertifikat auswählen"));
    auto* caZeile = new QHBoxLayout();
    caZeile->addWidget(txtCACertificate, 1);
    caZeile->addWidget(caWahl);
    // the warning under the file, taking no room while hidden
    auto* caSpalte = new QVBoxLayout();
    caSpalte->addLayout(caZeile);
    lblCAWarnung = new QLabel(server);
    lblCAWarnung->setObjectName(QStringLiteral("lblCAWarnung"));
    lblCAWarnung->setWordWrap(true);
    lblCAWarnung->setStyleSheet(QStringLiteral("color: #B00000;"));
    serverForm->addRow(QStringLiteral("DNS-Name/IP-Adresse:"), txtDatenbankServer);
    serverForm->addRow(QStringLiteral("Port:"), txtDatenbankPort);
    serverForm->addRow(QStringLiteral("Datenbankname:"), txtDatenbankDatei);
    caSpalte->addWidget(lblCAWarnung);
    serverForm->addRow(QStringLiteral("CA-Zertifikat:"), caSpalte);
    // Runs on every text change, whether typed, chosen with the button or loaded; an empty warning
    // hides the label.
    connect(txtCACertificate, &QLineEdit::textChanged, this, [this](const QString& t) {
        std::string w = CAWarnung(StdStr(t));
        lblCAWarnung->setText(QStr(w));
        lblCAWarnung->setVisible(!w.empty());
    });
    connect(caWahl, &QPushButton::clicked, this, [this] {
        std::string f = FContext.Dialogs.OpenFileName("CA-Zertifikat auswählen",
                                                      "Zertifikate (*.pem *.crt);;Alle Dateien (*)");
        // An empty name keeps the current entry; setting a new one triggers the warning check
        // through textChanged.
        if (!f.empty()) txtCACertificate->setText(QStr(f));
    });
    Body()->addWidget(server);

    auto* login = new QGroupBox(QStringLiteral("Datenbank - Login"), this);
    auto* loginForm = new QFormLayout(login);
    txtBenutzername = new QLineEdit(login);
    txtBenutzername->setObjectName(QStringLiteral("txtBenutzername"));
    txtPasswort = new QLineEdit(login);
    txtPasswort->setObjectName(QStringLiteral("txtPasswort"));
    // Masks only the display; text() still returns the plain password, which Felder needs.
    txtPasswort->setEchoMode(QLineEdit::Password);
    loginForm->addRow(QStringLiteral("Benutzername"), txtBenutzername);
    loginForm->addRow(QStringLiteral("Passwort"), txtPasswort);
    Body()->addWidget(login);

    auto* version = new QGroupBox(QStringLiteral("Datenbank-Version"), this);
    auto* versionLayout = new QHBoxLayout(version);
    lbldbversion = new QLabel(QStringLiteral("Unbekannt."), version);
    lbldbversion->setObjectName(QStringLiteral("lbldbversion"));
    versionLayout->addWidget(lbldbversion);
    Body()->addWidget(version);
    Body()->addStretch();

    auto* buttons = new QHBoxLayout();
    auto* testen = new QPushButton(QStringLiteral("Verbindung testen"), this);
    testen->setObjectName(QStringLiteral("testen"));
    buttons->addWidget(testen);
    connect(testen, &QPushButton::clicked, this, [this] { VerbindungTestenClick(); });
    auto* verwerfen = new QPushButton(QStringLiteral("  &Änderungen verwerfen"), this);
    auto* speichern = new QPushButton(QStringLiteral("  &Speichern + Übernehmen"), this);
    verwerfen->setObjectName(QStringLiteral("verwerfen"));
    speichern->setObjectName(QStringLiteral("speichern"));
    buttons->addStretch();
    buttons->addWidget(verwerfen);
    buttons->addWidget(speichern);
    Body()->addLayout(buttons);
    connect(verwerfen, &QPushButton::clicked, this, [this] { Laden(); });
    connect(speichern, &QPushButton::clicked, this, [this] { Speichern(); });
}

void Tfrmserverkonfig::PageShow() {
    Laden();
}

// Reads the page data in the background call without touching a widget, then fills the widgets
// after it has returned. The path is determined anew each time, so SetFileName must come before
// FSeite.Laden.
void Tfrmserverkonfig::Laden() {
    gui::Guarded(FContext.Dialogs, [&] {
        gui::ImHintergrund([&] {
            FSeite.SetFileName(VYXServerIniPath(FContext.Services));
            FSeite.Laden();
        });
        const TServerFelder& f = FSeite.Felder();
        txtServerPort->setValue(f.ServerPort);
        cmbLogfileLevel->setCurrentIndex(f.LogLevel);
        txtDatenbankServer->setText(QStr(f.DBServer));
        txtDatenbankPort->setValue(f.DBPort);
        txtDatenbankDatei->setText(QStr(f.DBName));
        txtCACertificate->setText(QStr(f.CACertificate));
        // setText emits nothing when the text stays the same, for instance an empty path loaded
        // into the still empty field, so the signal is sent by hand to set the label in that case
        // too. After a real change the check simply runs twice.
        emit txtCACertificate->textChanged(txtCACertificate->text());
        txtBenutzername->setText(QStr(f.User));
        txtPasswort->setText(QStr(f.Passwort));
        lbldbversion->setText(QStr(FSeite.DBVersion()));
        // Messages come last, so the form is already filled when they open; a hint and a database
        // error can both appear.
        if (!FSeite.Hinweis().empty()) FContext.Dialogs.ShowError(FSeite.Hinweis());
        if (!FSeite.DBFehler().empty()) FContext.Dialogs.ShowError(FSeite.DBFehler());
    });
}

// Starts from a default TServerFelder, not from FSeite, so a member not set here would reach the
// test and Speichern with its default value.
TServerFelder Tfrmserverkonfig::Felder() const {
    TServerFelder f;
    f.ServerPort = txtServerPort->value();
    f.LogLevel = cmbLogfileLevel->currentIndex();
    f.DBServer = StdStr(txtDatenbankServer->text());
    f.DBPort = txtDatenbankPort->value();
    f.DBName = StdStr(txtDatenbankDatei->text());
    f.User = StdStr(txtBenutzername->text());
    f.Passwort = StdStr(txtPasswort->text());
    f.CACertificate = StdStr(txtCACertificate->text());
    return f;
}

void Tfrmserverkonfig::VerbindungTestenClick() {
    try {
        // The values come from the form as it stands, saved or not, and are gathered here because
        // widgets must not be read inside the background call.
        const TVYXDatabaseConnectionInfo info = VerbindungAus(Felder());
        std::string version;
        gui::ImHintergrund([&] { version = VerbindungTesten(info); });
        // Reached only when the test succeeded, so a failure keeps the version shown before.
        lbldbversion->setText(QStr(version));
        FContext.Dialogs.ShowInfo("Die Verbindung zur Datenbank ist in Ordnung (Datenbank-Version " +
                                  version + ").");
    } catch (const std::exception& e) {
        // Caught here and not through gui::Guarded, so the message can say that the connection
        // failed ahead of the actual reason.
        FContext.Dialogs.ShowError(std::string("Die Verbindung zur Datenbank ist fehlgeschlagen: ") +
                                   e.what());
    }
}

void Tfrmserverkonfig::Speichern() {
    // Stores the form as it stands; the fields are not reloaded, and the version label keeps its
    // last value.
    gui::Guarded(FContext.Dialogs, [&] { FSeite.Speichern(Felder()); });
}

} // namespace vyx
