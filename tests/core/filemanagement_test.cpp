/*
 * Checks the helpers that turn application paths into file paths and that clear, list, read and
 * create files beneath the program folder. A test first sets up its own temporary program folder,
 * against which the helpers resolve relative paths, and then compares results with the real files
 * in it. Tests about failures also capture the log, since ClearFolder and EnsureFolder report
 * problems there. The protection helper near the end makes a deletion fail, for root as well as
 * for ordinary users.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutil.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "support/capturedlog.h"
#include "support/testenv.h"

using namespace vyx;

TEST(FileManagement, AppPaths) {
    test::TTestProgramFolder home;
    // ProgramFolder() ends with a separator, so names are appended to P directly.
    const std::string P = ProgramFolder();
    // A leading slash means the program folder and not the root of the file system, unless the
    // path already begins with P as in the third check.
    EXPECT_EQ(ResolveAppPath("/keys/a.pem"), P + "keys/a.pem");
    EXPECT_EQ(ResolveAppPath("keys\\a.pem"), P + "keys/a.pem");
    EXPECT_EQ(ResolveAppPath(P + "html/x"), P + "html/x");
    EXPECT_EQ(AppRelativePath(P + "templates/uhs/a.html"), "templates/uhs/a.html");
    EXPECT_EQ(AppRelativePath("\\custom\\b.html"), "custom/b.html");
    // The level is the first folder below templates or custom. Deeper folders such as sub do not
    // matter, and a file lying directly in templates has an empty level.
    EXPECT_EQ(UserlevelFromTemplatePath(P + "templates/uhs/a.html"), "uhs");
    EXPECT_EQ(UserlevelFromTemplatePath("templates\\default\\sub\\a.html"), "default");
    EXPECT_EQ(UserlevelFromTemplatePath(P + "templates/a.html"), "");
    EXPECT_EQ(UserlevelFromTemplatePath(P + "custom/info/x.js"), "info");
    // A path outside the known roots raises an error instead of giving an empty level, which
    // already has the meaning above.
    EXPECT_THROW(UserlevelFromTemplatePath(P + "public/x"), std::runtime_error);
    EXPECT_EQ(UserlevelFromHtmlPath(P + "html/admin/start.html"), "admin");
}

TEST(FileManagement, FindAppPathIgnoresCaseAndRefusesTraversal) {
    test::TTestProgramFolder home;
    home.Write("public/CSS/Global/Basis.css", "x");
    // The result carries the spelling found on disk, not the one asked for, so it can be opened on
    // a file system that respects case.
    EXPECT_EQ(FindAppPath("/public/css/global/basis.css"), home.File("public/CSS/Global/Basis.css"));
    EXPECT_EQ(FindAppPath("/public/CSS/Global/Basis.css"), home.File("public/CSS/Global/Basis.css"));
    EXPECT_EQ(FindAppPath("/public/../vyxweb.ini"), home.File("vyxweb.ini")); // inside P
    // The dots are resolved first and the result is then held against the program folder. Leaving
    // it gives the same empty text as a missing file, so a caller cannot tell the two apart.
    EXPECT_EQ(FindAppPath("/public/../../etc/passwd"), "");
    EXPECT_EQ(FindAppPath("/public/fehlt.css"), "");
}

TEST(FileManagement, ClearFileAndFolder) {
    test::TTestProgramFolder home;
    home.Write("rechte/files.dat", "alt");
    ClearFile("rechte/files.dat");
    EXPECT_TRUE(FileExists(home.File("rechte/files.dat")));
    EXPECT_EQ(home.Read("rechte/files.dat"), "");
    // A missing file is created empty, together with the folders leading to it.
    ClearFile("/neu/ordner/actions.dat");
    EXPECT_TRUE(FileExists(home.File("neu/ordner/actions.dat")));

    home.Write("html/default/a.html", "1");
    home.Write("html/default/sub/b.html", "2");
    home.Write("html/c.txt", "3");
    ClearFolder("html");
    EXPECT_TRUE(DirectoryExists(home.File("html")));
    EXPECT_TRUE(ListDirectory(home.File("html")).empty());

    ClearFolder(""); // the program folder itself is refused
    ClearFolder("/");
    ClearFolder("../");
    EXPECT_TRUE(FileExists(home.File("vyxweb.ini")));
}

TEST(FileManagement, ListFilesAndReadTextFile) {
    test::TTestProgramFolder home;
    home.Write("f/b.pdf", "");
    home.Write("f/A.PDF", "");
    home.Write("f/c.txt", "");
    home.Write("f/.versteckt.pdf", "");
    // Here x.pdf is a folder whose name fits the pattern, which matters for the recursive call
    // below.
    home.Write("f/x.pdf/inner.pdf", "");
    home.Write("f/sub/d.pdf", "");
    std::vector<std::string> list;
    // The pattern ignores case, so A.PDF is found. The hidden file and the folder x.pdf are left
    // out.
    ListFiles(home.File("f"), list, false, "*.pdf", false, false, false);
    EXPECT_EQ(list, (std::vector<std::string>{home.File("f/A.PDF"), home.File("f/b.pdf")}));
    list.clear();
    // The pattern also decides which folders are entered: x.pdf is searched, whereas sub/d.pdf is
    // not found because "sub" does not fit *.pdf.
    ListFiles(home.File("f"), list, true, "*.pdf", false, false, false);
    EXPECT_EQ(list, (std::vector<std::string>{home.File("f/A.PDF"), home.File("f/b.pdf"),
                                              home.File("f/x.pdf/inner.pdf")}));
    list.clear();
    ListFiles(home.File("f"), list, false, "*", true, true, false);
    // Six entries of the top level: three visible files, the hidden one and the folders x.pdf and
    // sub.
    EXPECT_EQ(list.size(), 6u);

    // The bytes are ü and ß in a single-byte Western encoding. The literal is split because the
    // following "e" would otherwise be read as a further hex digit of \xdf.
    home.Write("t.txt", "Gr\xfc\xdf"
                        "e\nZeile 2");
    // The text comes back as UTF-8, with each line ended by CR LF, even the last one that had no
    // line end in the file.
    EXPECT_EQ(ReadTextFile(home.File("t.txt")), "Grüße\r\nZeile 2\r\n");
    CheckFileExists(home.File("t.txt"));
    try {
        CheckFileExists(home.File("nein.txt"));
        // Reached only when nothing was thrown. FAIL() returns from the test and is not caught by
        // the handler below.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Datei nicht gefunden: " + home.File("nein.txt"));
    }
}

TEST(FileManagement, EnsureFolder) {
    test::TTestProgramFolder home;
    test::TCapturedLog log(home);
    EXPECT_TRUE(EnsureFolder("a/b/c"));
    EXPECT_TRUE(DirectoryExists(home.File("a/b/c")));
    EXPECT_TRUE(EnsureFolder("a/b/c")); // exists already
    home.Write("datei", "x");
    EXPECT_FALSE(EnsureFolder("datei/unter")); // a file in the way
    EXPECT_NE(log.Text().find("FEHLER    | Ordner konnte nicht erstellt werden: " + home.File("datei/unter")),
              std::string::npos);
}

namespace {
// Makes the file undeletable (immutable for root, a read-only folder otherwise); false when neither works.
bool MakeUndeletable(const std::string& folder, const std::string& file, bool on) {
    // For an ordinary user the right to delete lies with the folder, so taking away its write
    // permission (0500) is enough. Root passes over permission bits and needs the immutable flag
    // on the file itself.
    if (::geteuid() != 0) return ::chmod(folder.c_str(), on ? 0500 : 0700) == 0;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first, so that only the immutable bit changes and the others are
    // written back as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}
} // namespace

TEST(FileManagement, ClearFolderLogsWhatStays) {
    test::TTestProgramFolder home;
    test::TCapturedLog log(home);
    home.Write("html/weg.html", "1");
    home.Write("html/fest/bleibt.html", "2");
    // Not every file system or container allows the flag, in which case the test is skipped rather
    // than failed.
    if (!MakeUndeletable(home.File("html/fest"), home.File("html/fest/bleibt.html"), true))
        GTEST_SKIP() << "keine Datei lässt sich hier schützen";
    ClearFolder("html");
    // The protection is lifted before any check, otherwise the temporary folder could not be
    // removed at the end.
    MakeUndeletable(home.File("html/fest"), home.File("html/fest/bleibt.html"), false);
    EXPECT_FALSE(FileExists(home.File("html/weg.html")));
    EXPECT_TRUE(FileExists(home.File("html/fest/bleibt.html")));
    std::string text = log.Text();
    EXPECT_NE(
        text.find("FEHLER    | Konnte nicht gelöscht werden: " + home.File("html/fest/bleibt.html") + " ("),
        std::string::npos)
        << text;
    // the folder that keeps it is not named a second time
    EXPECT_EQ(text.find("Konnte nicht gelöscht werden: " + home.File("html/fest") + " ("), std::string::npos);
}
