#pragma once
// Registration of the operational modules of the command post: their actions and routes.

namespace vyx {
class Tvyxwebservice;
void RegisterModule(Tvyxwebservice& service);
} // namespace vyx
