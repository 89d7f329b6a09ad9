#include "common/dbretry.h"

#include <algorithm>
#include <chrono>
#include <mysqld_error.h>
#include <random>
#include <thread>

namespace vyx {

const char* const DBBusyText = "Die Datenbank ist gerade stark ausgelastet; die Änderung wurde nicht "
                               "gespeichert. Bitte versuchen Sie es noch einmal.";

const int kWriteTries = 10;

namespace {
// The trigger bodies are the server's own and parse on every other try: a body read while the statement
// was being aborted.
bool IsAbortedTriggerRead(unsigned code, std::string_view message) {
    return (code == ER_PARSE_ERROR || code == ER_ERROR_IN_TRIGGER_BODY ||
            code == ER_ERROR_IN_UNKNOWN_TRIGGER_BODY) &&
           message.find("has an error in its body") != std::string_view::npos;
}
} // namespace

bool IsLockRace(unsigned code, std::string_view message) {
    return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT || code == ER_AUTOINC_READ_FAILED ||
           code == ER_CHECKREAD || IsAbortedTriggerRead(code, message);
}

bool IsLockRace(const std::exception& error) {
    auto* db = dynamic_cast<const TDBError*>(&error);
    return db && IsLockRace(db->Code(), db->what());
}

bool IsOpenRace(TDBConnection& conn, const TDBError& error) {
    if (error.Code() != ER_NO_SUCH_TABLE || conn.InTransaction()) return false;
    // "Table 'schema.name' doesn't exist"
    const std::string_view m = error.what();
    const size_t open = m.find('\''), dot = m.find('.', open + 1), close = m.find('\'', open + 1);
    if (open == std::string_view::npos || dot == std::string_view::npos || close == std::string_view::npos ||
        dot > close)
        return false;
    try {
        TQuery q(
            conn,
            "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = :s AND TABLE_NAME = :t");
        q.ParamByName("s").SetString(std::string(m.substr(open + 1, dot - open - 1)));
        q.ParamByName("t").SetString(std::string(m.substr(dot + 1, close - dot - 1)));
        q.Open();
        return q.Field(0).AsInteger() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

void LockRaceBackoff(int nextTry) {
    thread_local std::minstd_rand random{std::random_device{}()};
    // 5, 10, 20 ... 320 ms windows: a cluster's certification round takes a few ms per node, and a writer
    // that keeps losing to the batches of another server must get a window the other leaves free.
    const int window = std::min(320, 5 << std::clamp(nextTry - 2, 0, 6));
    std::uniform_int_distribution<int> pick(1, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
}

void ThrowDBBusy() {
    throw TRefusal(DBBusyText, kDBBusyStatus, 4);
}

} // namespace vyx
