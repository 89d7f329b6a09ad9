#pragma once
// The log file: one text file with levels 0 to 9, rotation daily and at start, a header block at every
// open, one flushed line per entry.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/filedescriptor.h"
#include "common/sysformat.h"

namespace vyx {

struct TProgrammInfo {
    std::string Dateiname;
    std::string Beschreibung;
    std::string FileVersion;
    std::string ProductVersion;
    std::string Comments;
};

// The program information of the given file; of the running program when the name is empty.
// Only the running program has version information (the constants CMake writes).
TProgrammInfo ReadProgrammInfo(const std::string& fileName = std::string());
// The running program's description and comments (its "FileDescription" and "Comments").
void SetProgrammBeschreibung(const std::string& beschreibung, const std::string& comments = std::string());

enum TLogRotationFlag { logrotDaily = 1, logrotStartup = 2 };

const char* LogLevelWord(int level);

class TVYXLogFileBasics {
public:
    virtual ~TVYXLogFileBasics() = default;
    static std::string ReplaceNotPrintableChars(std::string_view text);
};

class TLogFile : public TVYXLogFileBasics {
public:
    TLogFile();
    TLogFile(const std::string& dateiname, int logLevel, int logRotation);
    ~TLogFile() override;
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    bool Open(const std::string& dateiname, int logLevel);
    bool Open();
    bool Close();
    void Add(int logLevel, std::string_view text);

    // Raises "Eigenschaft kann nur bei geschlossener Log-Datei geändert werden" while open.
    void SetDateiname(const std::string& name);
    std::string Dateiname() const;
    void SetLogLevel(int level);
    int LogLevel() const;
    bool Started() const;

    bool bRotateLogFileDaily = false;
    bool bRotateLogFileAtStart = true;
    std::string sFolderLogFilesOld;

protected:
    virtual void WriteLine(int logLevel, std::string_view text);

private:
    void OpenLocked();
    void CloseLocked();
    void RotateAtStart();
    void RotateDaily();
    // False when the line could not be written.
    bool WriteRaw(std::string_view line);
    // An entry; the first one written after lost ones is followed by their count.
    void WriteEntry(const std::string& line, const std::string& prefix);
    void WriteHeader();
    void WriteLevelLine();
    // One line to standard error per minute while entries cannot be written.
    void ReportWriteFailure(int error);

    // Lines are written while the lock is held shared: writes to a file opened for appending land
    // whole and one after the other; opening, closing and rotating hold it exclusively.
    mutable std::shared_mutex FLock;
    std::atomic<TDateTime> dtOpenLogFile{0};
    std::atomic<int> iLogLevel{5};
    std::string sDateiname;
    bool bStarted = false;
    TFileDescriptor fLog;
    std::atomic<int64_t> FLastWriteFailure{0}; // steady seconds of the last report, 0: none yet
    std::atomic<uint64_t> FLostEntries{0};     // entries not written since the last one that was
};

} // namespace vyx
