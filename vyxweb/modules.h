#pragma once
// The composition of the server: every subsystem registers its steps, routes, actions and receivers.

namespace vyx {
class Tvyxwebservice;
void RegisterModules(Tvyxwebservice& service);
// Lets a dispatch through the API run the units' standard tasks through the incident operations' engine.
void InstallDispoAufgabenRunner();
} // namespace vyx
