#pragma once
// The developer pages below "/dev" (reached only in developer mode): overview, rebuild of the served
// pages from the templates, database connection counters and the log file.

#include "core/request.h"

namespace vyx {

class TSession;

class Tvyxwebservice;

void HandleDevelop(TRequestInfo& request, TResponseInfo& response);

// Route row "/dev".
void RegisterDevelopPages(Tvyxwebservice& service);

} // namespace vyx
