#pragma once
// The route /report: report templates (files of html/<userlevel>/ or rows of `protokolle` for names
// beginning with "vyx/") expanded and rendered to PDF, and the communication plans "kommplan" and
// "kommplanv2".

#include "core/request.h"

namespace vyx {

class TSession;
class Tvyxwebservice;

void HandleReport(TRequestInfo& request, TResponseInfo& response, TSession* session);

// Registers the report route.
void RegisterDokumente(Tvyxwebservice& service);

} // namespace vyx
