#pragma once
// Registration of the situation-map subsystem into the service module and the route table.

namespace vyx {
class Tvyxwebservice;
void RegisterLagekarte(Tvyxwebservice& service);
} // namespace vyx
