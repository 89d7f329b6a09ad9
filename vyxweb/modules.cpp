#include "modules.h"

#include "core/develop.h"
#include "core/pageproducer.h"
#include "core/service.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterTemplates(service);
    RegisterDevelopPages(service);
}

} // namespace vyx
