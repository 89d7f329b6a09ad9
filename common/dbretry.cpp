#include "common/dbretry.h"

#include <algorithm>
#include <chrono>
#include <mysqld_error.h>
#include <random>
#include <thread>

namespace vyx {

const char* const DBBusyText = "Die Datenbank ist gerade stark ausgelastet; die Änderung wurde nicht "
                               "gespeichert. Bitte versuchen Sie es noch einmal.";

const int kWriteTries = 10;

bool IsLockRace(unsigned code) {
    return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT || code == ER_AUTOINC_READ_FAILED ||
           code == ER_CHECKREAD;
}

bool IsLockRace(const std::exception& error) {
    auto* db = dynamic_cast<const TDBError*>(&error);
    return db && IsLockRace(db->Code());
}

void LockRaceBackoff(int nextTry) {
    thread_local std::minstd_rand random{std::random_device{}()};
    // 5, 10, 20 ... 320 ms windows: a cluster's certification round takes a few ms per node, and a writer
    // that keeps losing to the batches of another server must get a window the other leaves free.
    const int window = std::min(320, 5 << std::clamp(nextTry - 2, 0, 6));
    std::uniform_int_distribution<int> pick(1, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(random)));
}

void ThrowDBBusy() {
    throw TRefusal(DBBusyText, kDBBusyStatus, 4);
}

} // namespace vyx
