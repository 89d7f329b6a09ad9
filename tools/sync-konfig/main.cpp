// VYXsync_Konfig: which data the sync API exchanges. Edits the files of its own program folder (the
// executable's, or the one given by --home DIR).
#include <QApplication>
#include <cstring>

#include "common/gui/dialogs.h"
#include "common/gui/translation.h"
#include "tools/sync-konfig/frmmain.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VYXsync Konfiguration"));
    vyx::gui::InstallGermanQtTranslation();
    QApplication::setApplicationDisplayName(QStringLiteral("VYXsync Konfiguration"));
    std::string folder = QCoreApplication::applicationDirPath().toStdString();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--home") == 0) folder = argv[i + 1];
    if (folder.empty() || folder.back() != '/') folder += '/';

    vyx::TSyncKonfig konfig(folder);
    vyx::Tfrmmain* window = nullptr;
    auto dialogs = vyx::gui::CreateQtDialogs([&window]() -> QWidget* { return window; });
    vyx::TSyncContext context{konfig, *dialogs, {}};
    vyx::Tfrmmain main(context);
    window = &main;
    main.show();
    return app.exec();
}
