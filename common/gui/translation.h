#pragma once
// Qt's own texts (standard buttons, file dialogs) in German.

namespace vyx::gui {

// Installs Qt's German translation into the running application. False when the translation files
// (Debian's qt6-translations-l10n) are missing: Qt's texts stay English then.
bool InstallGermanQtTranslation();

} // namespace vyx::gui
