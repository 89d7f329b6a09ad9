/*
 * Turns a page template into the HTML of one request. RenderPage picks one of three ways: a plain
 * text gets at most its menu, a compiled page is put together from its segments, and other texts
 * go through passes over the whole text. The last two share one order: bind values in SQL tags,
 * mark FILE folders, fill request and session placeholders, then the admin level, SQL, IF, FILE
 * and menu. The TSqlTagValues filled by the binding must live until the SQL tags are expanded.
 * CompilePage cuts a text into segments if the result stays that of the whole-text passes, and
 * otherwise returns null.
 */
#include "core/pages/pagerender.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/textutil.h"
#include "core/pages/menue.h"
#include "core/pages/pageproducer.h"
#include "core/pages/sqltags.h"
#include "core/pages/templaterechte.h"
#include "core/pages/templatetags.h"
#include "core/regex.h"
#include "core/session.h"
#include "core/sqlcore.h"

namespace vyx {

// --- placeholders ---------------------------------------------------------------------------

std::string SanitisePlaceholderValue(std::string_view name, std::string_view value) {
    // Angle brackets are dropped and quotes become entities, while an ampersand stays as it is:
    // a<5 becomes a5.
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
    // The number test sees the value after the filtering above, so 12> passes as 12, while 12a is
    // emptied. It goes by the last letters of the name, so a name like "grid" falls under it too.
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

// Makes the text literal for a regex replacement: $1 becomes \$1 and is put in as these two
// characters, not as the first group.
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
    // The extra 1 lets a "}" directly behind 256 characters still count. The callers skip the
    // leading blanks first, so the name and the blanks behind it use up the limit.
    size_t end = std::min(text.size(), from + kMaxPlaceholderName + 1);
    for (size_t i = from; i < end; ++i) {
        if (text[i] == '}') return i;
        // In "{$a{$b}" the first brace thus has no end, and the second is handled as a placeholder
        // of its own.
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
    // emplace keeps an existing key, which is what makes the first of several entries of the same
    // name win.
    for (size_t k = 0; k < list.size(); ++k) index.emplace(Utf8LowerCase(list[k].Name), k);
    std::vector<std::optional<std::string>> replacements(list.size());
    std::string out;
    size_t last = 0;
    for (size_t b = text.find('{'); b != std::string::npos; b = text.find('{', b + 1)) {
        size_t i = b + 1;
        while (i < text.size() && IsRegexSpace(text[i])) ++i;
        // i may equal text.size() here; compare allows that and sees an empty rest, which differs
        // from the prefix.
        if (text.compare(i, prefix.size(), prefix) != 0) continue;
        i += prefix.size();
        while (i < text.size() && IsRegexSpace(text[i])) ++i;
        size_t close = PlaceholderEnd(text, i);
        if (close == std::string::npos) continue;
        size_t nameEnd = close;
        while (nameEnd > i && IsRegexSpace(text[nameEnd - 1])) --nameEnd;
        auto it = index.find(Utf8LowerCase(std::string_view(text).substr(i, nameEnd - i)));
        // An unknown name stays in the text: `last` is not moved, so the next append or the final
        // one copies it along.
        if (it == index.end()) continue;
        auto& replacement = replacements[it->second];
        // Made on first use and kept, so `with` runs at most once per entry in a call: a name used
        // three times in one SQL attribute gives one bound value.
        if (!replacement) {
            const TNameValue& entry = list[it->second];
            replacement = with(sanitise ? SanitisePlaceholderValue(entry.Name, entry.Value) : entry.Value);
        }
        out.append(text, last, b - last);
        out += *replacement;
        last = close + 1;
        // The search goes on behind the placeholder, in the source text, so a "{" in the inserted
        // value is not looked at.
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
    // Without a prefix each entry is a pass of its own, and names must be written without blanks.
    // A value put in early is searched again for the later entries: unsanitised, A = "{B}"
    // followed by B = "x" turns {A} into x.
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
    // Without a session the {#name} placeholders stay in the page as written.
    if (!session) return text;
    return ReplacePlaceholders(text, session->Values(), "#", true);
}

// --- values bound in SQL tags, folders of FILE tags ----------------------------------------------------

std::string BindPlaceholdersInSqlTags(const std::string& text, const TRequestInfo* request,
                                      const TSession* session, TSqlTagValues& values) {
    // Has to run before the request and session passes, which would otherwise write the values
    // themselves into the SQL text. Here the text gets what values.Add returns, and ExpandSqlTags
    // needs the same `values` to resolve it. The loop relies on regions in ascending order that do
    // not overlap.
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
            // The values are sanitised before they are bound: {$personid} with the value 12a is
            // bound as an empty text.
            attr = ReplaceEntries(attr, requestValues, "$", true, toMarker);
            attr = ReplaceEntries(attr, sessionValues, "#", true, toMarker);
        }
        out += attr;
        last = pos + len;
    }
    out.append(text, last, std::string::npos);
    return out;
}

// Records the fixed part of a FILE path while it can still be told from the request's part, so it
// must run before the placeholders are filled. "docs/r{$nr}.txt" gives the folder "docs/"; a path
// that begins with a placeholder gives an empty folder.
std::string MarkFileTagFolders(const std::string& text) {
    if (FindText(text, "<") == std::string::npos || FindText(text, "file") == std::string::npos) return text;
    // a request or session placeholder, or a row field (%NAME%)
    static const TRegex placeholder(R"(\{\s*[$#]|%)");
    std::vector<THTMLTag> tags = FindHTMLTags(text, "FILE");
    std::string out = text;
    // From the last tag to the first, so that an insertion does not shift the positions of the
    // tags still to come.
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        if (!it->HasAttribute("path") || it->HasAttribute(FileTagFolderAttribute)) continue;
        std::string path = it->Attribute("path");
        auto m = placeholder.Match(path);
        if (!m) continue;
        std::string base = path.substr(0, m->Pos);
        size_t slash = base.find_last_of("/\\");
        base = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
        // The ampersands are escaped first; the other way round, the one in the entity for the
        // quote would be escaped again.
        std::string attr = std::string(" ") + FileTagFolderAttribute + "=\"" +
                           ReplaceAll(ReplaceAll(base, "&", "&amp;"), "\"", "&quot;") + "\"";
        out.insert(it->AttrPos, attr);
    }
    return out;
}

// --- admin level -------------------------------------------------------------------------

int PageAdminRechte(const TSession* session) {
    if (!session || session->Context().Benutzer.empty()) return 0;
    const TTemplateRechte* rechte = TemplateRechte();
    // A failing rights lookup counts as level 0, and the page is still rendered.
    try {
        return rechte ? rechte->AdminRechte(session) : 0;
    } catch (...) {
        return 0;
    }
}

// --- the page --------------------------------------------------------------------------------

namespace {
// Stands in the text for the menu until the end of the rendering, so that the menu's HTML does not
// pass through the placeholder and tag passes.
const std::string kMenue = "<!--vyx:menue-->";
} // namespace

bool PageIsPlain(const std::string& file) {
    return CachedTemplate(file)->Plain;
}

// --- the compiled page ----------------------------------------------------------------------

namespace {
// What a "{" of the page can become in the placeholder passes of a request.
struct TBrace {
    // Inert: no pass changes it. Request, Session and Admin: a complete placeholder. Unsafe: a
    // value put in nearby could turn it into a placeholder, so the page cannot be cut into
    // segments.
    enum TKind { Inert, Request, Session, Admin, Unsafe };
    TKind Kind = Inert;
    size_t NameFrom = 0, NameTo = 0; // the name (without the blanks around it)
    size_t Close = 0;                // the closing "}"
};

// `b` is the index of a "{". The name range is set for Request and Session, Close for Admin as
// well; with Inert and Unsafe they stay 0.
TBrace AnalyseBrace(const std::string& text, size_t b, int depth = 0) {
    TBrace r;
    size_t i = b + 1;
    while (i < text.size() && IsRegexSpace(text[i])) ++i;
    if (i >= text.size()) return r;
    const char c = text[i];
    if (c == '$' || c == '#') {
        ++i;
        while (i < text.size() && IsRegexSpace(text[i])) ++i;
        size_t close = PlaceholderEnd(text, i);
        if (close == std::string::npos) {
            // a "{" before the "}" within the name limit: a value put in there might complete this
            // placeholder; no "{" there: nothing can
            size_t end = std::min(text.size(), i + kMaxPlaceholderName + 1);
            // npos is larger than `end`, so a text without a further "{" stays Inert. "{$a{$b}" is
            // Unsafe, as the value of b might contribute what closes the first brace.
            if (text.find('{', i) < end) r.Kind = TBrace::Unsafe;
            return r;
        }
        r.Kind = c == '$' ? TBrace::Request : TBrace::Session;
        size_t nameEnd = close;
        while (nameEnd > i && IsRegexSpace(text[nameEnd - 1])) --nameEnd;
        r.NameFrom = i;
        r.NameTo = nameEnd;
        r.Close = close;
        return r;
    }
    if (c == '{') {
        // "{{$name}": the value put in for the inner one might begin with a prefix
        if (depth > 8) {
            // Ends the recursion on a long run of braces; the page is then left to the whole-text
            // passes.
            r.Kind = TBrace::Unsafe;
            return r;
        }
        // "{{x}" stays Inert because its inner brace is; "{{$n}" is Unsafe. The inner brace gets
        // its own turn when the caller moves on.
        if (AnalyseBrace(text, i, depth + 1).Kind != TBrace::Inert) r.Kind = TBrace::Unsafe;
        return r;
    }
    static constexpr std::string_view kAdmin = "ADMINRECHTE}";
    // Compared from directly behind the brace, with case and without skipping blanks, because the
    // admin pass searches for exactly this text.
    for (size_t k = 0; k < kAdmin.size(); ++k) {
        if (b + 1 + k >= text.size()) return r;
        char t = text[b + 1 + k];
        // In "{ADMIN{$x}" a value could supply the missing end of the word. For k = 0 the branch
        // above has already dealt with the second brace.
        if (t == '{' && k > 0) {
            r.Kind = TBrace::Unsafe;
            return r;
        }
        if (t != kAdmin[k]) return r;
    }
    r.Kind = TBrace::Admin;
    // The constant includes the "}", so its 12 characters put the closing brace at b + 12.
    r.Close = b + kAdmin.size();
    return r;
}

size_t CountText(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t p = FindText(text, what); p != std::string::npos; p = FindText(text, what, p + what.size()))
        ++n;
    return n;
}

// Every opening tag of the region's tag names is closed in order, so that no pass over the region
// leaves a tag open for the text behind it.
bool RegionTagsClosed(std::string_view region) {
    static const TRegex token(R"(<\s*(/?)\s*((?:inner)*(?:if|sql)|file)\b)", roIgnoreCase);
    std::map<std::string, std::pair<size_t, size_t>> counts; // name -> openings, closings
    for (const auto& m : token.Matches(region)) {
        auto& count = counts[LowerCase(m.Group(region, 2))];
        if (m.Groups[1].Len)
            ++count.second;
        else
            ++count.first;
    }
    // Equal counts alone do not show the order, as a closing tag in front of its opening one also
    // gives 1 and 1; hence the comparison with the complete tags found. A FILE tag without a
    // closing tag makes the counts differ and keeps the page from being compiled.
    for (const auto& [name, count] : counts)
        if (count.first != count.second || FindHTMLTags(region, name).size() != count.first) return false;
    return true;
}

// Returns null as soon as handling the regions apart from the rest could give another page than
// the whole-text passes.
std::shared_ptr<const TCompiledPage> CompileSegments(const std::string& text) {
    // the regions of the tags of the request passes, in text order, overlapping ones joined
    std::vector<std::pair<size_t, size_t>> ranges;
    // The names are regex patterns. "(?:inner)*SQL" also matches the plain SQL tags, and the
    // joining below absorbs these duplicates.
    for (const char* name : {"SQL", "(?:inner)*SQL", "IF", "(?:inner)*IF", "FILE"})
        for (const auto& tag : FindHTMLTags(text, name))
            ranges.emplace_back(tag.Pos, tag.Pos + tag.HTML.size());
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<size_t, size_t>> regions;
    for (auto r : ranges) {
        // Touching ranges are joined as well. 10-50 and 20-30 become 10-50: the larger end is
        // kept, since a nested tag ends before the outer one.
        if (!regions.empty() && r.first <= regions.back().second)
            regions.back().second = std::max(regions.back().second, r.second);
        else
            regions.push_back(r);
    }
    // Outside the regions no tag of these names, opening or closing, and no "innerif" that the
    // renaming of nested IF tags would change; every "innerif" is the name of a nested tag.
    static const TRegex markup(R"(<\s*/?\s*\w*(?:if|file|sql)\b)", roIgnoreCase);
    static const TRegex nestedName(R"(<\s*/?\s*(?:inner)+if\b)");
    size_t last = 0;
    // One round more than there are regions, for the text behind the last one.
    for (size_t k = 0; k <= regions.size(); ++k) {
        size_t end = k < regions.size() ? regions[k].first : text.size();
        std::string_view gap = std::string_view(text).substr(last, end - last);
        if (markup.IsMatch(gap) || FindText(gap, "innerif") != std::string::npos) return nullptr;
        if (k < regions.size()) {
            if (!RegionTagsClosed(
                    std::string_view(text).substr(regions[k].first, regions[k].second - regions[k].first)))
                return nullptr;
            last = regions[k].second;
        }
    }
    // The counts differ if "innerif" also stands outside a tag name, for instance in an attribute
    // value, where the renaming would change it too. "innerinnerif" counts once on both sides.
    if (CountText(text, "innerif") != nestedName.Matches(text).size()) return nullptr;

    auto page = std::make_shared<TCompiledPage>();
    // Searched in the whole text, so it is also set when the placeholder stands inside a tag
    // region, where it gets no segment of its own.
    page->Admin = text.find("{ADMINRECHTE}") != std::string::npos;
    auto& segments = page->Segments;
    // Appends to a preceding literal, so the inert braces, which arrive one character at a time,
    // do not split the text into small segments.
    auto literal = [&](size_t from, size_t to) {
        if (from >= to) return;
        if (!segments.empty() && segments.back().Kind == TPageSegment::Literal)
            segments.back().Text.append(text, from, to - from);
        else
            segments.push_back({TPageSegment::Literal, text.substr(from, to - from), {}});
    };
    size_t pos = 0, region = 0;
    while (pos < text.size()) {
        size_t regionStart = region < regions.size() ? regions[region].first : text.size();
        // regions[region] exists here: behind the last region regionStart is text.size(), which
        // `pos` cannot equal inside the loop.
        if (pos == regionStart) {
            const auto [from, to] = regions[region];
            // a placeholder in the region must end in it
            for (size_t b = text.find('{', from); b < to; b = text.find('{', b + 1)) {
                TBrace brace = AnalyseBrace(text, b);
                if (brace.Kind == TBrace::Unsafe || (brace.Kind != TBrace::Inert && brace.Close >= to))
                    return nullptr;
            }
            segments.push_back({TPageSegment::Tags, text.substr(from, to - from), {}});
            ++page->Regions;
            pos = to;
            ++region;
            continue;
        }
        size_t brace = text.find('{', pos), menu = text.find(kMenue, pos);
        // npos is larger than regionStart, so `next` stays within the text even without a further
        // brace or menu marker.
        size_t next = std::min({brace, menu, regionStart});
        literal(pos, next);
        pos = next;
        if (pos == regionStart || pos >= text.size()) continue;
        if (pos == menu) {
            segments.push_back({TPageSegment::Menu, kMenue, {}});
            pos += kMenue.size();
            continue;
        }
        TBrace b = AnalyseBrace(text, pos);
        if (b.Kind == TBrace::Unsafe) return nullptr;
        // Moves on by one character only, so that a brace directly behind is analysed too.
        if (b.Kind == TBrace::Inert) {
            literal(pos, pos + 1);
            ++pos;
            continue;
        }
        // The placeholder would reach into the next tag region, and neither segment could then be
        // rendered alone.
        if (b.Close >= regionStart) return nullptr;
        TPageSegment seg;
        seg.Kind = b.Kind == TBrace::Request   ? TPageSegment::Request
                   : b.Kind == TBrace::Session ? TPageSegment::Session
                                               : TPageSegment::Admin;
        // The original spelling is kept, because the rendering puts it back when the request or
        // session has no such entry.
        seg.Text = text.substr(pos, b.Close + 1 - pos);
        // An unfilled placeholder with the menu marker in its name would get the menu in the
        // whole-text way, but not as a segment.
        if (seg.Text.find(kMenue) != std::string::npos) return nullptr;
        if (b.Kind != TBrace::Admin)
            seg.Name = Utf8LowerCase(std::string_view(text).substr(b.NameFrom, b.NameTo - b.NameFrom));
        // Covers the segments outside the tag regions; the regions fetch their session values in
        // their own pass.
        if (seg.Kind == TPageSegment::Session) page->Sessions = true;
        segments.push_back(std::move(seg));
        pos = b.Close + 1;
    }
    return page;
}

// The value of the first entry of that (lower-case) name as a placeholder puts it in, or nothing.
const TNameValue* FindEntry(const std::vector<TNameValue>& list, const std::vector<std::string>& lowerNames,
                            const std::string& name) {
    // lowerNames must belong to the same list, index by index. The result points into `list` and
    // is valid as long as that is unchanged.
    for (size_t k = 0; k < list.size(); ++k)
        if (lowerNames[k] == name) return &list[k];
    return nullptr;
}

std::vector<std::string> LowerNames(const std::vector<TNameValue>& list) {
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& entry : list) names.push_back(Utf8LowerCase(entry.Name));
    return names;
}
} // namespace

// Null is no error for the caller: RenderPage then uses RenderTemplateText.
std::shared_ptr<const TCompiledPage> CompilePage(const std::string& text) {
    try {
        return CompileSegments(text);
    } catch (const std::exception&) {
        return nullptr; // the passes over the whole text raise what they raise
    }
}

std::string RenderCompiledPage(const TCompiledPage& page, const TRequestInfo& request, TSession* session) {
    // the passes of the tag regions, each pass over all regions in page order
    std::vector<std::string> regions;
    regions.reserve(page.Regions);
    // One collection for all regions: values bound in any of them are resolved by the SQL pass
    // below.
    TSqlTagValues values;
    for (const auto& seg : page.Segments) {
        if (seg.Kind != TPageSegment::Tags) continue;
        std::string t = BindPlaceholdersInSqlTags(seg.Text, &request, session, values);
        t = MarkFileTagFolders(t);
        t = ReplaceRequestPlaceholders(t, request);
        regions.push_back(ReplaceSessionPlaceholders(t, session));
    }
    std::string admin;
    if (page.Admin) {
        admin = std::to_string(PageAdminRechte(session));
        // After the request and session passes and before the SQL tags, as in RenderTemplateText.
        for (auto& r : regions)
            if (r.find("{ADMINRECHTE}") != std::string::npos) r = ReplaceAll(r, "{ADMINRECHTE}", admin);
    }
    {
        static const TRegex sqlTag(R"(<\s*SQL\b)", roIgnoreCase);
        // Fetched at the first region that really has an SQL tag and shared by the others. The
        // handle ends with this block, before the IF, FILE and menu work.
        TDBConnectionHandle conn;
        bool connected = false;
        for (auto& r : regions) {
            if (FindText(r, "sql") == std::string::npos || !sqlTag.IsMatch(r)) continue;
            if (!connected) {
                conn = GetDBConnection();
                connected = true;
            }
            ExpandSqlTags(r, *conn, "SQL", &values);
        }
    }
    // Each round resolves one nesting level. If a nested IF is left in any region, "innerif"
    // becomes "if" in all of them, as it would in one text: an "innerinnerif" is renamed twice and
    // resolved in the third round.
    for (bool more = !regions.empty(); more;) {
        for (auto& r : regions) ProcessIfPass(r);
        more = false;
        for (const auto& r : regions) more = more || HasNestedIfTag(r);
        if (more)
            for (auto& r : regions)
                if (FindText(r, "innerif") != std::string::npos) r = ReplaceText(r, "innerif", "if");
    }
    // Runs after the IF passes, so FILE tags that these removed are not processed.
    for (auto& r : regions) ProcessFileTags(r);
    std::string menu;
    bool menuBuilt = false;
    // Builds the menu at the first marker, in a region or a segment, and reuses it; a page without
    // a marker does not build it.
    auto menuHTML = [&]() -> const std::string& {
        if (!menuBuilt) {
            menu = MenueHTML(session, request.Document);
            menuBuilt = true;
        }
        return menu;
    };
    for (auto& r : regions)
        if (r.find(kMenue) != std::string::npos) r = ReplaceAll(r, kMenue, menuHTML());

    const std::vector<TNameValue>& params = request.Params.Items;
    std::vector<std::string> paramNames;
    std::vector<TNameValue> sessionValues;
    std::vector<std::string> sessionNames;
    // The session's list is fetched only if a segment needs it; otherwise both vectors stay empty
    // and unread.
    if (page.Sessions && session) {
        sessionValues = session->Values();
        sessionNames = LowerNames(sessionValues);
    }
    std::string out;
    size_t size = 0;
    for (const auto& seg : page.Segments) size += seg.Text.size();
    for (const auto& r : regions) size += r.size();
    out.reserve(size + 256);
    // Counts the Tags segments in the order in which the first loop filled `regions`, so each
    // segment meets its own result.
    size_t region = 0;
    for (const auto& seg : page.Segments) {
        switch (seg.Kind) {
        case TPageSegment::Literal:
            out += seg.Text;
            break;
        case TPageSegment::Request: {
            // The lower-case names are made at the first request placeholder; from then on the
            // sizes agree and the list is reused.
            if (paramNames.size() != params.size()) paramNames = LowerNames(params);
            const TNameValue* entry = FindEntry(params, paramNames, seg.Name);
            out += entry ? SanitisePlaceholderValue(entry->Name, entry->Value) : seg.Text;
            break;
        }
        case TPageSegment::Session: {
            const TNameValue* entry = session ? FindEntry(sessionValues, sessionNames, seg.Name) : nullptr;
            out += entry ? SanitisePlaceholderValue(entry->Name, entry->Value) : seg.Text;
            break;
        }
        case TPageSegment::Admin:
            out += admin;
            break;
        case TPageSegment::Menu:
            out += menuHTML();
            break;
        case TPageSegment::Tags:
            out += regions[region++];
            break;
        }
    }
    return out;
}

std::string RenderPage(const std::string& file, const TRequestInfo& request, TSession* session) {
    // The shared pointer keeps this text alive while it is rendered, whatever happens to the cache
    // meanwhile.
    auto page = CachedTemplate(file);
    if (page->Plain) {
        if (page->Text.find(kMenue) == std::string::npos) return page->Text;
        return ReplaceAll(page->Text, kMenue, MenueHTML(session, request.Document));
    }
    if (page->Compiled) return RenderCompiledPage(*page->Compiled, request, session);
    return RenderTemplateText(page->Text, request, session);
}

std::string RenderTemplateText(const std::string& page, const TRequestInfo& request, TSession* session) {
    std::string text = page;
    // Must outlive the SQL expansion below, which looks up the values bound in the next step.
    TSqlTagValues values;
    text = BindPlaceholdersInSqlTags(text, &request, session, values);
    text = MarkFileTagFolders(text);
    text = ReplaceRequestPlaceholders(text, request);
    text = ReplaceSessionPlaceholders(text, session);
    if (text.find("{ADMINRECHTE}") != std::string::npos)
        text = ReplaceAll(text, "{ADMINRECHTE}", std::to_string(PageAdminRechte(session)));
    // Tested after the placeholders are filled; the cheap text search spares most pages without
    // SQL the regex, and a page without such a tag fetches no connection.
    static const TRegex sqlTag(R"(<\s*SQL\b)", roIgnoreCase);
    if (FindText(text, "sql") != std::string::npos && sqlTag.IsMatch(text)) {
        auto conn = GetDBConnection();
        ExpandSqlTags(text, *conn, "SQL", &values);
    }
    ProcessIfTags(text);
    ProcessFileTags(text);
    // Last, so that nothing in the menu's HTML is taken for a placeholder or a tag.
    if (text.find(kMenue) != std::string::npos)
        text = ReplaceAll(text, kMenue, MenueHTML(session, request.Document));
    return text;
}

} // namespace vyx
