// The registry of WebSocket connections and channels, and the server's calls (install, broadcast, close).
#include "core/http/websocket.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

#include "core/http/httpupgrade.h"
#include "core/http/wsinternal.h"

namespace vyx {

namespace ws {

TRegistry& Registry() {
    static TRegistry r;
    return r;
}

// Removes the connection from all the given channels under one exclusive lock, which keeps
// broadcasts from reading the map meanwhile. Names without an entry are skipped, and a channel
// losing its last subscriber is erased, so the map holds no empty channels.
void Unsubscribe(const TWSConnection* conn, const std::unordered_set<std::string>& channels) {
    TRegistry& r = Registry();
    std::unique_lock<std::shared_mutex> l(r.SubLock);
    for (const std::string& c : channels) {
        auto it = r.Channels.find(c);
        if (it == r.Channels.end()) continue;
        it->second.erase(conn);
        if (it->second.empty()) r.Channels.erase(it);
    }
}

} // namespace ws

using namespace ws;

namespace {

// The frames of one broadcast: plain, and compressed with each window its subscribers took.
struct TFrameSet {
    TOutFrame Plain;
    std::array<std::optional<TOutFrame>, 16> Packed;
    // bits is 0 for a connection without deflate, else its window bits up to 15, used directly as
    // the index. An empty slot, as for a text below the compression limit, falls back to the plain
    // frame.
    const TOutFrame& For(int bits) const {
        return bits && Packed[size_t(bits)] ? *Packed[size_t(bits)] : Plain;
    }
};

} // namespace

namespace {
std::mutex gEventsLock;
ws::TEventsPtr gEvents;
} // namespace

void InstallWebSocketServer(TWSEvents events) {
    auto ev = std::make_shared<const TWSEvents>(std::move(events));
    {
        std::lock_guard<std::mutex> l(gEventsLock);
        gEvents = ev;
    }
    // The handler captures its own reference to the events, so an upgrade reads them without
    // taking gEventsLock.
    SetWebSocketUpgradeHandler([ev](const std::shared_ptr<THttpUpgrade>& up, const TRequestInfo& info) {
        ws::StartSession(up, info, ev);
    });
    SetWebSocketShutdownHandler([] { WSCloseAll(1001, ""); });
}

void UninstallWebSocketServer() {
    SetWebSocketUpgradeHandler(nullptr);
    SetWebSocketShutdownHandler(nullptr);
    std::lock_guard<std::mutex> l(gEventsLock);
    gEvents.reset();
}

// Works in three steps: collect live subscribers under the shared lock, build the frames with the
// lock released, then post one task per loop. The result counts connections handed to their loops,
// not completed deliveries.
size_t WSBroadcast(const std::string& channel, const std::string& text) {
    // The subscribers by network loop: each loop queues and writes for its own connections.
    std::vector<std::pair<const asio::execution_context*, std::vector<TWSSessionPtr>>> loops;
    size_t count = 0;
    {
        TRegistry& r = Registry();
        std::shared_lock<std::shared_mutex> l(r.SubLock);
        auto it = r.Channels.find(channel);
        if (it == r.Channels.end()) return 0;
        for (auto& [key, sub] : it->second) {
            auto c = sub.Session.lock();
            if (!c) continue;
            auto at = std::find_if(loops.begin(), loops.end(),
                                   [loop = sub.Loop](auto& e) { return e.first == loop; });
            if (at == loops.end()) {
                loops.emplace_back(sub.Loop, std::vector<TWSSessionPtr>());
                loops.back().second.reserve(it->second.size() / 4 + 16);
                at = loops.end() - 1;
            }
            at->second.push_back(std::move(c));
            ++count;
        }
    }
    if (count == 0) return 0;
    // One frame for the connections without deflate, one per window for those with it.
    auto shared = std::make_shared<const std::string>(text);
    auto frames = std::make_shared<TFrameSet>();
    frames->Plain = MakeFrame(shared, 0x1, false);
    // A text of 1023 bytes goes out plain to everyone. At 1024 bytes, subscribers with 10, 15, 15
    // and 0 bits lead to two compressed frames, and the last one takes Plain.
    if (text.size() >= TWSConnection::kDeflateMinBytes)
        for (auto& [loop, list] : loops)
            for (auto& c : list)
                if (const int bits = c->DeflateBits(); bits && !frames->Packed[size_t(bits)])
                    frames->Packed[size_t(bits)] = TextFrame(shared, bits);
    // All frames must be complete before the first post, since the tasks read the same set on
    // several threads. No list is empty, because an entry is created only for a session about to
    // be added, so front() is valid. The moved list keeps its sessions alive until the task has
    // run.
    for (auto& [loop, list] : loops) {
        auto ex = list.front()->Executor();
        asio::post(ex, [frames = std::shared_ptr<const TFrameSet>(frames), list = std::move(list)] {
            for (auto& c : list) c->Deliver(frames->For(c->DeflateBits()));
        });
    }
    return count;
}

std::vector<TWSConnectionPtr> WSConnections() {
    std::vector<TWSConnectionPtr> list;
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> l(r.Lock);
    list.reserve(r.All.size());
    for (auto& [guid, weak] : r.All)
        if (auto c = weak.lock()) list.push_back(std::move(c));
    return list;
}

// Counts through the list because the registry may still hold entries whose connection is gone,
// which its plain size would include.
size_t WSConnectionCount() {
    return WSConnections().size();
}

void WSCloseAll(int code, const std::string& reason) {
    // Works on a snapshot with the registry lock already released, so Close may take that lock
    // itself. A connection registered after the snapshot is not closed.
    for (auto& c : WSConnections()) c->Close(code, reason);
}

} // namespace vyx
