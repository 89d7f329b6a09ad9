#pragma once
// A command-sync context on the test database for engine tests: a master or a client (CLIENTA) that
// records its log lines ("<level> <text>") and telegrams and counts the connections it handed out.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/apihelpercontext.h"

namespace vyx::test {

class TFakeSyncContext : public IAPIHelperContext {
public:
    explicit TFakeSyncContext(bool master);
    TDBConnectionHandle GetConnection() override;
    void ReleaseConnection(TDBConnectionHandle& c) override;
    void Log(int level, const std::string& text) override;
    std::string GetSystemID() override { return FMaster ? "MASTER" : "CLIENTA"; }
    bool IsMaster() override { return FMaster; }
    void SendTelegramm(const std::string& t) override { Telegrams.push_back(t); }
    // True when a log line holds the text.
    bool Logged(const std::string& text);
    std::vector<std::string> Lines, Telegrams;
    int Handed = 0;

private:
    bool FMaster;
    std::mutex FLock;
    std::shared_ptr<TDBPool> FPool;
};

} // namespace vyx::test
