#include "support/fakesynccontext.h"

#include "support/testdb.h"

namespace vyx::test {

TFakeSyncContext::TFakeSyncContext(bool master) : FMaster(master) {
    FPool = TDBPool::Create(TestDBConfig(), {});
}

TDBConnectionHandle TFakeSyncContext::GetConnection() {
    ++Handed;
    return FPool->Acquire();
}

void TFakeSyncContext::ReleaseConnection(TDBConnectionHandle& c) {
    --Handed;
    c = TDBConnectionHandle();
}

void TFakeSyncContext::Log(int level, const std::string& text) {
    std::lock_guard<std::mutex> l(FLock);
    Lines.push_back(std::to_string(level) + " " + text);
}

bool TFakeSyncContext::Logged(const std::string& text) {
    std::lock_guard<std::mutex> l(FLock);
    for (auto& line : Lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

} // namespace vyx::test
