/*
 * Plays the program on the far side of the aufgaben table, one pass per Tick: Look notes new open
 * tasks in FPending with the current FNow, the clock moves on, and AnswerDue answers those whose
 * wait is over. A test makes the passes itself or leaves them to the thread of Start. FLock guards
 * the map, the clock and the counters, which a test may read while that thread runs.
 */
#include "support/fakeivena.h"

#include "common/db.h"
#include "common/textutil.h"
#include "support/testdb.h"

namespace vyx::test {

TFakeIvena::TFakeIvena(std::chrono::milliseconds delay, std::string urlPrefix)
    : FDelay(delay), FUrlPrefix(std::move(urlPrefix)) {
    auto conn = TestConnection();
    TQuery q(*conn, "INSERT INTO schnittstelle_def (BESCHREIBUNG, DATEINAME, STARTTYP) VALUES ('IVENA', "
                    "'C:\\\\Schnittstellen\\\\Schn_IVENA.exe', 1)");
    q.ExecSQL();
    FId = static_cast<int>(q.LastInsertId());
}

TFakeIvena::~TFakeIvena() {
    // The thread uses this object and FId, so it must end before the row goes; a std::thread
    // destroyed while joinable would terminate the process.
    Stop();
    try {
        auto conn = TestConnection();
        TQuery q(*conn, "DELETE FROM schnittstelle_def WHERE ID = :id");
        q.ParamByName("id").SetInteger(FId);
        q.ExecSQL();
    } catch (...) {
    }
}

void TFakeIvena::Look() {
    auto conn = TestConnection();
    TQuery q(*conn, "SELECT ID, WERT FROM aufgaben WHERE ANST_ID = :id AND ALARM = 1 AND FREE = 1 AND "
                    "TEXT = 'IVENA MANV Zuweisung' AND CLOSE_TIME IS NULL ORDER BY ID");
    q.ParamByName("id").SetInteger(FId);
    q.Open();
    std::lock_guard<std::mutex> l(FLock);
    for (; !q.Eof(); q.Next()) {
        const int task = q.Field(0).AsInteger();
        // A task stays open until it is answered, so later passes meet it again; it keeps the time
        // it was first seen.
        if (FPending.count(task)) continue;
        const std::string wert = q.Field(1).AsString();
        // "3|17" gives patient 17; a WERT without the prefix or a number gives 0, which AnswerDue
        // passes over.
        const int patid = wert.rfind("3|", 0) == 0 ? StrToIntDef(wert.substr(2), 0) : 0;
        FPending[task] = {patid, FNow};
        ++FSeen;
    }
}

void TFakeIvena::AnswerDue() {
    // Due tasks are picked under the lock but written without it, so the counters can be read
    // during the database work.
    std::map<int, int> due;
    {
        std::lock_guard<std::mutex> l(FLock);
        for (auto it = FPending.begin(); it != FPending.end();) {
            if (it->second.first != 0 && FNow - it->second.second >= FDelay) {
                due[it->first] = it->second.first;
                it->second.first = 0; // answered; kept so that the row is not seen again
            }
            ++it;
        }
    }
    if (due.empty()) return;
    auto conn = TestConnection();
    for (auto [task, patid] : due) {
        TQuery a(*conn, "INSERT INTO ivena_patienten (patient_id, url) VALUES (:pid, :url)");
        a.ParamByName("pid").SetInteger(patid);
        a.ParamByName("url").SetString(FUrlPrefix + std::to_string(patid));
        a.ExecSQL();
        // Closed only after the url row is written, so a reader that waits for CLOSE_TIME finds
        // the url.
        TQuery c(*conn, "UPDATE aufgaben SET CLOSE_TIME = NOW(), RESULT = 1 WHERE ID = :id");
        c.ParamByName("id").SetInteger(task);
        c.ExecSQL();
        std::lock_guard<std::mutex> l(FLock);
        ++FAnswered;
    }
}

void TFakeIvena::Tick(std::chrono::milliseconds elapsed) {
    // Looking before the clock moves lets one call do both: with a delay of 50 ms, Tick(50) sees
    // and answers a new row.
    Look();
    {
        std::lock_guard<std::mutex> l(FLock);
        FNow += elapsed;
    }
    AnswerDue();
}

void TFakeIvena::Start() {
    if (FRunning.exchange(true)) return;
    FThread = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        std::chrono::milliseconds done{0};
        while (FRunning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Measured from the start, so a fraction of a millisecond cut off in one pass counts
            // in a later one.
            auto total = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            try {
                Tick(total - done);
            } catch (...) {
            }
            done = total;
        }
    });
}

void TFakeIvena::Stop() {
    // Only the call that clears the flag joins, so the destructor may follow an earlier Stop.
    if (!FRunning.exchange(false)) return;
    if (FThread.joinable()) FThread.join();
}

int TFakeIvena::Seen() const {
    std::lock_guard<std::mutex> l(FLock);
    return FSeen;
}

int TFakeIvena::Answered() const {
    std::lock_guard<std::mutex> l(FLock);
    return FAnswered;
}

} // namespace vyx::test
