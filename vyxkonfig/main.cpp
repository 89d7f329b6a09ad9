// The configuration program vyxkonfig.
#include <QApplication>

#include "common/fileutil.h"
#include "common/gui/dialogs.h"
#include "common/gui/translation.h"
#include "vyxkonfig/frmmain.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VYXkonfig"));
    vyx::gui::InstallGermanQtTranslation();
    // The window system shows the caption as it stands (no " — VYXkonfig" after it).
    QApplication::setApplicationDisplayName(QStringLiteral("VYX Konfiguration"));
    vyx::TServiceControl services;
    vyx::Tfrmmain* window = nullptr;
    auto dialogs = vyx::gui::CreateQtDialogs([&window]() -> QWidget* { return window; });
    vyx::TKonfigContext context{services, *dialogs};
    context.LadeHilfeAdressen(vyx::ExtractFilePath(vyx::ExecutablePath()) + "vyxkonfig.ini");
    vyx::Tfrmmain main(context);
    window = &main;
    main.show();
    return app.exec();
}
