#pragma once
// Waiting in a test for what another thread does.

#include <chrono>
#include <thread>

namespace vyx::test {

// Polls `condition` every 10 ms until it holds or `timeout` passed; whether it held at the end.
template <class F> bool WaitUntil(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

} // namespace vyx::test
