#include "modules.h"

#include "core/service.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    (void)service;
}

} // namespace vyx
