/*
 * Reads and edits INI files without keeping them open. The reading methods go through Load, which
 * parses the file into a TParsed and shares it until the file's time, size or inode changes; names
 * are looked up in lower case. The writing methods bypass the parsed form: they hand Modify a
 * function that edits the raw lines, so comments, order and spelling of the other lines survive.
 * Modify locks the folder, reads the file afresh, replaces it by rename and drops the cache, so
 * the next read sees the change.
 */
#include "common/inifile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textutil.h"

namespace vyx {

namespace {
// The handler belongs to the whole process, not to one TIniFile, hence a lock of its own beside
// FCacheLock.
std::mutex gWarnLock;
std::function<void(const std::string&)> gWarnHandler;

struct TEntry {
    std::string Key;
    std::string Value;
};

// Trims the value and removes one pair of surrounding quotes, as the profile functions do.
std::string CleanValue(std::string_view raw) {
    std::string v = Trim(raw);
    // Trimming came first, so blanks inside the quotes survive. A lone quote or two different ones
    // stay part of the value.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

// Text behind the closing bracket is ignored: "[ Main ] x" gives "Main", and "[]" is a section
// with an empty name.
bool IsSectionLine(std::string_view t, std::string& name) {
    std::string s = Trim(t);
    if (s.size() < 2 || s.front() != '[') return false;
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    name = Trim(std::string_view(s).substr(1, close - 1));
    return true;
}

// Splits at the first '=', so "a = b=c" gives key "a" and value "b=c". A ';' or '#' makes a
// comment only at the start of the line; further on it belongs to the value.
bool IsKeyLine(std::string_view t, std::string& key, std::string& value) {
    std::string s = TrimLeft(t);
    if (s.empty() || s[0] == ';' || s[0] == '#' || s[0] == '[') return false;
    size_t eq = s.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(std::string_view(s).substr(0, eq));
    if (key.empty()) return false;
    value = CleanValue(std::string_view(s).substr(eq + 1));
    return true;
}

// One CRLF anywhere makes CRLF the ending that Modify writes for the whole file. A final line
// break adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text gives none.
std::vector<std::string> SplitLines(const std::string& text, std::string& eol) {
    std::vector<std::string> lines;
    eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

std::string LowerKey(std::string_view s) {
    return Utf8LowerCase(s);
}
} // namespace

struct TIniFile::TParsed {
    struct TSection {
        std::string Name;
        std::vector<TEntry> Entries;
        std::map<std::string, size_t> Index; // lower-case key -> first entry
    };
    // The indexes hold positions, not pointers, because push_back may move the elements.
    std::vector<TSection> Sections;
    std::map<std::string, size_t> SectionIndex; // lower-case name -> first section

    // The result points into this TParsed, so a caller must hold the shared_ptr from Load while
    // using it.
    const TSection* Find(std::string_view name) const {
        auto it = SectionIndex.find(LowerKey(name));
        return it == SectionIndex.end() ? nullptr : &Sections[it->second];
    }
};

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

void TIniFile::SetWarningHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> l(gWarnLock);
    gWarnHandler = std::move(handler);
}

void TIniFile::Warn(std::string_view section, std::string_view key, std::string_view value) const {
    std::function<void(const std::string&)> h;
    {
        // The handler is copied under the lock and called without it, so it may itself call
        // SetWarningHandler without blocking forever.
        std::lock_guard<std::mutex> l(gWarnLock);
        h = gWarnHandler;
    }
    if (h)
        h("Ungültiger Zahlenwert \"" + std::string(value) + "\" für [" + std::string(section) + "] " +
          std::string(key) + " in " + FFileName + ", Vorgabewert wird verwendet.");
}

// A missing or unreadable file gives an empty result that is not cached, so readers fall back to
// their defaults and a file created later is noticed. A stored result is not changed any more: a
// reader keeps its snapshot while another thread replaces the cache.
std::shared_ptr<const TIniFile::TParsed> TIniFile::Load() const {
    struct stat st;
    if (stat(FFileName.c_str(), &st) != 0) {
        return std::make_shared<TParsed>();
    }
    {
        std::lock_guard<std::mutex> l(FCacheLock);
        int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // The inode is compared too, because a file renamed into place can have the size and time
        // of the old one.
        if (FCache && mt == FCacheMTime && int64_t(st.st_size) == FCacheSize &&
            int64_t(st.st_ino) == FCacheIno)
            return FCache;
    }
    // Reading and parsing run without the lock. Two threads may parse the same file at once; the
    // later result stays in the cache.
    std::string bytes;
    if (!ReadFileBytes(FFileName, bytes)) return std::make_shared<TParsed>();
    std::string eol;
    auto lines = SplitLines(DecodeTextBytes(bytes), eol);
    auto parsed = std::make_shared<TParsed>();
    // Null until the first section line: key lines above it belong to no section and are skipped.
    TParsed::TSection* current = nullptr;
    for (auto& line : lines) {
        std::string name, key, value;
        if (IsSectionLine(line, name)) {
            auto lower = LowerKey(name);
            auto it = parsed->SectionIndex.find(lower);
            if (it == parsed->SectionIndex.end()) {
                parsed->Sections.push_back({name, {}, {}});
                parsed->SectionIndex[lower] = parsed->Sections.size() - 1;
                // A later push_back may invalidate this pointer, but the same branch then sets it
                // anew.
                current = &parsed->Sections.back();
            } else {
                // A section written twice continues the first one.
                current = &parsed->Sections[it->second];
            }
        } else if (current && IsKeyLine(line, key, value)) {
            auto lower = LowerKey(key);
            // With "x=1" and later "X=2" the value stays "1", also when the second line stands in
            // a repeated section.
            if (!current->Index.count(lower)) {
                current->Entries.push_back({key, value});
                current->Index[lower] = current->Entries.size() - 1;
            }
        }
    }
    std::lock_guard<std::mutex> l(FCacheLock);
    FCache = parsed;
    // The stamp comes from the stat made before the read. If the file changed in between, the
    // stamp is the older one and the next Load parses again.
    FCacheMTime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    FCacheSize = int64_t(st.st_size);
    FCacheIno = int64_t(st.st_ino);
    return parsed;
}

bool TIniFile::SectionExists(std::string_view section) const {
    return Load()->Find(section) != nullptr;
}

// Tells a missing key (nullopt) from an empty one: "x=" gives an empty string. ReadString passes
// that on, while ReadInteger and ReadBool take the default for it without a warning.
std::optional<std::string> TIniFile::ReadValue(std::string_view section, std::string_view key) const {
    auto p = Load();
    auto s = p->Find(section);
    if (!s) return std::nullopt;
    auto it = s->Index.find(LowerKey(key));
    if (it == s->Index.end()) return std::nullopt;
    return s->Entries[it->second].Value;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return ReadValue(section, key).has_value();
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
    auto v = ReadValue(section, key);
    return v ? *v : std::string(def);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
    auto v = ReadValue(section, key);
    if (!v || v->empty()) return def;
    auto n = TryStrToInt(*v);
    if (!n) {
        Warn(section, key, *v);
        return def;
    }
    return *n;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    auto v = ReadValue(section, key);
    if (!v || v->empty()) return def;
    auto n = TryStrToInt(*v);
    if (!n) {
        Warn(section, key, *v);
        return def;
    }
    return *n != 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> r;
    auto p = Load(); // held: a range over a member of the temporary would outlive it
    for (auto& s : p->Sections) r.push_back(s.Name);
    return r;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> r;
    auto p = Load();
    if (auto s = p->Find(section))
        for (auto& e : s->Entries) r.push_back(e.Key);
    return r;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> r;
    auto p = Load();
    if (auto s = p->Find(section))
        for (auto& e : s->Entries) r.emplace_back(e.Key, e.Value);
    return r;
}

// `edit` returns false to leave the file untouched. It must not write to an INI file in the same
// folder: each call opens its own descriptor, so the inner flock would wait for the outer one
// forever. For the same reason threads of one process exclude each other here. The folder must
// exist, the file need not.
void TIniFile::Modify(const std::function<bool(std::vector<std::string>&)>& edit) {
    // Writers lock the folder itself (flock on its descriptor): no lock file stays beside the settings.
    std::string lockName = ExtractFileDir(FFileName);
    // "/a.ini" locks the root folder, plain "a.ini" the working directory.
    if (lockName.empty()) lockName = FFileName.rfind('/', 0) == 0 ? "/" : ".";
    // closing the descriptor ends the lock
    TFileDescriptor lockFd(::open(lockName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lockFd)
        throw std::runtime_error("INI-Datei " + FFileName +
                                 " kann nicht gesperrt werden: " + std::strerror(errno));
    // A signal may interrupt the wait; only then is the lock tried again.
    while (flock(lockFd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw std::runtime_error("INI-Datei " + FFileName +
                                     " kann nicht gesperrt werden: " + std::strerror(errno));
    }
    std::string bytes, eol = "\n";
    std::vector<std::string> lines;
    struct stat st;
    bool exists = stat(FFileName.c_str(), &st) == 0;
    // Read under the lock and not taken from the cache, so the edit builds on what the previous
    // writer left.
    if (exists && ReadFileBytes(FFileName, bytes)) lines = SplitLines(DecodeTextBytes(bytes), eol);
    if (!edit(lines)) return;
    std::string out;
    for (auto& l : lines) {
        out += l;
        out += eol;
    }
    // Same folder, because rename replaces a file in one step only within one file system. Readers
    // see the old or the new content, not a half-written file.
    std::string tmp = FFileName + ".tmp" + std::to_string(getpid());
    TFileDescriptor fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, exists ? (st.st_mode & 07777) : 0640));
    if (!fd)
        throw std::runtime_error("INI-Datei " + FFileName +
                                 " kann nicht geschrieben werden: " + std::strerror(errno));
    if (exists) {
        // The umask cuts the mode given to open, so the old file's permissions are set once more.
        if (fchmod(fd.Get(), st.st_mode & 07777) != 0) { /* keep going with the default mode */
        }
        if (fchown(fd.Get(), st.st_uid, st.st_gid) != 0) { /* not owner: keep ours */
        }
    }
    if (!WriteAll(fd.Get(), out)) {
        // Closing and unlinking may change errno, so it is kept for the message.
        int e = errno;
        fd.Close();
        ::unlink(tmp.c_str());
        throw std::runtime_error("INI-Datei " + FFileName +
                                 " kann nicht geschrieben werden: " + std::strerror(e));
    }
    // The content goes to disk before the name moves; otherwise a crash could leave the name on an
    // empty file.
    fsync(fd.Get());
    fd.Close();
    if (::rename(tmp.c_str(), FFileName.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("INI-Datei " + FFileName +
                                 " kann nicht geschrieben werden: " + std::strerror(e));
    }
    std::lock_guard<std::mutex> l(FCacheLock);
    FCache.reset();
}

namespace {
// Index range [begin, end) of the first section named `section` (end = next section line), or begin = npos.
// Searching from `from` finds the next section of that name.
void FindSectionRange(const std::vector<std::string>& lines, std::string_view section, size_t& header,
                      size_t& end, size_t from = 0) {
    header = std::string::npos;
    end = lines.size();
    std::string name;
    for (size_t i = from; i < lines.size(); ++i) {
        if (IsSectionLine(lines[i], name)) {
            // Any section line ends the range, even one of the same name. For "[A]", "x=1", "[B]"
            // and section "a" this gives header 0 and end 2; for the last section end stays at the
            // number of lines.
            if (header != std::string::npos) {
                end = i;
                return;
            }
            if (LowerKey(name) == LowerKey(section)) header = i;
        }
    }
}
} // namespace

// Only the first part of a repeated section is searched. If the key stands only in a later part, a
// new line goes into the first one, and as the first occurrence wins on reading, the new value
// counts.
void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    std::string line = std::string(key) + "=" + std::string(value);
    Modify([&](std::vector<std::string>& lines) {
        size_t header, end;
        FindSectionRange(lines, section, header, end);
        if (header == std::string::npos) {
            if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(line);
            return true;
        }
        std::string k, v;
        for (size_t i = header + 1; i < end; ++i) {
            if (IsKeyLine(lines[i], k, v) && LowerKey(k) == LowerKey(key)) {
                // An identical line needs no write, so the file keeps its time and inode.
                if (lines[i] == line) return false;
                lines[i] = line;
                return true;
            }
        }
        // The new key goes above the blank lines that separate the next section: with "[A]",
        // "x=1", "", "[B]" end is 3 and the line is inserted at 2.
        size_t at = end;
        while (at > header + 1 && Trim(lines[at - 1]).empty()) --at;
        lines.insert(lines.begin() + long(at), line);
        return true;
    });
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

// A section written twice reads as one, so deleting covers every part of it.
void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    Modify([&](std::vector<std::string>& lines) {
        bool changed = false;
        size_t header, end;
        for (FindSectionRange(lines, section, header, end); header != std::string::npos;
             FindSectionRange(lines, section, header, end, end)) {
            std::string k, v;
            // Runs backwards, so erasing shifts only lines already checked. All duplicates go,
            // since otherwise the next one would become the value. Lowering end keeps it on the
            // next section line, where the search continues.
            for (size_t i = end; i-- > header + 1;) {
                if (IsKeyLine(lines[i], k, v) && LowerKey(k) == LowerKey(key)) {
                    lines.erase(lines.begin() + long(i));
                    --end;
                    changed = true;
                }
            }
        }
        return changed;
    });
}

void TIniFile::EraseSection(std::string_view section) {
    Modify([&](std::vector<std::string>& lines) {
        bool changed = false;
        size_t header, end;
        for (FindSectionRange(lines, section, header, end); header != std::string::npos;
             FindSectionRange(lines, section, header, end, header)) {
            // Comments and blank lines of the section go with it. The following line moves up to
            // header, so the next search starts there.
            lines.erase(lines.begin() + long(header), lines.begin() + long(end));
            changed = true;
        }
        return changed;
    });
}

} // namespace vyx
