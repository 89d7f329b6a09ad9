#include "vyxkonfig/backup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/processrunner.h"
#include "common/textutil.h"

namespace vyx {

namespace {
// A defaults file of mode 0600 with the account, removed with the object.
class TDefaultsFile {
public:
    explicit TDefaultsFile(const TVYXDatabaseConnectionInfo& k) {
        std::string tmpl = IncludeTrailingSlash(TempDirectory()) + "vyxkonfig-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0)
            throw std::runtime_error(std::string("Temporäre Datei nicht anlegbar: ") + std::strerror(errno));
        FName = name.data();
        ::fchmod(fd, 0600);
        // Option-file values in quotes; backslashes are escapes there.
        auto quoted = [](const std::string& v) {
            std::string q =
                v.find('"') == std::string::npos || v.find('\'') != std::string::npos ? "\"" : "'";
            return q + ReplaceAll(v, "\\", "\\\\") + q;
        };
        std::string text = "[client]\nuser=" + quoted(k.Username) + "\npassword=" + quoted(k.Password) + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        if (!ok) {
            ::unlink(FName.c_str());
            throw std::runtime_error("Temporäre Datei nicht schreibbar: " + FName);
        }
    }
    ~TDefaultsFile() { ::unlink(FName.c_str()); }
    const std::string& Name() const { return FName; }

private:
    std::string FName;
};

std::vector<std::string> ConnectionArgs(const std::string& program, const TDefaultsFile& defaults,
                                        const TVYXDatabaseConnectionInfo& k) {
    return {program,
            "--defaults-extra-file=" + defaults.Name(),
            "--host=" + k.ServerName,
            "--port=" + std::to_string(k.ServerPort),
            "--protocol=TCP",
            "--ssl",
            "--default-character-set=utf8mb4"};
}

std::string Outcome(const char* what, const TProcessResult& r) {
    if (!r.Started) return std::string(what) + " konnte nicht gestartet werden: " + r.StartError;
    std::string m = std::string(what) + " ist fehlgeschlagen (Exit-Code " + std::to_string(r.ExitCode) + ")";
    std::string err = Trim(r.ErrorOutput);
    if (!err.empty()) m += ":\n" + err;
    return m;
}
} // namespace

TBackupErgebnis TBackupRunner::BackupDatabase(const std::string& Ziel,
                                              const TVYXDatabaseConnectionInfo& Konto) {
    TBackupErgebnis e;
    if (Konto.Password.empty()) {
        e.Meldung = "Ohne Passwort für den Benutzeraccount ist leider kein Backup über diesen Weg möglich.";
        return e;
    }
    TDefaultsFile defaults(Konto);
    std::vector<std::string> args = ConnectionArgs(DumpProgram, defaults, Konto);
    for (const char* a : {"--opt", "--quote-names", "--routines", "--triggers", "--databases"})
        args.push_back(a);
    args.push_back(Konto.DatabaseName);
    std::string tmp = Ziel + ".tmp" + std::to_string(::getpid());
    TProcessOptions o;
    o.StdoutFile = tmp;
    o.Idle = Idle;
    TProcessResult r = RunProcess(args, o);
    e.Ausgefuehrt = r.Started;
    if (!r.Succeeded()) {
        DeleteFileIfExists(tmp);
        e.Meldung = Outcome("Die Datensicherung", r);
        return e;
    }
    if (!RenameFile(tmp, Ziel)) {
        DeleteFileIfExists(tmp);
        e.Meldung =
            "Die Datensicherung konnte nicht als " + Ziel + " gespeichert werden: " + std::strerror(errno);
        return e;
    }
    e.Erfolg = true;
    e.Meldung = "Die Datensicherung wurde in " + Ziel + " geschrieben.";
    return e;
}

std::vector<std::string> TBackupRunner::DumpDatabases(const std::string& Datei) {
    std::vector<std::string> result;
    std::ifstream in(Datei, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!StartsText("USE ", line)) continue;
        std::string name = Trim(line.substr(4));
        if (!name.empty() && name.back() == ';') name.pop_back();
        name = Trim(name);
        if (name.size() >= 2 && name.front() == '`' && name.back() == '`')
            name = ReplaceAll(name.substr(1, name.size() - 2), "``", "`");
        result.push_back(name);
    }
    return result;
}

TBackupErgebnis TBackupRunner::RestoreDatabase(const std::string& Datei,
                                               const TVYXDatabaseConnectionInfo& Konto) {
    TBackupErgebnis e;
    if (Konto.Password.empty()) {
        e.Meldung = "Ohne Passwort für den Benutzeraccount ist leider kein Restore über diesen Weg möglich.";
        return e;
    }
    if (!FileExists(Datei)) {
        e.Meldung = "Die Datei " + Datei + " wurde nicht gefunden.";
        return e;
    }
    for (const std::string& db : DumpDatabases(Datei))
        if (!SameText(db, Konto.DatabaseName)) {
            e.Meldung = "Die Datensicherung gehört zur Datenbank \"" + db + "\", nicht zu \"" +
                        Konto.DatabaseName + "\"; sie wird nicht eingespielt.";
            return e;
        }
    TDefaultsFile defaults(Konto);
    std::vector<std::string> args = ConnectionArgs(ClientProgram, defaults, Konto);
    args.push_back(Konto.DatabaseName);
    TProcessOptions o;
    o.StdinFile = Datei;
    o.Idle = Idle;
    TProcessResult r = RunProcess(args, o);
    e.Ausgefuehrt = r.Started;
    if (!r.Succeeded()) {
        e.Meldung = Outcome("Das Einspielen der Datensicherung", r);
        return e;
    }
    e.Erfolg = true;
    e.Meldung = "Die Datensicherung wurde eingespielt.";
    return e;
}

} // namespace vyx
