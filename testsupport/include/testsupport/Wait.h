#pragma once
// Waiting on a condition with a deadline, for tests that watch another thread or process.

#include <chrono>
#include <functional>
#include <thread>

// Polls Cond every millisecond until it holds (true) or Limit passes (false).
inline bool WaitUntil(const std::function<bool()>& Cond,
                      std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
    const auto End = std::chrono::steady_clock::now() + Limit;
    while (!Cond()) {
        if (std::chrono::steady_clock::now() > End) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
