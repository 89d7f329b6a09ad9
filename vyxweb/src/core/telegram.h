#pragma once
// The telegram bus. Every change is announced as one telegram (fields separated by "|", the kind first,
// an origin marker such as "API_MASTER" possibly last). While the link to the incident server is up,
// telegrams go out over it and only what comes back reaches the local receivers; while it is down,
// sendtelegramm delivers to them at once on the calling thread.
//
// Local receivers run in slot order: API v1 clients (only while [API] Aktiv is set), the command-sync
// systems, the browser channels; within a slot, in the order of registration. Each receiver catches
// and logs its own failures; one that raises anyway is logged and the next still runs.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vyx {

enum class TTelegramReceiverSlot { ApiV1 = 0, CommandSync = 1, Browser = 2 };

using TTelegramReceiver = std::function<void(const std::string& Telegramm)>;

// Adds a receiver under a unique name; a receiver of the same name is replaced (so that a subsystem may
// register again at every service start). Any thread.
void RegisterTelegramReceiver(TTelegramReceiverSlot slot, const std::string& name,
                              TTelegramReceiver receiver);
// Removes a receiver and returns once no delivery to it runs on another thread any more, so that what
// the receiver refers to may go right after. A receiver may remove itself while it runs.
void UnregisterTelegramReceiver(const std::string& name);

// Puts one telegram on the bus (any thread; never raises). The single character ACK is sent as the
// one byte ACK.
void sendtelegramm(const std::string& Telegramm) noexcept;

// Hands a telegram to the local receivers in slot order on the calling thread. A receiver that raises
// is logged at level 3 with `errorPrefix` before its message. Never raises.
void DeliverTelegramLocally(const std::string& Telegramm,
                            std::string_view errorPrefix = "Fehler bei TX: ") noexcept;

// True while the link to the incident server is connected.
bool TelegramLinkActive() noexcept;

// The link to the incident server as the bus sees it; the link registers itself at its start step.
class TTelegramTransport {
public:
    virtual ~TTelegramTransport() = default;
    virtual bool Active() const noexcept = 0;
    // Takes the telegram (to write it, or to deliver it after what waits before it), or false when
    // the link is down and nothing waits: then the caller delivers it itself.
    virtual bool Offer(const std::string& Telegramm) = 0;
    // Bytes waiting to be written.
    virtual size_t QueuedBytes() const { return 0; }
};

// While one lives on a thread, sendtelegramm on that thread waits until the link's write queue is below
// half of its limit, so that a sender of many telegrams goes at the pace of the incident server instead
// of overfilling the queue (which closes the link). When the queue does not go down within 10 seconds
// (the peer reads nothing) the pacing ends and the telegrams are sent as without it.
class TTelegramPacing {
public:
    TTelegramPacing();
    ~TTelegramPacing();
    TTelegramPacing(const TTelegramPacing&) = delete;
    TTelegramPacing& operator=(const TTelegramPacing&) = delete;
    static constexpr size_t PaceBytes = size_t{8} * 1024 * 1024;

private:
    bool FOuter;
};
// Held weakly: the service module owns the link.
void SetTelegramTransport(const std::shared_ptr<TTelegramTransport>& transport);

} // namespace vyx
