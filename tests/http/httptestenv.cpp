/*
 * Fills a program folder with small templates and public files and starts a server on it.
 * StartFixtureServer creates the server object first, since that owns the folder, then writes the
 * files, lets the caller change them and starts last. HttpIni makes the ini text it is given.
 */
#include "httptestenv.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace vyx::test {

void WriteFixtureFiles(const TTestProgramFolder& f) {
    // pages are templates: the start builds html from them
    f.Write("templates/error.htm", FixtureErrorPage());
    f.Write("templates/anmelden.html", "<html>Anmeldung</html>");
    f.Write("templates/sub/seite.html", "<html>Unterseite</html>");
    f.Write("templates/default/start.html", "<html>Startseite default</html>");
    f.Write("templates/default/einsatz/elw.html", "<html>ELW</html>");
    f.Write("templates/2fa/2fa.html", "<html>Zweiter Faktor</html>");
    f.Write("public/js/app.js", "console.log('app');\n");
    // The .gz and .br files hold plain marker texts instead of compressed data, so the body of an
    // answer shows which file was picked.
    f.Write("public/js/app.js.gz", "GZIP-BYTES");
    f.Write("public/js/app.js.br", "BROTLI-BYTES");
    f.Write("public/css/site.css", "body{color:#000}\n");
    f.Write("public/css/site.css.gz", "GZ-CSS");
    f.Write("public/img/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'x'));
    f.Write("public/data/only.txt.gz", "ONLY-GZ");
    f.Write("public/Mixed/Case.TXT", "gemischt");
    f.Write("public/page2k.html", std::string(2048, 'a'));
    f.Write("keys/secret.pem", "GEHEIM");
}

std::string HttpIni(const std::string& httpServerLines, const std::string& extra) {
    std::string ini = DefaultIni(extra);
    const std::string block = "[HTTP-Server]\nPort=0\nSSL=0\nHTTP2=0\n";
    size_t at = ini.find(block);
    std::string lines = httpServerLines;
    if (lines.find("Port=") == std::string::npos) lines = "Port=0\n" + lines;
    // If DefaultIni no longer contains the block word for word, the text comes back unchanged and
    // the caller's lines are dropped silently.
    if (at != std::string::npos) ini.replace(at, block.size(), "[HTTP-Server]\n" + lines + "\n");
    return ini;
}

std::unique_ptr<TTestServer> StartFixtureServer(const std::string& ini,
                                                const std::function<void(TTestProgramFolder&)>& prepare) {
    auto s = std::make_unique<TTestServer>(ini);
    WriteFixtureFiles(s->Folder());
    if (prepare) prepare(s->Folder());
    if (!s->Start()) {
        // The test is marked as failed here, but it runs on: callers must check for null before
        // they use the server.
        ADD_FAILURE() << "Server startet nicht:\n" << s->LogText();
        return nullptr;
    }
    return s;
}

} // namespace vyx::test
