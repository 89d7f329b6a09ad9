/*
 * Wraps PCRE2 for matching, replacing and escaping, with byte offsets into the subject as results.
 * The constructor compiles a pattern once, and RunMatch carries out the searches that Match and
 * Matches start, turning the library's offset pairs into groups. Compiled code and the two static
 * contexts are only read once set up, while match data is made anew for each call, which lets
 * threads share an expression. CachedRegex keeps such shared expressions for the life of the
 * program.
 */
#include "core/regex.h"

// Must stand before the include: it maps the generic pcre2_ names to the 8-bit library that UTF-8
// text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace vyx {

struct TRegex::TImpl {
    pcre2_code* Code = nullptr;
    uint32_t CaptureCount = 0;
    ~TImpl() {
        if (Code) pcre2_code_free(Code);
    }
};

namespace {
// Owns the block a match writes its offsets to. Created from the pattern, it has room for all of
// its groups; copying is barred because the destructor frees the block.
struct TMatchData {
    pcre2_match_data* Data;
    explicit TMatchData(const pcre2_code* code) : Data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!Data) throw std::bad_alloc();
    }
    ~TMatchData() { pcre2_match_data_free(Data); }
    TMatchData(const TMatchData&) = delete;
    TMatchData& operator=(const TMatchData&) = delete;
};

std::string ErrorText(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    // A negative n means an unknown code or a text too long for the buffer; then the bare number
    // is given.
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), size_t(n)) : std::to_string(code);
}

// Large pages (long lists of rows) need more steps than the library's default limit.
pcre2_match_context* MatchContext() {
    // Built once, on first use; the language makes that initialisation thread-safe. It is not
    // freed and later only read.
    static pcre2_match_context* context = [] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(c, 200000000);
        return c;
    }();
    return context;
}

// LF is the only line end: "." matches a carriage return, and "$" or "^" of a line see only LF.
pcre2_compile_context* CompileContext() {
    static pcre2_compile_context* context = [] {
        pcre2_compile_context* c = pcre2_compile_context_create(nullptr);
        pcre2_set_newline(c, PCRE2_NEWLINE_LF);
        return c;
    }();
    return context;
}

// Runs one match; returns false when nothing matches.
bool RunMatch(const pcre2_code* code, uint32_t captures, std::string_view subject, size_t start,
              uint32_t flags, pcre2_match_data* md, TRegexMatch& out) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, flags, md,
                         MatchContext());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0)
        throw std::runtime_error("Fehler bei der Auswertung eines regulären Ausdrucks: " + ErrorText(rc));
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.Groups.assign(captures + 1, {});
    for (size_t i = 0; i <= captures; ++i) {
        // rc is the highest group that took part, plus one. For (a)|(b)|(c) on "b" rc is 3: group
        // 1 is unset, group 2 matched and group 3 lies beyond rc. Groups 1 and 3 keep Matched =
        // false, which tells them from a group that matched empty text.
        if (int(i) >= rc || ov[2 * i] == PCRE2_UNSET) continue;
        out.Groups[i] = {size_t(ov[2 * i]), size_t(ov[2 * i + 1] - ov[2 * i]), true};
    }
    out.Pos = out.Groups[0].Pos;
    out.Len = out.Groups[0].Len;
    return true;
}

// Steps over a whole UTF-8 character: bytes of the form 10xxxxxx continue one. From the start of
// "ä" (C3 A4) it moves by 2, so that a search does not begin in the middle of a character.
size_t NextCharStart(std::string_view s, size_t pos) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}
} // namespace

TRegex::TRegex(std::string_view pattern, unsigned options)
    : FPattern(pattern), FImpl(std::make_unique<TImpl>()) {
    // With PCRE2_MATCH_INVALID_UTF a subject that holds broken UTF-8 is searched rather than
    // rejected with an error; the broken bytes themselves match nothing.
    uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (options & roIgnoreCase) flags |= PCRE2_CASELESS;
    if (options & roSingleLine) flags |= PCRE2_DOTALL;
    if (options & roMultiLine) flags |= PCRE2_MULTILINE;
    int err = 0;
    PCRE2_SIZE errOffset = 0;
    FImpl->Code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err,
                                &errOffset, CompileContext());
    if (!FImpl->Code)
        throw std::runtime_error("Ungültiger regulärer Ausdruck \"" + std::string(pattern) +
                                 "\" an Position " + std::to_string(errOffset) + ": " + ErrorText(err));
    // Done here, before another thread can see the object, because it changes the compiled code.
    if (!(options & roNoJIT))
        pcre2_jit_compile(FImpl->Code, PCRE2_JIT_COMPLETE); // falls back when unavailable
    pcre2_pattern_info(FImpl->Code, PCRE2_INFO_CAPTURECOUNT, &FImpl->CaptureCount);
}

TRegex::~TRegex() = default;

int TRegex::GroupNumber(std::string_view name) const {
    // The library wants a zero-terminated name, which a string_view does not promise.
    std::string n(name);
    int rc = pcre2_substring_number_from_name(FImpl->Code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
}

bool TRegex::IsMatch(std::string_view subject) const {
    return Match(subject).has_value();
}

std::optional<TRegexMatch> TRegex::Match(std::string_view subject, size_t start) const {
    // start equal to the size is allowed, since an empty match can still lie at the end. Offsets
    // count from the start of the whole subject, and lookbehind sees the text before start.
    if (start > subject.size()) return std::nullopt;
    TMatchData md(FImpl->Code);
    TRegexMatch m;
    if (!RunMatch(FImpl->Code, FImpl->CaptureCount, subject, start, 0, md.Data, m)) return std::nullopt;
    return m;
}

std::vector<TRegexMatch> TRegex::Matches(std::string_view subject) const {
    std::vector<TRegexMatch> r;
    TMatchData md(FImpl->Code);
    size_t start = 0;
    while (start <= subject.size()) {
        TRegexMatch m;
        if (!RunMatch(FImpl->Code, FImpl->CaptureCount, subject, start, 0, md.Data, m)) break;
        size_t next = m.End();
        // Without this step an empty match would be found again at the same place forever. "a*" on
        // "baac" gives an empty match at 0, "aa" at 1, and empty ones at 3 and 4, where the loop
        // ends.
        if (m.Len == 0) {
            // an empty match: go on one character further
            if (m.Pos >= subject.size()) {
                r.push_back(std::move(m));
                break;
            }
            next = NextCharStart(subject, m.Pos);
        }
        r.push_back(std::move(m));
        start = next;
    }
    return r;
}

std::string TRegex::ReplaceAll(std::string_view subject, std::string_view replacement) const {
    std::string out;
    size_t last = 0;
    for (const auto& m : Matches(subject)) {
        // Copies the gap since the previous match: replacing "-" by "+" in "a-b" appends "a" and
        // "+", sets last to 2, and the tail "b" follows after the loop.
        out.append(subject.substr(last, m.Pos - last));
        out.append(replacement);
        last = m.End();
    }
    if (last == 0) return std::string(subject);
    out.append(subject.substr(last));
    return out;
}

std::string TRegex::Escape(std::string_view literal) {
    std::string r;
    r.reserve(literal.size() + 8);
    for (char c : literal) {
        switch (c) {
        case '\\':
        case '^':
        case '$':
        case '.':
        case '|':
        case '?':
        case '*':
        case '+':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
        case '-':
        case '#':
        case '/':
            r += '\\';
            r += c;
            break;
        case '\r':
            r += "\\r";
            break;
        case '\n':
            r += "\\n";
            break;
        case '\t':
            r += "\\t";
            break;
        case '\0':
            // Two hex digits are written because \x takes at most two: a following "1" then stays
            // a character of its own.
            r += "\\x00";
            break;
        default:
            r += c;
        }
    }
    return r;
}

const TRegex& CachedRegex(std::string_view pattern, unsigned options) {
    // Each thread remembers the expressions it looked up (they live as long as the program): the
    // shared cache and its lock only for a pattern new to the thread.
    thread_local std::unordered_map<std::string, const TRegex*> mine;
    // The key is the pattern, a zero byte and the raw bytes of options. Their length is fixed, so
    // no two pairs share a key.
    std::string own(pattern);
    own += char(0);
    own.append(reinterpret_cast<const char*>(&options), sizeof options);
    if (auto hit = mine.find(own); hit != mine.end()) return *hit->second;
    static std::mutex lock;
    static std::map<std::pair<std::string, unsigned>, std::unique_ptr<TRegex>, std::less<>> cache;
    std::lock_guard<std::mutex> l(lock);
    auto key = std::make_pair(std::string(pattern), options);
    auto it = cache.find(key);
    // Compiled under the lock, so a pattern is compiled once while others wait. If it does not
    // compile, the exception leaves both maps unchanged. Entries are not removed, which keeps the
    // pointers in mine valid.
    if (it == cache.end()) it = cache.emplace(key, std::make_unique<TRegex>(pattern, options)).first;
    mine.emplace(std::move(own), it->second.get());
    return *it->second;
}

} // namespace vyx
