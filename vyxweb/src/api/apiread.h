#pragma once
// The GET routes of the API v1 that read incidents, their sub-records, unit data, events, situations,
// the situation map, recent unit states and the notices of deleted sub-records.

namespace vyx {

// Registers the read handlers with the API's route table.
void RegisterApiRead();

} // namespace vyx
