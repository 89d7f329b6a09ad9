#pragma once
// The answers and parameters every command-sync endpoint shares.

#include <string>

#include "core/request.h"

namespace vyx {

// {"error": "<message>"} with the message as a JSON string.
std::string ErrorBody(const std::string& message);
// Status and body; a body goes out as "application/json" with charset utf-8.
void Answer(TResponseInfo& response, int status, const std::string& body);
void Answer(TResponseInfo& response, int status, std::string&& body);
// 200 with a JSON body.
void AnswerJSON(TResponseInfo& response, const std::string& body);
void AnswerJSON(TResponseInfo& response, std::string&& body);
// 200 {"success": true, "processed": <n>}.
void AnswerProcessed(TResponseInfo& response, int n);
// A query parameter as integer: absent or empty gives `def`; false for text that is no integer.
bool IntParam(const TRequestInfo& request, const char* name, int& value, int def = 0);
// 400 "Ungültiger Aufruf: <name> ist keine Zahl".
void BadParam(TResponseInfo& response, const char* name);
// An engine failure: a refusal with its status and text, else 500 with a fixed German text; logged.
void EngineFailure(TResponseInfo& response, const TRequestInfo& request, const std::string& endpoint,
                   const std::exception& e);
// The call's log entry (level 7), `params` appended.
void LogCall(const TRequestInfo& request, const std::string& endpoint, const std::string& User,
             const std::string& params = std::string());

} // namespace vyx
