#pragma once
// Program folders in temporary directories and the server started in-process.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/service.h"
#include "core/settings.h"

namespace vyx::test {

// A temporary folder, removed with its content at destruction.
class TTempDir {
public:
    explicit TTempDir(const std::string& prefix = "vyxtest");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; } // without trailing "/"
    std::string File(const std::string& rel) const { return FPath + "/" + rel; }
    void Write(const std::string& rel, const std::string& content) const;
    std::string Read(const std::string& rel) const;

private:
    std::string FPath;
};

// The root of this process's temporary files (set up by the test main).
const std::string& TestTempRoot();

// vyxweb.ini text for the test database and a server on port 0 without TLS; `extra` lines are
// appended as given (section headers included). Without a [VYX-Server] section in `extra`, the incident
// server is 127.0.0.1:1 without a pass phrase (the link stays closed).
std::string DefaultIni(const std::string& extra = std::string());
// The same for another database.
std::string DefaultIniFor(const TDatabaseOptions& db, const std::string& extra = std::string());

// A program folder with its vyxweb.ini, set as the process's program folder.
class TTestProgramFolder {
public:
    explicit TTestProgramFolder(const std::string& ini = DefaultIni());
    ~TTestProgramFolder();
    const std::string& Path() const { return FDir.Path(); }
    std::string File(const std::string& rel) const { return FDir.File(rel); }
    void Write(const std::string& rel, const std::string& content) const { FDir.Write(rel, content); }
    std::string Read(const std::string& rel) const { return FDir.Read(rel); }
    std::string LogText() const; // vyxweb.log

private:
    TTempDir FDir;
};

// Gives the service RSA key pairs made once per process (2048 bits) instead of new 4096-bit pairs.
void UseCachedKeyPairs(Tvyxwebservice& service);

// The whole server started in-process on its own program folder; stopped again without ending the
// process. `configure` runs after the subsystems registered (to add or replace hooks).
class TTestServer {
public:
    explicit TTestServer(const std::string& ini = DefaultIni(), bool registerModules = true);
    ~TTestServer();
    bool Start(const std::function<void(Tvyxwebservice&)>& configure = {});
    void Stop();
    Tvyxwebservice& Service() { return *FService; }
    TTestProgramFolder& Folder() { return FFolder; }
    std::string LogText() const { return FFolder.LogText(); }
    int ExitCode() const { return FExitCode; }
    bool Exited() const { return FExited; }
    // The port of the HTTP server once started.
    int Port() const;

private:
    TTestProgramFolder FFolder;
    std::unique_ptr<Tvyxwebservice> FService;
    bool FRegister;
    int FExitCode = -1;
    bool FExited = false;
};

} // namespace vyx::test
