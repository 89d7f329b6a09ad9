// The wiki markup: the rules in their fixed order, each working on the output of the rules before.

#include "module/wikimarkup.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <sys/stat.h>

#include "common/db.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "core/pathcheck.h"
#include "core/regex.h"
#include "core/settings.h"
#include "core/sqlcore.h"

namespace vyx {

namespace {

// The start of the last whole occurrence of a text that ends at or before a position, found by one
// forward scan over a text whose part before the position stays as it was between calls (a position
// further back than the last one is searched backwards).
class TLastSeen {
public:
    explicit TLastSeen(std::string needle) : FNeedle(std::move(needle)) {}
    size_t Before(std::string_view text, size_t at) {
        const size_t len = FNeedle.size();
        if (at < FAt) {
            FLast = at < len ? std::string_view::npos : text.rfind(FNeedle, at - len);
            FNext = at >= len ? at - len + 1 : 0;
        } else {
            while (FNext + len <= at) {
                const void* hit = std::memchr(text.data() + FNext, FNeedle[0], at - len + 1 - FNext);
                if (!hit) {
                    FNext = at - len + 1;
                    break;
                }
                FNext = size_t(static_cast<const char*>(hit) - text.data());
                if (text.compare(FNext, len, FNeedle) == 0) FLast = FNext;
                ++FNext;
            }
        }
        FAt = at;
        return FLast;
    }

private:
    std::string FNeedle;
    size_t FNext = 0, FAt = 0, FLast = std::string_view::npos;
};

// Where the search for the first remaining match may begin after a replacement at `at`: no match can
// start before it. The text before the replaced match held none; a match that starts there now must
// reach into the replaced part, and the shape of the pattern bounds how far back it can begin.
class TRestart {
public:
    enum TKind {
        AtTop,       // any pattern: from the start of the text
        AtLine,      // patterns that never span a line feed: from the start of the line
        Delimited,   // delimiter, at least one character up to the next delimiter, on one line: a match
                     // that reaches `at` begins after the last whole delimiter before it, less its length
        BeforeBlock, // "==" white space "[(" and ")]" line breaks: back over their characters
        AtBracket,   // two characters, then no "[" to the end: from one before the last "["
    };
    explicit TRestart(TKind kind, const std::string& delimiter = std::string())
        : FKind(kind), FLineFeeds("\n"), FDelimiter(kind == AtBracket ? std::string("[") : delimiter),
          FDelimiterSize(kind == AtBracket ? 1 : delimiter.size()) {}

    size_t operator()(std::string_view text, size_t at) {
        size_t r = 0;
        switch (FKind) {
        case AtTop:
            r = 0;
            break;
        case AtLine:
        case Delimited: {
            const size_t lf = FLineFeeds.Before(text, at);
            r = lf == std::string_view::npos ? 0 : lf + 1;
            if (FKind == Delimited) {
                const size_t d = FDelimiter.Before(text, at);
                if (d != std::string_view::npos && d >= FDelimiterSize) r = std::max(r, d - FDelimiterSize);
            }
            break;
        }
        case BeforeBlock:
            while (at > 0 && text[at - 1] != '\0' && std::strchr(" \t\r\n=[()]", text[at - 1]) != nullptr)
                --at;
            r = at > 0 ? at - 1 : 0;
            break;
        case AtBracket: {
            const size_t b = FDelimiter.Before(text, at);
            if (b == std::string_view::npos) return at;
            r = b > 0 ? b - 1 : 0;
            break;
        }
        }
        // never inside a character
        while (r > 0 && r < text.size() && (static_cast<unsigned char>(text[r]) & 0xC0) == 0x80) --r;
        return r;
    }

private:
    TKind FKind;
    TLastSeen FLineFeeds;
    TLastSeen FDelimiter;
    size_t FDelimiterSize;
};

// The matches of the text as it stands at the start, left to right; each builds its replacement, which
// takes the place of the first remaining match of the current text. `limit` > 0 stops after the
// replacement in which the counter exceeds it.
template <class TBuild>
void ReplaceInTurn(std::string& text, const TRegex& re, size_t limit, TRestart restart, TBuild&& build) {
    std::vector<std::string> replacements;
    {
        const std::vector<TRegexMatch> matches = re.Matches(text);
        if (matches.empty()) return;
        const size_t n = limit > 0 ? std::min(matches.size(), limit + 1) : matches.size();
        replacements.reserve(n);
        for (size_t i = 0; i < n; ++i) replacements.push_back(build(text, matches[i]));
    }
    size_t from = 0;
    for (const auto& replacement : replacements) {
        auto first = re.Match(text, from);
        if (!first) break;
        text.replace(first->Pos, first->Len, replacement);
        from = restart(text, first->Pos);
    }
}

void ConverttagWith(std::string& text, std::string_view pattern, std::string_view prefix,
                    std::string_view suffix, TRestart restart) {
    try {
        const TRegex& re = CachedRegex(pattern, roIgnoreCase);
        ReplaceInTurn(text, re, 2000, std::move(restart), [&](const std::string& s, const TRegexMatch& m) {
            std::string r(prefix);
            r += m.Group(s, 1);
            r += suffix;
            return r;
        });
    } catch (const std::exception& e) {
        text = "Fehler bei Converttag (" + std::string(pattern) + "): " + e.what();
    }
}

const char* const kLinkLookupSql =
    "SELECT ID FROM wiki_eintraege  WHERE LOWER(KATEGORIE) LIKE :param1 AND LOWER(BEZEICHNUNG) LIKE :param2";

// Category and page name of "category:page", lower-cased (without ":" all of it is the page name).
std::string PageLookupLines(std::string_view target) {
    const std::string lower = Utf8LowerCase(target);
    const size_t colon = lower.find(':');
    if (colon == std::string::npos) return "\n" + lower;
    return lower.substr(0, colon) + "\n" + lower.substr(colon + 1);
}

// The extension as the original's file functions see it: from the last "." after the last "\", "/" or ":".
std::string FileExtension(std::string_view name) {
    size_t dot = name.find_last_of(".\\/:");
    if (dot == std::string_view::npos || name[dot] != '.') return std::string();
    return std::string(name.substr(dot));
}

// The modification date of a file of the wiki folder ("category:file"), 1 January 1900 when it cannot be
// read. The file must lie below the wiki folder with links resolved.
TDateTime WikiFileDate(const std::string& wikiFolder, std::string_view name) {
    std::string relative(name);
    size_t colon = relative.find(':');
    if (colon != std::string::npos) relative[colon] = '/';
    const std::string file = FindBelowNoCase(wikiFolder, relative);
    struct stat st;
    if (file.empty() || !LiesInside(file, wikiFolder) || ::stat(file.c_str(), &st) != 0)
        return EncodeDate(1900, 1, 1);
    return LocalFromTimeT(int64_t(st.st_mtime));
}

// A picture width goes into an attribute: a number, optionally with "px" or "%", blanks around it.
bool IsPictureWidth(std::string_view width) {
    const std::string w = Trim(width);
    auto digits = [&](size_t& i) {
        const size_t start = i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
        return i > start;
    };
    size_t i = 0;
    if (!digits(i)) return false;
    if (i < w.size() && w[i] == '.' && !digits(++i)) return false;
    const std::string_view unit = std::string_view(w).substr(i);
    return unit.empty() || unit == "%" || SameText(unit, "px");
}

std::string FileMarkup(std::string_view content, const std::string& wikiFolder) {
    std::string name(content), size;
    size_t bar = content.find('|');
    if (bar != std::string_view::npos) {
        name = std::string(content.substr(0, bar));
        const std::string options(content.substr(bar + 1));
        // Any other width is left out.
        if (options.find('r') == std::string::npos) {
            if (IsPictureWidth(options)) size = " width=\"" + options + "\" ";
        } else if (options == "r" || !IsPictureWidth(options.substr(1)))
            size = " style=\"float: right;\" ";
        else
            size = " style=\"float: right;\"  width=\"" + options.substr(1) + "\" ";
    }
    const std::string ext = LowerCase(FileExtension(name));
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif")
        return "<a href=\"/wiki/file/" + name + " \"> <img src=\"/wiki/file/" + name + "\" " + size +
               " style=\"float: left\"></a> ";
    const size_t colon = name.find(':');
    const std::string caption = colon == std::string::npos ? name : name.substr(colon + 1);
    return "<a href=\"/wiki/file/" + name + "\" target=\"_blank\"><i class=\"bi bi-file-earmark\"></i> " +
           caption + "</a> - <i><small>" + DateToStr(WikiFileDate(wikiFolder, name)) + "</small></i><br>";
}

// Every "-|" of a table body, left to right, at most `limit` of them.
std::string ReplaceFirstN(std::string_view s, std::string_view from, std::string_view to, size_t limit) {
    std::string r;
    r.reserve(s.size() + 64);
    size_t pos = 0, n = 0;
    while (n < limit) {
        size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        r.append(s.substr(pos, hit - pos));
        r.append(to);
        pos = hit + from.size();
        ++n;
    }
    r.append(s.substr(pos));
    return r;
}

} // namespace

bool IsExternalLink(std::string_view text) {
    const std::string t = Trim(text);
    return StartsText("http://", t) || StartsText("https://", t) || StartsText("mailto:", t);
}

std::string Converttag(std::string_view text, std::string_view pattern, std::string_view prefix,
                       std::string_view suffix) {
    std::string t(text);
    ConverttagWith(t, pattern, prefix, suffix, TRestart(TRestart::AtTop));
    return t;
}

void ConvertLinks(std::string& text) {
    // One lookup per target and page: the same target gives the same answer.
    std::map<std::string, bool> existing;
    // "[[" ["^"] target "|" caption "]]" with no "[" inside. The match taken ends at the last "]]" before the
    // next "[", its target at the last "|" before that, so the caption never holds a "|": excluding it
    // gives the same matches and keeps the search linear where long stretches full of "|" (table rows)
    // follow a link.
    const TRegex& links = CachedRegex("\\[\\[(\\^?)([^\\[]*)\\|([^\\[|]*)\\]\\]", roIgnoreCase);
    ReplaceInTurn(
        text, links, 0, TRestart(TRestart::AtBracket), [&](const std::string& s, const TRegexMatch& m) {
            const std::string_view button = m.Group(s, 1), target = m.Group(s, 2), caption = m.Group(s, 3);
            std::string address, extra;
            if (IsExternalLink(target)) {
                address = Trim(target);
                extra = " target=\"blank\" ";
            } else if (StartsStr("/html/", target)) {
                address = std::string(target);
            } else {
                address = "/wiki/show/" + std::string(target);
            }
            address = ReplaceAll(address, "\"", "&quot;");
            if (button == "^")
                return "<a href=\"" + address + "\" class=\"button\"" + extra + ">" + std::string(caption) +
                       "</a>";
            std::string marker = " ";
            if (StartsStr("/wiki/show/", address)) {
                const std::string lines = PageLookupLines(target);
                auto it = existing.find(lines);
                if (it == existing.end())
                    it = existing.emplace(lines, !GetSQLFieldByParams(kLinkLookupSql, lines).empty()).first;
                if (!it->second) marker = " class=\"text-warning\"";
            }
            return "<a href=\"" + address + "\"" + marker + extra + ">" + std::string(caption) + "</a>";
        });

    // The same for folder buttons: the label holds no "|".
    const TRegex& folders = CachedRegex("\\[\\(([^\\[]*)\\|([^\\[|]*)\\)\\]", roIgnoreCase);
    ReplaceInTurn(
        text, folders, 0, TRestart(TRestart::AtBracket), [&](const std::string& s, const TRegexMatch& m) {
            const std::string_view target = m.Group(s, 1), label = m.Group(s, 2);
            std::string address, extra;
            if (IsExternalLink(target)) {
                address = Trim(target);
                extra = " target=\"blank\" ";
            } else {
                address = "/wiki/show/" + std::string(target);
            }
            address = ReplaceAll(address, "\"", "&quot;");
            const size_t dashes = label.find("--");
            const std::string caption =
                dashes == std::string_view::npos ? std::string() : std::string(label.substr(0, dashes));
            return "<a href=\"" + address + "\"" + extra +
                   " class=\"btn btn-secondary btn-square size mb-2 shadow\"><span class=\"icon\"><i "
                   "class=\"bi "
                   "bi-folder2-open\"></i></span><span class=\"text\">" +
                   caption + "</span></a>";
        });
}

void ConvertTables(std::string& text) {
    // A converted table holds no "---" of its own (its replacements hold no "-"), so the next table
    // begins after it: the text is built once, left to right.
    std::string out;
    size_t pos = 0, counter = 0;
    for (;;) {
        const size_t open = text.find("---", pos);
        if (open == std::string::npos) break;
        const size_t close = text.find("---", open + 3);
        if (close == std::string::npos) break;
        ++counter;
        std::string body = text.substr(open + 3, close - open - 3);
        body = ReplaceFirstN(body, "-|", "<tr><td>", 100001);
        body = ReplaceAll(body, "|-", "</td></tr>");
        body = ReplaceAll(body, "||", "</td><td>");
        body = ReplaceAll(body, "^|", "<thead><tr><th>");
        body = ReplaceAll(body, "|^", "</th></tr></thead>");
        body = ReplaceAll(body, "^^", "</th><th>");
        out.append(text, pos, open - pos);
        out += "<table class=\"table border\">";
        out += Trim(body);
        out += "</table>";
        pos = close + 3;
        if (counter > 2000) break;
    }
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

void ConvertFiles(std::string& text) {
    if (text.find("{{") == std::string::npos) return;
    const std::string wikiFolder = WikiFolder();
    // The text before a replaced marker holds no "{{" (nor does the seam to it), so the search goes on
    // from the replacement's start; only a replacement holding "{{" itself is searched again.
    std::string out, current = text;
    size_t pos = 0, counter = 0;
    for (;;) {
        const size_t open = current.find("{{", pos);
        if (open == std::string::npos) break;
        const size_t close = current.find("}}", open + 2);
        if (close == std::string::npos) break;
        ++counter;
        const std::string result =
            FileMarkup(std::string_view(current).substr(open + 2, close - open - 2), wikiFolder);
        out.append(current, pos, open - pos);
        if (result.find("{{") == std::string::npos) {
            out += result;
            pos = close + 2;
        } else {
            current = result + current.substr(close + 2);
            pos = 0;
        }
        if (counter > 1000) break;
    }
    out.append(current, pos, std::string::npos);
    text = std::move(out);
}

std::string FormatWikiPage(std::string_view source, std::string_view escapedAddress) {
    try {
        std::string t(source);
        // One connection serves all embeds of the page; a page without embeds needs none.
        TDBConnectionHandle connection;
        for (const auto& e : WikiEmbeds()) {
            if (PosText(std::string("{") + e.Tag + "}", t) == std::string::npos) continue;
            if (!connection) connection = GetDBConnection();
            t = ConvertDB(t, e.Tag, e.Table, e.SearchColumn, e.RowTemplate, *connection);
        }
        ConverttagWith(t, "==([ \\t\\n\\r]*)\\[\\(", "==", "<div style=\"float:left; width: 100%\">[(",
                       TRestart(TRestart::BeforeBlock));
        ConverttagWith(t, "\\)\\]([\\n\\r]{3})", ")]</div>", "", TRestart(TRestart::BeforeBlock));
        ConverttagWith(t, "(?::{0})\\/\\/(.+?)\\/\\/", "<i>", "</i>", TRestart(TRestart::Delimited, "//"));
        ConverttagWith(t, "=====(.+?)=====", "<h1>", "</h1>", TRestart(TRestart::Delimited, "====="));
        ConverttagWith(t, "====(.+?)====", "<h2>", "</h2>", TRestart(TRestart::Delimited, "===="));
        ConverttagWith(t, "===(.+?)===", "<h4>", "</h4>", TRestart(TRestart::Delimited, "==="));
        ConverttagWith(t, "==(.+?)==", "<h5>", "</h5>", TRestart(TRestart::Delimited, "=="));
        ConverttagWith(t, "##(.+?)##", "<p style=\"font-size: 14px\">", "</p>",
                       TRestart(TRestart::Delimited, "##"));
        ConverttagWith(t, "\\*\\*(.+?)\\*\\*", "<b>", "</b>", TRestart(TRestart::Delimited, "**"));
        ConverttagWith(t, "__(.+?)__", "<u>", "</u>", TRestart(TRestart::Delimited, "__"));
        ConverttagWith(t, "  \\* (.*)", "<ul><li style=\"font-size: 14px\">", "</li></ul>",
                       TRestart(TRestart::AtLine));
        ConverttagWith(t, "\\>\\> (.*)", "<figure><blockquote class=\"blockquote\"><p>",
                       "</p></blockquote></figure>", TRestart(TRestart::AtLine));
        t = ReplaceAll(t, "\\\\\r", "<br>\r");
        ConvertLinks(t);
        ConvertTables(t);
        t = ReplaceAllText(t, "{ORGANISATION}", OrganisationName());
        t = ReplaceAllText(t, "{WIKI}", escapedAddress);
        ConvertFiles(t);
        return t;
    } catch (const std::exception& e) {
        return std::string("Fehler beim Formatieren der Wiki-Seite: ") + e.what();
    }
}

} // namespace vyx
