#pragma once
// A WebSocket connection for the benchmarks that notes when a notice was queued for it (header only).

#include <chrono>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/http/websocket.h"

namespace vyx::test {

class TTimedConnection : public TWSConnection {
public:
    using Clock = std::chrono::steady_clock;
    const std::string& GUID() const override { return FGuid; }
    const std::string& RemoteIP() const override { return FIP; }
    Clock::time_point Opened() const override { return FOpened; }
    void SendText(std::string) override { Arrived = Clock::now(); }
    void SendShared(std::shared_ptr<const std::string>) override { Arrived = Clock::now(); }
    void Close(int, const std::string&) override {}
    bool Closed() const override { return false; }
    bool Subscribe(const std::string&) override { return true; }
    bool IsSubscribed(const std::string&) const override { return false; }
    Clock::time_point Arrived{}; // when the last text was queued

private:
    std::string FGuid = NewGuid();
    std::string FIP = "127.0.0.1";
    Clock::time_point FOpened = Clock::now();
};

} // namespace vyx::test
