// Whole pages: golden/NAME.wiki (lines ended with CR LF, as the browser sends them) against
// golden/NAME.html. VYX_UPDATE_GOLDEN=1 writes the HTML files anew.

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "common/textutil.h"
#include "module/wikimarkup.h"
#include "wikienv.h"

namespace vyx::test {

namespace {
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class WikiGolden : public ::testing::TestWithParam<const char*> {};
} // namespace

TEST_P(WikiGolden, PageGivesItsHtml) {
    WikiServer();
    const std::string base = std::string(VYX_WIKI_GOLDEN_DIR) + "/" + GetParam();
    const std::string source = ReplaceAll(ReadAll(base + ".wiki"), "\n", "\r\n");
    ASSERT_FALSE(source.empty()) << base;
    TFakePageLookup lookup({"einsatz\nalarmplan", "einsatz\nfunk", "\nstartseite"});
    const std::string html = FormatWikiPage(source, "Einsatz:Einsatzleitung");
    if (std::getenv("VYX_UPDATE_GOLDEN")) {
        std::ofstream(base + ".html", std::ios::binary) << html;
        return;
    }
    EXPECT_EQ(html, ReadAll(base + ".html"));
}

INSTANTIATE_TEST_SUITE_P(Pages, WikiGolden, ::testing::Values("alle_regeln", "einsatzleitung"));

} // namespace vyx::test
