/*
 * Hands a telegram to the sender set here or else to sendtelegramm; the sender is copied under the
 * lock but called outside it, so it may send or set senders itself.
 */
#include "core/telegramhook.h"

#include <mutex>

#include "core/telegram.h"

namespace vyx {

namespace {
std::mutex gLock;
std::function<void(const std::string&)> gSender;
} // namespace

void SetTelegramSender(std::function<void(const std::string&)> sender) {
    std::lock_guard<std::mutex> l(gLock);
    gSender = std::move(sender);
}

void SendTelegramHook(const std::string& telegramm) {
    std::function<void(const std::string&)> s;
    {
        std::lock_guard<std::mutex> l(gLock);
        s = gSender;
    }
    if (s)
        s(telegramm);
    else
        sendtelegramm(telegramm);
}

} // namespace vyx
