/*
 * Rewrites a typed short date in stages: exact shortcuts first, then weekday names, then bare
 * digits, and the first stage that matches returns. Digits get a century if they need one, then
 * dots, and must pass a strict shape check before they are parsed, so "010190" leaves as
 * "01.01.1990". Other text comes back as it was or is refused by the final parse, so a caller
 * still has to check the result.
 */
#include "module/datumseingabe.h"

#include <cmath>
#include <stdexcept>

#include "common/textutil.h"

namespace vyx {

namespace {

std::string DateText(TDateTime d) {
    return FormatDateTime("dd.mm.yyyy", d);
}

// Day, month and year, each given, separated by "." only: "d.m.y" with 1-2, 1-2 and 1-4 digits.
bool IsTagMonatJahr(const std::string& s) {
    size_t pos = 0;
    for (size_t maxDigits : {2, 2, 4}) {
        size_t start = pos;
        while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return false;
        if (maxDigits == 4) return pos == s.size();
        if (pos >= s.size() || s[pos] != '.') return false;
        ++pos;
    }
    return false;
}

// German short weekday names by DayOfWeek (1 = Sunday).
const char* const kWochentage[] = {"so", "mo", "di", "mi", "do", "fr", "sa"};

} // namespace

std::string NormalizeDateInput(std::string_view text) {
    return NormalizeDateInput(text, Date());
}

std::string NormalizeDateInput(std::string_view input, TDateTime today) {
    // Drops the time of day, so that the offsets below count from midnight.
    today = std::floor(today);
    std::string s(input);
    if (s.empty()) return s;
    if (s == "h") return DateText(today);
    static const char* const kPlus[] = {"+", "++", "+++"};
    static const char* const kMinus[] = {"-", "--", "---"};
    for (int i = 0; i < 3; ++i) {
        if (s == kPlus[i]) return DateText(IncDay(today, i + 1));
        if (s == kMinus[i]) return DateText(IncDay(today, -(i + 1)));
    }
    const std::string lower = LowerCase(s);
    for (const char* tag : kWochentage) {
        if (lower != tag) continue;
        // Starts with tomorrow and runs to day 7, so "mo" typed on a Monday gives the Monday a
        // week later, not today.
        for (int ahead = 1; ahead <= 7; ++ahead) {
            TDateTime d = IncDay(today, ahead);
            if (lower == kWochentage[DayOfWeek(d) - 1]) return DateText(d);
        }
    }
    const bool comma = s.find(',') != std::string::npos;
    if (!comma && !TryStrToInt(s)) return s;
    if (s.find('.') == std::string::npos) {
        if (s.size() == 6) {
            auto yy = TryStrToInt(s.substr(4, 2));
            if (!yy) throw std::runtime_error("'" + s + "' ist kein gültiges Datum");
            // A two-digit year above the current one belongs to the last century: with today in
            // 2025, "90" becomes 1990 and "25" becomes 2025.
            int current = DecodeDateTime(today).Year % 100;
            s.insert(4, *yy > current ? "19" : "20");
        }
        // The rear dot goes in first, so that position 2 still holds for the second: "01011990"
        // becomes "0101.1990", then "01.01.1990". Both positions are capped at the length, because
        // insert throws beyond the end; a short "0101" becomes "01.01." and is refused for its
        // missing year.
        s.insert(s.size() < 4 ? s.size() : 4, ".");
        s.insert(s.size() < 2 ? s.size() : 2, ".");
    }
    auto d = IsTagMonatJahr(s) ? TryStrToDate(s) : std::nullopt;
    if (!d) throw std::runtime_error("'" + s + "' ist kein gültiges Datum");
    return DateText(*d);
}

} // namespace vyx
