// The rules replace their matches in turn, each pass taking the first remaining match of the current
// text. The markup searches again only from where a new match could begin; on random texts of the
// markers' characters it must give what a search from the top of the text gives every time.

#include <gtest/gtest.h>
#include <random>

#include "common/textutil.h"
#include "core/regex.h"
#include "module/wikimarkup.h"
#include "wikienv.h"

namespace vyx::test {

namespace {

// The page rules with every search from the top: the tag rules through Converttag.
std::string ReferencePage(const std::string& source, const std::string& address) {
    std::string t = source;
    t = Converttag(t, "==([ \\t\\n\\r]*)\\[\\(", "==", "<div style=\"float:left; width: 100%\">[(");
    t = Converttag(t, "\\)\\]([\\n\\r]{3})", ")]</div>", "");
    t = Converttag(t, "(?::{0})\\/\\/(.+?)\\/\\/", "<i>", "</i>");
    t = Converttag(t, "=====(.+?)=====", "<h1>", "</h1>");
    t = Converttag(t, "====(.+?)====", "<h2>", "</h2>");
    t = Converttag(t, "===(.+?)===", "<h4>", "</h4>");
    t = Converttag(t, "==(.+?)==", "<h5>", "</h5>");
    t = Converttag(t, "##(.+?)##", "<p style=\"font-size: 14px\">", "</p>");
    t = Converttag(t, "\\*\\*(.+?)\\*\\*", "<b>", "</b>");
    t = Converttag(t, "__(.+?)__", "<u>", "</u>");
    t = Converttag(t, "  \\* (.*)", "<ul><li style=\"font-size: 14px\">", "</li></ul>");
    t = Converttag(t, "\\>\\> (.*)", "<figure><blockquote class=\"blockquote\"><p>",
                   "</p></blockquote></figure>");
    t = ReplaceAll(t, "\\\\\r", "<br>\r");
    ConvertLinks(t);
    ConvertTables(t);
    t = ReplaceAllText(t, "{ORGANISATION}", OrganisationName());
    t = ReplaceAllText(t, "{WIKI}", address);
    ConvertFiles(t);
    return t;
}

// The link rules with every search from the top (the same replacements as the markup's).
std::string ReferenceLinks(std::string text, const std::vector<std::string>& pages) {
    auto inTurn = [&](const char* pattern, auto build) {
        const TRegex re(pattern, roIgnoreCase);
        const std::string original = text;
        for (const auto& m : re.Matches(original)) {
            const std::string r = build(original, m);
            auto first = re.Match(text);
            if (!first) break;
            text.replace(first->Pos, first->Len, r);
        }
    };
    inTurn("\\[\\[(\\^?)([^\\[]*)\\|([^\\[]*)\\]\\]", [&](const std::string& s, const TRegexMatch& m) {
        const std::string target(m.Group(s, 2)), caption(m.Group(s, 3));
        const std::string address = ReplaceAll("/wiki/show/" + target, "\"", "&quot;");
        if (m.Group(s, 1) == "^") return "<a href=\"" + address + "\" class=\"button\">" + caption + "</a>";
        const std::string lower = Utf8LowerCase(target);
        const size_t colon = lower.find(':');
        const std::string lines = colon == std::string::npos
                                      ? "\n" + lower
                                      : lower.substr(0, colon) + "\n" + lower.substr(colon + 1);
        const bool known = std::find(pages.begin(), pages.end(), lines) != pages.end();
        return "<a href=\"" + address + "\"" + (known ? " " : " class=\"text-warning\"") + ">" + caption +
               "</a>";
    });
    inTurn("\\[\\(([^\\[]*)\\|([^\\[]*)\\)\\]", [&](const std::string& s, const TRegexMatch& m) {
        const std::string label(m.Group(s, 2));
        const size_t dashes = label.find("--");
        return "<a href=\"" + ReplaceAll("/wiki/show/" + std::string(m.Group(s, 1)), "\"", "&quot;") +
               "\" class=\"btn btn-secondary btn-square size mb-2 shadow\"><span class=\"icon\"><i "
               "class=\"bi "
               "bi-folder2-open\"></i></span><span class=\"text\">" +
               (dashes == std::string::npos ? std::string() : label.substr(0, dashes)) + "</span></a>";
    });
    return text;
}

// A text of up to `maxTokens` pieces, each a marker or a character of the markers' alphabet.
std::string RandomText(std::mt19937& rng, const std::vector<std::string>& pieces, size_t maxTokens) {
    std::uniform_int_distribution<size_t> length(0, maxTokens), pick(0, pieces.size() - 1);
    std::string s;
    for (size_t n = length(rng); n > 0; --n) s += pieces[pick(rng)];
    return s;
}

const std::vector<std::string> kTagPieces{"**",  "//",   "==", "===", "=====", "##",  "__",       "  * ",
                                          ">> ", "*",    "/",  "=",   " ",     "a",   "\xc3\xa4", "\n",
                                          "\r",  "\r\n", "[(", ")]",  "|",     "\\\\"};
const std::vector<std::string> kLinkPieces{"[[", "]]", "[(", ")]", "[", "]",  "(",
                                           ")",  "|",  "^",  "a",  ":", "--", "\n"};

} // namespace

TEST(WikiMarkupTurns, TagRulesAsIfSearchedFromTheTop) {
    WikiServer();
    TFakePageLookup lookup({"a\na"});
    std::mt19937 rng(36);
    for (int i = 0; i < 6000; ++i) {
        const std::string s = RandomText(rng, kTagPieces, 16);
        ASSERT_EQ(FormatWikiPage(s, "a:a"), ReferencePage(s, "a:a")) << '"' << s << '"';
    }
}

TEST(WikiMarkupTurns, LinkRulesAsIfSearchedFromTheTop) {
    WikiServer();
    const std::vector<std::string> pages{"a\na", "\na"};
    TFakePageLookup lookup(pages);
    std::mt19937 rng(112);
    for (int i = 0; i < 6000; ++i) {
        const std::string s = RandomText(rng, kLinkPieces, 16);
        std::string t = s;
        ConvertLinks(t);
        ASSERT_EQ(t, ReferenceLinks(s, pages)) << '"' << s << '"';
    }
}

} // namespace vyx::test

namespace vyx::test {

// Long texts with many "|" between the brackets, as table rows after a link give them.
TEST(WikiMarkupTurns, LinkRulesOnLongTextsFullOfBars) {
    WikiServer();
    const std::vector<std::string> pages{"a\na", "\na"};
    TFakePageLookup lookup(pages);
    const std::vector<std::string> pieces{"[[", "]]", "[(", ")]", "|",  "|", "||",
                                          "-|", "|-", "a",  "^",  "\n", "]"};
    std::mt19937 rng(2024);
    for (int i = 0; i < 1500; ++i) {
        const std::string s = RandomText(rng, pieces, 200);
        std::string t = s;
        ConvertLinks(t);
        ASSERT_EQ(t, ReferenceLinks(s, pages)) << '"' << s << '"';
    }
}

} // namespace vyx::test
