/*
 * Keeps two settings of vyxapi.ini in process-wide variables: without the file they stay 0 and
 * empty, while a file that lacks the separator key gives "_".
 */
#include "api/apinamen.h"

#include "common/inifile.h"
#include "core/filemanagement.h"

namespace vyx {

namespace {
int gNameModus = 0;
std::string gNameTrennzeichen;
} // namespace

void LoadApiNameSettings() {
    gNameModus = 0;
    gNameTrennzeichen.clear();
    const std::string file = FindAppPath("vyxapi.ini");
    if (file.empty()) return;
    TIniFile ini(file);
    gNameModus = ini.ReadInteger("Benutzer", "NameModus", 0);
    gNameTrennzeichen = ini.ReadString("Benutzer", "NameTrennzeichen", "_");
}

int NameModus() {
    return gNameModus;
}

const std::string& NameTrennzeichen() {
    return gNameTrennzeichen;
}

} // namespace vyx
