// The login page in headless Chromium, served by the server in this process: the DOM after the scripts
// ran holds the form, and the screenshot shows the styled page (header band, card, button).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "common/fileutil.h"
#include "common/textutil.h"
#include "core/pages/pageproducer.h"
#include "core/pages/pagerender.h"
#include "core/session.h"
#include "pages/templatetest.h"
#include "support/pageserver.h"
#include "support/testenv.h"
#include "support/webdriver.h"

// The spawned program inherits this process's environment, because posix_spawn takes the block as
// an explicit argument.
extern char** environ;

using namespace vyx;

namespace {
const char* const kChromium = "/usr/bin/chromium";

// Runs a program (no shell) and returns its standard output; empty when it fails or times out.
std::string RunProgram(const std::vector<std::string>& args, int timeoutMs, int& exitCode) {
    // Stays -1 unless the child exits by itself, so a failed pipe, a failed spawn, a kill or a
    // crash can't be mistaken for exit code 0.
    exitCode = -1;
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes into the pipe, while standard error is discarded so that browser
    // messages don't mix with the returned text.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The pointers refer to the strings in args, which must outlive the spawn call. The null
    // pointer at the end is the terminator that posix_spawn needs.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end; otherwise read would never report end of file and
    // the loop would run until the deadline.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return {};
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Recomputed on each pass, so the limit covers the whole run and not the gap between two
        // pieces of output.
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) {
            // Text read so far is still returned after the kill, but exitCode remains -1, since a
            // signalled child fails the WIFEXITED check below.
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupted wait goes back to the deadline check, which decides whether
        // to go on.
        if (poll(&p, 1, left) <= 0) continue;
        char buf[65536];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    // Reaps the child on both ways out of the loop, so no zombie is left behind.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    return text;
}

std::vector<std::string> ChromiumArgs(const std::string& profile) {
    std::vector<std::string> args = test::HeadlessChromiumFlags(profile);
    // The program path must come first: RunProgram uses element 0 both as the file to execute and
    // as argv[0].
    args.insert(args.begin(), kChromium);
    args.push_back("--window-size=1280,800");
    return args;
}

// An 8-bit RGB or RGBA PNG without interlacing, as Chromium writes its screenshots.
struct TImage {
    int Width = 0, Height = 0;
    // Rows run top to bottom without padding. At width 1280, pixel (300, 20) starts at (20 * 1280
    // + 300) * 3 = 77700.
    std::vector<unsigned char> RGB; // 3 bytes per pixel
    bool Load(const std::string& path);
    // Does no range check; x and y must lie inside the loaded image.
    std::array<int, 3> At(int x, int y) const {
        size_t i = (size_t(y) * size_t(Width) + size_t(x)) * 3;
        return {RGB[i], RGB[i + 1], RGB[i + 2]};
    }
    // Compares each channel separately, limits included: with tolerance 12, a wanted 0x1c (28)
    // accepts 16 to 40.
    bool Near(int x, int y, std::array<int, 3> c, int tolerance = 12) const {
        auto p = At(x, y);
        for (int k = 0; k < 3; ++k)
            if (std::abs(p[k] - c[k]) > tolerance) return false;
        return true;
    }
};

// Widening to uint32_t before the shift keeps a high first byte out of the sign bit of int. The
// bytes 00 00 05 00 give 1280.
uint32_t BigEndian(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool TImage::Load(const std::string& path) {
    std::string data;
    if (!ReadFileBytes(path, data) || data.size() < 8 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return false;
    std::string idat;
    int depth = 0, color = 0, interlace = 0;
    // Chunks follow the 8-byte signature: 4 bytes length, 4 type, the data, 4 checksum. A 13-byte
    // IHDR at 8 therefore puts the next chunk at 8 + 12 + 13 = 33. Checksums aren't compared.
    for (size_t pos = 8; pos + 8 <= data.size();) {
        auto p = reinterpret_cast<const unsigned char*>(data.data() + pos);
        uint32_t len = BigEndian(p);
        std::string type(data, pos + 4, 4);
        if (pos + 12 + len > data.size()) return false;
        const unsigned char* body = p + 8;
        if (type == "IHDR") {
            Width = int(BigEndian(body));
            Height = int(BigEndian(body + 4));
            depth = body[8];
            color = body[9];
            interlace = body[12];
        } else if (type == "IDAT") {
            // The compressed stream may be split at any byte over several IDAT chunks, so the
            // pieces are joined before inflating.
            idat.append(reinterpret_cast<const char*>(body), len);
        }
        pos += 12 + len;
    }
    if (depth != 8 || (color != 2 && color != 6) || interlace != 0 || Width <= 0 || Height <= 0) return false;
    const int bpp = color == 6 ? 4 : 3;
    const size_t stride = size_t(Width) * bpp;
    // Each row is preceded by one filter byte. An RGBA image of 1280 x 800 needs (5120 + 1) * 800
    // = 4096800 bytes.
    std::vector<unsigned char> raw((stride + 1) * size_t(Height));
    uLongf rawLen = raw.size();
    // rawLen goes in as the capacity and comes back as the size produced, so the comparison also
    // rejects a stream with too few rows.
    if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
        rawLen != raw.size())
        return false;
    // The filters treat the row above the first one as zeros.
    std::vector<unsigned char> prev(stride, 0), cur(stride);
    RGB.resize(size_t(Width) * size_t(Height) * 3);
    for (int y = 0; y < Height; ++y) {
        const unsigned char* line = raw.data() + size_t(y) * (stride + 1);
        int filter = line[0];
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel of the pixel to the left, b the byte above, c the one above
            // left. All are already reconstructed values, hence the strict left-to-right,
            // top-to-bottom order.
            int a = i >= size_t(bpp) ? cur[i - bpp] : 0, b = prev[i],
                c = i >= size_t(bpp) ? prev[i - bpp] : 0;
            int x = line[1 + i], v;
            switch (filter) {
            case 0:
                v = x;
                break;
            case 1:
                v = x + a;
                break;
            case 2:
                v = x + b;
                break;
            case 3:
                v = x + (a + b) / 2;
                break;
            case 4: {
                // Paeth filter: picks the neighbour closest to a + b - c, with ties going to a,
                // then b. For a = 10, b = 20, c = 15 the distances are 5, 5 and 0, so c is added.
                int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                v = x + ((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
                break;
            }
            default:
                return false;
            }
            // The sum wraps modulo 256 as the format requires: 250 + 10 is stored as 4.
            cur[i] = static_cast<unsigned char>(v);
        }
        // Alpha is dropped only here, after the row is complete, because filtering runs over the
        // alpha bytes too.
        for (int px = 0; px < Width; ++px)
            for (int k = 0; k < 3; ++k)
                RGB[(size_t(y) * size_t(Width) + size_t(px)) * 3 + size_t(k)] = cur[size_t(px) * bpp + k];
        // The finished row becomes the row above; the old buffer is fully overwritten in the next
        // pass.
        prev.swap(cur);
    }
    return true;
}

// The longest vertical run of a colour in one column.
int LongestRun(const TImage& img, int x, std::array<int, 3> c) {
    // A pixel that doesn't match resets run, so separate patches of the colour aren't added up.
    // Without a match the result is 0.
    int best = 0, run = 0;
    for (int y = 0; y < img.Height; ++y) {
        run = img.Near(x, y, c) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}
} // namespace

TEST(Browser, LoginPageRendersInHeadlessChromium) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium ist nicht installiert";
    test::TTestServer server;
    test::CopyPages(server.Folder());
    ASSERT_TRUE(server.Start()) << server.LogText();
    if (server.Port() <= 0) GTEST_SKIP() << "kein HTTP-Server in dieser Zusammenstellung";
    std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";

    test::TTempDir profile("chromium");
    int code;
    auto args = ChromiumArgs(profile.Path());
    // Chromium prints the serialised DOM to standard output, which RunProgram captures.
    args.push_back("--dump-dom");
    args.push_back(url);
    std::string dom = RunProgram(args, 60000, code);
    ASSERT_EQ(code, 0) << dom;
    for (const char* part : {"<form id=\"anmeldung\"", "name=\"benutzer\"", "name=\"passwort\"",
                             "type=\"password\"", ">Anmelden</button>", "<title>Anmeldung – vyx:web</title>"})
        EXPECT_NE(dom.find(part), std::string::npos) << part << "\n" << dom;
    EXPECT_NE(dom.find("<form id=\"funktionswahl\" class=\"formular\" method=\"post\" "
                       "action=\"/action/anmelden\" hidden"),
              std::string::npos);

    test::TTempDir shots("bilder");
    std::string png = shots.File("anmelden.png");
    // A fresh profile keeps the screenshot run independent of state left by the first run.
    test::TTempDir profile2("chromium");
    args = ChromiumArgs(profile2.Path());
    args.push_back("--screenshot=" + png);
    args.push_back(url);
    // The returned text is ignored; the result of this run is the PNG file.
    RunProgram(args, 60000, code);
    ASSERT_EQ(code, 0);
    TImage img;
    ASSERT_TRUE(img.Load(png)) << png;
    EXPECT_EQ(img.Width, 1280);
    EXPECT_EQ(img.Height, 800);
    // the style sheet was loaded: dark header band, light page, white card with the blue button
    EXPECT_TRUE(img.Near(300, 20, {0x1c, 0x2a, 0x39})) << "Kopfleiste";
    EXPECT_TRUE(img.Near(100, 400, {0xee, 0xf1, 0xf4})) << "Seitengrund";
    EXPECT_TRUE(img.Near(640, 240, {0xff, 0xff, 0xff})) << "Karte";
    // The label's glyphs would interrupt the run, so the column must cross the button beside the
    // text.
    int button = LongestRun(img, 480, {0x1f, 0x5c, 0x99}); // left of the label
    EXPECT_GE(button, 25) << "Anmelde-Knopf";
    EXPECT_LE(button, 80);
    // Reached after failed EXPECT checks, but not after a failed ASSERT, which leaves the test at
    // once. The copy goes outside the temporary directory for inspection.
    if (::testing::Test::HasFailure()) {
        std::string keep = test::TestTempRoot() + "/../vyx-anmelden-fehler.png";
        std::string data;
        ReadFileBytes(png, data);
        WriteFileBytes(keep, data);
        ADD_FAILURE() << "Bildschirmfoto: " << keep;
    }
}

// The set-up page of the second factor: the script builds the app link with the account and the secret
// URL-encoded, whatever the user name holds.
TEST(Browser, SecondFactorLinkEncodesTheAccount) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium ist nicht installiert";
    test::TTestProgramFolder home;
    test::CopyPages(home);
    TActionRights rights;
    TPageProducer producer({"1.0.0.0", "1.0.0.0", "0123456789abcdef", "/srv/wiki"}, rights);
    home.Write("html/default/2fa_setup.html",
               producer.ProcessTemplateFile("templates/_zweifaktor/2fa_setup.html", "html/default/", ""));
    // Href is written as the DOM dump serialises it, with & between parameters as &amp;. In the
    // second case the name's space, & and # become %20, %26 and %23, while the apostrophe in the
    // third stays as it is.
    struct TCase {
        const char* Benutzer;
        const char* Href;
    } cases[] = {
        {"Meier", "otpauth://totp/Meier?secret=JBFHX9CSUMMI2IFV&amp;issuer=vyx%3Aweb"},
        {"Meier & Co #1",
         "otpauth://totp/Meier%20%26%20Co%20%231?secret=JBFHX9CSUMMI2IFV&amp;issuer=vyx%3Aweb"},
        {"O'Neil \"X\" 100%? {y}",
         "otpauth://totp/"
         "O'Neil%20%22X%22%20100%25%3F%20%7By%7D?secret=JBFHX9CSUMMI2IFV&amp;issuer=vyx%3Aweb"},
    };
    for (const auto& c : cases) {
        TSession session("s", "127.0.0.1");
        session.SetValue("benutzer", c.Benutzer);
        session.SetValue("2fa_secret", "JBFHX9CSUMMI2IFV");
        TRequestInfo request;
        request.Command = "GET";
        std::string page = RenderPage(home.File("html/default/2fa_setup.html"), request, &session);
        // opened from the file system: the public files from the program folder
        page = ReplaceAll(page, "\"/public/", "\"file://" + home.File("public") + "/");
        home.Write("seite.html", page);
        test::TTempDir profile("chromium");
        int code;
        auto args = ChromiumArgs(profile.Path());
        args.push_back("--allow-file-access-from-files");
        args.push_back("--dump-dom");
        args.push_back("file://" + home.File("seite.html"));
        std::string dom = RunProgram(args, 60000, code);
        ASSERT_EQ(code, 0) << dom;
        // Including the closing quote and the link text pins down the whole address, so extra
        // characters at its end fail too.
        EXPECT_NE(dom.find(std::string("href=\"") + c.Href + "\">In der App auf diesem Gerät öffnen</a>"),
                  std::string::npos)
            << c.Benutzer << "\n"
            << dom;
    }
}
