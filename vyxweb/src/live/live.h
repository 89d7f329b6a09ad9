#pragma once
// Live updates: the WebSocket connections and the push of bus telegrams to them.

namespace vyx {

class Tvyxwebservice;

// Start step 21 (the registries and the WebSocket server), the sweep of `authtimer` and the bus
// receiver of the browser channels.
void RegisterLive(Tvyxwebservice& service);

} // namespace vyx
