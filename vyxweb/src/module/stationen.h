#pragma once
// The actions of the casualty collection points and the care stations.

namespace vyx {

// Both groups below.
void RegisterStationen();
// uhs/...: admit, edit, move, transport, discharge, the discharge protocol, cancel, minor case, history
// entry, re-admission.
void RegisterUHS();
// betreuung/...: admit, edit and discharge persons, absences, history entries.
void RegisterBetreuung();

} // namespace vyx
