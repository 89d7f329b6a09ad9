/*
 * Puts one receiver into each of three bus slots, all writing into one shared TState. Record
 * appends the entry under the lock, wakes waiting tests and then runs the optional action. The
 * reading methods copy or count under the same lock, and the two wait methods sleep on the
 * condition variable until their condition holds or the time is up.
 */
#include "support/telegramrecorder.h"

#include <algorithm>
#include <atomic>

namespace vyx::test {

namespace {
std::atomic<int> gRecorders{0};
constexpr TTelegramReceiverSlot AllSlots[] = {
    TTelegramReceiverSlot::ApiV1, TTelegramReceiverSlot::CommandSync, TTelegramReceiverSlot::Browser};
// Receivers are removed by name alone, so each slot needs its own: the first recorder's names are
// "test-recorder-1-" followed by the slot's number. Construction and destruction must build them
// alike.
std::string SlotName(const std::string& base, TTelegramReceiverSlot slot) {
    return base + "-" + std::to_string(static_cast<int>(slot));
}
} // namespace

struct TTelegramRecorder::TState {
    mutable std::mutex Lock;
    mutable std::condition_variable Changed;
    std::vector<TEntry> Entries;
    // Held by shared pointer so that Record can take its own reference cheaply; a call in progress
    // keeps its function alive when SetOnTelegram replaces it.
    std::shared_ptr<const std::function<void(TTelegramReceiverSlot, const std::string&)>> OnTelegram;

    // Runs on the thread that delivers the telegram, whose id goes into the entry. An exception
    // from the action leaves this method, but the entry is already stored by then.
    void Record(TTelegramReceiverSlot slot, const std::string& telegramm) {
        std::shared_ptr<const std::function<void(TTelegramReceiverSlot, const std::string&)>> action;
        {
            std::lock_guard<std::mutex> l(Lock);
            Entries.push_back(TEntry{slot, telegramm, std::this_thread::get_id()});
            // Fetched under the lock but called after it is released: the mutex is not recursive,
            // so an action that calls Entries, Clear or SetOnTelegram would otherwise block on
            // itself.
            action = OnTelegram;
        }
        // Comes before the action, so a waiting test may go on while the action for that telegram
        // is still running.
        Changed.notify_all();
        if (action) (*action)(slot, telegramm);
    }
};

TTelegramRecorder::TTelegramRecorder()
    : FName("test-recorder-" + std::to_string(++gRecorders)), FState(std::make_shared<TState>()) {
    for (TTelegramReceiverSlot slot : AllSlots)
        RegisterTelegramReceiver(slot, SlotName(FName, slot),
                                 [state = FState, slot](const std::string& t) { state->Record(slot, t); });
}

TTelegramRecorder::~TTelegramRecorder() {
    // Returns only when no delivery runs any more, so an action may refer to the test's locals.
    for (TTelegramReceiverSlot slot : AllSlots) UnregisterTelegramReceiver(SlotName(FName, slot));
}

void TTelegramRecorder::SetOnTelegram(std::function<void(TTelegramReceiverSlot, const std::string&)> action) {
    std::lock_guard<std::mutex> l(FState->Lock);
    // An empty function is stored as a null pointer, which is what Record tests; wrapping it would
    // give a non-null pointer whose call throws.
    if (action)
        FState->OnTelegram =
            std::make_shared<const std::function<void(TTelegramReceiverSlot, const std::string&)>>(
                std::move(action));
    else
        FState->OnTelegram.reset();
}

std::vector<TTelegramRecorder::TEntry> TTelegramRecorder::Entries() const {
    std::lock_guard<std::mutex> l(FState->Lock);
    return FState->Entries;
}

std::vector<std::string> TTelegramRecorder::Telegrams(TTelegramReceiverSlot slot) const {
    std::lock_guard<std::mutex> l(FState->Lock);
    std::vector<std::string> r;
    for (auto& e : FState->Entries)
        if (e.Slot == slot) r.push_back(e.Telegramm);
    return r;
}

size_t TTelegramRecorder::Count(TTelegramReceiverSlot slot) const {
    std::lock_guard<std::mutex> l(FState->Lock);
    return std::count_if(FState->Entries.begin(), FState->Entries.end(),
                         [&](const TEntry& e) { return e.Slot == slot; });
}

// Also sets the count back for WaitForCount, which looks at the entries present and not at a
// running total. The action stays installed.
void TTelegramRecorder::Clear() {
    std::lock_guard<std::mutex> l(FState->Lock);
    FState->Entries.clear();
}

bool TTelegramRecorder::WaitForCount(size_t count, TTelegramReceiverSlot slot,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(FState->Lock);
    // The condition is tested before sleeping, so telegrams that arrived earlier count: with three
    // entries in the slot, waiting for two returns true at once. False means that the time ran out
    // with too few.
    return FState->Changed.wait_for(l, timeout, [&] {
        return static_cast<size_t>(std::count_if(FState->Entries.begin(), FState->Entries.end(),
                                                 [&](const TEntry& e) { return e.Slot == slot; })) >= count;
    });
}

bool TTelegramRecorder::WaitFor(const std::string& telegramm, TTelegramReceiverSlot slot,
                                std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(FState->Lock);
    // Finds a telegram recorded before the call too; to wait for a new one with the same text,
    // call Clear before triggering it.
    return FState->Changed.wait_for(l, timeout, [&] {
        return std::any_of(FState->Entries.begin(), FState->Entries.end(),
                           [&](const TEntry& e) { return e.Slot == slot && e.Telegramm == telegramm; });
    });
}

} // namespace vyx::test
