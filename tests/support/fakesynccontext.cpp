/*
 * Gives the sync engine its surroundings in a test: connections come from a pool on the test
 * database, while log lines and telegrams end in lists that the test reads back. The methods here
 * take FLock around the lists and the connection counter, so the engine may log or send from one
 * thread while the test looks from another.
 */
#include "support/fakesynccontext.h"

#include "common/db.h"
#include "support/testdb.h"

namespace vyx::test {

TFakeSyncContext::TFakeSyncContext(bool master, const std::string& systemId)
    : FMaster(master), FSystemID(!systemId.empty() ? systemId
                                 : master          ? "MASTER"
                                                   : "CLIENTA") {
    FPool = TDBPool::Create(TestDBConfig(), {});
}

TDBConnectionHandle TFakeSyncContext::GetConnection() {
    std::lock_guard<std::mutex> l(FLock);
    ++FHanded;
    return FPool->Acquire();
}

void TFakeSyncContext::ReleaseConnection(TDBConnectionHandle& Connection) {
    std::lock_guard<std::mutex> l(FLock);
    --FHanded;
    // The caller's handle is overwritten with an empty one, so the connection cannot be used
    // through it afterwards.
    Connection = TDBConnectionHandle();
}

void TFakeSyncContext::Log(int Level, const std::string& Text) {
    std::lock_guard<std::mutex> l(FLock);
    FLines.push_back(std::to_string(Level) + " " + Text);
}

void TFakeSyncContext::SendTelegramm(const std::string& Telegramm) {
    std::lock_guard<std::mutex> l(FLock);
    FTelegrams.push_back(Telegramm);
}

// Searches the stored form, so the level can be part of the text: Log(2, "done") is found by "2
// done".
bool TFakeSyncContext::Logged(const std::string& text) {
    std::lock_guard<std::mutex> l(FLock);
    for (auto& line : FLines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::vector<std::string> TFakeSyncContext::Lines() {
    std::lock_guard<std::mutex> l(FLock);
    // A copy, so the caller can walk through it while logging goes on.
    return FLines;
}

std::vector<std::string> TFakeSyncContext::Telegrams() {
    std::lock_guard<std::mutex> l(FLock);
    return FTelegrams;
}

void TFakeSyncContext::ClearTelegrams() {
    std::lock_guard<std::mutex> l(FLock);
    FTelegrams.clear();
}

} // namespace vyx::test
