/*
 * Backs the helper context with the server's own database connections, log and telegram bus, each
 * method forwarding to one function.
 */
#include "live/synccontext.h"

#include "core/logging.h"
#include "core/service.h"
#include "core/sqlcore.h"
#include "core/telegram.h"

namespace vyx {

TDBConnectionHandle TMasterSyncContext::GetConnection() {
    return GetDBConnection();
}

void TMasterSyncContext::ReleaseConnection(TDBConnectionHandle& Connection) {
    // Assigning an empty handle gives up the caller's hold on the connection and leaves Connection
    // empty.
    Connection = TDBConnectionHandle();
}

void TMasterSyncContext::Log(int Level, const std::string& Text) {
    TryWriteLog(Text, Level);
}

void TMasterSyncContext::SendTelegramm(const std::string& Telegramm) {
    if (vyxwebservice) sendtelegramm(Telegramm + "|API_MASTER");
}

TAPIHelperContextPtr CreateMasterSyncContext() {
    return std::make_shared<TMasterSyncContext>();
}

} // namespace vyx
