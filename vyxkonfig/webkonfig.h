#pragma once
// The web server's settings file vyxweb.ini as its settings page edits it: database connection with the
// protected password, the incident server's address, the HTTPS port and TLS switch.

#include <string>
#include <vector>

namespace vyx {

struct TVyxwebFelder {
    std::string DBHost;
    std::string DBPort;
    std::string DBName;
    std::string User;
    std::string Passwort;
    std::string CACertificate;
    std::string VYXHost;
    std::string VYXPort;
    std::string HTTPPort;
    bool SSL = false;
    bool operator==(const TVyxwebFelder&) const = default;
};

// A port text must be a whole number 1..65535; else a German message naming the field.
void CheckPortText(const std::string& Text, const std::string& Feld);

class TVyxwebKonfig {
public:
    // The program folder of the web service (with trailing "/").
    void SetFolder(const std::string& Folder) { FFolder = Folder; }
    std::string FileName() const { return FFolder + "vyxweb.ini"; }

    // Reads the file (missing: the defaults) and moves a clear password to Passwort_enc. Returns the
    // message to show (a stored password this machine cannot read), else empty. Raises for a file that
    // exists but cannot be read.
    std::string Laden();
    bool Geladen() const { return FGeladen; }
    const TVyxwebFelder& Felder() const { return FFelder; }
    bool PasswortGeladen() const { return FPasswortGeladen; }

    // Checks the ports first (nothing is written when one is bad), then writes the keys. Returns the TLS
    // warning when TLS is off and no TLS proxy is used, else empty.
    std::string Speichern(const TVyxwebFelder& Felder);

private:
    std::string FFolder;
    TVyxwebFelder FFelder;
    bool FGeladen = false;
    bool FPasswortGeladen = true;
    bool FSSLProxy = false;
};

} // namespace vyx
