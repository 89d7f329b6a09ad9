// The wiki pages: show, edit and file routes, saving with a change copy, and uploads of attachments.
#include "module/wiki.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/db.h"
#include "common/filedescriptor.h"
#include "common/fileutil.h"
#include "common/textlaenge.h"
#include "common/textutil.h"
#include "core/access.h"
#include "core/actions.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "core/logging.h"
#include "core/menuepunkte.h"
#include "core/mimetype.h"
#include "core/pages/menue.h"
#include "core/pages/pagerender.h"
#include "core/pages/sqltags.h"
#include "core/pathcheck.h"
#include "core/requestfiles.h"
#include "core/requestparams.h"
#include "core/routes.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/speicherplatz.h"
#include "core/sqlcore.h"
#include "core/vyxerror.h"
#include "module/helfermodul.h"
#include "module/modulintern.h"
#include "module/wikimarkup.h"

namespace vyx {

namespace {
// MySQL's error number for a duplicate key. WikiSave takes it as a sign that the page was created
// meanwhile and updates instead.
constexpr unsigned kDuplicateKey = 1062;
// A MEDIUMTEXT column holds this many bytes.
constexpr size_t kWikiSpalteBytes = 16777215;

const char* const kKeineAdminRechte =
    "Keine Berechtigung: Sie benötigen Admin-Rechte zum Speichern von Wiki-Einträgen.";
const char* const kUngueltigerPfad = "Ungültiger Pfad für das Speichern des Wiki-Eintrags!";
// Used when an address is left empty. WikiSave and RegisterWiki spell the same address out in
// their links, so a change here has to be made there too.
const char* const kStartseite = "start:index";

std::string Escaped(std::string_view value) {
    return HTMLEscapeFieldValue(value, "", false);
}

// The policy has no script-src, so scripts fall under default-src 'self': script files of this
// server load, while inline script in a page does not run.
void AnswerHtml(TResponseInfo& response, std::string text) {
    response.ResponseNo = 200;
    // the pages' policy; the wiki markup places its pictures and blocks with style attributes
    response.SetCustomHeader("Content-Security-Policy",
                             "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; "
                             "base-uri 'self'; form-action 'self'; frame-ancestors 'self'; "
                             "style-src 'self'; style-src-attr 'unsafe-inline'");
    response.ContentType = "text/html";
    response.CharSet = "utf-8";
    response.ContentText = std::move(text);
}

// The page template of the session's user level below html, or "" when the level has none.
std::string WikiTemplate(const TSession* session, std::string_view name) {
    std::string level = LoginContext(session).Userlevel;
    // The level becomes a folder name in the path below, so a value that is empty, a dot name or
    // contains a slash would point to another folder; such a level counts as having no template.
    if (level.empty() || level == "." || level == ".." || level.find_first_of("/\\") != std::string::npos)
        return std::string();
    std::string found = FindAppPath("html/" + level + "/wiki/" + std::string(name));
    return !found.empty() && FileExists(found) ? found : std::string();
}

// The wiki folder, normalised.
std::string WikiBase() {
    // The trailing slash has to go because BelowFolder and CategoryPath add their own.
    return ExcludeTrailingSlash(NormalizePath(WikiFolder()));
}

// True when the normalised path lies below the folder, lexically and with its links resolved.
bool BelowFolder(const std::string& path, const std::string& folder) {
    // The added slash keeps a neighbour out: "/w/wiki2/a" begins with "/w/wiki" but not with
    // "/w/wiki/". The folder itself does not count as below either.
    return StartsStr(folder + "/", path) && LiesInside(path, folder);
}

// The path of `rest` in the folder of a category: an existing category folder is found without regard
// to case. Empty when the path leaves the wiki folder.
std::string CategoryPath(const std::string& folder, std::string_view category, std::string_view rest) {
    // With a folder "technik" on disk, the category "Technik" and the rest "a.txt" give the path
    // of a.txt in "technik", so no second folder differing only in case appears.
    const std::string cat = SlashPath(category);
    std::string path = NormalizePath(folder + "/" + cat + "/" + std::string(rest));
    if (!BelowFolder(path, folder)) return std::string();
    std::string existing = FindBelowNoCase(folder, cat);
    if (existing.empty() || !DirectoryExists(existing)) return path;
    // Checked again because this path is built from the folder found on disk, which may be spelled
    // differently or be a link.
    std::string inExisting = NormalizePath(existing + "/" + std::string(rest));
    return BelowFolder(inExisting, folder) ? inExisting : std::string();
}

// "category" and "page name" of an address, split at its first ":".
void SplitAddress(const std::string& address, std::string& category, std::string& page) {
    // Later colons belong to the page: "a:b:c" gives "a" and "b:c". Without a colon the whole
    // address is the category and the page is empty.
    size_t colon = address.find(':');
    category = address.substr(0, colon);
    page = colon == std::string::npos ? std::string() : address.substr(colon + 1);
}

// The address of a show or edit path ("" means the start page); none when it names no page.
std::optional<std::string> PathAddress(const std::string& document) {
    // "/wiki/show/" and "/wiki/edit/" are both 11 characters long, so what follows is the address.
    // "/wiki/show" is shorter and leads to the start page, while "/wiki/show/technik" has no colon
    // and gives none.
    std::string address = document.size() > 11 ? document.substr(11) : std::string();
    if (address.empty()) address = kStartseite;
    if (address.find(':') == std::string::npos) return std::nullopt;
    return address;
}

// A path text for links: the characters that would end or change the path are percent-encoded.
std::string PathLinkText(std::string_view text) {
    std::string r;
    // The byte must be unsigned: as a negative char, a byte of an umlaut would pass the test for
    // control characters and give a negative index into the hex digits.
    for (unsigned char c : text) {
        // A blank becomes "%20" and "#" becomes "%23". "%" is encoded as well, so the text must
        // not be encoded already: "%20" would turn into "%2520".
        if (c <= 0x20 || c == 0x7F || c == '%' || c == '?' || c == '#') {
            const char* hex = "0123456789ABCDEF";
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        } else {
            r += char(c);
        }
    }
    return r;
}

// The address of a redirect: every byte outside the unreserved characters percent-encoded.
std::string LocationAddress(const std::string& category, const std::string& page) {
    // The colon between the two parts stays bare, because the show path is split there again.
    return "/wiki/show/" + URLEncode(category) + ":" + URLEncode(page);
}

void CheckWikiAdmin(const TSession* session) {
    if (!IsAdminSession(session)) Refuse(kKeineAdminRechte);
}

// Every line ended by CR LF (lines end at CR LF, LF or CR).
std::string CrlfLines(std::string_view text) {
    // "a\nb" becomes "a\r\nb\r\n": a last line without a break gets one, and a text already ending
    // in a break gets no extra one.
    std::string r;
    r.reserve(text.size() + text.size() / 32);
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        r.append(text.substr(start, i - start));
        r += "\r\n";
        // Skips the LF of a CR LF pair, which would otherwise count as an additional empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) {
        r.append(text.substr(start));
        r += "\r\n";
    }
    return r;
}

// "<", ">", "'" and the double quote as the references the table keeps; "&" stays.
std::string StoredWikiText(std::string_view text) {
    // WikiEditSource turns these four references back for the edit form, so both lists must stay
    // the same.
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '\'':
            r += "&#39;";
            break;
        case '"':
            r += "&#34;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

// Both sides of the comparison are in lower case, so saving "Technik:Pumpe" finds an existing
// "technik:pumpe" and does not create a second page.
std::optional<int> FindPage(TDBConnection& conn, const std::string& category, const std::string& page) {
    TQuery q(conn, "SELECT ID FROM wiki_eintraege WHERE LOWER(KATEGORIE) = :KAT AND LOWER(BEZEICHNUNG) = "
                   ":BEZ LIMIT 1");
    q.ParamByName("KAT").SetString(Utf8LowerCase(category));
    q.ParamByName("BEZ").SetString(Utf8LowerCase(page));
    q.Open();
    if (q.Eof()) return std::nullopt;
    return q.FieldByName("ID").AsInteger();
}

// Category and name are left alone, so a page keeps the spelling of its first save. SHOWINREPORT
// is set to 0 with each update, as in the insert.
void UpdatePage(TDBConnection& conn, int id, const std::string& wiki, const std::string& synonyme,
                const std::string& benutzer) {
    TQuery q(conn, "UPDATE wiki_eintraege SET WIKI=:WIKI, SYNONYME=:SYNONYME, SHOWINREPORT=0, "
                   "LASTCHANGE=CURRENT_TIMESTAMP,LASTCHANGE_USER=:LASTCHANGE_USER WHERE ID=:ID");
    q.ParamByName("WIKI").SetString(wiki);
    q.ParamByName("SYNONYME").SetString(synonyme);
    q.ParamByName("LASTCHANGE_USER").SetString(benutzer);
    q.ParamByName("ID").SetInteger(id);
    q.ExecSQL();
}

// The writer of a save, cut to its column (logged when cut).
std::string LastChangeUser(const TSession* session) {
    // The limit counts characters, not bytes, so an umlaut counts once. The name of the change
    // copy uses the full user name, not this cut one.
    std::string benutzer = LoginContext(session).Benutzer;
    if (Utf8Length(benutzer) <= 20) return benutzer;
    TryWriteLog("Benutzername für LASTCHANGE_USER auf 20 Zeichen gekürzt: " + benutzer, 6);
    return Utf8Copy(benutzer, 20);
}

// A failure is only logged, since the page is already in the table by then. The folder is created
// when missing; if that fails, no write is tried and the log line carries the reason.
void WriteChangeCopy(const std::string& path, const std::string& text) {
    std::string error;
    if (!ForceDirectories(ExtractFileDir(path), &error) || !WriteFileBytes(path, CrlfLines(text)))
        TryWriteLog("Änderungskopie des Wiki-Eintrags konnte nicht geschrieben werden: " + path +
                        (error.empty() ? std::string() : " (" + error + ")"),
                    3);
}

void WriteUploadedFile(const std::string& path, const std::string& content, const std::string& shown) {
    // O_TRUNC replaces a file of the same name. O_NOFOLLOW makes the open fail when the last part
    // of the path is a symbolic link, so nothing is written through it to another place.
    TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        throw std::runtime_error("Datei konnte nicht angelegt werden: " + shown + " (" +
                                 std::strerror(errno) + ")");
    // errno is taken at once, before another call can change it. Closing can report a write error
    // of its own, which counts only when the write itself succeeded, so the first cause is the one
    // reported.
    int error = WriteAll(fd.Get(), content) ? 0 : errno;
    if (int closeError = fd.Close(); closeError != 0 && error == 0) error = closeError;
    if (error != 0) {
        // no part of the file stays
        ::unlink(path.c_str());
        RaiseWriteFailure(
            "Datei konnte nicht geschrieben werden: " + shown + " (" + std::strerror(error) + ")", error);
    }
}

// The template with the session's values and the menu, which the wiki pages have like the template pages.
std::string WikiFrame(const std::string& file, TSession* session) {
    // The session's values go in before the menu, so the menu's HTML is not searched for session
    // placeholders.
    return ReplaceAll(ReplaceSessionPlaceholders(ReadTextFile(file), session), "<!--vyx:menue-->",
                      MenueHTML(session, "/html/wiki/wiki"));
}

// The template is filled before the page is looked up, and the body goes in last. A bad address is
// answered with a short text and status 200, not with an error.
void WikiShow(TRequestInfo& request, TResponseInfo& response, TSession* session, const std::string& file) {
    std::optional<std::string> path = PathAddress(request.Document);
    if (!path) {
        AnswerHtml(response, "Fehlerhafte Angabe des Seitennamens");
        return;
    }
    std::string page = WikiFrame(file, session);
    const std::string address = RepairPageName(*path);
    std::string category, name;
    SplitAddress(address, category, name);
    // Stays unset when there is no row, so a page with an empty text can be told from one that
    // does not exist.
    std::optional<std::string> source;
    {
        auto conn = GetDBConnection();
        TQuery q(*conn, "SELECT WIKI FROM wiki_eintraege  WHERE KATEGORIE=:kategorie AND "
                        "BEZEICHNUNG=:bezeichnung LIMIT 1");
        q.ParamByName("kategorie").SetString(category);
        q.ParamByName("bezeichnung").SetString(name);
        q.Open();
        if (!q.Eof()) source = q.FieldByName("WIKI").AsString();
    }
    std::string body;
    // The same template test decides in WikiEdit, so a level that would be refused there is shown
    // no edit or create link here.
    const bool editable = !WikiTemplate(session, "wiki_edit.html").empty();
    if (source) {
        // Includes are expanded before formatting, so the included text is formatted together with
        // the page around it.
        body = (editable ? WikiEditLink(address, " style=\"float: right !important;\"",
                                        "<i class=\"bi bi-pencil\"></i> Bearbeiten")
                         : std::string()) +
               FormatWikiPage(ExpandWikiIncludes(*source), Escaped(address));
    } else {
        body =
            "<h2>Seite nicht vorhanden</h2><p>Diese Seite ist noch nicht vorhanden." +
            (editable ? " " + WikiEditLink(address, " class=\"button\"", "Seite erstellen") : std::string()) +
            "</p>";
    }
    // Put in after the session values and the menu, so a page text containing their placeholders
    // is shown as written.
    AnswerHtml(response, ReplaceAllText(page, "{WIKI}", body));
}

// Serves new and existing pages with the same form. The template alone decides who sees it;
// WikiSave checks the admin rights for itself.
void WikiEdit(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    std::optional<std::string> path = PathAddress(request.Document);
    if (!path) {
        AnswerHtml(response, "Fehlerhafte Angabe des Seitennamens");
        return;
    }
    std::string file = WikiTemplate(session, "wiki_edit.html");
    // a level without the edit page (the info login reads only) may not edit
    if (file.empty())
        throw TRefusal("Keine Berechtigung: Mit dieser Anmeldung kann das Wiki nicht bearbeitet werden.",
                       403);
    std::string page = WikiFrame(file, session);
    const std::string address = RepairPageName(*path);
    std::string category, name;
    SplitAddress(address, category, name);
    // These values stand when no row is found: a new page opens with this heading, no synonyms and
    // no date or user after the last change.
    std::string source = "===== Neue Seite =====", synonyms, lastChange = " von: ";
    {
        auto conn = GetDBConnection();
        TQuery q(*conn,
                 "SELECT * FROM wiki_eintraege  WHERE KATEGORIE=:kategorie AND BEZEICHNUNG=:bezeichnung "
                 "LIMIT 1");
        q.ParamByName("kategorie").SetString(category);
        q.ParamByName("bezeichnung").SetString(name);
        q.Open();
        if (!q.Eof()) {
            source = q.FieldByName("WIKI").AsString();
            synonyms = q.FieldByName("SYNONYME").AsString();
            lastChange = q.FieldByName("LASTCHANGE").AsString() +
                         " von: " + q.FieldByName("LASTCHANGE_USER").AsString();
        }
    }
    AnswerHtml(response, FillWikiEditTemplate(page, address, source, synonyms, lastChange));
}

void WikiFileGet(TRequestInfo& request, TResponseInfo& response) {
    std::string rest = ReplaceFirstText(request.Document, "/wiki/file/", "");
    size_t colon = rest.find(':');
    // Turns the address into a path: "technik:plan.pdf" becomes "technik/plan.pdf". Only the first
    // colon separates the category, as in SplitAddress.
    if (colon != std::string::npos) rest[colon] = '/';
    rest = SlashPath(rest);
    const std::string folder = WikiBase();
    std::string exact = NormalizePath(folder + "/" + rest);
    // Checked before the disk is asked for the file, so a path outside the folder gets 403 whether
    // or not something exists there.
    if (!BelowFolder(exact, folder)) {
        response.ResponseNo = 403;
        response.ContentText.clear();
        return;
    }
    // The exact spelling wins; the search without regard to case is the fallback when no such file
    // exists.
    std::string file = FileExists(exact) ? exact : FindBelowNoCase(folder, rest);
    if (file.empty() || !FileExists(file))
        throw std::runtime_error("Datei nicht gefunden: " + request.Document);
    auto fd = std::make_shared<TFileDescriptor>(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // Tests the opened descriptor, not the path, so the check applies to the very file that is
    // handed to the response. A folder or device is treated as not found.
    if (*fd && (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode))) fd->Reset();
    if (!*fd) throw std::runtime_error("Datei nicht gefunden: " + request.Document);
    // The response now shares ownership of the descriptor, which therefore stays open after this
    // function returns.
    response.OpenedFile = std::move(fd);
    response.ContentFile = file;
    bool isText = false;
    std::string type = GetMimeType(ExtractFileExt(file), isText);
    // Pictures, PDF and plain text are shown; everything else (markup, SVG, scripts) could run in the
    // server's origin and is only downloaded, in a sandbox.
    const bool inlineType = (StartsStr("image/", type) && type != "image/svg+xml") ||
                            type == "application/pdf" || type == "text/plain" || type == "text/csv";
    // "image/png" is shown in the browser, while "text/html" and "image/svg+xml" take the other
    // branch and lose their own type.
    if (inlineType) {
        response.ContentType = type;
        if (isText) response.CharSet = "utf-8";
    } else {
        response.ContentType = "application/octet-stream";
        std::string name;
        // A quote, backslash or line break would end or break the quoted file name in the header,
        // so these are left out. The unsigned char keeps bytes from 128 up, and with them the
        // umlauts.
        for (unsigned char c : ExtractFileName(file))
            if (c >= 32 && c != 127 && c != '"' && c != '\\') name += char(c);
        response.SetCustomHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
        response.SetCustomHeader("Content-Security-Policy", "sandbox");
    }
    response.ResponseNo = 200;
}
} // namespace

std::string RepairPageName(std::string_view address) {
    // Undoes UTF-8 that was read as Latin-1 and encoded again, for "ö" and "ü" alone. Callers run
    // it before splitting the address, so both category and page are repaired.
    return ReplaceAll(ReplaceAll(address, "Ã¶", "ö"), "Ã¼", "ü");
}

std::string WikiEditLink(std::string_view address, std::string_view attributes, std::string_view caption) {
    // The address is percent-encoded for the path and then escaped for the attribute. Attributes
    // and caption go in unescaped, so they must be ready markup, and the attributes must begin
    // with a blank.
    return "<a href=\"/wiki/edit/" + Escaped(PathLinkText(address)) + "\"" + std::string(attributes) + ">" +
           std::string(caption) + "</a>";
}

// Reverses StoredWikiText, drops one line break and escapes the result for the form. A stored
// "a\r\n\r\n" comes back as "a\r\n", and the next save appends the break again, so an unchanged
// page does not grow.
std::string WikiEditSource(std::string_view stored) {
    static const std::pair<std::string_view, char> kRefs[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&#39;", '\''}, {"&#34;", '"'}};
    std::string plain;
    plain.reserve(stored.size());
    for (size_t i = 0; i < stored.size();) {
        bool replaced = false;
        if (stored[i] == '&') {
            for (auto& [ref, c] : kRefs) {
                // Each place is replaced at most once and the scan goes on behind it. An "&" that
                // begins none of the four references is copied like any other character.
                if (stored.compare(i, ref.size(), ref) == 0) {
                    plain += c;
                    i += ref.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) plain += stored[i++];
    }
    // The line break every save appends is not part of what the author wrote.
    if (EndsStr("\r\n", plain))
        plain.resize(plain.size() - 2);
    else if (EndsStr("\n", plain))
        plain.pop_back();
    return HTMLEscape(plain);
}

std::string FillWikiEditTemplate(std::string_view templateText, std::string_view address,
                                 std::string_view source, std::string_view synonyms,
                                 std::string_view lastChange) {
    std::string category, page;
    SplitAddress(std::string(address), category, page);
    // The closing brace is part of each name, so "{wiki}" cannot match the beginning of
    // "{wikiurl}". The values are already escaped and go into the template as they are.
    const std::pair<std::string_view, std::string> kAnyCase[] = {
        {"{kat}", Escaped(Utf8LowerCase(category))},
        {"{site}", Escaped(Utf8LowerCase(page))},
        {"{wiki}", Escaped(address)},
        {"{wikiurl}", Escaped(PathLinkText(address))},
        {"{synonyme}", Escaped(synonyms)},
        {"{lastchange}", Escaped(lastChange)},
    };
    const std::string editSource = WikiEditSource(source);
    // One scan of the template: a value put in is never searched for placeholders again.
    std::string r;
    r.reserve(templateText.size() + source.size() * 2);
    size_t i = 0;
    while (i < templateText.size()) {
        size_t open = templateText.find('{', i);
        if (open == std::string_view::npos) break;
        r.append(templateText.substr(i, open - i));
        std::string_view at = templateText.substr(open);
        // Must come before the table, which compares without case: exactly "{WIKI}" gives the page
        // text, while "{wiki}" or "{Wiki}" gives the address.
        if (at.substr(0, 6) == "{WIKI}") {
            r += editSource;
            i = open + 6;
            continue;
        }
        bool replaced = false;
        for (auto& [placeholder, value] : kAnyCase) {
            if (at.size() >= placeholder.size() && SameText(at.substr(0, placeholder.size()), placeholder)) {
                r += value;
                i = open + placeholder.size();
                replaced = true;
                break;
            }
        }
        // A brace that opens no known placeholder stays in the text, and the scan resumes one
        // character later: "{{kat}" gives "{" and the category.
        if (!replaced) {
            r += '{';
            i = open + 1;
        }
    }
    // Copies the part behind the last placeholder, or the whole template when it has no brace.
    if (i < templateText.size()) r.append(templateText.substr(i));
    return r;
}

// The time goes down to the minute, so two saves of a page by the same user within one minute
// share a name. Page "pumpe" saved by "admin" at ten past nine gives a name that starts with
// "pumpe" and ends in "_09_10_admin.txt".
std::string WikiChangeCopyName(std::string_view pageName, TDateTime saveTime, std::string_view benutzer) {
    return std::string(pageName) + FormatDateTime("yyyy_mm_dd_hh_nn", saveTime) + "_" +
           std::string(benutzer) + ".txt";
}

// Login and show template are checked before the path is looked at, so files too are served only
// to levels that may read the wiki. "/wiki" without a further slash matches no branch and ends in
// the error.
void HandleWiki(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    if (GetLoginState(session) != 1) {
        response.Redirect("/");
        return;
    }
    std::string showTemplate = WikiTemplate(session, "wiki.html");
    if (showTemplate.empty()) {
        response.Redirect("/");
        return;
    }
    std::string rest = ReplaceFirstText(request.Document, "/wiki/", "");
    if (StartsStr("show", rest))
        WikiShow(request, response, session, showTemplate);
    else if (StartsStr("edit", rest))
        WikiEdit(request, response, session);
    else if (StartsStr("file", rest))
        WikiFileGet(request, response);
    else
        throw std::runtime_error("Ungültiger Aufruf.");
}

// Rights, required fields, the path of the copy and the lengths of category and name are checked
// before the table is touched. An existing page is then updated or deleted, a new one inserted,
// and the change copy is written last.
void WikiSave(TRequestInfo& request, TResponseInfo& response, TSession* session) {
    CheckWikiAdmin(session);
    const std::string category = GetRequestParam("wiki_fieldKAT", request);
    const std::string page = GetRequestParam("wiki_fieldSITE", request);
    if (category.empty()) Refuse("Keine Berechtigung: Es wurde keine Kategorie angegeben!");
    if (page.empty()) Refuse("Keine Berechtigung: Es wurde kein Seitenname angegeben!");
    const std::string benutzer = session->Context().Benutzer;
    // The change copy's place is checked before anything of the database is touched.
    const std::string copy =
        CategoryPath(WikiBase(), category, "changes/" + WikiChangeCopyName(page, Now(), benutzer));
    if (copy.empty()) Refuse(kUngueltigerPfad, 500, 3);

    CheckParamLaenge(request, "wiki_fieldKAT", "wiki_eintraege", "KATEGORIE");
    CheckParamLaenge(request, "wiki_fieldSITE", "wiki_eintraege", "BEZEICHNUNG");
    helfermodul::CheckTextSpalten(request, {"wiki_fieldSYNONYME"});
    const std::string content = GetRequestParam("wiki_fieldCONTENT", request);
    const std::string text = content + "\r\n";
    const std::string synonyme = GetRequestParam("wiki_fieldSYNONYME", request);

    auto conn = GetDBConnection();
    std::optional<int> id = FindPage(*conn, category, page);
    // Saving an existing page with no content deletes it, without a change copy. For a page that
    // does not exist yet, empty content falls through and inserts a page holding just the line
    // break.
    if (id && content.empty()) {
        TQuery del(*conn, "DELETE FROM wiki_eintraege where id=:ID");
        del.ParamByName("ID").SetInteger(*id);
        del.ExecSQL();
        response.Redirect("/wiki/show/start:index");
        return;
    }
    // The size is measured after the replacement because that is what the column receives: one "<"
    // takes four bytes as "&lt;".
    const std::string wiki = StoredWikiText(text);
    CheckTextBytes("wiki_fieldCONTENT", wiki, kWikiSpalteBytes);
    const std::string user = LastChangeUser(session);
    if (id) {
        UpdatePage(*conn, *id, wiki, synonyme, user);
    } else {
        try {
            TQuery ins(
                *conn,
                "INSERT INTO wiki_eintraege(BEZEICHNUNG,KATEGORIE,WIKI,SHOWINREPORT,SYNONYME,"
                "LASTCHANGE_USER) VALUES (:BEZEICHNUNG,:KATEGORIE,:WIKI,0,:SYNONYME,:LASTCHANGE_USER)");
            ins.ParamByName("BEZEICHNUNG").SetString(page);
            ins.ParamByName("KATEGORIE").SetString(category);
            ins.ParamByName("WIKI").SetString(wiki);
            ins.ParamByName("SYNONYME").SetString(synonyme);
            ins.ParamByName("LASTCHANGE_USER").SetString(user);
            ins.ExecSQL();
        } catch (const TDBError& e) {
            // Saved first by another request at the same time: this save updates that row.
            if (e.Code() != kDuplicateKey) throw;
            // The first lookup is out of date here, so the row is searched again. If there is
            // still none, the duplicate has another cause and the database error is passed on.
            std::optional<int> other = FindPage(*conn, category, page);
            if (!other) throw;
            UpdatePage(*conn, *other, wiki, synonyme, user);
        }
    }
    // The copy gets the text as it was typed, without the references that the table keeps.
    WriteChangeCopy(copy, text);
    response.Redirect(LocationAddress(category, page));
}

// The two lists belong together by index, so a different length is rejected before the first file.
// Files are written one by one: if the third is refused, the first two stay stored.
void WikiFileUpload(TRequestInfo& request, TResponseInfo& response, TSession* session,
                    std::vector<std::string>& memStreams, std::vector<std::string>& fileNames) {
    CheckWikiAdmin(session);
    if (memStreams.size() != fileNames.size())
        throw std::runtime_error(
            "Interner Fehler: AMemStreams und AFilenames müssen initialisiert sein und die "
            "gleiche Anzahl an Elementen haben");
    const std::string folder = WikiBase();
    for (size_t i = 0; i < fileNames.size(); ++i) {
        CheckUploadExtension(fileNames[i], "anhang");
        const std::string category = GetRequestParam("kategorie", request);
        if (category.empty()) Refuse("Ungültiger Aufruf: Keine Kategorie angegeben.");
        const std::string name = SafeFileName(fileNames[i]);
        // Uses the same path rule as the change copies, so attachments lie directly in the
        // category's folder and the copies in its "changes" folder.
        const std::string target = CategoryPath(folder, category, name);
        if (target.empty())
            Refuse("Keine Berechtigung: Keine Berechtigung zum Speichern der Datei in diesem Ordner");
        // The category's folder must exist already, since opening a file creates no directories;
        // saving a page of the category creates it along with "changes".
        WriteUploadedFile(target, memStreams[i], category + ":" + name);
        TryWriteLog("Wiki-Datei gespeichert: " + category + ":" + name, 7);
    }
    response.ResponseNo = 200;
    response.ContentText.clear();
}

// Reading goes through the route and HandleWiki's checks. Saving and uploading are separate
// actions that do not pass through it, so each calls CheckWikiAdmin first.
void RegisterWiki() {
    RegisterMenuePunkt({"Wissen", "Wiki", "wiki/wiki", "/wiki/show/start:index"});

    RegisterRoute({"wiki", PathStarts("/wiki"), HandleWiki});
    RegisterAction("wiki/savewiki", WikiSave);
    RegisterUploadAction("wiki/file_upload", WikiFileUpload);
}

} // namespace vyx
