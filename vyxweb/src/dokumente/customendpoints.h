#pragma once
// Custom table endpoints: /custom/<endpoint> writes a form post into a table that a section of
// konfig/custom_endpoints.ini names, as an insert or, with the key field, as an update.

#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;

struct TEndpointConfig {
    std::string Endpoint;
    std::string Table;
    std::vector<std::string> FieldsSpec;
    std::string IdField;
    std::string CheckSql;
    std::string Redirect;
    bool UpdateAllowed = true;
    std::vector<std::string> AutoTimestampInsert;
    std::vector<std::string> AutoTimestampUpdate;
    std::vector<std::string> AutoUsernameInsert;
    std::vector<std::string> AutoUsernameUpdate;
};

// The endpoint's section of the file; raises the Part's errors for a missing file, section or table.
TEndpointConfig ReadEndpointConfig(const std::string& iniFile, const std::string& endpoint);

void HandleCustomEndpoint(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
