// vyxweb: the web server of the command post, run as a foreground daemon.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <typeinfo>

#include "common/fileutil.h"
#include "common/logfile.h"
#include "core/appfolder.h"
#include "core/service.h"
#include "modules.h"

namespace {
std::string ClassName(const std::exception& e) {
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string r = (status == 0 && d) ? d : typeid(e).name();
    std::free(d);
    return r;
}

void Usage() {
    std::printf("Aufruf: vyxweb [--home ORDNER] [--install [--unit-dir ORDNER]]\n"
                "  --home ORDNER      Programmordner mit vyxweb.ini (Vorgabe: Ordner der Programmdatei)\n"
                "  --install          schreibt die systemd-Unit vyxwebservice.service\n"
                "  --unit-dir ORDNER  Zielordner der Unit (Vorgabe: /etc/systemd/system)\n");
}
} // namespace

int main(int argc, char** argv) {
    using namespace vyx;
    std::string home, unitDir;
    bool install = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (a == "--unit-dir" && i + 1 < argc) {
            unitDir = argv[++i];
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
        if (home[0] != '/' && getcwd(buf, sizeof buf)) home = std::string(buf) + "/" + home;
        SetProgramFolder(home);
    }
    SetProgrammBeschreibung("VYXweb");

    int exitCode = 0;
    try {
        if (install) {
            std::string path = ServiceAfterInstall(unitDir, ExecutablePath(), ProgramFolder());
            std::printf("%s geschrieben.\n", path.c_str());
            return 0;
        }
        std::signal(SIGPIPE, SIG_IGN);
        auto service = std::make_unique<Tvyxwebservice>();
        service->ExitHook = [&](int code) {
            exitCode = code;
            service->Quit();
        };
        RegisterModules(*service);
        service->InstallStopSignals();
        if (!service->ServiceStart()) {
            std::fprintf(stderr, "VYXweb konnte nicht gestartet werden, siehe %svyxweb.log\n",
                         ProgramFolder().c_str());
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
