/*
 * Converts date-time values (days since 1899-12-30, the time of day as fraction) to and from
 * calendar parts, Unix seconds and German or ISO text, and formats and parses numbers. Decoding
 * goes through SplitDateTime to a day number and milliseconds, then CivilFromDays; encoding goes
 * back through DaysFromCivil. The parsers share a position that each helper moves past what it has
 * read, and the public Try functions refuse text left over at the end. The three clocks can each
 * be replaced by a provider kept behind its own mutex and atomic flag.
 */
#include "common/sysformat.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "common/textutil.h"

namespace vyx {

namespace {

constexpr int64_t kUnixEpochDays = 25569; // 1970-01-01 as TDateTime
constexpr int64_t kMsPerDay = 86400000;

// Starts with Sunday, to be indexed with DayOfWeek - 1.
const char* kShortDay[7] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
const char* kLongDay[7] = {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"};
const char* kShortMonth[12] = {"Jan", "Feb", "Mrz", "Apr", "Mai", "Jun",
                               "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
const char* kLongMonth[12] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                              "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

// Guards gNowProvider. The flag gNowSet is written under this lock but read without it.
std::mutex gNowMutex;
std::function<TDateTime()> gNowProvider;
// Whether a provider is set: without one (the service) the clocks are read without the lock.
std::atomic<bool> gNowSet{false};

// days since 1970-01-01 <-> civil date (H. Hinnant's algorithms)
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the very
    // end of a year.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: -1
    // belongs to era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March, from 0. For March the month term is 0, for January 10;
    // the unsigned sum with -3 wraps round to the right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    // Shifts the origin to 0000-03-01, the reverse of the last step in DaysFromCivil.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days, so that the division by 365 gives a year from 0 to
    // 399 even on the last day of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February,
    // which belong to the next calendar year.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// TDateTime -> (day number, milliseconds of the day), with Delphi's handling of negative values.
void SplitDateTime(TDateTime dt, int64_t& day, int64_t& ms) {
    // The fraction counts forward from midnight whatever the sign: -1.25 gives day -1 and 21600000
    // ms, which is 06:00 on 1899-12-29. Hence fabs below.
    double ip;
    double frac = std::modf(dt, &ip);
    day = static_cast<int64_t>(ip);
    ms = static_cast<int64_t>(std::llround(std::fabs(frac) * kMsPerDay));
    // Rounding can reach a full day: 1.9999999999 rounds to 86400000 ms and becomes day 2 at 0 ms.
    // Without the carry the hour would decode as 24.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        day += dt < 0 ? -1 : 1;
    }
}

// Fills with zeros on the left, 7 at width 2 giving "07"; a longer number is not cut.
std::string Pad(int v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// m must be 1 to 12, since it indexes the table unchecked; IsValidDate tests the month before it
// calls this.
int DaysInMonth(int y, int m) {
    static const int dm[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : dm[m - 1];
}

// Reads an unsigned decimal number at pos; returns false when none.
bool ReadNum(std::string_view s, size_t& pos, int& v, int maxDigits = 9) {
    size_t start = pos;
    v = 0;
    // Nine digits at most fit an int without overflow. Reading stops at maxDigits and leaves the
    // rest: "123" with a limit of 2 gives 12 and pos on the "3".
    while (pos < s.size() && pos - start < size_t(maxDigits) && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

void SkipBlanks(std::string_view s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

// Date part "d.m.y", "d.m." or "d.m"; returns false on bad input. Two-digit years use a window of
// 50 years around now, as the original's class library does.
bool ParseGermanDate(std::string_view s, size_t& pos, int& y, int& m, int& d) {
    SkipBlanks(s, pos);
    if (!ReadNum(s, pos, d, 2)) return false;
    if (pos >= s.size() || s[pos] != '.') return false;
    ++pos;
    if (!ReadNum(s, pos, m, 2)) return false;
    bool haveYear = false;
    int yearDigits = 0;
    // The second dot is optional, and so are digits after it; "24.12" and "24.12." both take the
    // current year.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t yStart = pos;
        if (ReadNum(s, pos, y, 4)) {
            haveYear = true;
            yearDigits = int(pos - yStart);
        }
    }
    TDateParts now = DecodeDateTime(Now());
    if (!haveYear) {
        y = now.Year;
    } else if (yearDigits <= 2) {
        int century = now.Year / 100 * 100;
        // With 2024 as the current year the window is 1974 to 2073: "73" becomes 2073, while "74"
        // first becomes 2074 and then 1974. Years of three or four digits are taken literally.
        int pivot = now.Year - 50;
        y += century;
        if (y < pivot) y += 100;
        if (y > pivot + 99) y -= 100;
    }
    return IsValidDate(y, m, d);
}

bool ParseTimePart(std::string_view s, size_t& pos, int& h, int& mi, int& sec, int& ms) {
    SkipBlanks(s, pos);
    // Preset so that "8:30" comes back with zero seconds and milliseconds.
    mi = sec = ms = 0;
    if (!ReadNum(s, pos, h, 2)) return false;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!ReadNum(s, pos, mi, 2)) return false;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!ReadNum(s, pos, sec, 2)) return false;
            if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                ++pos;
                size_t st = pos;
                int frac;
                if (!ReadNum(s, pos, frac, 3)) return false;
                // The number of digits sets the scale: ".5" is 500 ms, ".05" is 50 ms and ".123"
                // is 123 ms. A fourth digit stays unread, and the callers refuse it as left-over
                // text.
                int digits = int(pos - st);
                ms = digits == 1 ? frac * 100 : digits == 2 ? frac * 10 : frac;
            }
        }
    } else {
        return false; // a bare number is no time
    }
    SkipBlanks(s, pos);
    if (pos < s.size()) {
        std::string rest = LowerCase(s.substr(pos));
        // The mark must be the whole rest of the text. Anything else is left at pos for the caller
        // to judge, such as the "Z" of an ISO time.
        if (rest == "am" || rest == "pm") {
            if (h > 12) return false;
            // "1:30 pm" becomes 13:30, "12:30 pm" stays and "12:30 am" becomes 0:30.
            if (rest == "pm" && h < 12) h += 12;
            if (rest == "am" && h == 12) h = 0;
            pos = s.size();
        }
    }
    return h < 24 && mi < 60 && sec < 60;
}

// Writes v with up to 15 significant digits and dec as decimal sign, without trailing zeros. The
// number is printed in scientific form first, then its digits are laid out by the exponent.
std::string GeneralFloat(double v, char dec) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    // Catches negative zero as well, so no "-0" appears.
    if (v == 0) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", v); // 15 significant digits
    // buf: [-]d.ddddddddddddddde[+-]xx
    std::string s(buf);
    bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    size_t e = s.find('e');
    int exp = std::atoi(s.c_str() + e + 1);
    // Joins the digits around the point: 1234.5 gives "123450000000000", cut to "12345" by the
    // loop below, with exp 3.
    std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    // Plain notation covers 0.00001 up to below 1E15. Outside it the result looks like "1E15",
    // with neither plus sign nor padding in the exponent.
    if (exp >= 15 || (v != 0 && std::fabs(v) < 0.00001)) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) {
            out += dec;
            out += digits.substr(1);
        }
        out += "E";
        out += std::to_string(exp);
    } else if (exp >= 0) {
        // All digits lie before the decimal sign, so zeros fill up to the units: 1500 has digits
        // "15" and exp 3 and gets two zeros.
        if (int(digits.size()) <= exp + 1) {
            out = digits + std::string(exp + 1 - digits.size(), '0');
        } else {
            out = digits.substr(0, exp + 1) + dec + digits.substr(exp + 1);
        }
    } else {
        out = "0";
        out += dec;
        // 0.05 has exp -2 and digits "5", so one zero goes between the decimal sign and the
        // digits.
        out += std::string(-exp - 1, '0') + digits;
    }
    return neg ? "-" + out : out;
}

// Copies the text into c with "." as decimal sign and checks the grammar on the way, because
// strtod alone would also take hexadecimal numbers, "inf" or "nan".
std::optional<double> ParseFloat(std::string_view in, char dec) {
    std::string s = Trim(in);
    if (s.empty()) return std::nullopt;
    std::string c;
    c.reserve(s.size());
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-') c += s[i++];
    bool digits = false, sawDec = false;
    for (; i < s.size(); ++i) {
        char ch = s[i];
        if (ch >= '0' && ch <= '9') {
            c += ch;
            digits = true;
        } else if (ch == dec && !sawDec) {
            c += '.';
            sawDec = true;
        } else {
            // Stops at the first character that does not fit. With a comma as dec, "1.234,5" stops
            // at the point and is refused below, so thousand separators are not accepted.
            break;
        }
    }
    // A sign or a decimal sign alone is no number; ".5" and "5." are, when dec is the point.
    if (!digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        c += 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) c += s[i++];
        bool ed = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            c += s[i];
            ed = true;
        }
        // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
        if (!ed) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(c.c_str(), &end);
    if (!end || *end) return std::nullopt;
    return v;
}

} // namespace

TDateTime SystemNow() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // localtime_r takes a process-wide lock: each thread converts a second only once.
    thread_local time_t lastSecond = -1;
    // Local time of lastSecond without its milliseconds, kept per thread so that no lock is
    // needed.
    thread_local TDateTime lastBase = 0;
    if (tv.tv_sec != lastSecond) {
        struct tm lt;
        time_t t = tv.tv_sec;
        localtime_r(&t, &lt);
        // A leap second (60) is shown as 59, since EncodeDateTime would refuse it and return 0.
        lastBase = EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                                  lt.tm_sec >= 60 ? 59 : lt.tm_sec, 0);
        lastSecond = tv.tv_sec;
    }
    const long millis = tv.tv_usec / 1000; // whole milliseconds, as the clock of the date values counts
    return lastBase + double(millis) / 86400000.0;
}

// Copies the provider under the lock but calls it after the release, so a slow provider blocks
// nobody and may itself call SetNowProvider.
TDateTime Now() {
    if (!gNowSet.load(std::memory_order_acquire)) return SystemNow();
    std::function<TDateTime()> p;
    {
        std::lock_guard<std::mutex> l(gNowMutex);
        p = gNowProvider;
    }
    // The provider can be removed between the flag test and the copy; p is then empty and the
    // system clock answers.
    return p ? p() : SystemNow();
}

// An empty function restores the system clock. The flag is stored after the provider, still under
// the lock, and its release pairs with the acquire in Now.
void SetNowProvider(std::function<TDateTime()> provider) {
    std::lock_guard<std::mutex> l(gNowMutex);
    gNowProvider = std::move(provider);
    gNowSet.store(bool(gNowProvider), std::memory_order_release);
}

TDateTime Date() {
    return std::floor(Now());
}

namespace {
// Separate from the provider of Now: replacing one clock leaves the other running on system time.
std::mutex gUnixMutex;
std::function<int64_t()> gUnixProvider;
std::atomic<bool> gUnixSet{false};
} // namespace

int64_t UnixNow() {
    if (!gUnixSet.load(std::memory_order_acquire)) return int64_t(std::time(nullptr));
    std::function<int64_t()> p;
    {
        std::lock_guard<std::mutex> l(gUnixMutex);
        p = gUnixProvider;
    }
    return p ? p() : int64_t(std::time(nullptr));
}

void SetUnixNowProvider(std::function<int64_t()> provider) {
    std::lock_guard<std::mutex> l(gUnixMutex);
    gUnixProvider = std::move(provider);
    gUnixSet.store(bool(gUnixProvider), std::memory_order_release);
}

namespace {
std::mutex gMonotonicMutex;
std::function<int64_t()> gMonotonicProvider;
std::atomic<bool> gMonotonicSet{false};
} // namespace

// The steady clock is not moved when the system time is set. Its origin is arbitrary, so only
// differences between two results mean something.
int64_t MonotonicMSec() {
    std::function<int64_t()> p;
    if (gMonotonicSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> l(gMonotonicMutex);
        p = gMonotonicProvider;
    }
    if (p) return p();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetMonotonicProvider(std::function<int64_t()> provider) {
    std::lock_guard<std::mutex> l(gMonotonicMutex);
    gMonotonicProvider = std::move(provider);
    gMonotonicSet.store(bool(gMonotonicProvider), std::memory_order_release);
}

bool IsValidDate(int y, int m, int d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

std::optional<TDateTime> TryEncodeDateTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    if (!IsValidDate(y, mo, d)) return std::nullopt;
    // Neither 24:00 nor second 60 is accepted.
    if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return std::nullopt;
    int64_t days = DaysFromCivil(y, unsigned(mo), unsigned(d)) + kUnixEpochDays;
    double t = (double(h) * 3600000.0 + mi * 60000.0 + s * 1000.0 + ms) / double(kMsPerDay);
    // Before day 0 the time is subtracted, the form SplitDateTime expects: 06:00 on 1899-12-29 is
    // day -1 and becomes -1.25.
    return days >= 0 ? double(days) + t : double(days) - t;
}

// Bad input gives 0.0, which is also midnight on 1899-12-30. Use TryEncodeDateTime where the two
// must be told apart.
TDateTime EncodeDateTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    auto r = TryEncodeDateTime(y, mo, d, h, mi, s, ms);
    return r ? *r : 0.0;
}

TDateTime EncodeDate(int y, int m, int d) {
    return EncodeDateTime(y, m, d);
}

// Does no range check, so 25 hours give a value above 1. 06:00 gives 0.25.
TDateTime EncodeTime(int h, int mi, int s, int ms) {
    return (double(h) * 3600000.0 + mi * 60000.0 + s * 1000.0 + ms) / double(kMsPerDay);
}

TDateParts DecodeDateTime(TDateTime dt) {
    int64_t day, ms;
    SplitDateTime(dt, day, ms);
    TDateParts p;
    CivilFromDays(day - kUnixEpochDays, p.Year, p.Month, p.Day);
    // 45296789 ms, for example, split into 12 hours, 34 minutes, 56 seconds and 789 ms.
    p.Hour = int(ms / 3600000);
    p.Minute = int(ms / 60000 % 60);
    p.Second = int(ms / 1000 % 60);
    p.MSec = int(ms % 1000);
    return p;
}

// Adds in whole milliseconds, so repeated steps do not pile up rounding errors. From 1.5 (12:00 on
// day 1) 13 hours more make a total of 176400000, which is day 2 with a rest of 3600000, 01:00.
static TDateTime AddMs(TDateTime dt, int64_t deltaMs) {
    int64_t day, ms;
    SplitDateTime(dt, day, ms);
    int64_t total = (dt < 0 && day <= 0 ? day * kMsPerDay - ms : day * kMsPerDay + ms) + deltaMs;
    int64_t d = total >= 0 ? total / kMsPerDay : -((-total + kMsPerDay - 1) / kMsPerDay);
    int64_t rest = total - d * kMsPerDay;
    return double(d) + double(rest) / double(kMsPerDay);
}

TDateTime IncHour(TDateTime dt, int64_t n) {
    return AddMs(dt, n * 3600000);
}
TDateTime IncMinute(TDateTime dt, int64_t n) {
    return AddMs(dt, n * 60000);
}
TDateTime IncSecond(TDateTime dt, int64_t n) {
    return AddMs(dt, n * 1000);
}
// A day is 24 hours of clock reading here; changes to or from summer time play no part. n may be
// negative.
TDateTime IncDay(TDateTime dt, int64_t n) {
    return AddMs(dt, n * kMsPerDay);
}

// Returns 1 for Sunday to 7 for Saturday. Day 2, 1900-01-01, gives (2 + 7 + 6) % 7 = 1 and so 2, a
// Monday. The added 7 keeps the remainder of negative days from going below 0.
int DayOfWeek(TDateTime dt) {
    int64_t day, ms;
    SplitDateTime(dt, day, ms);
    // 1899-12-30 was a Saturday
    int64_t w = (day % 7 + 7 + 6) % 7; // 0 = Sunday
    return int(w) + 1;
}

// Compares the rounded parts, so a value less than half a millisecond before midnight already
// counts as the next day.
bool SameDay(TDateTime a, TDateTime b) {
    TDateParts x = DecodeDateTime(a), y = DecodeDateTime(b);
    return x.Year == y.Year && x.Month == y.Month && x.Day == y.Day;
}

int64_t DateTimeToUnix(TDateTime dt) {
    int64_t day, ms;
    SplitDateTime(dt, day, ms);
    return (day - kUnixEpochDays) * 86400 + ms / 1000;
}

TDateTime UnixToDateTime(int64_t secs) {
    // Rounds down for times before 1970: -1 gives d = -1 and a rest of 86399, which is 23:59:59 on
    // 1969-12-31.
    int64_t d = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    int64_t rest = secs - d * 86400;
    return double(d + kUnixEpochDays) + double(rest) / 86400.0;
}

// Uses the time zone of the process, unlike UnixToDateTime, and turns a leap second into 59 for
// the same reason as SystemNow.
TDateTime LocalFromTimeT(int64_t t) {
    struct tm lt;
    time_t tt = t;
    localtime_r(&tt, &lt);
    return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                          lt.tm_sec >= 60 ? 59 : lt.tm_sec);
}

int64_t TimeTFromLocal(TDateTime dt) {
    TDateParts p = DecodeDateTime(dt);
    struct tm lt = {};
    lt.tm_year = p.Year - 1900;
    lt.tm_mon = p.Month - 1;
    lt.tm_mday = p.Day;
    lt.tm_hour = p.Hour;
    lt.tm_min = p.Minute;
    lt.tm_sec = p.Second;
    // Lets mktime find out from the zone rules whether summer time applies; a fixed 0 would put
    // summer dates off by the shift.
    lt.tm_isdst = -1;
    return int64_t(mktime(&lt));
}

std::string FormatDateTime(std::string_view fmt, TDateTime dt) {
    TDateParts p = DecodeDateTime(dt);
    std::string out;
    // Tells minutes from months for "m": set by an hour field and kept across separators, so the
    // last "mm" in "dd.mm.yyyy hh:mm" prints minutes.
    bool lastWasHour = false;
    size_t i = 0;
    // Length of the run of c that starts at i, in either case.
    auto count = [&](char c) {
        size_t n = 0;
        while (i + n < fmt.size() &&
               (fmt[i + n] == c || fmt[i + n] == char(c - 32) || fmt[i + n] == char(c + 32)))
            ++n;
        return n;
    };
    while (i < fmt.size()) {
        char c = fmt[i];
        char lc = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        // Quoted text is copied without being read as fields; a missing closing quote lets it run
        // to the end of the format.
        if (c == '"' || c == '\'') {
            size_t end = fmt.find(c, i + 1);
            if (end == std::string_view::npos) end = fmt.size();
            out.append(fmt.substr(i + 1, end - i - 1));
            i = end < fmt.size() ? end + 1 : end;
            continue;
        }
        switch (lc) {
        case 'd': {
            size_t n = 0;
            while (i + n < fmt.size() && (fmt[i + n] == 'd' || fmt[i + n] == 'D')) ++n;
            // Three and four "d" give the weekday name, five the short date and six or more the
            // long one. The nested formats hold shorter runs, so the recursion ends.
            int dow = DayOfWeek(dt) - 1;
            if (n == 1)
                out += std::to_string(p.Day);
            else if (n == 2)
                out += Pad(p.Day, 2);
            else if (n == 3)
                out += kShortDay[dow];
            else if (n == 4)
                out += kLongDay[dow];
            else if (n == 5)
                out += FormatDateTime("dd/mm/yyyy", dt);
            else
                out += FormatDateTime("dddd, d. mmmm yyyy", dt);
            i += n;
            lastWasHour = false;
            break;
        }
        case 'm': {
            size_t n = 0;
            while (i + n < fmt.size() && (fmt[i + n] == 'm' || fmt[i + n] == 'M')) ++n;
            // Only one or two letters can mean minutes; "mmm" and "mmmm" are month names even
            // right after an hour.
            if (lastWasHour && n <= 2) {
                out += n == 1 ? std::to_string(p.Minute) : Pad(p.Minute, 2);
            } else if (n == 1) {
                out += std::to_string(p.Month);
            } else if (n == 2) {
                out += Pad(p.Month, 2);
            } else if (n == 3) {
                out += kShortMonth[p.Month - 1];
            } else {
                out += kLongMonth[p.Month - 1];
            }
            i += n;
            lastWasHour = false;
            break;
        }
        case 'y': {
            size_t n = count('y');
            // Up to two letters print the last two digits, 2024 as "24"; three or more print four
            // digits.
            out += n <= 2 ? Pad(p.Year % 100, 2) : Pad(p.Year, 4);
            i += n;
            lastWasHour = false;
            break;
        }
        case 'h': {
            size_t n = count('h');
            int h = p.Hour;
            // am/pm following makes it a 12-hour clock
            std::string rest = LowerCase(fmt.substr(i + n));
            if (rest.find("am/pm") != std::string::npos || rest.find("a/p") != std::string::npos ||
                rest.find("ampm") != std::string::npos) {
                // On the 12-hour clock 0 and 12 both print as 12, and 13 prints as 1. The mark is
                // searched only behind this hour field.
                h = h % 12;
                if (h == 0) h = 12;
            }
            out += n == 1 ? std::to_string(h) : Pad(h, 2);
            i += n;
            lastWasHour = true;
            break;
        }
        case 'n': {
            size_t n = count('n');
            out += n == 1 ? std::to_string(p.Minute) : Pad(p.Minute, 2);
            i += n;
            lastWasHour = false;
            break;
        }
        case 's': {
            size_t n = count('s');
            out += n == 1 ? std::to_string(p.Second) : Pad(p.Second, 2);
            i += n;
            lastWasHour = false;
            break;
        }
        case 'z': {
            size_t n = count('z');
            // 7 ms print as "7" with one or two letters and as "007" from three on.
            out += n < 3 ? std::to_string(p.MSec) : Pad(p.MSec, 3);
            i += n;
            break;
        }
        case 'a': {
            std::string rest = LowerCase(fmt.substr(i));
            // rfind with position 0 tests for a prefix only. An "a" that starts none of the three
            // marks is printed as it is.
            if (rest.rfind("am/pm", 0) == 0) {
                out += p.Hour < 12 ? "am" : "pm";
                i += 5;
            } else if (rest.rfind("a/p", 0) == 0) {
                out += p.Hour < 12 ? "a" : "p";
                i += 3;
            } else if (rest.rfind("ampm", 0) == 0) {
                out += p.Hour < 12 ? "vorm." : "nachm.";
                i += 4;
            } else {
                out += c;
                ++i;
            }
            break;
        }
        case 'c': {
            out += FormatDateTime("dd/mm/yyyy", dt);
            // At exactly midnight the time is left out and only the date appears.
            if (p.Hour || p.Minute || p.Second || p.MSec) out += " " + FormatDateTime("hh:nn:ss", dt);
            ++i;
            break;
        }
        case 't': {
            size_t n = count('t');
            out += n == 1 ? FormatDateTime("hh:nn", dt) : FormatDateTime("hh:nn:ss", dt);
            i += n;
            break;
        }
        // The slash stands for the date separator, so "dd/mm/yyyy" prints with dots.
        case '/':
            out += '.';
            ++i;
            break;
        case ':':
            out += ':';
            ++i;
            break;
        default:
            out += c;
            ++i;
        }
    }
    return out;
}

std::string DateToStr(TDateTime dt) {
    return FormatDateTime("dd.mm.yyyy", dt);
}
std::string TimeToStr(TDateTime dt) {
    return FormatDateTime("hh:nn:ss", dt);
}
// Gives the date alone at midnight; TryStrToDateTime reads that back as 00:00 of the same day.
std::string DateTimeToStr(TDateTime dt) {
    return FormatDateTime("c", dt);
}

std::optional<TDateTime> TryStrToDate(std::string_view s) {
    size_t pos = 0;
    int y, m, d;
    if (!ParseGermanDate(s, pos, y, m, d)) return std::nullopt;
    SkipBlanks(s, pos);
    // Text after the date makes the whole input invalid, even a valid time.
    if (pos != s.size()) return std::nullopt;
    return TryEncodeDateTime(y, m, d);
}

std::optional<TDateTime> TryStrToTime(std::string_view s) {
    size_t pos = 0;
    int h, mi, sec, ms;
    if (!ParseTimePart(s, pos, h, mi, sec, ms)) return std::nullopt;
    SkipBlanks(s, pos);
    if (pos != s.size()) return std::nullopt;
    return EncodeTime(h, mi, sec, ms);
}

std::optional<TDateTime> TryStrToDateTime(std::string_view s) {
    size_t pos = 0;
    int y, m, d;
    // "12:30" fails here at the missing dot and is parsed again from the start as a time.
    if (!ParseGermanDate(s, pos, y, m, d)) {
        // a time alone is a valid date-time (day 0)
        return TryStrToTime(s);
    }
    SkipBlanks(s, pos);
    int h = 0, mi = 0, sec = 0, ms = 0;
    if (pos < s.size()) {
        // Once a date has been read, a bad time refuses the whole text and does not fall back to
        // the date.
        if (!ParseTimePart(s, pos, h, mi, sec, ms)) return std::nullopt;
        SkipBlanks(s, pos);
        if (pos != s.size()) return std::nullopt;
    }
    return TryEncodeDateTime(y, m, d, h, mi, sec, ms);
}

std::optional<TDateTime> TryISOStrToDateTime(std::string_view in) {
    std::string t = Trim(in);
    std::string_view s = t;
    size_t pos = 0;
    int y, m, d;
    // The year needs exactly four digits; month and day may have one or two.
    if (!ReadNum(s, pos, y, 4) || pos != 4 || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!ReadNum(s, pos, m, 2) || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    if (!ReadNum(s, pos, d, 2)) return std::nullopt;
    int h = 0, mi = 0, sec = 0, ms = 0;
    if (pos < s.size()) {
        if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
        ++pos;
        if (!ParseTimePart(s, pos, h, mi, sec, ms)) return std::nullopt;
        // The "Z" is skipped and the digits stand as written, with no shift to local time. An
        // offset such as "+01:00" is refused as left-over text.
        if (pos < s.size() && s[pos] == 'Z') ++pos;
        SkipBlanks(s, pos);
        if (pos != s.size()) return std::nullopt;
    }
    return TryEncodeDateTime(y, m, d, h, mi, sec, ms);
}

std::optional<double> TryStrToFloat(std::string_view s) {
    return ParseFloat(s, DecimalSeparator);
}
// Reads the point as decimal sign whatever DecimalSeparator is; FloatToStrDot writes the matching
// form.
std::optional<double> TryStrToFloatDot(std::string_view s) {
    return ParseFloat(s, '.');
}
std::string FloatToStr(double v) {
    return GeneralFloat(v, DecimalSeparator);
}
std::string FloatToStrDot(double v) {
    return GeneralFloat(v, '.');
}

std::string FormatFloat(std::string_view fmt, double v) {
    // Split into integer and fraction pattern; collect literals before/after.
    std::string prefix, suffix, intPat, fracPat;
    // started is set by the first placeholder, ended by the first literal after it. From then on
    // everything goes to the suffix, even "0" and "#".
    bool thousands = false, inFrac = false, started = false, ended = false;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c == '"' || c == '\'') {
            size_t end = fmt.find(c, i + 1);
            if (end == std::string_view::npos) end = fmt.size();
            std::string lit(fmt.substr(i + 1, end - i - 1));
            (started ? suffix : prefix) += lit;
            if (started) ended = true;
            i = end;
            continue;
        }
        if (!ended && (c == '0' || c == '#')) {
            started = true;
            (inFrac ? fracPat : intPat) += c;
        } else if (!ended && c == '.') {
            started = true;
            inFrac = true;
        } else if (!ended && c == ',' && started && !inFrac) {
            thousands = true;
        } else {
            if (started) {
                ended = true;
                suffix += c;
            } else {
                prefix += c;
            }
        }
    }
    int fracDigitsMax = int(fracPat.size());
    int fracDigitsMin = 0;
    // Digits up to the last "0" in the fraction pattern are printed even when zero: "0.0#" has a
    // minimum of 1 and a maximum of 2, so 1.5 shows one decimal and 1.25 two.
    for (int k = 0; k < fracDigitsMax; ++k)
        if (fracPat[k] == '0') fracDigitsMin = k + 1;
    int intMin = 0;
    for (char c : intPat)
        if (c == '0') ++intMin;
    // The first "0" and all placeholders behind it are compulsory digits: "#,##0" needs one, "0##"
    // three.
    if (intPat.find('0') != std::string::npos) intMin = int(intPat.size() - intPat.find('0'));

    double a = std::fabs(v);
    char buf[512];
    // printf does the rounding on the absolute value; the sign is decided at the end.
    std::snprintf(buf, sizeof buf, "%.*f", fracDigitsMax, a);
    std::string num(buf);
    std::string ip = num, fp;
    size_t dot = num.find('.');
    if (dot != std::string::npos) {
        ip = num.substr(0, dot);
        fp = num.substr(dot + 1);
    }
    while (int(fp.size()) > fracDigitsMin && !fp.empty() && fp.back() == '0') fp.pop_back();
    // Without a compulsory integer digit the leading zero goes, so 0.5 under "#.##" starts with
    // the decimal sign.
    if (ip == "0" && intMin == 0) ip.clear();
    while (int(ip.size()) < intMin) ip = "0" + ip;
    if (thousands && ip.size() > 3) {
        std::string g;
        int cnt = 0;
        for (size_t k = ip.size(); k-- > 0;) {
            g.insert(g.begin(), ip[k]);
            // Counts from the right, so 1234567 falls into 1, 234 and 567. The test on k keeps a
            // separator from leading a number such as 123456.
            if (++cnt % 3 == 0 && k > 0) g.insert(g.begin(), ThousandSeparator);
        }
        ip = g;
    }
    std::string out = ip;
    if (!fp.empty()) {
        out += DecimalSeparator;
        out += fp;
    }
    // Looks at the rounded digits: -0.004 under "0.00" prints as zero and must not carry a minus
    // sign.
    bool isZero = true;
    for (char c : out)
        if (c >= '1' && c <= '9') isZero = false;
    // A pattern such as "#" leaves nothing of a zero, which still has to print as "0".
    if (out.empty()) out = "0";
    return prefix + ((v < 0 && !isZero) ? "-" : "") + out + suffix;
}

} // namespace vyx
