#pragma once
// Puts a telegram on the bus (sendtelegramm of core/telegram.h); a sender set here takes its place
// (tests that capture what a feature sends).

#include <functional>
#include <string>

namespace vyx {

void SetTelegramSender(std::function<void(const std::string&)> sender);
void SendTelegramHook(const std::string& telegramm);

} // namespace vyx
