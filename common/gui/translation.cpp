/*
 * Loads Qt's German texts into a translator and registers it with the application object, which
 * must already exist.
 */
#include "common/gui/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace vyx::gui {

bool InstallGermanQtTranslation() {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    // The application is its parent and deletes it at the end.
    auto* translator = new QTranslator(app);
    if (!translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace vyx::gui
