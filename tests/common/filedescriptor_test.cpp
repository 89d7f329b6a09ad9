#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/filedescriptor.h"

using namespace vyx;

namespace {
bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

struct TPipeEnds {
    int Read = -1, Write = -1;
    TPipeEnds() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        Read = fds[0];
        Write = fds[1];
    }
};

std::string ReadAll(int fd) {
    std::string r;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) r.append(buf, size_t(n));
    return r;
}
} // namespace

TEST(FileDescriptor, TheOwnerClosesItsDescriptorWhenItGoes) {
    TPipeEnds p;
    {
        TFileDescriptor read(p.Read), write(p.Write);
        EXPECT_TRUE(read && write);
        EXPECT_EQ(read.Get(), p.Read);
    }
    EXPECT_FALSE(IsOpen(p.Read));
    EXPECT_FALSE(IsOpen(p.Write));
    EXPECT_FALSE(TFileDescriptor().Valid());
    EXPECT_FALSE(TFileDescriptor(-1));
}

TEST(FileDescriptor, AMovedOrReleasedDescriptorIsClosedOnceByItsLastOwner) {
    TPipeEnds p;
    TFileDescriptor first(p.Read);
    TFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), p.Read);
    TFileDescriptor third;
    third = std::move(second);
    EXPECT_FALSE(second.Valid());
    EXPECT_TRUE(IsOpen(p.Read));
    // a new descriptor closes the one owned before
    third.Reset(p.Write);
    EXPECT_FALSE(IsOpen(p.Read));
    const int released = third.Release();
    EXPECT_EQ(released, p.Write);
    EXPECT_FALSE(third.Valid());
    EXPECT_TRUE(IsOpen(p.Write));
    ::close(released);
}

TEST(FileDescriptor, CloseSaysWhetherClosingFailed) {
    TPipeEnds p;
    TFileDescriptor fd(p.Read);
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd.Valid());
    EXPECT_FALSE(IsOpen(p.Read));
    EXPECT_EQ(fd.Close(), 0); // nothing owned: nothing to fail
    // a descriptor closed behind the owner's back
    TFileDescriptor stale(p.Write);
    ::close(p.Write);
    EXPECT_EQ(stale.Close(), EBADF);
}

TEST(WriteAll, WritesEveryByteThroughShortWrites) {
    // more than a pipe takes at once: the writes are short while the reader empties it
    const std::string data(1 << 20, 'x');
    TPipeEnds p;
    TFileDescriptor read(p.Read);
    std::string got;
    std::thread reader([&] { got = ReadAll(read.Get()); });
    {
        TFileDescriptor write(p.Write);
        EXPECT_TRUE(WriteAll(write.Get(), data));
        EXPECT_TRUE(WriteAll(write.Get(), ""));
    }
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(got, data);
}

TEST(WriteAll, AFailedWriteIsReportedWithItsError) {
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    TPipeEnds p;
    TFileDescriptor write(p.Write);
    ::close(p.Read);
    errno = 0;
    EXPECT_FALSE(WriteAll(write.Get(), "Lagemeldung"));
    EXPECT_EQ(errno, EPIPE);
    errno = 0;
    EXPECT_FALSE(WriteAll(-1, "Lagemeldung"));
    EXPECT_EQ(errno, EBADF);
    std::signal(SIGPIPE, before);
}
