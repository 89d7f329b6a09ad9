#pragma once
// The web server's database connection as the desktop programs read it from vyxweb.ini [Database]:
// Hostname, Database, User, Port and CACertificate as the server reads them, always over TLS.

#include <string>

#include "common/db.h"

namespace vyx {

class TIniFile;

// The connection with the given password (Hostname "127.0.0.1", Database "VYXdb", User "root", Port 3306
// when missing).
TDBConfig VyxwebDBConfig(const TIniFile& Ini, const std::string& Passwort);

// The stored password: DPAPIUnprotect of Passwort_enc when that key exists (raises for a value this
// machine cannot read), else the plain Passwort (missing: empty).
std::string VyxwebDBPasswort(const TIniFile& Ini);

} // namespace vyx
