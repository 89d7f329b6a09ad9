#pragma once
// Patients of an incident (`PATIENTEN`): saved with the installation's custom fields, and deleted.

#include "core/request.h"

namespace vyx {

class TSession;

void EinsatzSavePatient(TRequestInfo& request, TResponseInfo& response, TSession* session);
void EinsatzDeletePatient(TRequestInfo& request, TResponseInfo& response, TSession* session);

} // namespace vyx
