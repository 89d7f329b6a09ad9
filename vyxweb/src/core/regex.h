#pragma once
// Regular expressions (PCRE2, UTF-8 subjects). A compiled expression is immutable and may be used by
// any number of threads at once; every match call brings its own match data.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyx {

enum TRegexOptions : unsigned {
    roNone = 0,
    roIgnoreCase = 1, // case-insensitive (also Unicode letters)
    roSingleLine = 2, // "." matches line breaks
    roMultiLine = 4,  // "^" and "$" at every line
    roNoJIT = 8,      // skip JIT compilation (expressions used once)
};

struct TRegexMatch {
    struct TGroup {
        size_t Pos = 0;
        size_t Len = 0;
        bool Matched = false;
    };
    size_t Pos = 0;
    size_t Len = 0;
    std::vector<TGroup> Groups; // index 0 is the whole match
    size_t End() const { return Pos + Len; }
    std::string_view Group(std::string_view subject, size_t i) const {
        if (i >= Groups.size() || !Groups[i].Matched) return {};
        return subject.substr(Groups[i].Pos, Groups[i].Len);
    }
};

class TRegex {
public:
    // Raises "Ungültiger regulärer Ausdruck ..." when the pattern does not compile.
    explicit TRegex(std::string_view pattern, unsigned options = roNone);
    ~TRegex();
    TRegex(const TRegex&) = delete;
    TRegex& operator=(const TRegex&) = delete;

    bool IsMatch(std::string_view subject) const;
    // The first match at or after `start`.
    std::optional<TRegexMatch> Match(std::string_view subject, size_t start = 0) const;
    // All matches, left to right, without overlap.
    std::vector<TRegexMatch> Matches(std::string_view subject) const;
    // Every match replaced by the literal text.
    std::string ReplaceAll(std::string_view subject, std::string_view replacement) const;

    const std::string& Pattern() const { return FPattern; }
    // The number of a named group; -1 when the pattern has none of that name.
    int GroupNumber(std::string_view name) const;

    // The text as a pattern that matches it literally.
    static std::string Escape(std::string_view literal);

private:
    struct TImpl;
    std::string FPattern;
    std::unique_ptr<TImpl> FImpl;
};

// A compiled expression shared by all threads, compiled on first use (for patterns built at run time
// from a small set of names).
const TRegex& CachedRegex(std::string_view pattern, unsigned options);

} // namespace vyx
