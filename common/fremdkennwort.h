#pragma once
// A stored protected password that this machine cannot read, said in an administrator's terms.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/dpapi.h"
#include "common/fileutil.h"

namespace vyx {

inline constexpr const char* kKennwortNichtLesbar =
    "Das gespeicherte Kennwort konnte auf diesem Rechner nicht gelesen werden (die Datei wurde auf einem "
    "anderen Rechner geschrieben). Bitte geben Sie das Kennwort neu ein.";

// Why a stored password cannot be read: the machine key is not readable for this account, or the value
// was protected under another machine's key.
inline std::string KennwortFehlerText() {
    std::string key = MachineKeyPath();
    if (FileExists(key) && ::access(key.c_str(), R_OK) != 0)
        return "Der Schlüssel " + key +
               " für gespeicherte Kennwörter ist für dieses Benutzerkonto nicht lesbar (das Konto gehört "
               "nicht zur Gruppe vyxweb).";
    return kKennwortNichtLesbar;
}

// The stored password in clear, or nothing when this machine cannot read it.
inline std::optional<std::string> DPAPIUnprotectLokal(std::string_view Text) {
    try {
        return DPAPIUnprotect(Text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace vyx
