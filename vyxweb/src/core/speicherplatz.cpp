/*
 * Turns the errno of a failed write into an exception; the system's own error text goes to the
 * log, the user gets the fixed one.
 */
#include "core/speicherplatz.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/logging.h"
#include "core/vyxerror.h"

namespace vyx {

bool IsDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

void RaiseWriteFailure(const std::string& what, int error) {
    if (!IsDiskFull(error)) throw std::runtime_error(what);
    TryWriteLog(what + " (" + std::strerror(error) + ")", 3);
    throw TRefusal(kDiskFullText, 507, 3);
}

} // namespace vyx
