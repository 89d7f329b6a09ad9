#include "common/filedescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace vyx {

void TFileDescriptor::Reset(int fd) noexcept {
    // close is not retried on EINTR: on Linux the descriptor is gone either way
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
}

int TFileDescriptor::Close() noexcept {
    const int fd = Release();
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
}

bool WriteAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

} // namespace vyx
