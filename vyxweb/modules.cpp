#include "modules.h"

#include "core/httpstart.h"
#include "core/service.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterHttpServer(service);
}

} // namespace vyx
