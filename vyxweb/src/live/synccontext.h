#pragma once
// The sync context of the master: pooled connections, the server's log and its telegram bus.

#include "live/apihelpercontext.h"

namespace vyx {

class TMasterSyncContext : public IAPIHelperContext {
public:
    TMasterSyncContext() = default;
    TDBConnectionHandle GetConnection() override;
    void ReleaseConnection(TDBConnectionHandle& Connection) override;
    void Log(int Level, const std::string& Text) override;
    std::string GetSystemID() override { return FSystemID; }
    bool IsMaster() override { return true; }
    // The text followed by "|API_MASTER", while the service module exists.
    void SendTelegramm(const std::string& Telegramm) override;

private:
    std::string FSystemID = "MASTER";
};

TAPIHelperContextPtr CreateMasterSyncContext();

} // namespace vyx
