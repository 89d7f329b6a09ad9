/*
 * Writes log entries as single lines to a file opened for appending. Add leads to WriteLine, which
 * drops entries above the current level, formats the rest and normally writes them with FLock held
 * shared. When the file is closed or the day has changed, it takes the lock exclusively, rotates,
 * opens and then writes; so a closed log opens itself with the next entry. The methods ending in
 * Locked, the rotation and the header expect the caller to hold FLock exclusively. Entries that
 * fail are counted and reported in the file once writing works again.
 */
#include "common/logfile.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"
#include "common/version.h"

namespace vyx {

namespace {
std::mutex gInfoLock;
std::string gBeschreibung, gComments;

// Indexed by character code, so the order must stay: code 10 gives "<LF>".
const char* kCtrlNames[32] = {"<NUL>", "<SOH>", "<STX>", "<ETX>", "<EOT>", "<ENQ>", "<ACK>", "<BEL>",
                              "<BS>",  "<HT>",  "<LF>",  "<VT>",  "<FF>",  "<CR>",  "<SO>",  "<SI>",
                              "<DLE>", "<DC1>", "<DC2>", "<DC3>", "<DC4>", "<NAK>", "<SYN>", "<ETB>",
                              "<CAN>", "<EM>",  "<SUB>", "<ESC>", "<FS>",  "<GS>",  "<RS>",  "<US>"};

// The format may contain at most three conversions, all %s. Results beyond 2047 bytes are cut off.
std::string Fmt(const char* f, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, f, a.c_str(), b.c_str(), c.c_str());
    return buf;
}

std::string OsName() {
    std::string pretty;
    std::string data;
    if (ReadFileBytes("/etc/os-release", data)) {
        for (auto& line : SplitString(data, '\n')) {
            if (StartsStr("PRETTY_NAME=", line)) {
                // 12 is the length of "PRETTY_NAME=". Surrounding quotes are then removed.
                pretty = line.substr(12);
                if (pretty.size() >= 2 && pretty.front() == '"') pretty = pretty.substr(1, pretty.size() - 2);
            }
        }
    }
    struct utsname u;
    std::string kernel;
    if (uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
    if (pretty.empty()) return kernel;
    return pretty + " (" + kernel + ")";
}

std::string HostName() {
    // The zeroed buffer and the size less one keep a terminating zero even when the name is cut.
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

// The effective user counts, the one whose rights the log file is written with. Without a passwd
// entry its number is shown.
std::string UserName() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : std::to_string(geteuid());
}
} // namespace

TProgrammInfo ReadProgrammInfo(const std::string& fileName) {
    TProgrammInfo info;
    std::string self = ExecutablePath();
    info.Dateiname = fileName.empty() ? self : fileName;
    // The paths are compared as text: another spelling of the program's own path counts as another
    // file.
    if (!fileName.empty() && fileName != self) return info; // no version information of other files
    std::lock_guard<std::mutex> l(gInfoLock);
    info.Beschreibung = gBeschreibung;
    info.Comments = gComments;
    info.FileVersion = VYX_FILE_VERSION;
    info.ProductVersion = VYX_PRODUCT_VERSION;
    return info;
}

// The header reads these texts when the log is opened, so they must be set before that to appear
// in it.
void SetProgrammBeschreibung(const std::string& beschreibung, const std::string& comments) {
    std::lock_guard<std::mutex> l(gInfoLock);
    gBeschreibung = beschreibung;
    gComments = comments;
}

const char* LogLevelWord(int level) {
    static const char* words[10] = {"EMERGENCY", "ALERT", "CRITICAL", "FEHLER",  "Warnung",
                                    "Hinweis",   "Info",  "Debug",    "Debug 1", "Debug 2"};
    return (level >= 0 && level <= 9) ? words[level] : "?";
}

// Keeps an entry on one line: "a\nb" becomes "a<LF>b". Bytes from 32 up pass unchanged, UTF-8
// included.
std::string TVYXLogFileBasics::ReplaceNotPrintableChars(std::string_view text) {
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        // Where char is signed, UTF-8 bytes are negative; without the cast they would count as
        // less than 32 and index before the table.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32)
            r += kCtrlNames[u];
        else
            r += c;
    }
    return r;
}

TLogFile::TLogFile() = default;

TLogFile::TLogFile(const std::string& dateiname, int logLevel, int logRotation) {
    sDateiname = dateiname;
    iLogLevel = logLevel;
    // Both flags come from the bit mask and must be set before Open, which reads them. A mask of 0
    // also turns off the rotation at start that is on by default.
    bRotateLogFileDaily = (logRotation & logrotDaily) != 0;
    bRotateLogFileAtStart = (logRotation & logrotStartup) != 0;
    Open();
}

TLogFile::~TLogFile() {
    Close();
}

void TLogFile::SetDateiname(const std::string& name) {
    std::unique_lock<std::shared_mutex> l(FLock);
    // Rotation renames the file by sDateiname, so the name must keep matching the open file.
    if (bStarted)
        throw std::runtime_error("Eigenschaft kann nur bei geschlossener Log-Datei geändert werden");
    sDateiname = name;
}

std::string TLogFile::Dateiname() const {
    std::unique_lock<std::shared_mutex> l(FLock);
    return sDateiname;
}

void TLogFile::SetLogLevel(int level) {
    std::unique_lock<std::shared_mutex> l(FLock);
    bool changed = iLogLevel.exchange(level) != level;
    // The header named the level of the start: a new one in force gets its own line.
    if (changed && bStarted) WriteLevelLine();
}

int TLogFile::LogLevel() const {
    std::unique_lock<std::shared_mutex> l(FLock);
    return iLogLevel;
}

bool TLogFile::Started() const {
    std::unique_lock<std::shared_mutex> l(FLock);
    return bStarted;
}

// While the log is open, the new name is ignored but the level still takes effect, without the
// line SetLogLevel would write. Failures are thrown, so the result is not false.
bool TLogFile::Open(const std::string& dateiname, int logLevel) {
    std::unique_lock<std::shared_mutex> l(FLock);
    if (!bStarted) sDateiname = dateiname;
    iLogLevel = logLevel;
    OpenLocked();
    return true;
}

bool TLogFile::Open() {
    std::unique_lock<std::shared_mutex> l(FLock);
    OpenLocked();
    return true;
}

bool TLogFile::Close() {
    std::unique_lock<std::shared_mutex> l(FLock);
    CloseLocked();
    return true;
}

void TLogFile::CloseLocked() {
    if (bStarted) {
        fLog.Reset();
    }
    bStarted = false;
}

// Rotation comes before open, which would otherwise continue the old file. bStarted is set only
// after a successful open, so after an exception the next entry tries again.
void TLogFile::OpenLocked() {
    if (bStarted) return;
    if (sDateiname.empty()) throw std::runtime_error("Keine Log-Datei vorhanden.");
    std::string dir = ExtractFileDir(sDateiname);
    if (!dir.empty() && !ForceDirectories(dir))
        throw std::runtime_error("Verzeichnis für die Log-Datei kann nicht erstellt werden.");
    if (!sFolderLogFilesOld.empty() && !ForceDirectories(sFolderLogFilesOld))
        throw std::runtime_error("Verzeichnis für rotierte Log-Dateien kann nicht erstellt werden.");
    if (bRotateLogFileAtStart) RotateAtStart();
    fLog.Reset(::open(sDateiname.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    if (!fLog) throw std::runtime_error("Keine Log-Datei vorhanden.");
    bStarted = true;
    dtOpenLogFile = Now();
    WriteHeader();
}

// A second start on one day must not overwrite the first file: after app_<day>.lastlog come
// app_<day>_#001.lastlog, then #002. Errors are swallowed, because logging matters more than
// rotating; the old file is then continued.
void TLogFile::RotateAtStart() {
    try {
        if (!FileExists(sDateiname)) return;
        std::string day = FormatDateTime("yyyy_mm_dd", Now());
        std::string base = ChangeFileExt(ExtractFileName(sDateiname), "");
        std::string folder = sFolderLogFilesOld.empty() ? ExtractFileDir(sDateiname) : sFolderLogFilesOld;
        std::string candidate = JoinPath(folder, base + "_" + day + ".lastlog");
        for (int counter = 1; PathExists(candidate); ++counter) {
            char num[16];
            std::snprintf(num, sizeof num, "%03d", counter);
            candidate = JoinPath(folder, base + "_" + day + "_#" + num + ".lastlog");
        }
        if (!ForceDirectories(ExtractFileDir(candidate))) return;
        RenameFile(sDateiname, candidate);
    } catch (...) {
    }
}

void TLogFile::RotateDaily() {
    try {
        // named after the day of the file's last entry
        std::string day = FormatDateTime("yyyy_mm_dd", dtOpenLogFile.load());
        std::string base = ChangeFileExt(ExtractFileName(sDateiname), "");
        std::string folder = sFolderLogFilesOld.empty() ? ExtractFileDir(sDateiname) : sFolderLogFilesOld;
        std::string target = JoinPath(folder, base + "_" + day + ".log");
        // Without the folder the log stays open and the entry goes to the old file. WriteLine then
        // moves dtOpenLogFile to today, so the next attempt waits for another change of day.
        if (!ForceDirectories(ExtractFileDir(target))) return;
        CloseLocked();
        // An existing target is not overwritten. The closed file keeps its name, and WriteLine
        // opens it again.
        if (!PathExists(target)) RenameFile(sDateiname, target);
    } catch (...) {
    }
}

bool TLogFile::WriteRaw(std::string_view line) {
    if (!fLog) return false;
    std::string l(line);
    // The line end is joined on before writing; in a second write another thread's line could land
    // in between.
    l += "\r\n";
    if (WriteAll(fLog.Get(), l)) return true;
    ReportWriteFailure(errno);
    return false;
}

// Threads may run this at the same time under the shared lock, so the counter is atomic.
// exchange(0) hands the whole count to one thread, and if the notice itself fails, the count is
// added back for the next entry.
void TLogFile::WriteEntry(const std::string& line, const std::string& prefix) {
    if (!WriteRaw(line)) {
        ++FLostEntries;
        return;
    }
    // Writing works again: the gap is named once.
    if (uint64_t lost = FLostEntries.exchange(0)) {
        std::string word = LogLevelWord(3);
        word.resize(std::max<size_t>(word.size(), 9), ' ');
        if (!WriteRaw(prefix + word + " | " + std::to_string(lost) +
                      " Einträge konnten nicht in die Log-Datei geschrieben werden (Schreibfehler, etwa ein "
                      "voller Datenträger)."))
            FLostEntries += lost;
    }
}

// Uses the steady clock, so setting the system time does not disturb the interval. After a report
// at second 100, second 159 stays silent and 160 reports again.
void TLogFile::ReportWriteFailure(int error) {
    // the entry is lost; standard error (the journal) hears of it once a minute
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = FLastWriteFailure.load();
    if (last != 0 && now - last < 60) return;
    // Of several threads that fail together, only the one that replaces the old value prints.
    if (!FLastWriteFailure.compare_exchange_strong(last, now)) return;
    std::fprintf(stderr, "Log-Datei %s: Eintrag konnte nicht geschrieben werden (%s).\n", sDateiname.c_str(),
                 std::strerror(error));
    std::fflush(stderr);
}

// Lines go through WriteRaw, so failed header lines are not counted as lost entries. Exceptions
// end the header but not the opening of the log.
void TLogFile::WriteHeader() {
    try {
        TProgrammInfo info = ReadProgrammInfo();
        std::string desc = info.Beschreibung;
        if (desc.empty()) desc = ChangeFileExt(ExtractFileName(info.Dateiname), "");
        WriteRaw(std::string(80, '='));
        WriteRaw(Fmt(" %-46s gestartet %s", desc, FormatDateTime("dd.mm.yyyy hh:nn:ss", Now())));
        WriteRaw(std::string(80, '-'));
        WriteRaw(Fmt(" %-14s %s", "Programm", info.Dateiname));
        WriteRaw(Fmt(" %-14s %-15s %s", "FileVersion", info.FileVersion, "(Code-Stand dieser Komponente)"));
        WriteRaw(Fmt(" %-14s %-15s %s", "ProductVersion", info.ProductVersion,
                     info.ProductVersion == "0.0.0.0" ? "(nicht über ein Setup ausgeliefert)"
                                                      : "(Produktversion des Setups)"));
        if (!info.Comments.empty()) WriteRaw(Fmt(" %-14s %s", "Herkunft", info.Comments));
        WriteRaw(" " + Fmt("%-14s", "System") + " " + HostName() + " | " + OsName() + " | Benutzer " +
                 UserName());
        WriteLevelLine();
        WriteRaw(std::string(80, '='));
    } catch (...) {
    }
}

void TLogFile::WriteLevelLine() {
    try {
        const char* rot = bRotateLogFileDaily && bRotateLogFileAtStart ? "täglich und bei Programmstart"
                          : bRotateLogFileDaily                        ? "täglich"
                          : bRotateLogFileAtStart                      ? "bei Programmstart"
                                                                       : "keine";
        WriteRaw(" " + Fmt("%-14s", "Log-Level") + " " + std::to_string(iLogLevel.load()) + " (" +
                 Trim(LogLevelWord(iLogLevel.load())) + ") | Rotation: " + rot);
    } catch (...) {
    }
}

void TLogFile::Add(int logLevel, std::string_view text) {
    WriteLine(logLevel, text);
}

// Larger numbers mean less important: at level 5 an entry of level 6 is dropped here, before any
// lock or formatting.
void TLogFile::WriteLine(int logLevel, std::string_view text) {
    if (logLevel > iLogLevel.load()) return;
    TDateTime now = Now();
    std::string word = LogLevelWord(logLevel);
    // Pads to 9 characters, the length of "EMERGENCY", so the columns line up.
    word.resize(std::max<size_t>(word.size(), 9), ' ');
    TDateParts p = DecodeDateTime(now);
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%02d.%02d.%02d | %02d:%02d:%02d | ", p.Day, p.Month, p.Year % 100,
                  p.Hour, p.Minute, p.Second);
    std::string line = prefix + word + " | " + ReplaceNotPrintableChars(text);
    // Reads bStarted, so it may be called only with FLock held.
    auto due = [&] { return !bStarted || (bRotateLogFileDaily && !SameDay(dtOpenLogFile.load(), now)); };
    {
        std::shared_lock<std::shared_mutex> l(FLock);
        if (!due()) {
            WriteEntry(line, prefix);
            // Moves with every entry, so rotation compares against the day of the last entry and
            // not of the opening. It is atomic because several writers store it under the shared
            // lock.
            dtOpenLogFile.store(now);
            return;
        }
    }
    // A shared lock cannot be turned into an exclusive one. Between the two another thread may
    // have rotated or opened the file, so both conditions are tested again.
    std::unique_lock<std::shared_mutex> l(FLock);
    if (bStarted && bRotateLogFileDaily && !SameDay(dtOpenLogFile.load(), now)) RotateDaily();
    if (!bStarted) OpenLocked();
    WriteEntry(line, prefix);
    dtOpenLogFile.store(now);
}

} // namespace vyx
