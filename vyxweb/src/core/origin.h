#pragma once
// Whether a request that changes something comes from this server's own pages.

#include "core/request.h"

namespace vyx {

// The text of the refusal of a request from another origin (403).
extern const char* const ForeignOriginText;

// False when a browser sent the request for a page of another origin: Sec-Fetch-Site "cross-site" or
// "same-site", or an Origin (without it, a Referer) whose host and port are not the request's Host. A
// request with neither header (a program, not a browser) passes.
bool FromOwnOrigin(const TRequestInfo& request);

// Raises the refusal (403, ForeignOriginText) unless FromOwnOrigin holds; logs the refused origin.
void CheckOwnOrigin(const TRequestInfo& request);

} // namespace vyx
