#pragma once
// The error handler: turns an exception of a route or action handler into the log line and the
// answer (status and error page), by the exception's own level and status or by the catalogue.

#include <exception>
#include <string>
#include <vector>

#include "core/request.h"
#include "core/vyxerror.h"

namespace vyx {

class TSession;

struct TErrorCatalogueRow {
    std::string Phrase;
    int LogLevel;
    int ResponseCode;
};

// The catalogue in its fixed order (searched for the first phrase the message contains, any case).
const std::vector<TErrorCatalogueRow>& ErrorCatalogue();

// Level and status of an exception: a TVYXError's own, else the first catalogue row, else 3 and 500.
void ClassifyError(const std::exception& error, int& logLevel, int& responseCode);

class TErrorHandler {
public:
    // Writes the log line; with a response, sets status, content type and the error page.
    // The session (or none) decides whether the page shows the full message in developer mode.
    static void Handle(const std::exception& error, const TRequestInfo* request, TResponseInfo* response,
                       const TSession* session = nullptr);
    // For exceptions that are no std::exception.
    static void HandleUnknown(const TRequestInfo* request, TResponseInfo* response);
};

} // namespace vyx
