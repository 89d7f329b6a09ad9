#pragma once
// Direct messages on the master: the highest buffer id handed to each sync system, so that an
// acknowledgement never deletes a copy the system has not seen. Kept in memory for the server's run.

#include <string>

namespace vyx {

// The highest id of the direct-message buffer handed to the system (0 before its first fetch).
int DirectHandedOutID(const std::string& System);
// Notes the ids handed to the system by a fetch (the highest one counts).
void NoteDirectHandedOut(const std::string& System, int ID);
// Forgets every system's handed-out id (server start).
void ClearDirectHandedOut();
// Deletes the buffered copies that their system has not fetched within `days` days, each with a log
// line; the number deleted. Nothing for `days` below 1.
int ExpireDirectCopies(int days);

} // namespace vyx
