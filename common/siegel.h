#pragma once
// The fixed parts of the row checksums that every program sealing rows uses (the incident server checks
// the same sums).

#include <string_view>

namespace vyx {

// Journal, measure, feedback and station-log rows: SHA2(CONCAT(insert time, user, word, text), 256).
inline constexpr std::string_view ChecksumSiegelwort = "VYX";
// Unit status stamps: SHA2 over the time stamp, the status digit and this mark.
inline constexpr std::string_view StatusSiegelzeichen = "S";

} // namespace vyx
