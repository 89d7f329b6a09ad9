#pragma once
// Registration of the authentication subsystem: session lookup and sweep, rights files, routes.

namespace vyx {
class Tvyxwebservice;
void RegisterAuth(Tvyxwebservice& service);
} // namespace vyx
