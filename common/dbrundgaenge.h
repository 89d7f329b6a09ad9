#pragma once
// Requests this process sent to database servers, each answered before the next (connects, prepares,
// executes, text statements, pings, database changes): the round trips a benchmark counts.

#include <cstdint>

namespace vyx {

uint64_t DBRoundTrips() noexcept;
// Counts one such request.
void NoteDBRoundTrip() noexcept;

} // namespace vyx
