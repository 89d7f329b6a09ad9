/*
 * Builds the HTML error page from a template file and the title and text of a status.
 * BuildErrorPage fetches the template through a cache that each thread keeps for itself, then
 * fills in the two placeholders. The file's data is checked with stat at every call, so an edited
 * template takes effect without a restart. Failures in the helpers are thrown and end in
 * BuildErrorPage, which logs them and returns an empty page.
 */
#include "core/http/errorpage.h"

#include <exception>
#include <mutex>
#include <sys/stat.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/service.h"

namespace vyx {

void ErrorPageTexts(int status, std::string& title, std::string& text) {
    switch (status) {
    case 400:
        title = "400 - Bad Request";
        text =
            "Die Anfrage konnte nicht verarbeitet werden, da sie fehlerhaft oder ungültig ist. Bitte prüfen "
            "Sie das Logfile.";
        break;
    case 403:
        title = "403 - Keine Berechtigung";
        text = "Die angeforderte Aktion konnte nicht ausgeführt werden, da Sie nicht die erforderlichen "
               "Berechtigungen haben, um auf diese Seite zuzugreifen.";
        break;
    case 404:
        title = "404 - Seite nicht gefunden";
        text =
            "Die angeforderte Seite konnte nicht gefunden werden. Bitte überprüfen Sie die URL auf Fehler.";
        break;
    case 500:
        title = "500 - Interner Serverfehler";
        text = "Es ist ein interner Serverfehler aufgetreten. Bitte versuchen Sie es später erneut.";
        break;
    case 502:
        title = "502 - Bad Gateway";
        text = "Der Server konnte keine gültige Antwort erhalten. Bitte versuchen Sie es später erneut.";
        break;
    case 503:
        title = "503 - Dienst nicht verfügbar";
        text =
            "Der angeforderte Dienst steht vorübergehend nicht zur Verfügung. Bitte versuchen Sie es später "
            "erneut.";
        break;
    default:
        // Also reached by 401 and 405, which the error catalogue can give.
        title = "Fehler";
        text = "Es ist ein unerwarteter Fehler aufgetreten.";
    }
}

namespace {
// html/error.htm, read again when the file changes (per thread: no lock on the request path).
struct TPageCache {
    // Empty until the first load, so it matches no path and the first call reads the file.
    std::string File;
    struct stat Stat {};
    std::string Text;
};

bool SameFile(const struct stat& a, const struct stat& b) {
    // Inode and device reveal a file replaced by another one, even with equal size and time.
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

const std::string& ErrorPageTemplate() {
    // The returned reference points into this entry and holds until the same thread calls again;
    // BuildErrorPage copies it before replacing anything.
    thread_local TPageCache cache;
    std::string file = ResolveAppPath("html/error.htm");
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        file = FindAppPath("html/error.htm");
        if (file.empty() || ::stat(file.c_str(), &st) != 0)
            throw std::runtime_error("Datei nicht gefunden: " + ResolveAppPath("html/error.htm"));
    }
    if (cache.File == file && SameFile(cache.Stat, st)) return cache.Text;
    std::string page;
    if (!ReadFileBytes(file, page)) throw std::runtime_error("Datei nicht gefunden: " + file);
    // Drops a UTF-8 byte order mark, which would otherwise end up in the page.
    if (page.size() >= 3 && page.compare(0, 3, "\xEF\xBB\xBF") == 0) page.erase(0, 3);
    cache.File = file;
    // This stat was taken before the read: if the file changes in between, the next call sees a
    // difference and reads it again.
    cache.Stat = st;
    cache.Text = DecodeTextBytes(page);
    return cache.Text;
}
} // namespace

std::string BuildErrorPage(int status, const std::string& message, bool showDetails) {
    try {
        std::string page = ErrorPageTemplate();
        std::string title, text;
        ErrorPageTexts(status, title, text);
        // Only the message is escaped; the fixed texts go in as they are.
        if (showDetails && !message.empty()) text = HTMLEscape(message);
        // The title goes in first, so a message that happens to contain the title's placeholder is
        // left as it is.
        page = ReplaceAll(page, "%ERROR_TITEL%", title);
        return ReplaceAll(page, "%ERROR_BESCHREIBUNG%", text);
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler beim Erstellen der Fehlerseite: ") + e.what(), 3);
        return std::string();
    }
}

} // namespace vyx
