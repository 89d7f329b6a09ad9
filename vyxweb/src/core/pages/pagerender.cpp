#include "core/pages/pagerender.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/textutil.h"
#include "core/pages/menue.h"
#include "core/pages/pageproducer.h"
#include "core/pages/sqltags.h"
#include "core/pages/templatetags.h"
#include "core/regex.h"
#include "core/session.h"
#include "core/sqlcore.h"

namespace vyx {

// --- placeholders ---------------------------------------------------------------------------

std::string SanitisePlaceholderValue(std::string_view name, std::string_view value) {
    std::string v;
    v.reserve(value.size());
    for (char c : value) {
        if (c == '<' || c == '>') continue;
        if (c == '"')
            v += "&quot;";
        else if (c == '\'')
            v += "&apos;";
        else
            v += c;
    }
    std::string n = Trim(name);
    if ((SameText(n, "einsatznummer") || EndsText("id", n)) && !TryStrToInt(v)) v.clear();
    // In the page the value is text, never a placeholder of a later pass ({#name}, %FIELD%).
    if (v.find_first_of("%{") != std::string::npos) {
        std::string r;
        r.reserve(v.size() + 16);
        AppendPlaceholderSafe(r, v);
        v = std::move(r);
    }
    return v;
}

std::string EscapeRegexReplacement(std::string_view text) {
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            r += "\\\\";
        else if (c == '$')
            r += "\\$";
        else
            r += c;
    }
    return r;
}

namespace {
bool IsRegexSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The longest name (with the blanks around it) that a placeholder may have.
constexpr size_t kMaxPlaceholderName = 256;

// The "}" that closes a placeholder whose name starts at `from`: within the name limit and before the
// next "{"; npos when there is none.
size_t PlaceholderEnd(const std::string& text, size_t from) {
    size_t end = std::min(text.size(), from + kMaxPlaceholderName + 1);
    for (size_t i = from; i < end; ++i) {
        if (text[i] == '}') return i;
        if (text[i] == '{') return std::string::npos;
    }
    return std::string::npos;
}

// Replaces, in one pass over the text, every placeholder "{" blanks prefix blanks name blanks "}" whose
// name (without regard to case) is an entry's by what `with` makes of that entry's (sanitised) value.
// The first entry of a name wins; inserted values are not searched again.
template <typename F>
std::string ReplaceEntries(const std::string& text, const std::vector<TNameValue>& list,
                           std::string_view prefix, bool sanitise, F&& with) {
    if (list.empty() || text.find('{') == std::string::npos) return text;
    std::unordered_map<std::string, size_t> index;
    for (size_t k = 0; k < list.size(); ++k) index.emplace(Utf8LowerCase(list[k].Name), k);
    std::vector<std::optional<std::string>> replacements(list.size());
    std::string out;
    size_t last = 0;
    for (size_t b = text.find('{'); b != std::string::npos; b = text.find('{', b + 1)) {
        size_t i = b + 1;
        while (i < text.size() && IsRegexSpace(text[i])) ++i;
        if (text.compare(i, prefix.size(), prefix) != 0) continue;
        i += prefix.size();
        while (i < text.size() && IsRegexSpace(text[i])) ++i;
        size_t close = PlaceholderEnd(text, i);
        if (close == std::string::npos) continue;
        size_t nameEnd = close;
        while (nameEnd > i && IsRegexSpace(text[nameEnd - 1])) --nameEnd;
        auto it = index.find(Utf8LowerCase(std::string_view(text).substr(i, nameEnd - i)));
        if (it == index.end()) continue;
        auto& replacement = replacements[it->second];
        if (!replacement) {
            const TNameValue& entry = list[it->second];
            replacement = with(sanitise ? SanitisePlaceholderValue(entry.Name, entry.Value) : entry.Value);
        }
        out.append(text, last, b - last);
        out += *replacement;
        last = close + 1;
        b = close;
    }
    if (last == 0) return text;
    out.append(text, last, std::string::npos);
    return out;
}

std::vector<TNameValue> SessionValues(const TSession* session) {
    return session ? session->Values() : std::vector<TNameValue>();
}
} // namespace

std::string ReplacePlaceholders(const std::string& text, const std::vector<TNameValue>& list,
                                std::string_view prefix, bool sanitise) {
    if (prefix.empty()) {
        std::string r = text;
        for (const auto& entry : list) {
            std::string ph = "{" + entry.Name + "}";
            if (FindText(r, ph) == std::string::npos) continue;
            r = ReplaceText(r, ph,
                            sanitise ? SanitisePlaceholderValue(entry.Name, entry.Value) : entry.Value);
        }
        return r;
    }
    return ReplaceEntries(text, list, prefix, sanitise, [](const std::string& v) { return v; });
}

std::string ReplaceRequestPlaceholders(const std::string& text, const TRequestInfo& request) {
    return ReplacePlaceholders(text, request.Params.Items, "$", true);
}

std::string ReplaceSessionPlaceholders(const std::string& text, const TSession* session) {
    if (!session) return text;
    return ReplacePlaceholders(text, session->Values(), "#", true);
}

// --- values bound in SQL tags, folders of FILE tags ----------------------------------------------------

std::string BindPlaceholdersInSqlTags(const std::string& text, const TRequestInfo* request,
                                      const TSession* session, TSqlTagValues& values) {
    auto regions = SqlTagAttributeRegions(text, "SQL", false);
    if (regions.empty()) return text;
    std::vector<TNameValue> requestValues = request ? request->Params.Items : std::vector<TNameValue>();
    std::vector<TNameValue> sessionValues = SessionValues(session);
    auto toMarker = [&values](const std::string& v) { return values.Add(v); };
    std::string out;
    size_t last = 0;
    for (auto [pos, len] : regions) {
        out.append(text, last, pos - last);
        std::string attr = text.substr(pos, len);
        if (attr.find('{') != std::string::npos) {
            attr = ReplaceEntries(attr, requestValues, "$", true, toMarker);
            attr = ReplaceEntries(attr, sessionValues, "#", true, toMarker);
        }
        out += attr;
        last = pos + len;
    }
    out.append(text, last, std::string::npos);
    return out;
}

std::string MarkFileTagFolders(const std::string& text) {
    if (FindText(text, "<") == std::string::npos || FindText(text, "file") == std::string::npos) return text;
    // a request or session placeholder, or a row field (%NAME%)
    static const TRegex placeholder(R"(\{\s*[$#]|%)");
    std::vector<THTMLTag> tags = FindHTMLTags(text, "FILE");
    std::string out = text;
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        if (!it->HasAttribute("path") || it->HasAttribute(FileTagFolderAttribute)) continue;
        std::string path = it->Attribute("path");
        auto m = placeholder.Match(path);
        if (!m) continue;
        std::string base = path.substr(0, m->Pos);
        size_t slash = base.find_last_of("/\\");
        base = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
        std::string attr = std::string(" ") + FileTagFolderAttribute + "=\"" +
                           ReplaceAll(ReplaceAll(base, "&", "&amp;"), "\"", "&quot;") + "\"";
        out.insert(it->AttrPos, attr);
    }
    return out;
}

// --- admin level -------------------------------------------------------------------------

namespace {
std::mutex gAdminLock;
TAdminRechteLookup gAdminLookup;

} // namespace

void SetAdminRechteLookup(TAdminRechteLookup lookup) {
    std::lock_guard<std::mutex> l(gAdminLock);
    gAdminLookup = std::move(lookup);
}

int PageAdminRechte(const TSession* session) {
    if (!session || session->Value("benutzer").empty()) return 0;
    TAdminRechteLookup lookup;
    {
        std::lock_guard<std::mutex> l(gAdminLock);
        lookup = gAdminLookup;
    }
    try {
        return lookup ? lookup(session) : 0;
    } catch (...) {
        return 0;
    }
}

// --- the page --------------------------------------------------------------------------------

namespace {
const std::string kMenue = "<!--vyx:menue-->";
} // namespace

bool PageIsPlain(const std::string& file) {
    return CachedTemplate(file)->Plain;
}

std::string RenderPage(const std::string& file, const TRequestInfo& request, TSession* session) {
    auto page = CachedTemplate(file);
    if (page->Plain) {
        if (page->Text.find(kMenue) == std::string::npos) return page->Text;
        return ReplaceAll(page->Text, kMenue, MenueHTML(session, request.Document));
    }
    std::string text = page->Text;
    TSqlTagValues values;
    text = BindPlaceholdersInSqlTags(text, &request, session, values);
    text = MarkFileTagFolders(text);
    text = ReplaceRequestPlaceholders(text, request);
    text = ReplaceSessionPlaceholders(text, session);
    if (text.find("{ADMINRECHTE}") != std::string::npos)
        text = ReplaceAll(text, "{ADMINRECHTE}", std::to_string(PageAdminRechte(session)));
    static const TRegex sqlTag(R"(<\s*SQL\b)", roIgnoreCase);
    if (FindText(text, "sql") != std::string::npos && sqlTag.IsMatch(text)) {
        auto conn = GetDBConnection();
        ExpandSqlTags(text, *conn, "SQL", &values);
    }
    ProcessIfTags(text);
    ProcessFileTags(text);
    if (text.find(kMenue) != std::string::npos)
        text = ReplaceAll(text, kMenue, MenueHTML(session, request.Document));
    return text;
}

} // namespace vyx
