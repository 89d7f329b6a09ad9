/*
 * Keeps one process-wide pointer that is set and read atomically; the object behind it is not
 * owned.
 */
#include "core/pages/templaterechte.h"

#include <atomic>

namespace vyx {

namespace {
std::atomic<const TTemplateRechte*> gRechte{nullptr};
} // namespace

void SetTemplateRechte(const TTemplateRechte* rechte) {
    gRechte.store(rechte);
}

const TTemplateRechte* TemplateRechte() {
    return gRechte.load();
}

} // namespace vyx
