#pragma once
// The server's fixed regional format: German dates ("dd.mm.yyyy", "hh:nn:ss"), decimal comma.
// TDateTime counts days since 1899-12-30 with the time as fraction, in local time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyx {

using TDateTime = double;

struct TDateParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MSec = 0;
};

// The clock: local time now. Tests replace it.
TDateTime Now();
TDateTime Date();                                         // today, midnight
void SetNowProvider(std::function<TDateTime()> provider); // empty restores the system clock
TDateTime SystemNow();
// Seconds since the Unix epoch in UTC. Tests replace the clock.
int64_t UnixNow();
void SetUnixNowProvider(std::function<int64_t()> provider);
// Milliseconds of a monotonic clock (no jumps with the wall clock or daylight-saving time). Tests replace it.
int64_t MonotonicMSec();
void SetMonotonicProvider(std::function<int64_t()> provider);

bool IsValidDate(int y, int m, int d);
std::optional<TDateTime> TryEncodeDateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0,
                                           int ms = 0);
TDateTime EncodeDateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);
TDateTime EncodeDate(int y, int m, int d);
TDateTime EncodeTime(int h, int mi, int s, int ms = 0);
TDateParts DecodeDateTime(TDateTime dt);
TDateTime IncHour(TDateTime dt, int64_t n);
TDateTime IncMinute(TDateTime dt, int64_t n);
TDateTime IncSecond(TDateTime dt, int64_t n);
TDateTime IncDay(TDateTime dt, int64_t n);
int DayOfWeek(TDateTime dt); // 1 = Sunday ... 7 = Saturday, as in the original's class library
bool SameDay(TDateTime a, TDateTime b);

// Unix seconds, taking the value as if it were UTC (no time-zone conversion).
int64_t DateTimeToUnix(TDateTime dt);
TDateTime UnixToDateTime(int64_t secs);
// Conversions with the local time zone.
TDateTime LocalFromTimeT(int64_t t);
int64_t TimeTFromLocal(TDateTime dt);

// Delphi's FormatDateTime letters: d dd ddd dddd ddddd dddddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz
// am/pm ampm c t tt "/" ":" and quoted literals; letters are case-insensitive.
std::string FormatDateTime(std::string_view fmt, TDateTime dt);
std::string DateToStr(TDateTime dt);     // dd.mm.yyyy
std::string TimeToStr(TDateTime dt);     // hh:nn:ss
std::string DateTimeToStr(TDateTime dt); // date, plus time unless midnight

// German date/time texts: "dd.mm.yyyy", "d.m.yy", optional time "hh:nn[:ss[.zzz]]".
std::optional<TDateTime> TryStrToDate(std::string_view s);
std::optional<TDateTime> TryStrToTime(std::string_view s);
std::optional<TDateTime> TryStrToDateTime(std::string_view s);
// "yyyy-mm-dd[ hh:nn[:ss]]" or "yyyy-mm-ddThh:nn:ss"
std::optional<TDateTime> TryISOStrToDateTime(std::string_view s);

// Numbers in the regional format (decimal comma, no thousands separator on reading).
std::optional<double> TryStrToFloat(std::string_view s);
// Numbers written with a point, as JSON and coordinates do.
std::optional<double> TryStrToFloatDot(std::string_view s);
// General format with up to 15 significant digits and decimal comma (Delphi's FloatToStr).
std::string FloatToStr(double v);
// The same with a decimal point.
std::string FloatToStrDot(double v);
// Delphi's FormatFloat patterns: "0", "#", ".", ",", literals in quotes, E+ exponent.
std::string FormatFloat(std::string_view fmt, double v);

inline constexpr char DecimalSeparator = ',';
inline constexpr char ThousandSeparator = '.';

} // namespace vyx
