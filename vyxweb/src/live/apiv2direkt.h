#pragma once
// The API v2 command endpoints of messages sent by sync systems (POST nachricht, into a situation or
// as a direct message) and of the direct messages buffered for them (GET nachricht_direkt).

#include <string>

#include "core/request.h"

namespace vyx {

void ApiV2PostNachricht(TRequestInfo& request, TResponseInfo& response, const std::string& User);
// Parameter ack_id: the copies up to it are acknowledged first.
void ApiV2GetNachrichtDirekt(TRequestInfo& request, TResponseInfo& response, const std::string& User);

} // namespace vyx
