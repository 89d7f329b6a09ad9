// The main of every test binary: a private machine key and temporary root per process.
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/testenv.h"

int main(int argc, char** argv) {
    std::string root = vyx::test::TestTempRoot();
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
