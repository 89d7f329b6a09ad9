/*
 * Supplies the default help addresses, which point into the installed documentation, and lets a
 * settings file replace either one.
 */
#include "common/inifile.h"
#include "vyxkonfig/konfigcontext.h"

#ifndef VYX_DOCS_DIR
// Must be a string literal, because it is joined with its neighbours at compile time.
#define VYX_DOCS_DIR "/usr/share/doc/vyxweb"
#endif

namespace vyx {

std::string TKonfigContext::StandardHilfeURL() {
    return "file://" VYX_DOCS_DIR "/desktop.md#the-configuration-program-vyxkonfig";
}

std::string TKonfigContext::StandardBackupHilfeURL() {
    return "file://" VYX_DOCS_DIR "/desktop.md#backup-and-restore";
}

void TKonfigContext::LadeHilfeAdressen(const std::string& IniFile) {
    TIniFile ini(IniFile);
    HilfeURL = ini.ReadString("Hilfe", "Adresse", HilfeURL);
    BackupHilfeURL = ini.ReadString("Hilfe", "Datensicherung", BackupHilfeURL);
}

} // namespace vyx
