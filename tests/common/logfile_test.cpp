#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "common/fileutil.h"
#include "common/logfile.h"
#include "common/sysformat.h"
#include "support/testenv.h"

using namespace vyx;
using vyx::test::TTempDir;

namespace {
struct TClock {
    TDateTime Value;
    TClock(TDateTime v) : Value(v) {
        SetNowProvider([this] { return Value; });
    }
    ~TClock() { SetNowProvider(nullptr); }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos) e = text.size();
        r.push_back(text.substr(pos, e - pos));
        pos = e + 2;
    }
    return r;
}
} // namespace

TEST(LogFile, LineFormatAndLevels) {
    TTempDir dir;
    TClock clock(EncodeDateTime(2026, 3, 1, 14, 5, 9));
    TLogFile log;
    log.bRotateLogFileAtStart = false;
    log.Open(dir.File("vyxweb.log"), 6);
    log.Add(6, "erste Zeile\r\nzweite\tZeile");
    log.Add(7, "zu fein");
    log.Add(3, "Fehler");
    log.Add(12, "unbekannt");
    log.Close();
    auto lines = Lines(dir.Read("vyxweb.log"));
    ASSERT_GE(lines.size(), 3u);
    std::vector<std::string> entries(lines.end() - 2, lines.end());
    EXPECT_EQ(entries[0], "01.03.26 | 14:05:09 | Info      | erste Zeile<CR><LF>zweite<HT>Zeile");
    EXPECT_EQ(entries[1], "01.03.26 | 14:05:09 | FEHLER    | Fehler");
    EXPECT_EQ(dir.Read("vyxweb.log").find("zu fein"), std::string::npos);
    EXPECT_EQ(TVYXLogFileBasics::ReplaceNotPrintableChars(std::string("\x00\x1f", 2)), "<NUL><US>");
}

TEST(LogFile, HeaderBlock) {
    TTempDir dir;
    SetProgrammBeschreibung("VYXweb");
    TClock clock(EncodeDateTime(2026, 3, 1, 8, 0, 0));
    TLogFile log;
    log.bRotateLogFileDaily = true;
    log.Open(dir.File("vyxweb.log"), 7);
    log.Close();
    auto lines = Lines(dir.Read("vyxweb.log"));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], std::string(80, '='));
    EXPECT_EQ(lines[1].substr(0, 58), " VYXweb                                         gestartet ");
    EXPECT_EQ(lines[1].substr(58), "01.03.2026 08:00:00");
    EXPECT_EQ(lines[2], std::string(80, '-'));
    EXPECT_EQ(lines[3].substr(0, 16), " Programm       ");
    EXPECT_NE(lines[5].find("(nicht über ein Setup ausgeliefert)"), std::string::npos);
    EXPECT_EQ(lines[7], " Log-Level      7 (Debug) | Rotation: täglich und bei Programmstart");
    EXPECT_EQ(lines[8], std::string(80, '='));
}

TEST(LogFile, RotationAtStartCountsUp) {
    TTempDir dir;
    TClock clock(EncodeDateTime(2026, 3, 1, 9, 0, 0));
    dir.Write("vyxweb.log", "alt\r\n");
    dir.Write("Logs/vyxweb_2026_03_01.lastlog", "a");
    dir.Write("Logs/vyxweb_2026_03_01_#001.lastlog", "b");
    TLogFile log;
    log.sFolderLogFilesOld = dir.File("Logs");
    log.Open(dir.File("vyxweb.log"), 6);
    log.Close();
    EXPECT_EQ(dir.Read("Logs/vyxweb_2026_03_01_#002.lastlog"), "alt\r\n");
    EXPECT_EQ(dir.Read("vyxweb.log").find("alt"), std::string::npos);
}

TEST(LogFile, DailyRotationAfterMidnight) {
    TTempDir dir;
    TClock clock(EncodeDateTime(2026, 3, 1, 23, 59, 0));
    TLogFile log;
    log.sFolderLogFilesOld = dir.File("Logs");
    log.bRotateLogFileDaily = true;
    log.Open(dir.File("vyxweb.log"), 6);
    log.Add(6, "vor Mitternacht");
    clock.Value = EncodeDateTime(2026, 3, 2, 0, 0, 5);
    log.Add(6, "nach Mitternacht");
    log.Close();
    std::string old = dir.Read("Logs/vyxweb_2026_03_01.log");
    EXPECT_NE(old.find("vor Mitternacht"), std::string::npos);
    std::string now = dir.Read("vyxweb.log");
    EXPECT_EQ(now.find("vor Mitternacht"), std::string::npos);
    EXPECT_NE(now.find("nach Mitternacht"), std::string::npos);
    EXPECT_EQ(now.substr(0, 80), std::string(80, '=')); // new file begins with a header
}

TEST(LogFile, DailyRotationNamesTheDayOfTheLastEntry) {
    TTempDir dir;
    TClock clock(EncodeDateTime(2026, 3, 1, 10, 0, 0));
    TLogFile log;
    log.sFolderLogFilesOld = dir.File("Logs");
    log.bRotateLogFileDaily = true;
    log.Open(dir.File("vyxweb.log"), 6);
    log.Add(6, "Sonntag");
    // a quiet Monday: the next entry comes on Tuesday
    clock.Value = EncodeDateTime(2026, 3, 3, 8, 0, 0);
    log.Add(6, "Dienstag");
    log.Close();
    EXPECT_NE(dir.Read("Logs/vyxweb_2026_03_01.log").find("Sonntag"), std::string::npos);
    EXPECT_FALSE(FileExists(dir.File("Logs/vyxweb_2026_03_02.log")));
    EXPECT_NE(dir.Read("vyxweb.log").find("Dienstag"), std::string::npos);
}

TEST(LogFile, AFailedWriteIsReportedOnStandardErrorOncePerMinute) {
    TLogFile log;
    log.bRotateLogFileAtStart = false;
    testing::internal::CaptureStderr();
    log.Open("/dev/full", 6); // every write fails: no space
    log.Add(6, "verloren 1");
    log.Add(3, "verloren 2");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Log-Datei /dev/full: Eintrag konnte nicht geschrieben werden (" +
                       std::string(std::strerror(ENOSPC)) + ").\n");
}

TEST(LogFile, OpeningErrors) {
    TLogFile log;
    try {
        log.Open();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Keine Log-Datei vorhanden.");
    }
    TTempDir dir;
    log.Open(dir.File("x.log"), 6);
    try {
        log.SetDateiname(dir.File("y.log"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Eigenschaft kann nur bei geschlossener Log-Datei geändert werden");
    }
}

TEST(LogFile, ManyThreadsEveryLineWholeAndOnDiskOnReturn) {
    TTempDir dir;
    TLogFile log;
    log.bRotateLogFileAtStart = false;
    log.Open(dir.File("vyxweb.log"), 6);
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::string text =
                    "Zeile " + std::to_string(t) + "/" + std::to_string(i) + std::string(40, 'x');
                log.Add(6, text);
                // the line is in the file when Add returns
                if (i % 100 == 0) {
                    std::string data;
                    ReadFileBytes(dir.File("vyxweb.log"), data);
                    if (data.find(text + "\r\n") == std::string::npos) ++missing;
                }
            }
        });
    for (auto& th : threads) th.join();
    log.Close();
    EXPECT_EQ(missing.load(), 0);
    auto lines = Lines(dir.Read("vyxweb.log"));
    int entries = 0;
    const std::regex whole(R"(\d\d\.\d\d\.\d\d \| \d\d:\d\d:\d\d \| Info      \| Zeile \d/\d+x{40})");
    for (auto& l : lines)
        if (l.find(" | Info      | Zeile ") != std::string::npos) {
            ++entries;
            EXPECT_TRUE(std::regex_match(l, whole)) << l;
        }
    EXPECT_EQ(entries, 4000);
}
