#pragma once
// Request parameters by name, and the installation's custom fields of CustomFields.ini.

#include <string>
#include <string_view>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

// The first value of that name; a name ending in "[]" collects every value, each followed by CR LF.
std::string GetRequestParam(std::string_view name, const TNameValueList& params);
bool TryGetRequestParam(std::string_view name, const TNameValueList& params, std::string& value);
inline std::string GetRequestParam(std::string_view name, const TRequestInfo& request) {
    return GetRequestParam(name, request.Params);
}

// Copies the mapped request parameters into the current record (Edit or Append state).
void ApplyCustomFields(const TRequestInfo& request, TQuery& dataset, std::string_view endpoint);
bool TryApplyCustomFields(const TRequestInfo& request, TQuery& dataset, std::string_view endpoint);
// Refuses a mapped request parameter longer than its text field of the dataset (CheckParamLaenge), before
// anything is written; the endpoint as for ApplyCustomFields.
void CheckCustomFieldLaengen(const TRequestInfo& request, TQuery& dataset, std::string_view endpoint);

} // namespace vyx
