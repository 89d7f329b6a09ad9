/*
 * Runs the MariaDB client tools as child processes to dump a database into a file and to load such
 * a file back. Both directions write the account to a temporary option file, build the arguments
 * around it and hand them to RunProcess with the Idle and Cancel callbacks. A dump goes to a raw
 * file, is checked for its closing line, copied without DEFINER clauses and renamed to the target.
 * A restore checks the USE lines, makes a filtered copy and feeds it to a probe database before
 * the live one. Tool failures come back as text in the result, while a temporary file that can't
 * be created raises an exception.
 */
#include "vyxkonfig/backup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "common/processrunner.h"
#include "common/textutil.h"

namespace vyx {

namespace {
// A new file of mode 0600 in the temporary folder; its descriptor is open for writing.
int MakeTempFile(std::string& name) {
    // The caller has to close the descriptor and remove the file. mkstemp replaces the X
    // characters in place, so it gets a writable, null-terminated copy of the template.
    std::string tmpl = IncludeTrailingSlash(TempDirectory()) + "vyxkonfig-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0)
        throw std::runtime_error(std::string("Temporäre Datei nicht anlegbar: ") + std::strerror(errno));
    name = buf.data();
    ::fchmod(fd, 0600);
    return fd;
}

// A defaults file of mode 0600 with the account, removed with the object.
class TDefaultsFile {
public:
    explicit TDefaultsFile(const TVYXDatabaseConnectionInfo& k) {
        int fd = MakeTempFile(FName);
        // Option-file values in quotes; backslashes are escapes there.
        auto quoted = [](const std::string& v) {
            // A value with a double quote but no single one goes in single quotes, others in
            // double quotes: a"b becomes 'a"b', and a\b becomes "a\\b".
            std::string q =
                v.find('"') == std::string::npos || v.find('\'') != std::string::npos ? "\"" : "'";
            return q + ReplaceAll(v, "\\", "\\\\") + q;
        };
        std::string text = "[client]\nuser=" + quoted(k.Username) + "\npassword=" + quoted(k.Password) + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        // A short write counts as a failure too. The destructor doesn't run for an object whose
        // constructor throws, so the file is removed here.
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

// The option file has to come directly after the program, because the client tools accept
// --defaults-extra-file only as the first option. The password travels in that file and so doesn't
// appear among the arguments. `defaults` must outlive the run, since the list holds just the
// file's name.
std::vector<std::string> ConnectionArgs(const std::string& program, const TDefaultsFile& defaults,
                                        const TVYXDatabaseConnectionInfo& k) {
    std::vector<std::string> args{program,
                                  "--defaults-extra-file=" + defaults.Name(),
                                  "--host=" + k.ServerName,
                                  "--port=" + std::to_string(k.ServerPort),
                                  "--protocol=TCP",
                                  "--ssl",
                                  "--default-character-set=utf8mb4"};
    // With a CA file the tools verify the server's certificate and name.
    if (!k.CACertificate.empty()) {
        args.push_back("--ssl-ca=" + k.CACertificate);
        args.push_back("--ssl-verify-server-cert");
    }
    return args;
}

// A tool that never started has no exit code to report, so it gets its own text. For one that ran,
// its trimmed error output is appended if there is any.
std::string Outcome(const char* what, const TProcessResult& r) {
    if (!r.Started) return std::string(what) + " konnte nicht gestartet werden: " + r.StartError;
    std::string m = std::string(what) + " ist fehlgeschlagen (Exit-Code " + std::to_string(r.ExitCode) + ")";
    std::string err = Trim(r.ErrorOutput);
    if (!err.empty()) m += ":\n" + err;
    return m;
}

// Doubling the backticks inside keeps a name such as a`b one identifier: `a``b`.
std::string Quoted(const std::string& name) {
    return "`" + ReplaceAll(name, "`", "``") + "`";
}

bool IsDatabaseLine(const std::string& line) {
    return StartsText("CREATE DATABASE ", line) || StartsText("USE ", line);
}

// Copies a dump line by line through `filter` (which may drop a line by returning false).
bool CopyDump(const std::string& from, const std::string& to, const std::function<bool(std::string&)>& filter,
              std::string& error) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        error = "Die Datei " + from + " kann nicht gelesen werden.";
        return false;
    }
    // Creating the file with mode 0600 comes before the stream opens it, since std::ofstream would
    // leave the mode of a new file to the umask. A file that already exists keeps its mode.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "Die Datei " + to + " kann nicht geschrieben werden: " + std::strerror(errno);
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    ::close(fd);
    std::string line;
    while (std::getline(in, line)) {
        // The filter gets the line by reference, so its changes are what is written below.
        if (!filter(line)) continue;
        // getline removes the newline, so it is put back; a last line without one gains it.
        out << line << '\n';
    }
    // Flushing first lets a failed write of buffered data, for example on a full disk, show up in
    // the check below.
    out.flush();
    if (!out) {
        error = "Die Datei " + to + " kann nicht geschrieben werden.";
        return false;
    }
    return true;
}

// The last line that is not empty ("-- Dump completed on …" when the tool got to its end).
bool DumpComplete(const std::string& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff size = in.tellg();
    // The tail is enough to find the closing line and spares reading a big dump: with 10000 bytes
    // the read starts at 5904, and a file of up to 4096 bytes is read whole.
    std::streamoff from = size > 4096 ? size - 4096 : 0;
    in.seekg(from);
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = tail.find_last_not_of("\r\n ");
    // An empty file, or a tail of nothing but line ends and spaces, counts as incomplete.
    if (end == std::string::npos) return false;
    size_t start = tail.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string last = tail.substr(start, end + 1 - start);
    return StartsStr("-- Dump completed", last);
}

// An empty temporary file, removed with the object.
class TTempFile {
public:
    TTempFile() { ::close(MakeTempFile(FName)); }
    ~TTempFile() { ::unlink(FName.c_str()); }
    const std::string& Name() const { return FName; }

private:
    std::string FName;
};
} // namespace

std::string TBackupRunner::WithoutDefiner(const std::string& Zeile) {
    // Rows of data may contain the word DEFINER as text, so INSERT lines are left alone.
    if (StartsText("INSERT ", Zeile) || Zeile.find("DEFINER") == std::string::npos) return Zeile;
    // User and host may each be in backticks, in single quotes or bare. The bare forms stop at an
    // asterisk, a slash or white space, so the mark that closes a version comment survives. CREATE
    // DEFINER=`a`@`%` PROCEDURE becomes CREATE PROCEDURE.
    static const std::regex definer(
        R"(DEFINER\s*=\s*(`(?:[^`]|``)*`|'(?:[^'\\]|\\.)*'|[^\s@*/]+)\s*@\s*(`(?:[^`]|``)*`|'(?:[^'\\]|\\.)*'|[^\s*/]+)\s*)",
        std::regex::icase);
    return std::regex_replace(Zeile, definer, "", std::regex_constants::format_first_only);
}

std::string TBackupRunner::ProbeDatabase(const std::string& Datenbank) {
    // MariaDB allows 64 characters in a database name and the suffix takes 8, so the name is cut
    // to 56: one of 60 ASCII letters loses its last four.
    return Datenbank.substr(0, 56) + "_restore";
}

TBackupErgebnis TBackupRunner::BackupDatabase(const std::string& Ziel,
                                              const TVYXDatabaseConnectionInfo& Konto) {
    TBackupErgebnis e;
    if (Konto.Password.empty()) {
        e.Meldung = "Ohne Passwort für den Benutzeraccount ist leider kein Backup über diesen Weg möglich.";
        return e;
    }
    TDefaultsFile defaults(Konto);
    std::vector<std::string> args = ConnectionArgs(DumpProgram, defaults, Konto);
    // One consistent read of the InnoDB tables instead of table locks: the system keeps writing.
    for (const char* a : {"--opt", "--single-transaction", "--skip-lock-tables", "--quote-names",
                          "--routines", "--triggers", "--databases"})
        args.push_back(a);
    // What follows --databases is read as database names, so the name comes last. The option also
    // puts the USE line into the dump by which RestoreDatabase tells whose dump it is.
    args.push_back(Konto.DatabaseName);
    // Both working files lie in the target's folder, so the final rename stays within one file
    // system. For target a.sql and process 4711 they are a.sql.tmp4711 and a.sql.tmp4711.roh.
    std::string tmp = Ziel + ".tmp" + std::to_string(::getpid());
    std::string raw = tmp + ".roh";
    TProcessOptions o;
    o.StdoutFile = raw;
    // The tool's output goes straight to the raw file, so the file's growing size serves as the
    // progress; as long as stat fails, none is reported.
    o.Idle = [&] {
        if (Progress) {
            struct stat st {};
            if (::stat(raw.c_str(), &st) == 0) Progress(uint64_t(st.st_size));
        }
        if (Idle) Idle();
    };
    o.Cancel = Cancel;
    TProcessResult r = RunProcess(args, o);
    e.Ausgefuehrt = r.Started;
    auto cleanup = [&] {
        DeleteFileIfExists(raw);
        DeleteFileIfExists(tmp);
    };
    // Checked before Succeeded(), so that a cancelled run gets its own message and not that of a
    // failed tool.
    if (r.Cancelled) {
        cleanup();
        e.Meldung = "Die Datensicherung wurde abgebrochen; es wurde keine Datei geschrieben.";
        return e;
    }
    if (!r.Succeeded()) {
        cleanup();
        e.Meldung = Outcome("Die Datensicherung", r);
        return e;
    }
    if (!DumpComplete(raw)) {
        cleanup();
        e.Meldung = "Die Datensicherung ist unvollständig (das Ende der Datei fehlt); sie wurde nicht "
                    "gespeichert.";
        return e;
    }
    std::string error;
    if (!CopyDump(
            raw, tmp,
            [](std::string& line) {
                line = WithoutDefiner(line);
                return true;
            },
            error)) {
        cleanup();
        e.Meldung = error;
        return e;
    }
    DeleteFileIfExists(raw);
    // The target is first touched here, so an earlier backup of that name survives the failures
    // above.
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

// A file that can't be opened gives an empty list, and repeated names stay in it.
std::vector<std::string> TBackupRunner::DumpDatabases(const std::string& Datei) {
    std::vector<std::string> result;
    std::ifstream in(Datei, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!StartsText("USE ", line)) continue;
        // USE `my``db`; is cut to `my``db`; here, then loses the semicolon and the outer
        // backticks, and the doubled backtick becomes one: my`db.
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
    // One foreign name is enough to refuse the file. A dump without USE lines passes, as there is
    // nothing to compare.
    for (const std::string& db : DumpDatabases(Datei))
        if (!SameText(db, Konto.DatabaseName)) {
            e.Meldung = "Die Datensicherung gehört zur Datenbank \"" + db + "\", nicht zu \"" +
                        Konto.DatabaseName + "\"; sie wird nicht eingespielt.";
            return e;
        }
    // The statements of the dump without its database lines (the target is given to the client) and
    // without DEFINER clauses.
    TTempFile statements;
    std::string error;
    if (!CopyDump(
            Datei, statements.Name(),
            [](std::string& line) {
                // A USE line left in would switch the client away from the database named on its
                // command line, so the trial load would reach the live database instead of the
                // probe.
                if (IsDatabaseLine(line)) return false;
                line = WithoutDefiner(line);
                return true;
            },
            error)) {
        e.Meldung = error;
        return e;
    }
    TDefaultsFile defaults(Konto);
    // Starts one client process per call: `sql` goes through --execute, a dump through standard
    // input, and an empty `sql` or `database` adds no argument. The calls share one option file,
    // which is removed when the method returns.
    auto run = [&](const std::string& database, const std::string& input, const std::string& sql) {
        std::vector<std::string> args = ConnectionArgs(ClientProgram, defaults, Konto);
        if (!sql.empty()) args.push_back("--execute=" + sql);
        if (!database.empty()) args.push_back(database);
        TProcessOptions o;
        o.StdinFile = input;
        o.Idle = Idle;
        o.Cancel = Cancel;
        return RunProcess(args, o);
    };
    const std::string probe = ProbeDatabase(Konto.DatabaseName);
    // Dropping first clears a probe left over from an earlier run, on which CREATE DATABASE would
    // fail.
    const std::string dropProbe = "DROP DATABASE IF EXISTS " + Quoted(probe);
    TProcessResult r = run("", "",
                           dropProbe + "; CREATE DATABASE " + Quoted(probe) +
                               " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    e.Ausgefuehrt = r.Started;
    if (!r.Succeeded()) {
        e.Meldung =
            Outcome("Das Einspielen der Datensicherung", r) + "\nDie Probe-Datenbank \"" + probe +
            "\" konnte nicht angelegt werden; das Konto braucht alle Rechte auf sie. Die Datenbank \"" +
            Konto.DatabaseName + "\" ist unverändert.";
        return e;
    }
    // The dump is tried on the probe first: a dump that fails there leaves the live database as it is.
    r = run(probe, statements.Name(), "");
    if (!r.Succeeded()) {
        run("", "", dropProbe);
        e.Meldung = r.Cancelled ? std::string("Das Einspielen der Datensicherung wurde abgebrochen.")
                                : Outcome("Das Einspielen der Datensicherung", r);
        e.Meldung += "\nDie Datenbank \"" + Konto.DatabaseName + "\" ist unverändert.";
        return e;
    }
    // The result of the drop isn't checked: a probe that stays behind is dropped at the start of
    // the next restore.
    run("", "", dropProbe);
    r = run(Konto.DatabaseName, statements.Name(), "");
    if (!r.Succeeded()) {
        // Unlike the messages above, this one doesn't call the live database unchanged, because
        // statements that ran before the failure may already have taken effect.
        e.Meldung = Outcome("Das Einspielen der Datensicherung", r);
        return e;
    }
    e.Erfolg = true;
    e.Meldung = "Die Datensicherung wurde eingespielt.";
    return e;
}

} // namespace vyx
