// The programs the browser tests start (driver, browser, helpers) hold no descriptor of the test
// process: a connection of the server in this process that a child held open would neither be read
// nor closed once the server closes it, and the browser that kept it alive would wait on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/process.h"
#include "support/testenv.h"
#include "support/waituntil.h"

using namespace vyx;

namespace {

// "offen" or "zu": whether the shell that prints it holds descriptor `fd`.
std::vector<std::string> Probe(int fd) {
    return {"/bin/sh", "-c",
            "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo offen; else echo zu; fi"};
}

} // namespace

TEST(Kindprozess, StartedProgramsHoldNoDescriptorOfTheTests) {
    int base = ::open("/dev/null", O_RDONLY); // without close-on-exec, as a socket of the server
    ASSERT_GE(base, 0);
    int fd = ::fcntl(base, F_DUPFD, 100);
    ::close(base);
    ASSERT_GE(fd, 100);

    test::TProgramResult r = test::RunProgram(Probe(fd));
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.Output, "zu\n");

    test::TTempDir dir;
    test::TChildProcess child;
    ASSERT_TRUE(child.Start(Probe(fd), dir.File("kind.txt")));
    ASSERT_TRUE(test::WaitUntil([&] { return !child.Running(); }));
    EXPECT_EQ(dir.Read("kind.txt"), "zu\n");
    ::close(fd);
}
