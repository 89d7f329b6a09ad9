#pragma once
// What every page of the configuration program is given: the service control and the dialogs.

#include <stdexcept>
#include <string>

#include "common/gui/dialogs.h"
#include "vyxkonfig/services.h"

namespace vyx {

struct TKonfigContext {
    TServiceControl& Services;
    gui::TDialogs& Dialogs;
    // What "Hilfe" and "Informationen zu automatischen Backups" open (LadeHilfeAdressen).
    std::string HilfeURL = StandardHilfeURL();
    std::string BackupHilfeURL = StandardBackupHilfeURL();

    // The documentation's sections on the program, as shipped beside the sources.
    static std::string StandardHilfeURL();
    static std::string StandardBackupHilfeURL();
    // [Hilfe] Adresse and [Hilfe] Datensicherung of the given settings file (vyxkonfig.ini beside the
    // program); a missing key keeps the default.
    void LadeHilfeAdressen(const std::string& IniFile);
};

// The program folder of a service; raises when it is not known (no path is built from an empty folder).
inline std::string KnownServiceFolder(const TServiceControl& Services, const std::string& Name) {
    std::string folder = Services.ServiceGetBinaryFolder(Name);
    if (folder.empty())
        throw std::runtime_error(
            "Der Programmordner des Dienstes " + Name + " ist nicht bekannt" +
            (Services.LastError().empty() ? std::string(".") : ": " + Services.LastError()));
    return folder;
}

// VYXServer.ini in the program folder of the incident server's service.
inline std::string VYXServerIniPath(const TServiceControl& Services) {
    return KnownServiceFolder(Services, kServiceVYXServer) + "VYXServer.ini";
}

} // namespace vyx
