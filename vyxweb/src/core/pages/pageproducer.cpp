/*
 * Generates the served pages under "html" from the sources in "templates" and "custom", and caches
 * texts for later rendering. PreprocessTemplates runs under gRunLock: it writes the status
 * colours, then drives a TPageProducer through the copy list and both folders. The producer
 * recurses through includes and layouts and collects action rights in one shared TActionRights,
 * saved at the end. At service start it fills "html" directly; later runs build "html.neu" and
 * swap it in. CachedTemplate stands apart from this path, but gPreprocessRuns makes its entries be
 * checked again after a run.
 */
#include "core/pages/pageproducer.h"

#include "core/assethash.h"
#include "core/routes.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/dbpool.h"
#include "common/fileutil.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/filewatch.h"
#include "core/logging.h"
#include "core/pages/pagerender.h"
#include "core/pages/sqltags.h"
#include "core/pages/templaterechte.h"
#include "core/pages/templatetags.h"
#include "core/regex.h"
#include "core/requestfiles.h"
#include "core/service.h"
#include "core/sqlcore.h"

namespace vyx {

// --- action rights -----------------------------------------------------------------------

void TActionRights::SetActionRight(const std::string& level, const std::string& action, bool allowed) {
    // Names that would break the ini text are refused: "=" would split the key, a line break would
    // start a new line, and a leading "[", ";" or "#" would read as section or comment.
    std::string key = Trim(action);
    if (key.empty() || key.find_first_of("=\r\n") != std::string::npos || key[0] == '[' || key[0] == ';' ||
        key[0] == '#')
        throw std::runtime_error("Ungültiger Action-Name: \"" + action + "\"");
    std::string section = Trim(level);
    if (section.find_first_of("[]\r\n") != std::string::npos)
        throw std::runtime_error("Ungültiges Userlevel für Actions: \"" + level + "\"");
    TSection* s = nullptr;
    // Sections are matched without regard to case, and a new one is added when none fits, so a
    // level has one section, spelled as first declared.
    for (auto& sec : FSections)
        if (SameText(sec.Name, section)) s = &sec;
    if (!s) {
        FSections.push_back({section, {}});
        s = &FSections.back();
    }
    // A repeated action replaces the earlier value, so the last declaration wins: allowed first
    // and forbidden later ends as "0".
    for (auto& [k, v] : s->Keys)
        if (SameText(k, key)) {
            v = allowed;
            return;
        }
    s->Keys.emplace_back(key, allowed);
}

// An empty result means the action was not declared for that level, which callers can tell apart
// from a declared false.
std::optional<bool> TActionRights::Get(std::string_view level, std::string_view action) const {
    for (const auto& sec : FSections)
        if (SameText(sec.Name, Trim(level)))
            for (const auto& [k, v] : sec.Keys)
                if (SameText(k, Trim(action))) return v;
    return std::nullopt;
}

// Sections and keys come out in the order of their first declaration. An action "save" allowed for
// level "admin" gives the lines "[admin]" and "save=1", then a blank line.
std::string TActionRights::IniText() const {
    std::string r;
    for (const auto& sec : FSections) {
        r += "[" + sec.Name + "]\r\n";
        for (const auto& [k, v] : sec.Keys) r += k + "=" + (v ? "1" : "0") + "\r\n";
        r += "\r\n";
    }
    return r;
}

void TActionRights::Save(const std::string& path) const {
    ForceDirectories(ExtractFileDir(path));
    if (!WriteFileBytes(path, IniText(), 0640))
        throw std::runtime_error("Datei konnte nicht geschrieben werden: " + path);
}

// --- files ------------------------------------------------------------------------------

bool IsPreprocessedFile(std::string_view fileName) {
    std::string ext = LowerCase(ExtractFileExt(fileName));
    // Files with other extensions, such as images, are copied byte for byte by ProcessFile, as
    // decoding them as text would damage them.
    for (const char* e : {".html", ".htm", ".js", ".css", ".txt", ".sql", ".json", ".xml", ".svg"})
        if (ext == e) return true;
    return false;
}

std::string ReadTemplateText(const std::string& path) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) throw std::runtime_error("Datei nicht gefunden: " + path);
    // The mark is removed because the text may be included in the middle of another page. A file
    // can carry the mark and still hold invalid UTF-8; it is then converted from code page 1252.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bytes.erase(0, 3);
        return IsValidUtf8(bytes) ? bytes : Cp1252ToUtf8(bytes);
    }
    return DecodeTextBytes(bytes);
}

namespace {
// Device, inode, size and modification time together identify the file state that Text was read
// from. The remaining fields tell whether that state may be trusted without asking the file
// system.
struct TCachedTemplate {
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    int64_t MTimeNs = 0;
    std::shared_ptr<const TTemplateText> Text;
    // The file is looked at again after a second, or at once after a notice of its folder or a
    // preprocessing run.
    std::shared_ptr<TFolderWatch> Watch;
    uint64_t Changes = 0;
    uint64_t Run = 0;
    int64_t CheckedMs = 0;
};
std::atomic<uint64_t> gPreprocessRuns{0};
std::mutex gTemplateCacheLock;
std::map<std::string, TCachedTemplate> gTemplateCache;
// The sum of the source text sizes in gTemplateCache, changed under gTemplateCacheLock together
// with the map. Compiled forms are not counted.
size_t gTemplateCacheBytes = 0;
constexpr size_t kTemplateCacheMaxBytes = size_t{32} * 1024 * 1024;

std::shared_ptr<const TTemplateText> ReadTemplate(const std::string& path) {
    auto t = std::make_shared<TTemplateText>();
    t->Text = ReadTemplateText(path);
    // the tags of the request passes (their inner forms too) and the placeholders all begin so
    static const TRegex requestMarkup(R"(<\s*/?\s*\w*(?:if|file|sql)\b)", roIgnoreCase);
    // Plain means that neither a "{" nor an if, file or sql tag occurs, so there is nothing to
    // compile and Compiled stays unset. A new tag for the request passes has to be added to the
    // pattern, or pages using it would count as plain.
    t->Plain = t->Text.find('{') == std::string::npos && !requestMarkup.IsMatch(t->Text);
    if (!t->Plain) t->Compiled = CompilePage(t->Text);
    return t;
}
} // namespace

std::shared_ptr<const std::string> CachedTemplateText(const std::string& path) {
    auto t = CachedTemplate(path);
    // The returned pointer aims at the Text member but shares ownership of the whole template, so
    // the text stays valid after the cache drops its entry.
    return std::shared_ptr<const std::string>(t, &t->Text);
}

std::shared_ptr<const TTemplateText> CachedTemplate(const std::string& path) {
    TakeFolderNotices();
    // Taken before the file is looked at. If a run begins or ends meanwhile, the entry keeps the
    // older number and is checked again at the next call.
    const uint64_t run = gPreprocessRuns.load();
    {
        std::lock_guard<std::mutex> l(gTemplateCacheLock);
        auto it = gTemplateCache.find(path);
        // The quick way, without touching the file system, needs a folder watch, an unchanged
        // notice count, the same run number and a check less than a second old. Where no watch
        // could be had, each call goes on to stat.
        if (it != gTemplateCache.end() && it->second.Watch &&
            it->second.Watch->Changes.load() == it->second.Changes && it->second.Run == run &&
            MonotonicMSec() - it->second.CheckedMs < 1000)
            return it->second.Text;
    }
    // the folder's notices are counted from before the file is looked at
    const size_t slash = path.find_last_of('/');
    std::shared_ptr<TFolderWatch> watch =
        WatchFolder(slash == std::string::npos ? "." : path.substr(0, slash));
    const uint64_t changes = watch ? watch->Changes.load() : 0;
    struct stat st {};
    // A missing or irregular file bypasses the cache; ReadTemplate then raises the error if it
    // can't be read.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadTemplate(path);
    const int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // File times are coarse: a file changed within the last two seconds may change again with the same
    // time and size, so it is read without the cache until it has rested.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A file changed at 10.0 s is read directly at 11.5 s, as the difference is below two seconds,
    // and may enter the cache from 12.0 s on.
    if (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - mtime < 2000000000) return ReadTemplate(path);
    {
        std::lock_guard<std::mutex> l(gTemplateCacheLock);
        auto it = gTemplateCache.find(path);
        // The same file state as before: the text is kept, and renewing the check fields opens the
        // quick way for another second.
        if (it != gTemplateCache.end() && it->second.Dev == st.st_dev && it->second.Ino == st.st_ino &&
            it->second.Size == st.st_size && it->second.MTimeNs == mtime) {
            it->second.Watch = watch;
            it->second.Changes = changes;
            it->second.Run = run;
            it->second.CheckedMs = MonotonicMSec();
            return it->second.Text;
        }
    }
    // Read and compiled outside the lock, so other pages aren't held up. The file data was taken
    // before this read; a change in between leaves the entry with the older data, and the next
    // comparison with stat finds the difference.
    auto text = ReadTemplate(path);
    std::lock_guard<std::mutex> l(gTemplateCacheLock);
    TCachedTemplate& e = gTemplateCache[path];
    // Another thread may have filled the entry since the check above, or it holds an outdated
    // text; its size leaves the sum before the new one is added.
    if (e.Text) gTemplateCacheBytes -= e.Text->Text.size();
    const TCachedTemplate kept{st.st_dev, st.st_ino, st.st_size, mtime,          text,
                               watch,     changes,   run,        MonotonicMSec()};
    // When the new text would pass 32 MiB the whole cache is emptied instead of single entries
    // being chosen. That also destroys the entry `e` refers to, so it must not be used in this
    // branch. A text larger than the limit is still kept, alone.
    if (gTemplateCacheBytes + text->Text.size() > kTemplateCacheMaxBytes) {
        gTemplateCache.clear();
        gTemplateCacheBytes = 0;
        gTemplateCache[path] = kept;
    } else {
        e = kept;
    }
    gTemplateCacheBytes += text->Text.size();
    return text;
}

namespace {
std::string ProgramBase() {
    return ExcludeTrailingSlash(ProgramFolder());
}

// The path with its longest existing part as that exists, found without regard to case (the
// templates name their targets as on a file system that ignores case).
std::string ExistingCase(const std::string& full) {
    // Tries the whole path, then its parents. If "html/Admin" exists and "html/admin/new.js" is
    // asked for, the folder part becomes "html/Admin" and "new.js" is attached as written.
    std::string found = FindAppPath(full);
    if (!found.empty()) return found;
    std::string dir = ExtractFileDir(full);
    // Ends the recursion at the program folder, or when the path can't be shortened further; the
    // rest is then returned unchanged.
    if (dir.size() <= ProgramBase().size() || dir.size() >= full.size()) return full;
    return ExistingCase(dir) + "/" + ExtractFileName(full);
}

// A path to write to: below the program folder when relative; refused when it leaves the folder
// "html" of the program folder. A file or folder that exists in other case is the one written.
// With `htmlFolder` a path below "html" is written below that folder instead (and the case of its
// names is the one found there).
std::string TargetPath(const std::string& path, const std::string& htmlFolder) {
    std::string full = NormalizePath(ResolveAppPath(path));
    std::string html = ProgramFolder() + "html";
    if (!htmlFolder.empty()) {
        html = ExcludeTrailingSlash(htmlFolder);
        const std::string& p = ProgramFolder();
        // "html" must be a whole path part: "html/a.js" moves to "html.neu/a.js", while
        // "html2/a.js" does not match and is refused further down.
        if (full.size() >= p.size() + 4 && full.compare(0, p.size(), p) == 0 &&
            SameText(std::string_view(full).substr(p.size(), 4), "html") &&
            (full.size() == p.size() + 4 || full[p.size() + 4] == '/'))
            full = html + full.substr(p.size() + 4);
    }
    full = ExistingCase(full);
    // Checked after the case lookup, so the path tested is the one that will be written.
    if (!PathIsInside(full, ProgramBase()))
        throw std::runtime_error("Pfad liegt außerhalb des Programmordners: " + path);
    if (!PathIsInside(full, html))
        throw std::runtime_error("Pfad liegt außerhalb des Ordners \"html\": " + path);
    return full;
}

// The existing source below the program folder (found without regard to case); empty when there is
// none. A source that exists but leaves the program folder is refused.
std::string SourcePath(const std::string& path) {
    std::string found = FindAppPath(path);
    // An empty result from FindAppPath has two causes. If the path exists nevertheless, it leads
    // out of the program folder and is an error; otherwise the source is just absent and the
    // caller decides.
    if (found.empty() && PathExists(NormalizePath(ResolveAppPath(path))))
        throw std::runtime_error("Pfad liegt außerhalb des Programmordners: " + path);
    return found;
}

// Templates are read from the folders "templates" and "custom" only (links resolved): raises for an
// existing source `full` (of the path as written) elsewhere.
void CheckTemplateSource(const std::string& full, const std::string& path) {
    if (full.empty()) return;
    const std::string& p = ProgramFolder();
    if (!PathIsInside(full, p + "templates") && !PathIsInside(full, p + "custom"))
        throw std::runtime_error("Pfad liegt außerhalb der Ordner \"templates\" und \"custom\": " + path);
}

std::string JoinName(const std::string& folder, const std::string& name) {
    // An empty name gives the folder with a closing slash, "html/admin" becoming "html/admin/",
    // which ProcessTemplateFolder uses to name a level by folder.
    if (folder.empty()) return name;
    char last = folder.back();
    return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

// Each line ended by CR LF.
std::string CrlfLines(const std::string& text) {
    // Existing CR LF ends are not doubled, and a last line without an end gets one: "a\nb\r\nc"
    // becomes "a\r\nb\r\nc\r\n". Empty text stays empty.
    std::string r;
    r.reserve(text.size() + text.size() / 32 + 2);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        size_t lineEnd = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        r.append(text, pos, lineEnd - pos);
        r += "\r\n";
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return r;
}

// "{NAME}" placeholders of upper-case letters and "_" that a layout drops.
const TRegex& LayoutPlaceholderRegex() {
    // "{TITLE}" goes, while "{Title}" and "{X1}" stay because of the small letters and the digit.
    // CONTENT is filled after this step, and ADMINRECHTE is left in the page.
    static const TRegex re(R"(\{(?!(?:CONTENT|ADMINRECHTE)\})[A-Z][A-Z_]*\})");
    return re;
}

// Includes and layouts nest at most this deep (the shipped templates use 4 levels).
constexpr size_t kMaxIncludeDepth = 64;

// A type of its own lets ProcessTemplateFile pass this error up unwrapped; as a plain
// runtime_error each of the 64 levels would add its file name to the message.
struct TIncludeDepthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keeps a file in the chain exactly as long as it is being processed. The destructor removes it on
// exceptions too; otherwise a later use of the same file would be taken for a circular include.
struct TChainEntry {
    std::vector<std::pair<std::string, std::string>>& Chain;
    TChainEntry(std::vector<std::pair<std::string, std::string>>& chain, std::string full, std::string name)
        : Chain(chain) {
        Chain.emplace_back(std::move(full), std::move(name));
    }
    ~TChainEntry() { Chain.pop_back(); }
};
} // namespace

// --- producer ------------------------------------------------------------------------------

TPageProducer::TPageProducer(TPreprocessSettings settings, TActionRights& rights)
    : FSettings(std::move(settings)), FRights(rights) {}

// Returns the finished text of one source file and calls itself for includes and, through
// ApplyTemplateTag, for the layout. An include is therefore complete, with its own layout and
// database lists, before it enters the text around it.
std::string TPageProducer::ProcessTemplateFile(const std::string& fileName, const std::string& levelSource,
                                               const std::string& layoutOverride) {
    std::string full;
    try {
        full = SourcePath(fileName);
    } catch (const std::exception& e) {
        throw std::runtime_error("Fehler beim Prozessieren der Datei \"" + fileName + "\": " + e.what());
    }
    if (FChain.size() >= kMaxIncludeDepth) {
        // Named once, by the outermost file: the chain is too long to be told file by file.
        throw TIncludeDepthError("Einbindungen tiefer als " + std::to_string(kMaxIncludeDepth) +
                                 " Ebenen verschachtelt (bei \"" + fileName + "\")");
    }
    // Compares resolved paths, so different spellings of one file are recognised. A file that
    // includes itself through b reports "a -> b -> a". A missing file has no path to compare and
    // is reported further down.
    if (!full.empty()) {
        for (const auto& [path, name] : FChain) {
            if (path != full) continue;
            std::string chain;
            for (const auto& entry : FChain) chain += entry.second + " -> ";
            throw std::runtime_error("Zirkuläre Einbindung: " + chain + fileName);
        }
    }
    // Entered before the try block, so the handlers below still find this file in the chain: a
    // size of 1 there means the outermost file.
    TChainEntry inWork(FChain, full, fileName);
    try {
        // 2. the user level
        std::string level =
            levelSource.empty() ? UserlevelFromTemplatePath(fileName) : UserlevelFromHtmlPath(levelSource);
        CheckTemplateSource(full, fileName);
        // 3. the text
        if (full.empty()) throw std::runtime_error("Datei nicht gefunden: " + ResolveAppPath(fileName));
        std::string text = ReadTemplateText(full);
        // 4. action rights
        for (const char* kind : {"ACTION", "NOACTION"}) {
            for (const auto& block : FindCustomTags(text, kind)) {
                // The first letter separates ACTION (allowed) from NOACTION. As NOACTION is
                // handled second, it wins when a file names the same action in both.
                FRights.SetActionRight(level, block.Content, kind[0] == 'A');
                text = ReplaceText(text, block.HTML, "");
            }
        }
        // 5. product placeholders
        if (text.find('{') != std::string::npos) {
            const std::string& pv = FSettings.Produktversion;
            text = ReplaceAll(text, "{PRODUKTVERSION}", pv.empty() || pv == "0.0.0.0" ? "&mdash;" : pv);
            text = ReplaceAll(text, "{APPVERSION}", FSettings.Version);
            text = ReplaceAll(text, "{VERSION}", FSettings.AssetHash);
            text = ReplaceAll(text, "{WIKIDIR}", FSettings.WikiDir);
            text = ReplaceAll(text, "{ROLLE}", level);
        }
        // 6. includes
        for (const auto& block : FindCustomTags(text, "INC")) {
            if (FindText(text, block.HTML) == std::string::npos) continue; // an equal block already done
            // With no level source passed on, the included file takes its level from its own path
            // and declares its actions for that one, not for the level of the page that includes
            // it.
            std::string included = ProcessTemplateFile(Trim(block.Content), std::string(), std::string());
            text = ReplaceText(text, block.HTML, included);
        }
        // 7. layout
        text = ApplyTemplateTag(std::move(text), layoutOverride);
        // 8. lists from the database (row values in FILE paths stay in the folder written before them)
        if (FindText(text, "presql") != std::string::npos) {
            text = MarkFileTagFolders(text);
            // A connection is fetched just for texts that contain a list, so pages without one
            // need no database here.
            auto conn = GetDBConnection();
            ExpandPresqlTags(text, *conn);
        }
        return text;
    } catch (const TIncludeDepthError& e) {
        if (FChain.size() > 1) throw;
        throw std::runtime_error("Fehler beim Prozessieren der Datei \"" + fileName + "\": " + e.what());
    } catch (const std::exception& e) {
        // Passed on unchanged, so that callers can still recognise an unreachable database;
        // wrapping it would lose the type.
        if (IsDatabaseUnreachable(e)) throw;
        throw std::runtime_error("Fehler beim Prozessieren der Datei \"" + fileName + "\": " + e.what());
    }
}

// Puts the page into its layout. An override replaces the layout named in the page and also gives
// one to a page that names none; with neither, the text is returned as it is. Two TEMPLATE blocks
// are refused because the choice would be unclear.
std::string TPageProducer::ApplyTemplateTag(std::string text, const std::string& layoutOverride) {
    std::vector<TCustomTag> blocks = FindCustomTags(text, "TEMPLATE");
    if (blocks.size() > 1) throw std::runtime_error("Mehrere Template Tags vorhanden.");
    std::string layoutPath;
    if (blocks.size() == 1) {
        text = ReplaceText(text, blocks[0].HTML, "");
        layoutPath = layoutOverride.empty() ? Trim(blocks[0].Content) : layoutOverride;
    } else {
        if (layoutOverride.empty()) return text;
        layoutPath = layoutOverride;
    }
    std::string layout = ProcessTemplateFile(layoutPath, std::string(), std::string());
    // The remaining blocks fill the slots of the layout: a block TITLE with the content "Start"
    // replaces "{TITLE}". The block leaves the page text even when the layout has no such slot, so
    // its content is then dropped.
    for (const auto& block : FindCustomTags(text, "\\w+")) {
        if (FindText(text, block.HTML) == std::string::npos) continue;
        text = ReplaceText(text, block.HTML, "");
        std::string slot = "{" + block.Name + "}";
        if (FindText(layout, slot) != std::string::npos) layout = ReplaceText(layout, slot, block.Content);
    }
    // Unfilled slots are removed before the page text goes in, so similar placeholders in the page
    // itself survive.
    layout = LayoutPlaceholderRegex().ReplaceAll(layout, "");
    return ReplaceText(layout, "{CONTENT}", text);
}

// Writes one target from one source. The target's folder must already exist, as it is not created
// here; both callers see to that. Text types pass through the template steps, other files are
// copied unchanged.
void TPageProducer::ProcessFile(const std::string& source, const std::string& target,
                                const std::string& levelSource, const std::string& layoutOverride,
                                bool crlfLines) {
    std::string dst = TargetPath(target, FSettings.HtmlFolder);
    // The target exists (empty) before the source is read: an error leaves it empty.
    if (!WriteFileBytes(dst, "")) throw std::runtime_error("Datei konnte nicht erstellt werden: " + dst);
    std::string content;
    if (IsPreprocessedFile(source)) {
        content = ProcessTemplateFile(source, levelSource, layoutOverride);
        if (crlfLines) content = CrlfLines(content);
    } else {
        std::string src = SourcePath(source);
        CheckTemplateSource(src, source);
        if (src.empty() || !ReadFileBytes(src, content))
            throw std::runtime_error("Datei nicht gefunden: " + ResolveAppPath(source));
    }
    if (!WriteFileBytes(dst, content))
        throw std::runtime_error("Datei konnte nicht geschrieben werden: " + dst);
}

void TPageProducer::ProcessTemplateFolder(const std::string& source, const std::string& target,
                                          bool levelFromTarget, const std::string& layoutOverride) {
    // The target folder is made even when the source folder is missing, in which case nothing else
    // happens.
    EnsureFolder(TargetPath(target, FSettings.HtmlFolder));
    std::string src = SourcePath(source);
    CheckTemplateSource(src, source);
    if (src.empty() || !DirectoryExists(src)) return;
    std::string levelSource;
    // With "html/admin" as target the level is read from "html/admin/", so copied files declare
    // their actions for the role they are copied to. Otherwise it stays empty and each source path
    // decides.
    if (levelFromTarget) levelSource = JoinName(target, "");
    for (const auto& e : ListDirectory(src)) {
        // Names beginning with "_" are skipped, folders included. Such files, "_copy.txt" for one,
        // can still be used by include or by the copy list, where they are named directly.
        if (e.Name.empty() || e.Name[0] == '_') continue;
        std::string s = JoinName(source, e.Name), t = JoinName(target, e.Name);
        if (e.IsDir) {
            ProcessTemplateFolder(s, t, levelFromTarget, layoutOverride);
        } else {
            ProcessFile(s, t, levelSource, layoutOverride, false);
        }
    }
}

// Reads one line "source=target" with an optional "@" in front. "@templates/a.js = html/b.js"
// gives the two paths without blanks and sets ActionsForTargetRole. A line without "=" or with an
// empty side raises an error that quotes it.
TCopyEntry ParseCopyEntry(const std::string& line) {
    TCopyEntry entry;
    std::string rest = Trim(line);
    if (!rest.empty() && rest[0] == '@') {
        entry.ActionsForTargetRole = true;
        rest.erase(0, 1);
    }
    size_t eq = rest.find('=');
    if (eq == std::string::npos) throw std::runtime_error("_copy.txt: Ungültige Zeile: \"" + line + "\"");
    entry.Source = Trim(std::string_view(rest).substr(0, eq));
    entry.Destination = Trim(std::string_view(rest).substr(eq + 1));
    if (entry.Source.empty() || entry.Destination.empty())
        throw std::runtime_error("_copy.txt: Ungültige Zeile: \"" + line + "\"");
    // A source that exists is what the file system says (a folder "js.lib" is a folder); for one that
    // does not, a "." anywhere in the line makes the entry a file.
    std::string source = FindAppPath(entry.Source);
    if (!source.empty() && PathExists(source))
        entry.IsFile = !DirectoryExists(source);
    else
        entry.IsFile = rest.find('.') != std::string::npos;
    if (entry.ActionsForTargetRole && !entry.IsFile)
        throw std::runtime_error(
            "_copy.txt: \"@\" gilt nur für Dateien, ein Ordner meldet seine Actions ohnehin "
            "für die Zielrolle an: \"" +
            line + "\"");
    return entry;
}

void TPageProducer::ProcessCopyList() {
    // A list in "custom" replaces the one in "templates" as a whole; the two are not merged.
    // Without either there is nothing to copy.
    std::string list = FindAppPath("custom/_copy.txt");
    if (list.empty() || !FileExists(list)) list = FindAppPath("templates/_copy.txt");
    if (list.empty() || !FileExists(list)) return;
    std::string text = ReadTemplateText(list);
    for (std::string line : SplitString(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = Trim(line);
        // Blank lines and lines that begin with ";" are comments; any other line must parse, or
        // the whole run fails.
        if (t.empty() || t[0] == ';') continue;
        TCopyEntry entry = ParseCopyEntry(line);
        if (entry.IsFile) {
            std::string dst = TargetPath(entry.Destination, FSettings.HtmlFolder);
            EnsureFolder(ExtractFileDir(dst));
            // The target is passed as level source just for "@" entries; otherwise the level
            // follows from the source path. Single files from the list also get CR LF line ends,
            // which files from folders do not.
            ProcessFile(entry.Source, entry.Destination, entry.ActionsForTargetRole ? entry.Destination : "",
                        "", true);
        } else {
            ProcessTemplateFolder(entry.Source, entry.Destination, true, "");
        }
    }
}

// --- status colours --------------------------------------------------------------------------

namespace {
struct TNamedColor {
    const char* Name;
    uint32_t Value; // blue, green, red from high to low
};
const TNamedColor kColors[] = {
    {"clBlack", 0x000000},  {"clMaroon", 0x000080},  {"clGreen", 0x008000},      {"clOlive", 0x008080},
    {"clNavy", 0x800000},   {"clPurple", 0x800080},  {"clTeal", 0x808000},       {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0}, {"clRed", 0x0000FF},     {"clLime", 0x00FF00},       {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},   {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00},       {"clLtGray", 0xC0C0C0},
    {"clDkGray", 0x808080}, {"clWhite", 0xFFFFFF},   {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6},
    {"clCream", 0xF0FBFF},  {"clMedGray", 0xA4A0A0},
};
} // namespace

// Accepts a colour name from the table or a number from 0 to 0xFFFFFF, and gives no value for
// anything else. Red sits in the lowest byte, so the bytes are written in reverse: 255 becomes
// "#ff0000" and clSkyBlue, 0xF0CAA6, becomes "#a6caf0".
std::optional<std::string> ColorValueToCss(std::string_view value) {
    std::string v = Trim(value);
    if (v.empty()) return std::nullopt;
    std::optional<uint32_t> color;
    for (const auto& c : kColors)
        if (SameText(v, c.Name)) color = c.Value;
    if (!color) {
        auto n = TryStrToInt64(v);
        if (!n || *n < 0 || *n > 0xFFFFFF) return std::nullopt;
        color = uint32_t(*n);
    }
    // Room for "#", six digits and the closing zero.
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", *color & 0xFF, (*color >> 8) & 0xFF,
                  (*color >> 16) & 0xFF);
    return std::string(buf);
}

// Writes the colours stored in the table optionen as CSS variables, plus background classes for
// the names that end in COLOR. An unusable entry is logged and skipped, so one bad value doesn't
// stop the run; a missing folder or failed write does.
void WriteStatusColorsCss() {
    std::vector<std::string> lines{":root {"};
    std::vector<std::string> keys;
    {
        auto conn = GetDBConnection();
        auto skip = [](const std::string& name, const std::string& why) {
            TryWriteLog("Statusfarbe der Option \"" + name + "\" wird übersprungen: " + why, 3);
        };
        TQuery q(*conn, "SELECT name, wert FROM optionen WHERE name LIKE 'STATUS_FARBE'");
        q.Open();
        for (; !q.Eof(); q.Next()) {
            std::string name = q.Field(0).AsString(), wert = q.Field(1).AsString();
            // In LIKE the "_" stands for any one character, so "STATUSXFARBE" is found as well.
            // The digit at index 6 becomes part of the variable name: "STATUS3FARBE" yields
            // "--vyx-em-state-3-color".
            if (name.size() < 7 || !std::isdigit(static_cast<unsigned char>(name[6]))) {
                skip(name, "das siebte Zeichen des Namens ist keine Ziffer.");
                continue;
            }
            auto color = ColorValueToCss(wert);
            if (!color) {
                skip(name, "\"" + wert + "\" ist kein gültiger Farbwert.");
                continue;
            }
            lines.push_back(std::string("  --vyx-em-state-") + name[6] + "-color: " + *color + ";");
        }
        q.Close();
        q.Open("SELECT name, wert FROM optionen WHERE name LIKE '%COLOR'");
        for (; !q.Eof(); q.Next()) {
            std::string name = q.Field(0).AsString(), wert = q.Field(1).AsString();
            auto color = ColorValueToCss(wert);
            if (!color) {
                skip(name, "\"" + wert + "\" ist kein gültiger Farbwert.");
                continue;
            }
            std::string key = LowerCase(ReplaceText(name, "color", ""));
            // The key goes unescaped into variable and class names, so characters with a meaning
            // in CSS must not get through. A name such as "alertcolor" leaves "alert".
            if (key.empty() ||
                key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos) {
                skip(name, "der Name ergibt keinen Klassennamen aus a-z, 0-9, \"_\" und \"-\".");
                continue;
            }
            lines.push_back("  --vyx-tactical-state-" + key + "-color: " + *color + ";");
            keys.push_back(key);
        }
    }
    lines.push_back("}");
    // Written after the closing brace of ":root", which is why the keys were collected: the rules
    // can't stand among the variables.
    for (const auto& k : keys) {
        lines.push_back(".vyx-bg-" + k + " { background-color: var(--vyx-tactical-state-" + k + "-color); }");
        lines.push_back(".vyx-bg-" + k + ":hover { background-color: var(--vyx-tactical-state-" + k +
                        "-color); filter: brightness(90%); }");
        lines.push_back("html[data-bs-theme=\"dark\"] .vyx-bg-" + k + " { color: black; }");
    }
    std::string folder = FindAppPath("public/css/global");
    std::string path =
        (folder.empty() ? ProgramFolder() + "public/css/global" : folder) + "/statusfarben.css";
    if (folder.empty() || !DirectoryExists(folder))
        throw std::runtime_error("Die Datei \"" + path +
                                 "\" konnte nicht erstellt werden: Ordner nicht gefunden.");
    if (!WriteFileBytes(path, JoinStrings(lines, "\r\n") + "\r\n"))
        throw std::runtime_error("Die Datei \"" + path + "\" konnte nicht erstellt werden.");
}

// --- the run --------------------------------------------------------------------------------

namespace {
std::mutex gRunLock;
// Tells the registered rights object that the file has changed. Nothing happens while none is
// registered.
void ActionRightsWritten() {
    if (const TTemplateRechte* rechte = TemplateRechte()) rechte->ActionRightsWritten();
}

// The folder (below the program folder) and everything in it.
void DeleteFolder(const std::string& relative) {
    ClearFolder(relative);
    ::rmdir((ProgramFolder() + relative).c_str());
}

// Puts the folder `built` in place of `served` in one step where the file system can; the pages that
// were served end up in `built`.
bool SwapFolders(const std::string& built, const std::string& served) {
    // An exchange leaves no moment without a served folder. The steps below cover a missing
    // "html", where a plain rename is enough, and systems that don't know the exchange; other
    // errors fail at once with errno for the caller.
    if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, served.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == ENOENT && !DirectoryExists(served)) return ::rename(built.c_str(), served.c_str()) == 0;
    if (errno != EINVAL && errno != ENOSYS) return false;
    const std::string old = built + ".alt";
    // DeleteFolder takes a path relative to the program folder, so the bare name works because
    // `built` lies directly in it. Remains there would make the next rename fail.
    DeleteFolder(ExtractFileName(old));
    if (::rename(served.c_str(), old.c_str()) != 0) return false;
    // Between these renames no folder is served for a moment. If the second fails, the old pages
    // are put back.
    if (::rename(built.c_str(), served.c_str()) != 0) {
        ::rename(old.c_str(), served.c_str());
        return false;
    }
    return ::rename(old.c_str(), built.c_str()) == 0;
}

constexpr const char* kBuildFolder = "html.neu";
} // namespace

// Rebuilds all pages and the rights file. At start the old content is emptied first and the pages
// are written in place; an error then leaves a partial folder. While the service runs, pages and
// rights are made under other names and replace the served ones after success, so an error leaves
// those untouched.
void PreprocessTemplates(Tvyxwebservice& service, bool atStart) {
    // One run at a time: both kinds use fixed folder and file names and would overwrite each
    // other's work.
    std::lock_guard<std::mutex> run(gRunLock);
    // the page files checked before this run are looked at anew
    struct TForget {
        // Runs on success and on error alike, and before the run lock is released since it is
        // declared later. The same two steps at the beginning are not enough, as requests may
        // check and cache old pages during the run.
        ~TForget() {
            ForgetCheckedPageFiles();
            ++gPreprocessRuns;
        }
    } forget;
    ForgetCheckedPageFiles();
    ++gPreprocessRuns;
    const std::string P = ProgramFolder();
    const std::string actionsFile = P + "rechte/actions.dat";
    if (atStart) {
        ClearFile("rechte/actions.dat");
        ClearFolder("html");
        TryWriteLog("Ordner \"html\" geleert", 7);
    } else {
        // Clears what an interrupted run may have left, so that no outdated page gets into the new
        // set.
        DeleteFolder(kBuildFolder);
        std::string error;
        if (!ForceDirectories(P + kBuildFolder, &error))
            throw std::runtime_error("Ordner konnte nicht erstellt werden: " + P + kBuildFolder +
                                     " - Fehler: " + error);
    }
    TPreprocessSettings settings;
    TActionRights rights;
    try {
        WriteStatusColorsCss();
        // Has to come before service.AssetHash is copied to the settings, because that copy fills
        // "{VERSION}" in the pages.
        RefreshAssetHash(service);
        settings.Produktversion = service.Produktversion;
        settings.Version = service.Version;
        settings.AssetHash = service.AssetHash;
        settings.WikiDir = WikiFolder();
        // Sends every target below "html" to the build folder through TargetPath; left empty at
        // start, which writes to "html" itself.
        if (!atStart) settings.HtmlFolder = P + kBuildFolder;
        // The wiki folder and the folders from the ini file, separated by ";" with blank ones
        // dropped: "docs; ;plans" adds "docs" and "plans".
        std::vector<std::string> fileFolders{settings.WikiDir};
        if (service.IniFile)
            for (const auto& folder :
                 SplitString(service.IniFile->ReadString("Dateilinks", "Ordner", ""), ';'))
                if (!Trim(folder).empty()) fileFolders.push_back(Trim(folder));
        SetFileTagFolders(std::move(fileFolders));
        TPageProducer producer(settings, rights);
        // The order decides which source wins: later steps overwrite equal targets, so a file in
        // "custom" replaces its namesake from "templates", and both replace what the copy list
        // wrote. Rights declared twice for a level follow the same order.
        producer.ProcessCopyList();
        producer.ProcessTemplateFolder("templates", "html", false, "");
        producer.ProcessTemplateFolder("custom", "html", false, "");
    } catch (...) {
        if (atStart) {
            // the rights declared up to the failing file stay, as when each is written at once
            try {
                rights.Save(actionsFile);
                ActionRightsWritten();
            } catch (...) {
            }
        } else {
            // The served pages and rights were not touched yet, so dropping the build folder is
            // all the cleaning up needed.
            DeleteFolder(kBuildFolder);
        }
        throw;
    }
    if (atStart) {
        rights.Save(actionsFile);
    } else {
        // Written under a second name and renamed after the swap, so the old rights stay in force
        // until the new pages are in place.
        const std::string newActions = actionsFile + ".neu";
        try {
            rights.Save(newActions);
        } catch (...) {
            DeleteFolder(kBuildFolder);
            throw;
        }
        if (!SwapFolders(P + kBuildFolder, P + "html")) {
            // Saved first, because the deletions below may change errno and the message would then
            // give the wrong reason.
            int err = errno;
            DeleteFolder(kBuildFolder);
            DeleteFileIfExists(newActions);
            throw std::runtime_error("Die neuen Seiten konnten nicht an die Stelle von \"html\" treten: " +
                                     std::string(std::strerror(err)));
        }
        // Logged instead of raised: the new pages are already served at this point, so the run is
        // carried to its end.
        if (!RenameFile(newActions, actionsFile))
            TryWriteLog("Die Datei \"" + actionsFile + "\" konnte nicht ersetzt werden.", 3);
        // After the exchange this folder holds the previous pages.
        DeleteFolder(kBuildFolder);
    }
    ActionRightsWritten();
}

// Connects rights, renderer and plain-page test, and registers the first run as a start step. The
// address of `rechte` is handed over, so the object must outlive its use by the pages. An error in
// the start step leaves as an exception; true is returned after a complete run.
void RegisterTemplates(Tvyxwebservice& service, const TTemplateRechte& rechte) {
    SetTemplateRechte(&rechte);
    SetPageRenderer(RenderPage);
    SetPagePlainTest(PageIsPlain);
    service.RegisterStartStep(19, "Vorlagen", [](Tvyxwebservice& s) {
        PreprocessTemplates(s, true);
        return true;
    });
}

} // namespace vyx
