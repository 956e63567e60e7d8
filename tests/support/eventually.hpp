#pragma once
// The tests' one wait for a condition: a bounded poll, never a fixed pause.

#include <chrono>
#include <thread>

namespace quorvane::testing_support {

// Polls until the predicate holds or the limit passes; gives its last answer.
template <class Predicate>
bool eventually(Predicate predicate,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace quorvane::testing_support
