#pragma once
// What the command-sync engine reaches of its installation: database connections, the log, the own
// name and the telegram bus. The master implements it in synccontext; a client installation or a test
// gives its own.

#include <memory>
#include <string>

#include "common/db.h"

namespace vyx {

class IAPIHelperContext {
public:
    virtual ~IAPIHelperContext() = default;
    // A connection the caller uses and hands back through ReleaseConnection.
    virtual TDBConnectionHandle GetConnection() = 0;
    virtual void ReleaseConnection(TDBConnectionHandle& Connection) = 0;
    // One log entry, level 0 to 9.
    virtual void Log(int Level, const std::string& Text) = 0;
    virtual std::string GetSystemID() = 0;
    virtual bool IsMaster() = 0;
    // Announces a change on the telegram bus.
    virtual void SendTelegramm(const std::string& Telegramm) = 0;
};

using TAPIHelperContextPtr = std::shared_ptr<IAPIHelperContext>;

} // namespace vyx
