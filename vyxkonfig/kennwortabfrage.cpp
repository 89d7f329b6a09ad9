/*
 * Loads the server settings and, if the stored password is unreadable, replaces it with one the
 * user types.
 */
#include "vyxkonfig/kennwortabfrage.h"

#include <stdexcept>

#include "common/fremdkennwort.h"
#include "common/inifile.h"

namespace vyx {

TVYXServerKonfig ServerKonfigMitKennwort(TKonfigContext& Context, const std::string& IniFile) {
    TVYXServerKonfig k;
    k.Dateiname = IniFile;
    k.FremdesKennwortZulassen = true;
    k.LadeEinstellungen();
    if (!k.KennwortNichtLesbar) return k;
    const std::string grund = KennwortFehlerText();
    auto passwort = Context.Dialogs.InputPassword("Kennwort der Datenbank", grund);
    // Cancelled or left empty: the stored password stays as it is.
    if (!passwort || passwort->empty()) throw std::runtime_error(grund);
    TIniFile ini(IniFile);
    TVYXServerKonfig::WriteDatenbankPasswort(ini, *passwort);
    // The settings were loaded before the new password was written, so the returned copy is
    // brought up to date by hand.
    k.VYXDatenbank.Password = *passwort;
    k.KennwortNichtLesbar = false;
    return k;
}

} // namespace vyx
