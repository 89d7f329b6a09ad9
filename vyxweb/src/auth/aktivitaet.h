#pragma once
// The session-activity timer: records which staff functions are in use by which user.

namespace vyx {
class Tvyxwebservice;
// One run of the background work (synchronous; the timer runs it on a thread of its own).
void RecordFunktionActivity();
// The timer event: starts the background thread unless one still runs.
void sessiontimerTimer(Tvyxwebservice& service);
void RegisterAktivitaet(Tvyxwebservice& service);
} // namespace vyx
