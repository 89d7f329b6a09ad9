// Sondar: repairs and tests the web server's database credentials in vyxweb.ini of its own program folder
// (the executable's, or the one given by --home DIR). Working credentials end it at once with exit code 0,
// without a window; otherwise its dialog asks for them (exit code 1 when it is closed without success).
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <cstring>

#include "common/gui/dialogs.h"
#include "tools/db-konfig/frmmain.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sondar"));
    std::string folder = QCoreApplication::applicationDirPath().toStdString();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--home") == 0) folder = argv[i + 1];
    if (folder.empty() || folder.back() != '/') folder += '/';

    vyx::TSondar sondar(folder);
    vyx::Tfrmmain* window = nullptr;
    auto dialogs = vyx::gui::CreateQtDialogs([&window]() -> QWidget* { return window; });
    vyx::Tfrmmain dialog(sondar, *dialogs);
    window = &dialog;
    if (dialog.FormShow()) return 0;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    dialog.exec();
    return dialog.Erfolgreich() ? 0 : 1;
}
