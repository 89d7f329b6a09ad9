#pragma once
// The one owner of an open file descriptor, and the write that writes everything.

#include <string_view>

namespace vyx {

// Owns one open descriptor: closed when the owner goes, or by Close, which says whether closing failed
// (a write that only fails at close: a full disk, a network file system).
class TFileDescriptor {
public:
    TFileDescriptor() = default;
    explicit TFileDescriptor(int fd) noexcept : FFd(fd) {}
    TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(other.Release()) {}
    TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    ~TFileDescriptor() { Reset(); }

    int Get() const noexcept { return FFd; }
    bool Valid() const noexcept { return FFd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }
    // Hands the descriptor over; the owner is empty afterwards.
    int Release() noexcept {
        int fd = FFd;
        FFd = -1;
        return fd;
    }
    // Closes the owned descriptor (if any) and takes `fd`.
    void Reset(int fd = -1) noexcept;
    // Closes now: 0, or the errno of the failed close. The owner is empty afterwards either way.
    int Close() noexcept;

private:
    int FFd = -1;
};

// Writes all of `data`, again after an interruption or a short write: false with errno set when a write
// fails (a write that takes nothing counts as EIO).
bool WriteAll(int fd, std::string_view data);

} // namespace vyx
