/*
 * Builds the surroundings of a server test: temporary folders below one root for the process, an
 * ini file pointing at the test database, and a service run inside the test process. TTestServer
 * owns a program folder holding the ini; Start makes that folder current, then creates, configures
 * and starts the service, and Stop takes it down again. RSA keys are generated once and copied for
 * each service.
 */
#include "support/testenv.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/crypto.h"
#include "modules.h"
#include "support/testdb.h"

namespace vyx::test {

namespace {
std::atomic<int> gCounter{0};

// lstat does not follow links, so a symbolic link is removed itself and its target stays
// untouched. Contents go first because rmdir accepts only empty folders.
void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (auto& e : ListDirectory(path)) RemoveTree(path + "/" + e.Name);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

std::once_flag gKeysOnce;
std::string gKeyDir;
} // namespace

const std::string& TestTempRoot() {
    static std::string root = [] {
        std::string r = TempDirectory() + "/vyxtest-" + std::to_string(getpid());
        ForceDirectories(r);
        std::atexit([] {
            // The path is built anew instead of using `root`: this handler is registered before
            // `root` is fully constructed, so at exit `root` is already destroyed when it runs.
            if (!std::getenv("VYX_TEST_KEEP_FILES"))
                RemoveTree(TempDirectory() + "/vyxtest-" + std::to_string(getpid()));
        });
        return r;
    }();
    return root;
}

TTempDir::TTempDir(const std::string& prefix) {
    FPath = TestTempRoot() + "/" + prefix + "-" + std::to_string(++gCounter);
    // A folder of this name can be left from an earlier process with the same id, for instance
    // when files were kept; the test must start with an empty one.
    RemoveTree(FPath);
    if (!ForceDirectories(FPath)) throw std::runtime_error("Testordner nicht anlegbar: " + FPath);
}

TTempDir::~TTempDir() {
    if (!std::getenv("VYX_TEST_KEEP_FILES")) RemoveTree(FPath);
}

void TTempDir::Write(const std::string& rel, const std::string& content) const {
    std::string path = File(rel);
    // Lets `rel` name a file in subfolders that do not exist yet.
    ForceDirectories(ExtractFileDir(path));
    if (!WriteFileBytes(path, content)) throw std::runtime_error("Testdatei nicht schreibbar: " + path);
}

std::string TTempDir::Read(const std::string& rel) const {
    std::string data;
    // A failed read is not reported; `data` starts empty, so a missing log reads as no text.
    ReadFileBytes(File(rel), data);
    return data;
}

std::string DefaultIni(const std::string& extra) {
    return DefaultIniFor(TestDatabase(), extra);
}

// Lays `extra` over the defaults line by line: "[HTTP-Server]" followed by "Port=8080" changes
// that port and leaves SSL and HTTP2 at 0. Unknown sections and keys are appended in the order
// given.
std::string DefaultIniFor(const TDatabaseOptions& db, const std::string& extra) {
    // Sections of the default file; keys given in `extra` take the place of the defaults.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections = {
        {"Database",
         {{"Database", db.Database},
          {"Hostname", db.Hostname},
          {"Port", std::to_string(db.Port)},
          {"User", db.User},
          {"Passwort", db.Passwort},
          {"CACertificate", db.CACertificate}}},
        {"HTTP-Server", {{"Port", "0"}, {"SSL", "0"}, {"HTTP2", "0"}}},
        {"VYX-Server", {{"Host", "127.0.0.1"}, {"Port", "1"}}},
    };
    auto find = [&](const std::string& name) -> std::vector<std::pair<std::string, std::string>>* {
        for (auto& [n, keys] : sections)
            if (SameText(n, name)) return &keys;
        return nullptr;
    };
    std::vector<std::pair<std::string, std::string>>* current = nullptr;
    for (auto& raw : SplitString(extra, '\n')) {
        std::string line = Trim(raw);
        // The size check excludes "[]", so a section needs a name of at least one character.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            std::string name = line.substr(1, line.size() - 2);
            current = find(name);
            if (!current) {
                sections.push_back({name, {}});
                // Must be taken after push_back, which may move the sections and make earlier
                // pointers into the vector invalid.
                current = &sections.back().second;
            }
            continue;
        }
        size_t eq = line.find('=');
        // Lines before the first section header, blank lines and lines without "=" are dropped.
        if (!current || eq == std::string::npos) continue;
        // Split at the first "=", so a value may contain more of them: "a=b=c" gives key a and
        // value b=c.
        std::string key = Trim(line.substr(0, eq)), value = line.substr(eq + 1);
        bool replaced = false;
        for (auto& [k, v] : *current)
            if (SameText(k, key)) {
                v = value;
                replaced = true;
            }
        if (!replaced) current->push_back({key, value});
    }
    std::string ini;
    for (auto& [name, keys] : sections) {
        ini += "[" + name + "]\n";
        for (auto& [k, v] : keys) ini += k + "=" + v + "\n";
        ini += "\n";
    }
    return ini;
}

TTestProgramFolder::TTestProgramFolder(const std::string& ini) : FDir("home") {
    // Written before the folder becomes the program folder, so the ini is in place for whoever
    // looks there.
    FDir.Write("vyxweb.ini", ini);
    SetProgramFolder(FDir.Path());
}

TTestProgramFolder::~TTestProgramFolder() = default;

std::string TTestProgramFolder::LogText() const {
    return FDir.Read("vyxweb.log");
}

void UseCachedKeyPairs(Tvyxwebservice& service) {
    // Generating a 2048-bit pair is slow, so one pair serves all services of the process. Each
    // gets copies under its own prefix, with the private key readable by the owner alone.
    std::call_once(gKeysOnce, [] {
        gKeyDir = TestTempRoot() + "/cached-keys";
        ForceDirectories(gKeyDir);
        GenerateRSAKeyPair(gKeyDir, "cached", 2048);
    });
    service.KeyPairGenerator = [](const std::string& folder, const std::string& prefix) {
        for (const char* kind : {"private", "public"}) {
            std::string data;
            ReadFileBytes(RSAKeyFileName(gKeyDir, "cached", kind), data);
            WriteFileBytes(RSAKeyFileName(folder, prefix, kind), data,
                           std::string(kind) == "private" ? 0600 : 0644);
        }
    };
}

TTestServer::TTestServer(const std::string& ini, bool registerModules)
    : FFolder(ini), FRegister(registerModules) {}

TTestServer::~TTestServer() {
    Stop();
}

bool TTestServer::Start(const std::function<void(Tvyxwebservice&)>& configure) {
    // Set again although the constructor of the folder did so: another program folder may have
    // been made since, and the service must start with its own.
    SetProgramFolder(FFolder.Path());
    FService = std::make_unique<Tvyxwebservice>();
    // The hook keeps `this`, so the object must stay in place and outlive the service; the
    // destructor sees to that by calling Stop.
    FService->ExitHook = [this](int code) {
        FExitCode = code;
        FExited = true;
    };
    UseCachedKeyPairs(*FService);
    if (FRegister) RegisterModules(*FService);
    // Runs last before the start, so a test can replace anything set above, including the exit
    // hook and the key generator.
    if (configure) configure(*FService);
    FService->RunInBackground();
    return FService->ServiceStart();
}

void TTestServer::Stop() {
    if (!FService) return;
    // A service that did not start or has already stopped skips ServiceStop but is still shut
    // down. The reset at the end makes a second Stop, such as the destructor's, do nothing.
    if (FService->Started && !FService->Stopped) FService->ServiceStop();
    FService->Quit();
    FService->Shutdown();
    FService.reset();
}

int TTestServer::Port() const {
    // Ask after Start: without a service, before the start or after Stop, the answer is 0.
    return FService ? FService->HTTPPort : 0;
}

} // namespace vyx::test
