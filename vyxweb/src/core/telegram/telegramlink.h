#pragma once
// The TCP link to the incident server. The socket lives on a thread of its own (connect, read and the
// one write queue); telegrams read from it are handed to the local receivers, in order, on a second
// thread of the link, so that slow receivers never hold the socket up.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/telegram.h"

namespace vyx {

class Tvyxwebservice;

class TTelegramLink : public TTelegramTransport {
public:
    // Bytes of read telegrams waiting for the receivers above which the link stops reading until they
    // have caught up to half of it.
    static constexpr size_t MaxPendingDelivery = size_t{16} * 1024 * 1024;
    // Bytes of telegrams waiting to be written above which the link is closed (the peer does not
    // read); they go to the local receivers and the reconnect tick opens the link again.
    static constexpr size_t MaxQueuedBytes = size_t{16} * 1024 * 1024;

    TTelegramLink(std::string host, int port, std::string passphrase);
    ~TTelegramLink() override;
    TTelegramLink(const TTelegramLink&) = delete;
    TTelegramLink& operator=(const TTelegramLink&) = delete;

    // Starts a new asynchronous connect unless the link is connected; a connect still pending is
    // closed first.
    void Activate();
    // The reconnect tick (main thread): Activate, a failure logged as
    // "Reconnect zum VYX-Server fehlgeschlagen: ...".
    void rectimerTimer();
    // Closes the connection; the next reconnect tick opens it again.
    void Deactivate();
    // Connected.
    bool Active() const noexcept override;
    // Frames the telegram (the single character ACK stays one byte) and queues it for writing. Writes
    // never interleave and are always complete. A telegram that the socket did not take whole before
    // the link went down is delivered to the local receivers instead, after the ones queued before it;
    // so is one sent while the link is down.
    void Send(const std::string& Telegramm);
    // Like Send, but false while the link is down and nothing waits for the receivers: the caller
    // delivers the telegram itself, at once.
    bool Offer(const std::string& Telegramm) override;
    // Bytes waiting to be written (and held for local delivery).
    size_t QueuedBytes() const override;
    // Number of connects that succeeded.
    int ConnectCount() const noexcept;

    struct TImpl;

private:
    std::shared_ptr<TImpl> FImpl;
};

// Of the frames of one gathered write that ended after `written` bytes, how many (from the first on)
// the socket took whole; the others did not reach the peer complete.
size_t FramesWrittenWhole(const std::vector<size_t>& frameSizes, size_t written);

// The link sendtelegramm uses (held weakly; the service module owns it as `tcpclient`).
void SetTelegramLink(const std::shared_ptr<TTelegramLink>& link);
std::shared_ptr<TTelegramLink> CurrentTelegramLink();

// Start step 12: opens the link with [VYX-Server] Host, Port and the pass phrase, and sets the reconnect
// timer `rectimer` to [VYX-Server] ReconnectSeconds. Without a pass phrase the link stays closed and
// telegrams are delivered locally.
void RegisterTelegramLink(Tvyxwebservice& service);

} // namespace vyx
