#pragma once
// Registration of the incident operations: actions and what the core asks of them.

namespace vyx {
class Tvyxwebservice;
void RegisterEinsatz(Tvyxwebservice& service);
} // namespace vyx
