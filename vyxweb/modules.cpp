#include "modules.h"

#include "core/service.h"
#include "core/telegramlink.h"

namespace vyx {

void RegisterModules(Tvyxwebservice& service) {
    RegisterTelegramLink(service);
}

} // namespace vyx
