// Sondar: repairs and tests the web server's database credentials in vyxweb.ini of its own program folder
// (the executable's, or the one given by --home DIR). Working credentials end it at once with exit code 0,
// without a window; otherwise its dialog asks for them (exit code 1 when it is closed without success).
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/gui/dialogs.h"
#include "common/gui/translation.h"
#include "tools/db-konfig/frmmain.h"

int main(int argc, char** argv) {
    std::string folder;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--home") == 0) folder = argv[i + 1];
    if (folder.empty()) {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        folder = n > 0 ? std::string(exe, size_t(n)) : std::string("./");
        folder.erase(folder.rfind('/') + 1);
    }
    if (folder.back() != '/') folder += '/';

    // Working credentials need no window system at all.
    vyx::TSondar sondar(folder);
    const vyx::TStartErgebnis start = sondar.Starten();
    if (start.Angemeldet) return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sondar"));
    vyx::gui::InstallGermanQtTranslation();
    vyx::Tfrmmain* window = nullptr;
    auto dialogs = vyx::gui::CreateQtDialogs([&window]() -> QWidget* { return window; });
    vyx::Tfrmmain dialog(sondar, *dialogs);
    window = &dialog;
    dialog.Anzeigen(start);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    dialog.exec();
    return dialog.Erfolgreich() ? 0 : 1;
}
