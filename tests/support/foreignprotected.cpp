/*
 * Points VYX_MACHINE_KEY at a key file in a temporary folder while DPAPIProtect runs, then
 * restores the old value.
 */
#include "support/foreignprotected.h"

#include <cstdlib>

#include "common/dpapi.h"
#include "support/testenv.h"

namespace vyx::test {

std::string ForeignProtected(const std::string& text) {
    TTempDir dir;
    // Copied, because setenv may invalidate the pointer that getenv returned.
    std::string own = std::getenv("VYX_MACHINE_KEY");
    setenv("VYX_MACHINE_KEY", dir.File("other.key").c_str(), 1);
    std::string blob = DPAPIProtect(text);
    setenv("VYX_MACHINE_KEY", own.c_str(), 1);
    return blob;
}

} // namespace vyx::test
