#pragma once
// What a receiver of a telegram would otherwise read from the database, as the telegram's sender knows
// it right after its own writes: names and values.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx {

using TTelegrammAngaben = std::vector<std::pair<std::string, std::string>>;
// sendtelegramm with what the sender knows. The local receivers find it with TelegrammAngabe while the
// telegram is delivered on the sender's thread; a telegram that goes over the link carries none.
void sendtelegramm(const std::string& Telegramm, const TTelegrammAngaben& angaben) noexcept;
// The value its sender gave for `name` with `Telegramm`, while that telegram is delivered on this
// thread; null when it gave none.
const std::string* TelegrammAngabe(const std::string& Telegramm, std::string_view name) noexcept;

} // namespace vyx
