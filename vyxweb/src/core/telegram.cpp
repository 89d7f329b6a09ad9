#include "core/telegram.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/logging.h"
#include "core/service.h"
#include "core/telegramreihenfolge.h"

namespace vyx {

namespace {
struct TReceiverEntry {
    TTelegramReceiverSlot Slot;
    std::string Name;
    TTelegramReceiver Receiver;
};
using TReceiverList = std::vector<TReceiverEntry>;

// Copy on write: a delivery works on the list it found, registration swaps in a new one.
std::mutex gReceiverLock;
std::shared_ptr<const TReceiverList> gReceivers = std::make_shared<TReceiverList>();

std::shared_ptr<const TReceiverList> Receivers() {
    std::lock_guard<std::mutex> l(gReceiverLock);
    return gReceivers;
}

std::mutex gTransportLock;
std::weak_ptr<TTelegramTransport> gTransport;

std::shared_ptr<TTelegramTransport> CurrentTransport() {
    std::lock_guard<std::mutex> l(gTransportLock);
    return gTransport.lock();
}

bool ApiActive() {
    Tvyxwebservice* s = vyxwebservice;
    return s && s->IniOptions.API.Aktiv;
}
} // namespace

namespace {
void RemoveReceiver(TReceiverList& list, const std::string& name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Name == name) {
            list.erase(it);
            return;
        }
    }
}
} // namespace

void RegisterTelegramReceiver(TTelegramReceiverSlot slot, const std::string& name,
                              TTelegramReceiver receiver) {
    std::lock_guard<std::mutex> l(gReceiverLock);
    auto list = std::make_shared<TReceiverList>(*gReceivers);
    RemoveReceiver(*list, name);
    // After the last receiver of the same or an earlier slot.
    auto at = list->begin();
    for (auto it = list->begin(); it != list->end(); ++it)
        if (it->Slot <= slot) at = it + 1;
    list->insert(at, TReceiverEntry{slot, name, std::move(receiver)});
    gReceivers = std::move(list);
}

void UnregisterTelegramReceiver(const std::string& name) {
    std::lock_guard<std::mutex> l(gReceiverLock);
    auto list = std::make_shared<TReceiverList>(*gReceivers);
    RemoveReceiver(*list, name);
    gReceivers = std::move(list);
}

namespace {
// One delivery at a time, whichever thread brings the telegram, so that every receiver (and every
// subscriber of a channel) sees the telegrams in the same order. A receiver that puts a telegram on
// the bus itself delivers it within its own delivery.
std::mutex gDeliveryLock;
std::atomic<int> gDeliveriesWaiting{0};
thread_local int tDeliveryDepth = 0;
} // namespace

int LocalDeliveriesWaiting() noexcept {
    return gDeliveriesWaiting.load();
}

void DeliverTelegramLocally(const std::string& Telegramm, std::string_view errorPrefix) noexcept {
    std::shared_ptr<const TReceiverList> list;
    try {
        list = Receivers();
    } catch (...) {
        return;
    }
    std::unique_lock<std::mutex> order(gDeliveryLock, std::defer_lock);
    if (tDeliveryDepth == 0) {
        ++gDeliveriesWaiting;
        order.lock();
        --gDeliveriesWaiting;
    }
    ++tDeliveryDepth;
    struct TDepth {
        ~TDepth() { --tDeliveryDepth; }
    } depth;
    bool api = ApiActive();
    for (const TReceiverEntry& r : *list) {
        if (r.Slot == TTelegramReceiverSlot::ApiV1 && !api) continue;
        try {
            r.Receiver(Telegramm);
        } catch (const std::exception& e) {
            TryWriteLog(std::string(errorPrefix) + e.what(), 3);
        } catch (...) {
            TryWriteLog(std::string(errorPrefix) + "unbekannter Fehler", 3);
        }
    }
}

void SetTelegramTransport(const std::shared_ptr<TTelegramTransport>& transport) {
    std::lock_guard<std::mutex> l(gTransportLock);
    gTransport = transport;
}

bool TelegramLinkActive() noexcept {
    try {
        auto link = CurrentTransport();
        return link && link->Active();
    } catch (...) {
        return false;
    }
}

void sendtelegramm(const std::string& Telegramm) noexcept {
    try {
        std::shared_ptr<TTelegramTransport> link = CurrentTransport();
        // Link down and nothing waiting: the local receivers get it now, on this thread.
        if (!link || !link->Offer(Telegramm)) DeliverTelegramLocally(Telegramm, "Fehler bei TX: ");
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei TX: ") + e.what(), 3);
    } catch (...) {
        TryWriteLog("Fehler bei TX: unbekannter Fehler", 3);
    }
}

} // namespace vyx
