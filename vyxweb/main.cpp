// vyxweb: the web server of the command post, run as a foreground daemon.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <typeinfo>

#include "auth/anmelden.h"
#include "common/fileutil.h"
#include "common/inifile.h"
#include "common/logfile.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "core/service.h"
#include "core/settings.h"
#include "core/sqlcore.h"
#include "modules.h"

namespace {
// Because e is a reference to a polymorphic type, typeid yields the class that was really thrown,
// not std::exception. __cxa_demangle returns a malloc'ed buffer, so the text is copied before it
// is freed; when demangling fails, the raw type name is returned.
std::string ClassName(const std::exception& e) {
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string r = (status == 0 && d) ? d : typeid(e).name();
    std::free(d);
    return r;
}

void Usage() {
    std::printf(
        "Aufruf: vyxweb [--home ORDNER] [--install [--unit-dir ORDNER]]\n"
        "  --home ORDNER      Programmordner mit vyxweb.ini (Vorgabe: Ordner der Programmdatei)\n"
        "  --install          schreibt die systemd-Unit vyxwebservice.service\n"
        "  --unit-dir ORDNER  Zielordner der Unit (Vorgabe: /etc/systemd/system)\n"
        "  --create-admin     legt in einer Datenbank ohne Benutzer den ersten Administrator an\n"
        "                     (VYX_ADMIN_USER, VYX_ADMIN_PASSWORD; ohne Passwort wird eines erzeugt)\n");
}
// A first administrator on a database without users; the password is printed once when generated.
int CreateAdmin() {
    using namespace vyx;
    // The connection definition has to be registered before CreateFirstAdmin can use the database,
    // and the connection manager is shut down again before each return below.
    TIniFile ini(ProgramFolder() + "vyxweb.ini");
    TIniOptions options = ReadServerSettings(ini);
    RegisterConnectionDefinition(options.Database);
    const char* user = std::getenv("VYX_ADMIN_USER");
    const char* pass = std::getenv("VYX_ADMIN_PASSWORD");
    // A variable that is set but empty counts as missing: the name falls back to admin, the
    // password to the first 16 characters of a random secret.
    std::string benutzer = (user && *user) ? user : "admin";
    std::string passwort = (pass && *pass) ? pass : RandomSecret().substr(0, 16);
    const std::string funktion = "Einsatzleitung";
    if (!IsValidUtf8(benutzer) || Utf8Length(benutzer) > 20) {
        std::fprintf(stderr, "VYX_ADMIN_USER: der Benutzername darf höchstens 20 Zeichen lang sein.\n");
        DeactivateConnectionManager();
        return 2;
    }
    bool created = CreateFirstAdmin(benutzer, passwort, funktion);
    DeactivateConnectionManager();
    // Creating nobody is no error: the exit code is 0, so a repeated call in a setup script does
    // not fail.
    if (!created) return 0;
    std::printf("Erster Administrator angelegt: Benutzer \"%s\", Funktion \"%s\"", benutzer.c_str(),
                funktion.c_str());
    if (pass && *pass)
        std::printf(", Passwort aus VYX_ADMIN_PASSWORD.\n");
    else
        std::printf(", Passwort: %s (wird nur jetzt angezeigt)\n", passwort.c_str());
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    using namespace vyx;
    std::string home, unitDir;
    bool install = false, createAdmin = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value is accepted only with another argument behind it; a
        // trailing --home therefore ends in the unknown-parameter branch with exit code 2.
        if (a == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (a == "--unit-dir" && i + 1 < argc) {
            unitDir = argv[++i];
        } else if (a == "--create-admin") {
            createAdmin = true;
        } else if (a == "--install") {
            install = true;
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "Unbekannter Parameter: %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    if (!home.empty()) {
        char buf[4096];
        // A relative folder is made absolute, since --install hands it to the unit, which must not
        // depend on the current directory: data given in /srv becomes /srv/data.
        if (home[0] != '/' && getcwd(buf, sizeof buf)) home = std::string(buf) + "/" + home;
        SetProgramFolder(home);
    }
    SetProgrammBeschreibung("VYXweb");

    int exitCode = 0;
    try {
        // Tested first, so --install together with --create-admin only installs. Problems of the
        // folder preparation are printed but leave the exit code at 0.
        if (install) {
            std::string path = ServiceAfterInstall(unitDir, ExecutablePath(), ProgramFolder());
            std::printf("%s geschrieben.\n", path.c_str());
            for (const std::string& problem : PrepareServiceFolder(ProgramFolder()))
                std::fprintf(stderr, "%s\n", problem.c_str());
            return 0;
        }
        if (createAdmin) return CreateAdmin();
        // Without this, writing to a connection the client has closed would end the whole process.
        std::signal(SIGPIPE, SIG_IGN);
        auto service = std::make_unique<Tvyxwebservice>();
        // Stores the code before Quit ends Run, so that main can return it at the bottom.
        service->ExitHook = [&](int code) {
            exitCode = code;
            service->Quit();
        };
        // Registration comes before ServiceStart because the start relies on hooks set here, such
        // as InitAPI.
        RegisterModules(*service);
        service->InstallStopSignals();
        if (!service->ServiceStart()) {
            std::fprintf(stderr, "VYXweb konnte nicht gestartet werden, siehe %svyxweb.log\n",
                         ProgramFolder().c_str());
            // Shutdown also follows a failed start, which may have got part of the way.
            service->Shutdown();
            return 1;
        }
        service->Run();
        service->Shutdown();
    } catch (const std::exception& e) {
        WriteStartupFatal(ClassName(e), e.what());
        std::fprintf(stderr, "%s: %s\n", ClassName(e).c_str(), e.what());
        return 1;
    }
    return exitCode;
}
