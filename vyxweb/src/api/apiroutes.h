#pragma once
// What the route handlers of the REST API v1 use of it: the claims they receive, their registration by
// name, the switches of vyxapi.ini, the debug log and the plain reason answer. The API itself
// (api.h) implements it.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/request.h"

namespace vyx {

// The claims a route handler receives (those its row names; the others stay empty).
struct TApiClaims {
    std::string Sub;
    std::string Ort;
    std::string Scope;
};

using TApiRouteHandler = std::function<void(TRequestInfo&, TResponseInfo&, const TApiClaims&)>;

// Registers the handler of a route by the handler name of the table ("getEinsaetze", "postEinsaetze",
// ...); before the server starts.
void RegisterApiRouteHandler(const std::string& handlerName, TApiRouteHandler handler);
// The answers of the paths below "/api/v2/" (sub, ort and scope of the token given), handed in by the
// composition when the API registers.
class TApiV2 {
public:
    virtual ~TApiV2() = default;
    virtual void Handle(TRequestInfo& request, TResponseInfo& response, const TApiClaims& claims) = 0;
};

// The switch by its key ("REinsatz", ...); a key that is not in the table reads as off.
bool ApiSwitch(const std::string& key);
// The switches in the order they were read.
const std::vector<std::pair<std::string, bool>>& ApiSwitches();
const std::string& RueckMeldeweg();
// The most records one write request may hold ([Allgemein] MaxDatensaetze of vyxapi.ini, default 5,000).
int64_t MaxApiRecords();
int ApiDebugLevel();
// Writes a debug entry (level 7) when [Debug] Level is 1.
void ApiDebugLog(const std::string& text);

// The answer with a status, its reason text in the status line and the same text as plain body.
void SetReasonAnswer(TResponseInfo& response, int status, const std::string& reason);

} // namespace vyx
