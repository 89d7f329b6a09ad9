// Golden SVGs of the symbol table, checked byte for byte; every golden also renders with rsvg-convert.
// VYX_UPDATE_GOLDEN=1 writes the goldens anew (review the diff before committing them).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "common/fileutil.h"
#include "lagekarte/tzgen.h"
#include "lagekarte/tzroute.h"
#include "lagekarte/tztext.h"
#include "support/testenv.h"
#include "tzcases.h"

// posix_spawn below takes this, so rsvg-convert runs with the environment of the test.
extern char** environ;

using namespace vyx;

namespace {

std::string GoldenFile(const std::string& name) {
    return std::string(VYX_TZ_GOLDEN_DIR) + "/" + name + ".svg";
}

// A file that cannot be opened reads as an empty string, the same as an empty file. The callers
// build on that: an absent golden fails the emptiness check, and an absent PNG falls below the
// size limit.
std::string ReadAll(const std::string& path) {
    std::string r;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.append(buf, n);
        std::fclose(f);
    }
    return r;
}

void WriteAll(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// The first line in which two texts differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
    // Index i stops at the first differing byte or at the end of the shorter text; the search back
    // from i - 1 finds the newline before that line. For a = "x\nab" and b = "x\nac", i is 3, the
    // newline is at 1 and start is 2, so the message shows "ac" as expected and "ab" as received.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    size_t start = a.rfind('\n', i == 0 ? 0 : i - 1);
    start = start == std::string::npos ? 0 : start + 1;
    auto lineAt = [&](const std::string& s) { return s.substr(start, s.find('\n', start) - start); };
    return "erwartet: " + lineAt(b) + "\nerhalten: " + lineAt(a);
}

bool UpdateGoldens() {
    const char* v = std::getenv("VYX_UPDATE_GOLDEN");
    return v && std::string(v) == "1";
}

} // namespace

TEST(TZGolden, SymbolTextsGiveTheirGoldenSVGs) {
    std::set<std::string> names;
    for (const auto& c : test::TZCases()) {
        SCOPED_TRACE(c.name + ": " + c.text);
        // Two cases of one name would share a golden file, and an update run would overwrite the
        // first with the second.
        ASSERT_TRUE(names.insert(c.name).second) << "doppelter Name";
        // The facade's SVG (UTF-8) in the encoding it declares is what the route answers.
        const std::string svg = SVGToLatin1(TVYXTZGen(c.v2025).GetSVGfromString(c.text));
        EXPECT_EQ(GetTZ("/" + EncodeTZIdentifier(c.text) + ".svg", c.v2025), svg);
        // An update run still compares the route with the facade above, but skips the comparison
        // with the stored file.
        if (UpdateGoldens()) {
            WriteAll(GoldenFile(c.name), svg);
            continue;
        }
        const std::string golden = ReadAll(GoldenFile(c.name));
        ASSERT_FALSE(golden.empty()) << "keine Golden-Datei " << GoldenFile(c.name);
        // Comparing inside EXPECT_TRUE keeps a failure down to one pair of lines; EXPECT_EQ would
        // print both SVGs.
        EXPECT_TRUE(svg == golden) << FirstDifference(svg, golden);
    }
}

TEST(TZGolden, EveryGoldenFileBelongsToACase) {
    std::set<std::string> names;
    for (const auto& c : test::TZCases()) names.insert(c.name + ".svg");
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(VYX_TZ_GOLDEN_DIR), &closedir);
    ASSERT_TRUE(d);
    size_t files = 0;
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        ++files;
        EXPECT_TRUE(names.count(n)) << "Golden-Datei ohne Fall: " << n;
    }
    // Each file was matched to a case above, so equal counts also show that no case lacks its
    // file.
    EXPECT_EQ(files, names.size());
}

// rsvg-convert reads every golden without error or warning.
TEST(TZGolden, EveryGoldenRendersWithRsvgConvert) {
    const auto& cases = test::TZCases();
    test::TTempDir tmp("tzrsvg");
    std::atomic<size_t> next{0};
    // Sized before the threads start: next++ hands out each index once, so every thread writes to
    // elements of its own and needs no lock.
    std::vector<std::string> failures(cases.size());
    auto work = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            const std::string in = GoldenFile(cases[i].name);
            const std::string png = tmp.File(std::to_string(i) + ".png");
            const std::string err = tmp.File(std::to_string(i) + ".err");
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::string> args = {VYX_RSVG_CONVERT, "-f", "png", "-o", png, in};
            std::vector<char*> argv;
            // argv points into the strings of args, so args must stay unchanged until the process
            // is spawned.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid;
            int rc = posix_spawn(&pid, VYX_RSVG_CONVERT, &fa, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&fa);
            int status = 0;
            if (rc == 0) waitpid(pid, &status, 0);
            const std::string errText = ReadAll(err);
            // Output on stderr fails the golden even when the exit status is 0, which is how
            // warnings are caught.
            if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !errText.empty() ||
                ReadAll(png).size() < 8)
                failures[i] = cases[i].name + ": " + (rc ? "nicht gestartet" : errText);
        }
    };
    std::vector<std::thread> threads;
    // hardware_concurrency may return 0 when the count is unknown; the lower bound of 2 still gets
    // the work done.
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back(work);
    for (auto& t : threads) t.join();
    // Failures are reported here, after the join, so they come in the order of the cases and not
    // in that of the threads.
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f;
}
