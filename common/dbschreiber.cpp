#include "common/dbschreiber.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "common/db.h"

namespace vyx {

namespace {

struct TOpenWriter {
    std::string Table;
    int64_t Floor;
};

// The watched tables and the open writers of this process, behind one lock (recursive: the snapshot's
// statements end under it).
struct TSchreiberRegistry {
    std::recursive_mutex Lock;
    std::map<std::string, std::string> Watched; // table, id column
    std::map<const TDBConnection*, std::vector<TOpenWriter>> Open;
    std::atomic<size_t> OpenCount{0};
};

TSchreiberRegistry& Registry() {
    static TSchreiberRegistry r;
    return r;
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Skips blanks and comments.
size_t SkipSpace(std::string_view s, size_t i) {
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (s.compare(i, 2, "--") == 0 || s[i] == '#') {
            size_t end = s.find('\n', i);
            i = end == std::string_view::npos ? s.size() : end + 1;
        } else {
            break;
        }
    }
    return i;
}

// The next word (letters, digits, "_", "$", ".", or one in backticks) from i, advancing i.
std::string Word(std::string_view s, size_t& i) {
    i = SkipSpace(s, i);
    std::string w;
    while (i < s.size()) {
        if (s[i] == '`') {
            size_t end = s.find('`', i + 1);
            if (end == std::string_view::npos) return w;
            w.append(s.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '$' ||
                   s[i] == '.') {
            w += s[i++];
        } else {
            break;
        }
    }
    return w;
}

} // namespace

std::string InsertTargetTable(std::string_view sql) {
    size_t i = SkipSpace(sql, 0);
    if (i >= sql.size()) return {};
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    if (first != 'I' && first != 'R') return {};
    std::string verb = Lower(Word(sql, i));
    if (verb != "insert" && verb != "replace") return {};
    for (;;) {
        std::string w = Lower(Word(sql, i));
        if (w == "low_priority" || w == "delayed" || w == "high_priority" || w == "ignore" || w == "into")
            continue;
        size_t dot = w.rfind('.');
        return dot == std::string::npos ? w : w.substr(dot + 1);
    }
}

void WatchPagedTable(const std::string& table, const std::string& idColumn) {
    TSchreiberRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> l(r.Lock);
    r.Watched[Lower(table)] = idColumn;
}

int64_t StartPagedSnapshot(TDBConnection& conn, const std::string& table) {
    if (conn.InTransaction()) return kNoOpenWriter;
    conn.ExecDirect("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    TSchreiberRegistry& r = Registry();
    const std::string t = Lower(table);
    std::lock_guard<std::recursive_mutex> l(r.Lock);
    // The snapshot is taken by the first read, while no writer can enter or leave: a writer that enters
    // later gets ids above every row the snapshot shows.
    conn.StartTransaction(true);
    {
        TQuery q(conn, "SELECT 1 FROM " + QuoteIdentifier(t) + " LIMIT 1");
        q.Open();
    }
    int64_t cutoff = kNoOpenWriter;
    for (auto& [c, writers] : r.Open)
        for (const TOpenWriter& w : writers)
            if (w.Table == t) cutoff = std::min(cutoff, w.Floor);
    return cutoff;
}

namespace dbschreiber {

void BeforeStatement(TDBConnection& conn, std::string_view sql) {
    const std::string table = InsertTargetTable(sql);
    if (table.empty()) return;
    TSchreiberRegistry& r = Registry();
    std::string column;
    {
        std::lock_guard<std::recursive_mutex> l(r.Lock);
        auto it = r.Watched.find(table);
        if (it == r.Watched.end()) return;
        column = it->second;
        auto open = r.Open.find(&conn);
        if (open != r.Open.end())
            for (const TOpenWriter& w : open->second)
                if (w.Table == table) return; // this transaction has its record already
    }
    // Ids given out later are above every id given out so far, and so above every one stored now.
    TQuery q(conn, "SELECT COALESCE(MAX(" + QuoteIdentifier(column) + "), 0) FROM " + QuoteIdentifier(table));
    q.Open();
    const int64_t floor = q.Field(0).AsLargeInt() + 1;
    std::lock_guard<std::recursive_mutex> l(r.Lock);
    r.Open[&conn].push_back({table, floor});
    ++r.OpenCount;
}

void WritesEnded(const TDBConnection& conn) noexcept {
    TSchreiberRegistry& r = Registry();
    if (r.OpenCount.load() == 0) return;
    std::lock_guard<std::recursive_mutex> l(r.Lock);
    auto it = r.Open.find(&conn);
    if (it == r.Open.end()) return;
    r.OpenCount -= it->second.size();
    r.Open.erase(it);
}

TAfterStatement::~TAfterStatement() {
    if (!FConn.InTransaction()) WritesEnded(FConn);
}

} // namespace dbschreiber

} // namespace vyx
