#pragma once
// Writer of the symbol SVG: one element per line, attributes in the order written, values in double
// quotes. Numbers are decimal integers; reals are rounded to the nearest integer, halves to even.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::tz {

// round(): nearest integer, halves to the even neighbour, as on the exact value of the formula. The
// formulas multiply integers by decimal factors (0.7 × 85 = 59.5) that binary reals hold only nearly
// (59.49999999999999): a value within a relative 1e-11 of a half counts as that half. The formulas'
// exact values lie at least 1/32000 away from a half when they are none.
inline int64_t R(double v) {
    if (!(v == v)) return 0; // NaN
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    const double f = std::floor(v);
    const double tolerance = 1e-11 * std::max(1.0, std::fabs(v));
    if (std::fabs(v - f - 0.5) <= tolerance) {
        const int64_t low = static_cast<int64_t>(f);
        return low % 2 == 0 ? low : low + 1;
    }
    return static_cast<int64_t>(std::nearbyint(v));
}

// Integer fields keep 32 bits; sums beyond them wrap around.
inline int32_t Wrap32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Appends the value XML-escaped ("&", "<", ">", the double quote and the apostrophe). Characters that
// XML 1.0 does not allow (control characters other than tab, line feed and carriage return, U+FFFE and
// U+FFFF) are left out, so that the SVG stays well-formed whatever the symbol text holds.
void AppendXmlEscaped(std::string& out, std::string_view v);
std::string XmlEscape(std::string_view v);

class TSvgOut {
public:
    explicit TSvgOut(std::string& s) : s(s) {}

    // "<name"
    TSvgOut& E(const char* name) {
        s += '<';
        s += name;
        return *this;
    }
    // ' name="value"'
    TSvgOut& A(const char* name, int64_t v) {
        Begin(name);
        Int(v);
        s += '"';
        return *this;
    }
    TSvgOut& A(const char* name, int v) { return A(name, int64_t(v)); }
    TSvgOut& A(const char* name, std::string_view v) {
        Begin(name);
        s += v;
        s += '"';
        return *this;
    }
    TSvgOut& A(const char* name, const char* v) { return A(name, std::string_view(v)); }
    TSvgOut& A(const char* name, const std::string& v) { return A(name, std::string_view(v)); }
    // ' name="' ... '"' with the value written through << in between
    TSvgOut& Begin(const char* name) {
        s += ' ';
        s += name;
        s += "=\"";
        return *this;
    }
    TSvgOut& End() {
        s += '"';
        return *this;
    }
    // "/>" and the line end
    void Close() { s += "/>\r\n"; }
    void Line(std::string_view text) {
        s += text;
        s += "\r\n";
    }

    TSvgOut& operator<<(int64_t v) {
        Int(v);
        return *this;
    }
    TSvgOut& operator<<(int v) {
        Int(v);
        return *this;
    }
    TSvgOut& operator<<(std::string_view t) {
        s += t;
        return *this;
    }
    TSvgOut& operator<<(const char* t) {
        s += t;
        return *this;
    }
    TSvgOut& operator<<(char c) {
        s += c;
        return *this;
    }
    // "x,y"
    TSvgOut& P(int64_t x, int64_t y) {
        Int(x);
        s += ',';
        Int(y);
        return *this;
    }
    // "x y"
    TSvgOut& XY(int64_t x, int64_t y) {
        Int(x);
        s += ' ';
        Int(y);
        return *this;
    }

    void Int(int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        s.append(buf, r.ptr);
    }

    std::string& s;
};

// The drone's chevron around the centre (c, m): frame and icon draw the same one.
void DrohnePolygon(TSvgOut& o, int64_t c, int64_t m, std::string_view fg);
// The helicopter's mast, its bar at height `bar` and its two rotor ellipses in a W x H symbol.
void HubschrauberLines(TSvgOut& o, int64_t W, int64_t H, int64_t bar, std::string_view fg,
                       std::string_view bg);

} // namespace vyx::tz
