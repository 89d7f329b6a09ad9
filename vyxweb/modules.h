#pragma once
// The composition of the server: every subsystem registers its steps, routes, actions and receivers.

namespace vyx {
class Tvyxwebservice;
void RegisterModules(Tvyxwebservice& service);
} // namespace vyx
