#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "core/appfolder.h"
#include "core/filemanagement.h"
#include "support/testenv.h"

using namespace vyx;

TEST(FileManagement, AppPaths) {
    test::TTestProgramFolder home;
    const std::string P = ProgramFolder();
    EXPECT_EQ(ResolveAppPath("/keys/a.pem"), P + "keys/a.pem");
    EXPECT_EQ(ResolveAppPath("keys\\a.pem"), P + "keys/a.pem");
    EXPECT_EQ(ResolveAppPath(P + "html/x"), P + "html/x");
    EXPECT_EQ(AppRelativePath(P + "templates/uhs/a.html"), "templates/uhs/a.html");
    EXPECT_EQ(AppRelativePath("\\custom\\b.html"), "custom/b.html");
    EXPECT_EQ(UserlevelFromTemplatePath(P + "templates/uhs/a.html"), "uhs");
    EXPECT_EQ(UserlevelFromTemplatePath("templates\\default\\sub\\a.html"), "default");
    EXPECT_EQ(UserlevelFromTemplatePath(P + "templates/a.html"), "");
    EXPECT_EQ(UserlevelFromTemplatePath(P + "custom/info/x.js"), "info");
    EXPECT_THROW(UserlevelFromTemplatePath(P + "public/x"), std::runtime_error);
    EXPECT_EQ(UserlevelFromHtmlPath(P + "html/admin/start.html"), "admin");
}

TEST(FileManagement, FindAppPathIgnoresCaseAndRefusesTraversal) {
    test::TTestProgramFolder home;
    home.Write("public/CSS/Global/Basis.css", "x");
    EXPECT_EQ(FindAppPath("/public/css/global/basis.css"), home.File("public/CSS/Global/Basis.css"));
    EXPECT_EQ(FindAppPath("/public/CSS/Global/Basis.css"), home.File("public/CSS/Global/Basis.css"));
    EXPECT_EQ(FindAppPath("/public/../vyxweb.ini"), home.File("vyxweb.ini")); // inside P
    EXPECT_EQ(FindAppPath("/public/../../etc/passwd"), "");
    EXPECT_EQ(FindAppPath("/public/fehlt.css"), "");
}

TEST(FileManagement, ClearFileAndFolder) {
    test::TTestProgramFolder home;
    home.Write("rechte/files.dat", "alt");
    ClearFile("rechte/files.dat");
    EXPECT_TRUE(FileExists(home.File("rechte/files.dat")));
    EXPECT_EQ(home.Read("rechte/files.dat"), "");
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
    home.Write("f/x.pdf/inner.pdf", "");
    home.Write("f/sub/d.pdf", "");
    std::vector<std::string> list;
    ListFiles(home.File("f"), list, false, "*.pdf", false, false, false);
    EXPECT_EQ(list, (std::vector<std::string>{home.File("f/A.PDF"), home.File("f/b.pdf")}));
    list.clear();
    ListFiles(home.File("f"), list, true, "*.pdf", false, false, false);
    EXPECT_EQ(list, (std::vector<std::string>{home.File("f/A.PDF"), home.File("f/b.pdf"),
                                              home.File("f/x.pdf/inner.pdf")}));
    list.clear();
    ListFiles(home.File("f"), list, false, "*", true, true, false);
    EXPECT_EQ(list.size(), 6u);

    home.Write("t.txt", "Gr\xfc\xdf"
                        "e\nZeile 2");
    EXPECT_EQ(ReadTextFile(home.File("t.txt")), "Grüße\r\nZeile 2\r\n");
    CheckFileExists(home.File("t.txt"));
    try {
        CheckFileExists(home.File("nein.txt"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Datei nicht gefunden: " + home.File("nein.txt"));
    }
}

TEST(FileManagement, EnsureFolder) {
    test::TTestProgramFolder home;
    EnsureFolder("a/b/c");
    EXPECT_TRUE(DirectoryExists(home.File("a/b/c")));
}
