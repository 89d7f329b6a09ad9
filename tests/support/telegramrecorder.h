#pragma once
// A recorder on the telegram bus for tests: one receiver in each slot, registered at construction and
// removed at destruction, that records every telegram it gets with its slot and thread. A telegram whose
// delivery began before the destruction may still reach the receivers; it is recorded into the state they
// share and dropped with it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/telegram.h"

namespace vyx::test {

class TTelegramRecorder {
public:
    struct TEntry {
        TTelegramReceiverSlot Slot;
        std::string Telegramm;
        std::thread::id Thread;
    };

    TTelegramRecorder();
    ~TTelegramRecorder();
    TTelegramRecorder(const TTelegramRecorder&) = delete;
    TTelegramRecorder& operator=(const TTelegramRecorder&) = delete;

    // Every call of the three receivers, in order.
    std::vector<TEntry> Entries() const;
    // The telegrams one slot got, in order.
    std::vector<std::string> Telegrams(TTelegramReceiverSlot slot = TTelegramReceiverSlot::Browser) const;
    size_t Count(TTelegramReceiverSlot slot = TTelegramReceiverSlot::Browser) const;
    void Clear();

    bool WaitForCount(size_t count, TTelegramReceiverSlot slot = TTelegramReceiverSlot::Browser,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the slot got this telegram.
    bool WaitFor(const std::string& telegramm, TTelegramReceiverSlot slot = TTelegramReceiverSlot::Browser,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Runs in each receiver after recording (may raise, to test the bus); empty to remove it.
    void SetOnTelegram(std::function<void(TTelegramReceiverSlot, const std::string&)> action);

private:
    // Shared with the receivers: a delivery that took the receiver list before the recorder went away
    // still records into live state.
    struct TState;
    std::string FName;
    std::shared_ptr<TState> FState;
};

} // namespace vyx::test
