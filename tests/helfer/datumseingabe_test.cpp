// The birth-date normaliser: short forms, weekdays, digits without dots, refused texts.
#include <gtest/gtest.h>

#include "common/sysformat.h"
#include "module/datumseingabe.h"

using namespace vyx;

namespace {
struct TFall {
    const char* Eingabe;
    const char* Ergebnis; // nullptr: the date conversion error
};
} // namespace

// The reference day fixes each result. "mi" on a Wednesday gives the 23rd, not the 16th, while
// "di" lies six days ahead. A two-digit year up to 26 falls in this century and a later one in the
// last, so 010126 is 2026 but 311227 is 1927. Text with dots comes back unchanged even for
// 31.02.1990, whereas 310290 is parsed and throws.
TEST(Datumseingabe, ShortFormsOnAWednesday) {
    // 16.12.2026 is a Wednesday; the year's last two digits are 26.
    const TDateTime heute = EncodeDateTime(2026, 12, 16, 14, 30);
    const TFall faelle[] = {
        {"", ""},
        {"h", "16.12.2026"},
        {"H", "H"},
        {"+", "17.12.2026"},
        {"++", "18.12.2026"},
        {"+++", "19.12.2026"},
        {"++++", "++++"},
        {"-", "15.12.2026"},
        {"--", "14.12.2026"},
        {"---", "13.12.2026"},
        {"mi", "23.12.2026"},
        {"MI", "23.12.2026"},
        {"do", "17.12.2026"},
        {"Fr", "18.12.2026"},
        {"di", "22.12.2026"},
        {"so", "20.12.2026"},
        {"010190", "01.01.1990"},
        {"010126", "01.01.2026"},
        {"311227", "31.12.1927"},
        {"01011990", "01.01.1990"},
        {"1.1.1990", "1.1.1990"},
        {"32.01.1990", "32.01.1990"},
        {"31.02.1990", "31.02.1990"},
        {"Meier", "Meier"},
        {"12345", nullptr},
        {"1,5", nullptr},
        {"310290", nullptr},
        {"01,190", nullptr},
        // the parse wants day, month and year: no year, or "," in place of ".", fails
        {"0101", nullptr},
        {"101", nullptr},
        {"1", nullptr},
        {"1,1,1990", nullptr},
        {"01,01.1990", nullptr},
        {"01.01,1990", nullptr},
        {"0101199", "01.01.0199"},
    };
    for (const TFall& f : faelle) {
        SCOPED_TRACE(f.Eingabe);
        // A null Ergebnis must branch off here, because it is no text that the result could be
        // compared with.
        if (f.Ergebnis)
            EXPECT_EQ(NormalizeDateInput(f.Eingabe, heute), f.Ergebnis);
        else
            EXPECT_THROW(NormalizeDateInput(f.Eingabe, heute), std::runtime_error);
    }
}

TEST(Datumseingabe, WeekdayOfTodayIsOneWeekAhead) {
    const TDateTime freitag = EncodeDate(2026, 12, 18);
    EXPECT_EQ(NormalizeDateInput("fr", freitag), "25.12.2026");
    EXPECT_EQ(NormalizeDateInput("FR", freitag), "25.12.2026");
    // From Thursday the 17th, Friday is simply the next day; the full week is added only when the
    // named weekday is today.
    EXPECT_EQ(NormalizeDateInput("fr", EncodeDate(2026, 12, 17)), "18.12.2026");
}

TEST(Datumseingabe, ErrorNamesTheText) {
    try {
        NormalizeDateInput("12345", EncodeDate(2026, 12, 16));
        FAIL();
    } catch (const std::runtime_error& e) {
        // The digits are split after the second and fourth, so 12345 becomes 12.34.5, and the
        // message quotes that form instead of the typed one.
        EXPECT_STREQ(e.what(), "'12.34.5' ist kein gültiges Datum");
    }
}

TEST(Datumseingabe, UsesTheServerClock) {
    SetNowProvider([] { return EncodeDateTime(2026, 3, 2, 8, 0); });
    EXPECT_EQ(NormalizeDateInput("h"), "02.03.2026");
    EXPECT_EQ(NormalizeDateInput("-"), "01.03.2026");
    // The provider outlives the test, so the fixed clock has to be taken away again or later tests
    // in this process would run in March 2026.
    SetNowProvider({});
}
