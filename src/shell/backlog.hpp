#pragma once
// A channel's messages on their way to the page, counted in bytes, and who waits for the page
// to take them. The shell's implementations share it; a run's output task waits on it so that a
// program writing without pause blocks on its own pipe instead of filling the host's memory.

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvane::shell {

class Backlog {
 public:
  // Messages of `bytes` were handed over for the page.
  void add(std::size_t bytes);
  // The page took (or will never see) messages of `bytes`; once nothing is left, everybody
  // waiting is called.
  void take(std::size_t bytes);
  std::size_t bytes() const;
  // Calls `empty` once nothing is left: at once, on this thread, when nothing is left now;
  // else on the thread whose take() empties it.
  void when_empty(std::function<void()> empty);

 private:
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace quorvane::shell
