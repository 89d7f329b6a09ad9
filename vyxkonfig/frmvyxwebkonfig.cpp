#include "vyxkonfig/frmvyxwebkonfig.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace vyx {

using gui::QStr;
using gui::StdStr;

namespace {
QLineEdit* Edit(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromUtf8(name));
    return e;
}
} // namespace

Tfrmvyxwebkonfig::Tfrmvyxwebkonfig(TKonfigContext& Context, QWidget* Parent)
    : gui::TPage("Konfiguration VYXweb", Parent), FContext(Context) {
    FKonfig.SetFolder(Context.Services.ServiceGetBinaryFolder(kServiceVYXweb));

    auto* dbBox = new QGroupBox(QStringLiteral("Datenbank"), this);
    auto* dbForm = new QFormLayout(dbBox);
    dbForm->addRow(new QLabel(QStringLiteral("Verbindungsdaten zur VYX-Datenbank"), dbBox));
    db_host = Edit(dbBox, "db_host");
    db_path = Edit(dbBox, "db_path");
    user = Edit(dbBox, "user");
    passwort = Edit(dbBox, "passwort");
    passwort->setEchoMode(QLineEdit::Password);
    dbForm->addRow(QStringLiteral("Host"), db_host);
    dbForm->addRow(QStringLiteral("Datenbank"), db_path);
    dbForm->addRow(QStringLiteral("Benutzer"), user);
    dbForm->addRow(QStringLiteral("Passwort"), passwort);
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
    connect(verwerfen, &QPushButton::clicked, this, [this] { Laden(); });
    connect(speichern, &QPushButton::clicked, this, [this] { Speichern(); });
}

TVyxwebFelder Tfrmvyxwebkonfig::Felder() const {
    TVyxwebFelder f;
    f.DBHost = StdStr(db_host->text());
    f.DBName = StdStr(db_path->text());
    f.User = StdStr(user->text());
    f.Passwort = StdStr(passwort->text());
    f.VYXHost = StdStr(host->text());
    f.VYXPort = StdStr(port->text());
    f.HTTPPort = StdStr(httpport->text());
    f.SSL = ssl->isChecked();
    return f;
}

void Tfrmvyxwebkonfig::Laden() {
    gui::Guarded(FContext.Dialogs, [&] {
        std::string message = FKonfig.Laden();
        const TVyxwebFelder& f = FKonfig.Felder();
        db_host->setText(QStr(f.DBHost));
        db_path->setText(QStr(f.DBName));
        user->setText(QStr(f.User));
        passwort->setText(QStr(f.Passwort));
        host->setText(QStr(f.VYXHost));
        port->setText(QStr(f.VYXPort));
        httpport->setText(QStr(f.HTTPPort));
        ssl->setChecked(f.SSL);
        if (!message.empty()) FContext.Dialogs.ShowError(message);
    });
}

bool Tfrmvyxwebkonfig::Speichern() {
    bool ok = false;
    gui::Guarded(FContext.Dialogs, [&] {
        std::string warning = FKonfig.Speichern(Felder());
        ok = true;
        if (!warning.empty()) FContext.Dialogs.ShowWarning(warning);
    });
    return ok;
}

bool Tfrmvyxwebkonfig::HatAenderungen() const {
    return FKonfig.Geladen() && !(Felder() == FKonfig.Felder());
}

void Tfrmvyxwebkonfig::PageShow() {
    Laden();
}

bool Tfrmvyxwebkonfig::PageLeave() {
    return Speichern();
}

bool Tfrmvyxwebkonfig::PageClose() {
    if (!HatAenderungen()) return true;
    if (!FContext.Dialogs.AskYesNo("Änderungen speichern?", false)) return true;
    return Speichern();
}

} // namespace vyx
