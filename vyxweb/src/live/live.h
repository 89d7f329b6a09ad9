#pragma once
// Live updates: the WebSocket connections and the push of bus telegrams to them.

namespace vyx {

class Tvyxwebservice;
class TDispoAufgaben;

// Start step 21 (the registries and the WebSocket server), the sweep of `authtimer` and the bus
// receiver of the browser channels; `aufgaben` runs the standard tasks of units dispatched by peers.
void RegisterLive(Tvyxwebservice& service, TDispoAufgaben& aufgaben);

} // namespace vyx
