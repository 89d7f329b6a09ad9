// The budget of request body memory, shared by the HTTP/1.1 and HTTP/2 connections.

#include "core/http/httpinternal.h"
#include "core/logging.h"

namespace vyx::httpd {

// Takes the running total, not an increment: totals of 1000 and then 3000 add 1000 and then 2000.
// A total not above what is already charged adds nothing.
bool TBodyCharge::Charge(uint64_t total) {
    if (!FState) return true;
    const int64_t budget = FState->Config.BodyBudgetBytes;
    if (budget <= 0 || int64_t(total) <= FBytes) return true;
    const int64_t delta = int64_t(total) - FBytes;
    // Recorded even when the answer is false, so that Release gives back exactly what was added.
    FBytes += delta;
    return FState->BodyBytes.fetch_add(delta) + delta <= budget;
}

void TBodyCharge::Release() {
    if (FBytes == 0) return;
    FState->BodyBytes.fetch_sub(FBytes);
    FBytes = 0;
}

std::shared_ptr<TPreparedResponse> RefuseBodyBudget(TRequestInfo& request, const std::string& ip) {
    TryWriteLog(std::string("HTTP-Server: ") + HTTPServerBodyBudgetText + " (" + ip + ")", 4);
    return RunRefusal(request, 503, HTTPServerBodyBudgetText);
}

} // namespace vyx::httpd
