#pragma once
// VYXServer.ini for a page that needs the database: a stored password this machine cannot read is asked
// for and saved, so the page goes on.

#include <string>

#include "common/vyxserverkonfig.h"
#include "vyxkonfig/konfigcontext.h"

namespace vyx {

// Reads the file (its errors are raised). When its Password_enc cannot be read here, asks for the
// password in a masked box and writes it protected into the file; cancelling raises the German reason.
TVYXServerKonfig ServerKonfigMitKennwort(TKonfigContext& Context, const std::string& IniFile);

} // namespace vyx
