/*
 * Decides each ending from a queue of recent reload times that slides with `now`; once it gives
 * up, it stays given up.
 */
#include "shell/gtk/page_reloads.hpp"

namespace quorvane::shell::gtk {

PageReloads::Answer PageReloads::page_ended(Clock::time_point now) {
  if (given_up_) return Answer::nothing;
  while (!reloads_.empty() && now - reloads_.front() >= kSpan)
    reloads_.pop_front();
  // With kReloads at 3, reloads at 0 s, 10 s and 20 s make an ending at 30 s get the error page,
  // while one at 60 s drops the first and reloads.
  if (reloads_.size() >= static_cast<std::size_t>(kReloads)) {
    given_up_ = true;
    reloads_.clear();
    return Answer::error_page;
  }
  reloads_.push_back(now);
  return Answer::reload;
}

}  // namespace quorvane::shell::gtk
