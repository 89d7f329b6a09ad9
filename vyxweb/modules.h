#pragma once
// The composition of the server: every subsystem registers its steps, routes, actions and receivers.

namespace vyx {
class Tvyxwebservice;
class TDispoAufgaben;
void RegisterModules(Tvyxwebservice& service);
// The engine the composition hands to the live room: a dispatch by a peer runs the units' standard tasks
// through the incident operations' TVYXAufgabe.
TDispoAufgaben& EinsatzmittelAufgaben();
} // namespace vyx
