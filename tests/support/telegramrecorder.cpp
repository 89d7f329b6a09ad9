#include "support/telegramrecorder.h"

#include <algorithm>
#include <atomic>

namespace vyx::test {

namespace {
std::atomic<int> gRecorders{0};
constexpr TTelegramReceiverSlot AllSlots[] = {
    TTelegramReceiverSlot::ApiV1, TTelegramReceiverSlot::CommandSync, TTelegramReceiverSlot::Browser};
std::string SlotName(const std::string& base, TTelegramReceiverSlot slot) {
    return base + "-" + std::to_string(static_cast<int>(slot));
}
} // namespace

TTelegramRecorder::TTelegramRecorder() : FName("test-recorder-" + std::to_string(++gRecorders)) {
    for (TTelegramReceiverSlot slot : AllSlots)
        RegisterTelegramReceiver(slot, SlotName(FName, slot),
                                 [this, slot](const std::string& t) { Record(slot, t); });
}

TTelegramRecorder::~TTelegramRecorder() {
    for (TTelegramReceiverSlot slot : AllSlots) UnregisterTelegramReceiver(SlotName(FName, slot));
}

void TTelegramRecorder::Record(TTelegramReceiverSlot slot, const std::string& telegramm) {
    std::shared_ptr<const std::function<void(TTelegramReceiverSlot, const std::string&)>> action;
    {
        std::lock_guard<std::mutex> l(FLock);
        FEntries.push_back(TEntry{slot, telegramm, std::this_thread::get_id()});
        action = FOnTelegram;
    }
    FChanged.notify_all();
    if (action) (*action)(slot, telegramm);
}

void TTelegramRecorder::SetOnTelegram(std::function<void(TTelegramReceiverSlot, const std::string&)> action) {
    std::lock_guard<std::mutex> l(FLock);
    if (action)
        FOnTelegram = std::make_shared<const std::function<void(TTelegramReceiverSlot, const std::string&)>>(
            std::move(action));
    else
        FOnTelegram.reset();
}

std::vector<TTelegramRecorder::TEntry> TTelegramRecorder::Entries() const {
    std::lock_guard<std::mutex> l(FLock);
    return FEntries;
}

std::vector<std::string> TTelegramRecorder::Telegrams(TTelegramReceiverSlot slot) const {
    std::lock_guard<std::mutex> l(FLock);
    std::vector<std::string> r;
    for (auto& e : FEntries)
        if (e.Slot == slot) r.push_back(e.Telegramm);
    return r;
}

size_t TTelegramRecorder::Count(TTelegramReceiverSlot slot) const {
    std::lock_guard<std::mutex> l(FLock);
    return std::count_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.Slot == slot; });
}

void TTelegramRecorder::Clear() {
    std::lock_guard<std::mutex> l(FLock);
    FEntries.clear();
}

bool TTelegramRecorder::WaitForCount(size_t count, TTelegramReceiverSlot slot,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(FLock);
    return FChanged.wait_for(l, timeout, [&] {
        return static_cast<size_t>(std::count_if(FEntries.begin(), FEntries.end(),
                                                 [&](const TEntry& e) { return e.Slot == slot; })) >= count;
    });
}

bool TTelegramRecorder::WaitFor(const std::string& telegramm, TTelegramReceiverSlot slot,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(FLock);
    return FChanged.wait_for(l, timeout, [&] {
        return std::any_of(FEntries.begin(), FEntries.end(),
                           [&](const TEntry& e) { return e.Slot == slot && e.Telegramm == telegramm; });
    });
}

} // namespace vyx::test
