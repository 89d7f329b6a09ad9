#include "auth/auth.h"

#include "auth/aktivitaet.h"
#include "auth/rechte.h"
#include "auth/sessions.h"

namespace vyx {

void RegisterAuth(Tvyxwebservice& service) {
    RegisterSessions(service);
    RegisterRechte(service);
    RegisterAktivitaet(service);
}

} // namespace vyx
