#pragma once
// Puts a telegram on the bus. The telegram link installs the sender at registration; until then
// telegrams go nowhere.

#include <functional>
#include <string>

namespace vyx {

void SetTelegramSender(std::function<void(const std::string&)> sender);
void SendTelegramHook(const std::string& telegramm);

} // namespace vyx
