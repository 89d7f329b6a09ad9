// The main of every test binary: a private machine key and temporary root per process.
#include <cstdlib>
#include <gtest/gtest.h>

#include "support/testenv.h"

// CTest reports a binary whose every test was skipped (no browser installed, no tmpfs) as skipped.
constexpr int kAllSkipped = 77;

int main(int argc, char** argv) {
    std::string root = vyx::test::TestTempRoot();
    if (!std::getenv("VYX_MACHINE_KEY")) setenv("VYX_MACHINE_KEY", (root + "/machine.key").c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& u = *testing::UnitTest::GetInstance();
    if (result == 0 && u.test_to_run_count() > 0 && u.skipped_test_count() == u.test_to_run_count())
        return kAllSkipped;
    return result;
}
