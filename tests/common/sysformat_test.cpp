#include <gtest/gtest.h>

#include "common/sysformat.h"
#include "common/textutil.h"

using namespace vyx;

TEST(SysFormat, FormatDateTimeLetters) {
    TDateTime dt = EncodeDateTime(2026, 3, 1, 14, 5, 9, 42);
    struct {
        const char* fmt;
        const char* want;
    } cases[] = {
        {"dd.mm.yyyy hh:nn:ss", "01.03.2026 14:05:09"},
        {"DD.MM.YY | HH:MM:SS | ", "01.03.26 | 14:05:09 | "},
        {"yyyy-mm-dd hh:nn:ss", "2026-03-01 14:05:09"},
        {"yyyy_mm_dd", "2026_03_01"},
        {"d.m.yy h:n:s", "1.3.26 14:5:9"},
        {"zzz", "042"},
        {"dddd, d. mmmm yyyy", "Sonntag, 1. März 2026"},
        {"ddd mmm", "So Mrz"},
        {"'Datum:' dd/mm", "Datum: 01.03"},
        {"hh:nn am/pm", "02:05 pm"},
    };
    for (auto& c : cases) EXPECT_EQ(FormatDateTime(c.fmt, dt), c.want) << c.fmt;
}

TEST(SysFormat, DateRoundTripAndUnix) {
    TDateTime dt = EncodeDateTime(1970, 1, 1);
    EXPECT_DOUBLE_EQ(dt, 25569.0);
    EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2026, 3, 1, 12, 0, 0)), 1772366400);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", UnixToDateTime(1772366400)), "2026-03-01 12:00:00");
    TDateParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999));
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.MSec, 999);
    EXPECT_EQ(DayOfWeek(EncodeDate(2026, 3, 1)), 1); // Sunday
    EXPECT_EQ(FormatDateTime("yyyy_mm_dd", IncHour(EncodeDateTime(2026, 3, 1, 0, 0, 1), -24)), "2026_02_28");
}

TEST(SysFormat, ParseGermanDatesAndTimes) {
    auto d = TryStrToDateTime("01.03.2026 14:30");
    ASSERT_TRUE(d);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", *d), "2026-03-01 14:30:00");
    EXPECT_TRUE(TryStrToDate("1.3.2026"));
    EXPECT_FALSE(TryStrToDate("31.02.2026"));
    EXPECT_FALSE(TryStrToDate("2026-03-01"));
    EXPECT_FALSE(TryStrToDateTime("gestern"));
    auto iso = TryISOStrToDateTime("2026-03-01 14:30");
    ASSERT_TRUE(iso);
    EXPECT_DOUBLE_EQ(*iso, *d);
    auto t = TryStrToTime("14:30:15");
    ASSERT_TRUE(t);
    EXPECT_EQ(FormatDateTime("hh:nn:ss", *t), "14:30:15");
}

TEST(SysFormat, FloatsUseTheDecimalComma) {
    EXPECT_EQ(FloatToStr(1.5), "1,5");
    EXPECT_EQ(FloatToStr(-0.25), "-0,25");
    EXPECT_EQ(FloatToStr(100), "100");
    EXPECT_EQ(FloatToStr(0.1 + 0.2), "0,3");
    EXPECT_EQ(FloatToStr(1e20), "1E20");
    EXPECT_EQ(FloatToStr(0.00001), "0,00001");
    EXPECT_EQ(FloatToStr(0.000001), "1E-6");
    EXPECT_EQ(FloatToStrDot(8.6821), "8.6821");
    EXPECT_EQ(TryStrToFloat("1,5").value_or(-1), 1.5);
    EXPECT_FALSE(TryStrToFloat("1.5"));
    EXPECT_FALSE(TryStrToFloat("abc"));
    EXPECT_EQ(TryStrToFloatDot("8.6821").value_or(0), 8.6821);
    EXPECT_EQ(FormatFloat("0000", 42), "0042");
    EXPECT_EQ(FormatFloat("0.00", 3.14159), "3,14");
    EXPECT_EQ(FormatFloat("#,##0.00", 1234567.891), "1.234.567,89");
}

TEST(TextUtil, IntegersAcceptHex) {
    EXPECT_EQ(StrToIntDef("0x1BB", -1), 443);
    EXPECT_EQ(StrToIntDef("$1BB", -1), 443);
    EXPECT_EQ(StrToIntDef("-12", 0), -12);
    EXPECT_EQ(StrToIntDef("true", 7), 7);
    EXPECT_EQ(StrToIntDef("12a", 0), 0);
    EXPECT_EQ(StrToIntDef("99999999999", 5), 5);
}

TEST(TextUtil, Utf8AndCp1252) {
    EXPECT_TRUE(IsValidUtf8("Grüße"));
    EXPECT_FALSE(IsValidUtf8("Gr\xfc\xdf"
                             "e"));
    EXPECT_EQ(DecodeTextBytes("Gr\xfc\xdf"
                              "e \x80"),
              "Grüße €");
    EXPECT_EQ(Utf8Length("Grüße"), 5u);
    EXPECT_EQ(Utf8Copy("Grüße", 3), "Grü");
    EXPECT_EQ(Utf8LowerCase("ÄÖÜ Straße"), "äöü straße");
    EXPECT_EQ(Utf8ToXmlLatin1Refs("ä€"), "ä&#8364;");
}
