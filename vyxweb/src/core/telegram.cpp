#include "core/telegram.h"
#include "core/telegramangaben.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/service.h"
#include "core/telegramreihenfolge.h"

namespace vyx {

namespace {
// Deliveries in flight of one registration, so that removing it can wait for them.
struct TReceiverUse {
    std::mutex Lock;
    std::condition_variable Idle;
    int InFlight = 0;
    bool Removed = false;
};

struct TReceiverEntry {
    TTelegramReceiverSlot Slot;
    std::string Name;
    TTelegramReceiver Receiver;
    std::shared_ptr<TReceiverUse> Use = std::make_shared<TReceiverUse>();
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
// Registrations this thread is delivering to right now (a receiver may remove itself).
thread_local std::vector<const TReceiverUse*> tDelivering;

std::shared_ptr<TReceiverUse> RemoveReceiver(TReceiverList& list, const std::string& name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Name == name) {
            std::shared_ptr<TReceiverUse> use = it->Use;
            list.erase(it);
            return use;
        }
    }
    return nullptr;
}

// Marks the registration removed and waits until no other thread still delivers to it.
void RetireReceiver(const std::shared_ptr<TReceiverUse>& use) {
    if (!use) return;
    int own = static_cast<int>(std::count(tDelivering.begin(), tDelivering.end(), use.get()));
    std::unique_lock<std::mutex> l(use->Lock);
    use->Removed = true;
    use->Idle.wait(l, [&] { return use->InFlight <= own; });
}
} // namespace

void RegisterTelegramReceiver(TTelegramReceiverSlot slot, const std::string& name,
                              TTelegramReceiver receiver) {
    std::shared_ptr<TReceiverUse> replaced;
    std::lock_guard<std::mutex> l(gReceiverLock);
    auto list = std::make_shared<TReceiverList>(*gReceivers);
    replaced = RemoveReceiver(*list, name);
    if (replaced) {
        // The old receiver gets no new deliveries; those in flight finish on their own.
        std::lock_guard<std::mutex> u(replaced->Lock);
        replaced->Removed = true;
    }
    // After the last receiver of the same or an earlier slot.
    auto at = list->begin();
    for (auto it = list->begin(); it != list->end(); ++it)
        if (it->Slot <= slot) at = it + 1;
    list->insert(at, TReceiverEntry{slot, name, std::move(receiver)});
    gReceivers = std::move(list);
}

void UnregisterTelegramReceiver(const std::string& name) {
    std::shared_ptr<TReceiverUse> use;
    {
        std::lock_guard<std::mutex> l(gReceiverLock);
        auto list = std::make_shared<TReceiverList>(*gReceivers);
        use = RemoveReceiver(*list, name);
        gReceivers = std::move(list);
    }
    RetireReceiver(use);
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
        TReceiverUse& use = *r.Use;
        {
            std::lock_guard<std::mutex> l(use.Lock);
            if (use.Removed) continue;
            ++use.InFlight;
        }
        tDelivering.push_back(&use);
        try {
            r.Receiver(Telegramm);
        } catch (const std::exception& e) {
            TryWriteLog(std::string(errorPrefix) + e.what(), 3);
        } catch (...) {
            TryWriteLog(std::string(errorPrefix) + "unbekannter Fehler", 3);
        }
        tDelivering.pop_back();
        {
            std::lock_guard<std::mutex> l(use.Lock);
            --use.InFlight;
        }
        use.Idle.notify_all();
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

namespace {
thread_local bool tPacing = false;
thread_local bool tPacingGaveUp = false;

void AwaitQueueRoom(const TTelegramTransport& link) {
    if (!tPacing || tPacingGaveUp || link.QueuedBytes() < TTelegramPacing::PaceBytes) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (link.Active() && link.QueuedBytes() >= TTelegramPacing::PaceBytes) {
        if (std::chrono::steady_clock::now() >= end) {
            tPacingGaveUp = true;
            TryWriteLog("[Telegramm] Die Warteschlange zum VYX-Server leert sich nicht, weitere Telegramme "
                        "werden ohne Warten eingereiht",
                        3);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
} // namespace

TTelegramPacing::TTelegramPacing() : FOuter(!tPacing) {
    if (FOuter) {
        tPacing = true;
        tPacingGaveUp = false;
    }
}

TTelegramPacing::~TTelegramPacing() {
    if (FOuter) tPacing = false;
}

namespace {
// The telegram sent on this thread right now with what its sender knows (none for a plain send, so that
// a telegram a receiver sends within the delivery does not see the outer one's).
struct TAngabenImVersand {
    const std::string* Telegramm = nullptr;
    const TTelegrammAngaben* Angaben = nullptr;
};
thread_local TAngabenImVersand tAngaben;

void Versende(const std::string& Telegramm, const TTelegrammAngaben* angaben) noexcept {
    const TAngabenImVersand vorher = tAngaben;
    tAngaben = {angaben ? &Telegramm : nullptr, angaben};
    struct TZurueck {
        const TAngabenImVersand& Vorher;
        ~TZurueck() { tAngaben = Vorher; }
    } zurueck{vorher};
    try {
        std::shared_ptr<TTelegramTransport> link = CurrentTransport();
        if (link) AwaitQueueRoom(*link);
        // Link down and nothing waiting: the local receivers get it now, on this thread.
        if (!link || !link->Offer(Telegramm)) DeliverTelegramLocally(Telegramm, "Fehler bei TX: ");
    } catch (const std::exception& e) {
        TryWriteLog(std::string("Fehler bei TX: ") + e.what(), 3);
    } catch (...) {
        TryWriteLog("Fehler bei TX: unbekannter Fehler", 3);
    }
}
} // namespace

void sendtelegramm(const std::string& Telegramm) noexcept {
    Versende(Telegramm, nullptr);
}

void sendtelegramm(const std::string& Telegramm, const TTelegrammAngaben& angaben) noexcept {
    Versende(Telegramm, &angaben);
}

const std::string* TelegrammAngabe(const std::string& Telegramm, std::string_view name) noexcept {
    if (!tAngaben.Angaben || *tAngaben.Telegramm != Telegramm) return nullptr;
    for (const auto& [n, wert] : *tAngaben.Angaben)
        if (n == name) return &wert;
    return nullptr;
}

} // namespace vyx
