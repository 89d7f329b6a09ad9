/*
 * Keeps the activity columns of LF_FUNKTIONEN in step with the open sessions. The timer event
 * starts a detached thread, which collects the functions of the sessions, marks them as active and
 * then resets those that have been idle. An atomic flag in the service lets only one such run go
 * on at a time.
 */
#include "auth/aktivitaet.h"

#include <map>
#include <thread>

#include "auth/sessions.h"
#include "common/textutil.h"
#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"

namespace vyx {

// One session can stand for several functions: its main one and the comma-separated additional
// ones. If two sessions hold the same function, the later one in the snapshot gives the user.
void RecordFunktionActivity() {
    try {
        std::map<std::string, std::string> users; // function -> user
        for (auto& s : SessionList().Snapshot()) {
            std::string benutzer = s->Context().Benutzer;
            std::string funktion = s->Context().Funktion;
            if (!funktion.empty()) users[funktion] = benutzer;
            if (s->HasValue(sessionkey::Zusatzfunktionen))
                for (auto& part : SplitString(s->Context().Zusatzfunktionen, ',')) {
                    std::string f = Trim(part);
                    if (!f.empty()) users[f] = benutzer;
                }
        }
        auto conn = GetDBConnection();
        TQuery q(*conn,
                 "UPDATE LF_FUNKTIONEN SET LAST_ACTIVE=CURRENT_TIMESTAMP,USERACTIVE=1,LAST_USER=:user WHERE "
                 "FUNKTION =:funktion");
        for (auto& [funktion, benutzer] : users) {
            q.ParamByName("user").SetString(Utf8Copy(benutzer, 20)); // LAST_USER holds 20 characters
            q.ParamByName("funktion").SetString(funktion);
            q.ExecSQL();
        }
        // Runs after the updates, so functions still in use have a fresh LAST_ACTIVE and are kept.
        TQuery reset(*conn,
                     "UPDATE LF_FUNKTIONEN SET USERACTIVE=0,LAST_USER=NULL WHERE LAST_USER IS NOT NULL AND "
                     "(LAST_ACTIVE IS NULL OR LAST_ACTIVE < ADDDATE(CURRENT_TIMESTAMP, INTERVAL -5 MINUTE))");
        reset.ExecSQL();
    } catch (const std::exception& e) {
        // An exception leaving a std::thread would end the process, so a failure stops here and
        // the next tick tries again.
        TryWriteLog(std::string("Fehler SessionTimer: ") + e.what(), 3);
    }
}

void sessiontimerTimer(Tvyxwebservice& service) {
    // Changes the flag from 0 to 1 only if no run is active; otherwise this tick is dropped. The
    // thread refers to `service`, which must outlive the run.
    int expected = 0;
    if (!service.FSessionTimerRunning.compare_exchange_strong(expected, 1)) return;
    try {
        std::thread([&service] {
            RecordFunktionActivity();
            service.FSessionTimerRunning.exchange(0);
        }).detach();
    } catch (const std::exception& e) {
        // Without this a failed thread start would leave the flag at 1 and block the later ticks.
        service.FSessionTimerRunning.exchange(0);
        TryWriteLog(std::string("Session-Timer konnte nicht gestartet werden: ") + e.what(), 3);
    }
}

void RegisterAktivitaet(Tvyxwebservice& service) {
    service.sessiontimer->OnTimer = [&service] { sessiontimerTimer(service); };
}

} // namespace vyx
