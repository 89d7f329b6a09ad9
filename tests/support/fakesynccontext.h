#pragma once
// A command-sync context on the test database for the engine: a master or a client installation of a
// given name; records the engine's log and telegrams and counts the connections it holds.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/apihelpercontext.h"

namespace vyx {
class TDBPool;
}

namespace vyx::test {

class TFakeSyncContext : public IAPIHelperContext {
public:
    // `systemId` empty gives "MASTER" on the master and "CLIENTA" on a client.
    explicit TFakeSyncContext(bool master, const std::string& systemId = std::string());
    TDBConnectionHandle GetConnection() override;
    void ReleaseConnection(TDBConnectionHandle& Connection) override;
    void Log(int Level, const std::string& Text) override;
    std::string GetSystemID() override { return FSystemID; }
    bool IsMaster() override { return FMaster; }
    void SendTelegramm(const std::string& Telegramm) override;

    // True when a log line ("<level> <text>") contains the text.
    bool Logged(const std::string& text);
    std::vector<std::string> Lines();
    std::vector<std::string> Telegrams();
    void ClearTelegrams();
    // Connections handed out and not yet given back.
    int Handed() const { return FHanded; }

private:
    bool FMaster;
    std::string FSystemID;
    std::mutex FLock;
    std::vector<std::string> FLines, FTelegrams;
    int FHanded = 0;
    std::shared_ptr<TDBPool> FPool;
};

} // namespace vyx::test
