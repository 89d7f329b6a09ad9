// Change notices of folders: who counts them, and that a count sees every notice queued before it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>

#include "core/filewatch.h"
#include "support/testenv.h"

using namespace vyx;

namespace {
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
} // namespace

TEST(FolderWatch, ALoopThreadLeavesTheCountToItsLoopAndEveryOtherThreadCountsItself) {
    test::TTestProgramFolder home;
    const std::string folder = home.File("beobachtet");
    std::filesystem::create_directories(folder);
    auto watch = WatchFolder(folder);
    ASSERT_TRUE(watch);
    ASSERT_GE(FolderNoticeDescriptor(), 0);
    // what was queued before is counted first
    CountFolderNotices();
    uint64_t seen = watch->Changes.load();

    // another thread: the notice is counted at the next look
    WriteFile(folder + "/a.png", "EINS");
    TakeFolderNotices();
    EXPECT_GT(watch->Changes.load(), seen);
    seen = watch->Changes.load();

    std::thread([&] {
        SetFolderNoticesCountedByLoop(true);
        WriteFile(folder + "/a.png", "ZWEI");
        // the loop's thread reads nothing itself: the notice waits on the descriptor for its loop
        TakeFolderNotices();
        EXPECT_EQ(watch->Changes.load(), seen);
        pollfd p{FolderNoticeDescriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1);
        // as the loop does once the descriptor is readable
        CountFolderNotices();
        EXPECT_GT(watch->Changes.load(), seen);
        EXPECT_EQ(::poll(&p, 1, 0), 0);
    }).join();

    // a folder that goes away counts as a change; a new one of that name is watched anew
    seen = watch->Changes.load();
    std::filesystem::remove_all(folder);
    CountFolderNotices();
    EXPECT_GT(watch->Changes.load(), seen);
    std::filesystem::create_directories(folder);
    auto again = WatchFolder(folder);
    ASSERT_TRUE(again);
    CountFolderNotices();
    const uint64_t fresh = again->Changes.load();
    WriteFile(folder + "/b.png", "DREI");
    TakeFolderNotices();
    EXPECT_GT(again->Changes.load(), fresh);
}
