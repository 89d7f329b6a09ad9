/*
 * Edits the web server's settings and can test the database connection they describe. Laden fills
 * the widgets from FKonfig, Felder reads them back into a TVyxwebFelder, and Speichern hands that
 * to FKonfig for writing. HatAenderungen compares the two sides, and PageLeave and PageClose use
 * it to decide whether to save. Leaving the page saves changes without a question, while closing
 * asks first. The connection test works on the widgets alone and writes nothing.
 */
#include "vyxkonfig/frmvyxwebkonfig.h"
#include "common/gui/hintergrund.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "vyxkonfig/serverkonfigpage.h"

namespace vyx {

using gui::QStr;
using gui::StdStr;

namespace {
// The parent owns the edit; the object name makes it reachable through findChild.
QLineEdit* Edit(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromUtf8(name));
    return e;
}
} // namespace

Tfrmvyxwebkonfig::Tfrmvyxwebkonfig(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("Konfiguration VYXweb", Parent), FContext(Context) {
    // The folder can be empty here when the services give no answer; Laden then asks again.
    FKonfig.SetFolder(Context.Services.ServiceGetBinaryFolder(kServiceVYXweb));

    auto* dbBox = new QGroupBox(QStringLiteral("Datenbank"), this);
    auto* dbForm = new QFormLayout(dbBox);
    dbForm->addRow(new QLabel(QStringLiteral("Verbindungsdaten zur VYX-Datenbank"), dbBox));
    db_host = Edit(dbBox, "db_host");
    db_port = Edit(dbBox, "db_port");
    db_path = Edit(dbBox, "db_path");
    db_ca = Edit(dbBox, "db_ca");
    user = Edit(dbBox, "user");
    passwort = Edit(dbBox, "passwort");
    // Masks the display only: text() still returns the plain password, which Felder passes on for
    // saving and testing.
    passwort->setEchoMode(QLineEdit::Password);
    auto* caWahl = new QPushButton(QStringLiteral("…"), dbBox);
    caWahl->setObjectName(QStringLiteral("caWahl"));
    caWahl->setToolTip(QStringLiteral("CA-Zertifikat auswählen"));
    auto* caZeile = new QHBoxLayout();
    caZeile->addWidget(db_ca, 1);
    caZeile->addWidget(caWahl);
    // the warning under the file, taking no room while hidden
    auto* caSpalte = new QVBoxLayout();
    caSpalte->addLayout(caZeile);
    lblCAWarnung = new QLabel(dbBox);
    lblCAWarnung->setObjectName(QStringLiteral("lblCAWarnung"));
    lblCAWarnung->setWordWrap(true);
    lblCAWarnung->setStyleSheet(QStringLiteral("color: #B00000;"));
    auto* testen = new QPushButton(QStringLiteral("Verbindung testen"), dbBox);
    testen->setObjectName(QStringLiteral("testen"));
    dbForm->addRow(QStringLiteral("Host"), db_host);
    dbForm->addRow(QStringLiteral("Port"), db_port);
    dbForm->addRow(QStringLiteral("Datenbank"), db_path);
    dbForm->addRow(QStringLiteral("Benutzer"), user);
    dbForm->addRow(QStringLiteral("Passwort"), passwort);
    caSpalte->addWidget(lblCAWarnung);
    dbForm->addRow(QStringLiteral("CA-Zertifikat"), caSpalte);
    dbForm->addRow(QString(), testen);
    // Runs for typed text, for a file picked in the dialog and for a loaded value, so the warning
    // follows the path in the field. An empty warning hides the label.
    connect(db_ca, &QLineEdit::textChanged, this, [this](const QString& t) {
        std::string w = CAWarnung(StdStr(t));
        lblCAWarnung->setText(QStr(w));
        lblCAWarnung->setVisible(!w.empty());
    });
    connect(caWahl, &QPushButton::clicked, this, [this] {
        std::string f = FContext.Dialogs.OpenFileName("CA-Zertifikat auswählen",
                                                      "Zertifikate (*.pem *.crt);;Alle Dateien (*)");
        // An empty name means that nothing was chosen, and the path in the field stays.
        if (!f.empty()) db_ca->setText(QStr(f));
    });
    connect(testen, &QPushButton::clicked, this, [this] { VerbindungTestenClick(); });
    Body()->addWidget(dbBox);

    auto* vyxBox = new QGroupBox(QStringLiteral("VYX-Server"), this);
    auto* vyxForm = new QFormLayout(vyxBox);
    host = Edit(vyxBox, "host");
    port = Edit(vyxBox, "port");
    auto* hostPort = new QHBoxLayout();
    hostPort->addWidget(host, 3);
    hostPort->addWidget(port, 1);
    vyxForm->addRow(QStringLiteral("Host / Port"), hostPort);
    Body()->addWidget(vyxBox);

    auto* webBox = new QGroupBox(QStringLiteral("Konfiguration Webserver"), this);
    auto* webForm = new QFormLayout(webBox);
    httpport = Edit(webBox, "httpport");
    ssl = new QCheckBox(QStringLiteral("SSL-Verschlüsselung verwenden"), webBox);
    ssl->setObjectName(QStringLiteral("ssl"));
    webForm->addRow(QStringLiteral("Port"), httpport);
    webForm->addRow(QString(), ssl);
    Body()->addWidget(webBox);
    Body()->addStretch();

    auto* buttons = new QHBoxLayout();
    auto* verwerfen = new QPushButton(QStringLiteral("  &Änderungen verwerfen"), this);
    auto* speichern = new QPushButton(QStringLiteral("  &Speichern + Übernehmen"), this);
    verwerfen->setObjectName(QStringLiteral("verwerfen"));
    speichern->setObjectName(QStringLiteral("speichern"));
    buttons->addStretch();
    buttons->addWidget(verwerfen);
    buttons->addWidget(speichern);
    Body()->addLayout(buttons);
    // Discarding is simply loading again: the values from the file overwrite what was typed,
    // without a question.
    connect(verwerfen, &QPushButton::clicked, this, [this] { Laden(); });
    connect(speichern, &QPushButton::clicked, this, [this] { Speichern(); });
}

// Takes the texts as they stand in the widgets, ports included, without checking them. Callers
// that need a valid port must check it themselves.
TVyxwebFelder Tfrmvyxwebkonfig::Felder() const {
    TVyxwebFelder f;
    f.DBHost = StdStr(db_host->text());
    f.DBPort = StdStr(db_port->text());
    f.DBName = StdStr(db_path->text());
    f.CACertificate = StdStr(db_ca->text());
    f.User = StdStr(user->text());
    f.Passwort = StdStr(passwort->text());
    f.VYXHost = StdStr(host->text());
    f.VYXPort = StdStr(port->text());
    f.HTTPPort = StdStr(httpport->text());
    f.SSL = ssl->isChecked();
    return f;
}

// Also serves to discard edits, since each widget is overwritten. PageShow calls it too, so the
// page shows the file's state each time it appears.
void Tfrmvyxwebkonfig::Laden() {
    gui::Guarded(FContext.Dialogs, [&] {
        // taken at creation; again when the services could not be asked then
        if (FKonfig.FileName() == "vyxweb.ini") {
            std::string folder;
            // The services are asked on another thread so the window keeps drawing; the call
            // returns when the answer is in, so folder can be used right after it.
            gui::ImHintergrund([&] { folder = FContext.Services.ServiceGetBinaryFolder(kServiceVYXweb); });
            FKonfig.SetFolder(folder);
        }
        std::string message = FKonfig.Laden();
        const TVyxwebFelder& f = FKonfig.Felder();
        db_host->setText(QStr(f.DBHost));
        db_port->setText(QStr(f.DBPort));
        db_path->setText(QStr(f.DBName));
        db_ca->setText(QStr(f.CACertificate));
        // setText emits textChanged only when the text differs. On a first load with an empty path
        // no signal would come, and the warning label would not be brought up to date.
        emit db_ca->textChanged(db_ca->text());
        user->setText(QStr(f.User));
        passwort->setText(QStr(f.Passwort));
        host->setText(QStr(f.VYXHost));
        port->setText(QStr(f.VYXPort));
        httpport->setText(QStr(f.HTTPPort));
        ssl->setChecked(f.SSL);
        // Shown last, so the fields are already filled when the message box opens.
        if (!message.empty()) FContext.Dialogs.ShowError(message);
    });
}

bool Tfrmvyxwebkonfig::Speichern() {
    bool ok = false;
    gui::Guarded(FContext.Dialogs, [&] {
        std::string warning = FKonfig.Speichern(Felder());
        // Reached only when FKonfig.Speichern did not raise. A warning does not count as a
        // failure: the result is still true and the page may be left.
        ok = true;
        if (!warning.empty()) FContext.Dialogs.ShowWarning(warning);
    });
    return ok;
}

bool Tfrmvyxwebkonfig::HatAenderungen() const {
    // Before a successful load the empty widgets are not the user's input. Without the Geladen
    // check, leaving the page could write them over the real settings.
    return FKonfig.Geladen() && !(Felder() == FKonfig.Felder());
}

void Tfrmvyxwebkonfig::PageShow() {
    Laden();
}

bool Tfrmvyxwebkonfig::PageLeave() {
    // an unchanged page leaves the file as it is
    if (!HatAenderungen()) return true;
    // A failed save returns false, which tells the caller that the page was not left in order.
    return Speichern();
}

// Tests what the fields say now, saved or not. Errors raised while reading the port or building
// the connection data end in the same box as a failed connection.
void Tfrmvyxwebkonfig::VerbindungTestenClick() {
    try {
        TVyxwebFelder w = Felder();
        // Comes before std::stoi, which would read "1234x" as 1234 without complaint.
        CheckPortText(w.DBPort, "den Port der Datenbank");
        TServerFelder f;
        f.DBServer = w.DBHost;
        f.DBPort = std::stoi(w.DBPort);
        f.DBName = w.DBName;
        f.User = w.User;
        f.Passwort = w.Passwort;
        f.CACertificate = w.CACertificate;
        // Built on the window's thread, so the worker below needs no widget.
        const TVYXDatabaseConnectionInfo info = VerbindungAus(f);
        std::string version;
        gui::ImHintergrund([&] { version = VerbindungTesten(info); });
        FContext.Dialogs.ShowInfo("Die Verbindung zur Datenbank ist in Ordnung (Datenbank-Version " +
                                  version + ").");
    } catch (const std::exception& e) {
        FContext.Dialogs.ShowError(std::string("Die Verbindung zur Datenbank ist fehlgeschlagen: ") +
                                   e.what());
    }
}

bool Tfrmvyxwebkonfig::PageClose() {
    if (!HatAenderungen()) return true;
    // Answering no returns true without writing: the edits are dropped and closing goes on. Only a
    // save that fails returns false.
    if (!FContext.Dialogs.AskYesNo("Änderungen speichern?", false)) return true;
    return Speichern();
}

} // namespace vyx
