#pragma once
// How a window answers its page's web process ending: it loads its page again, a few times a
// minute at most, so that a page that keeps ending does not start web processes without end;
// past that it shows an error page once and loads nothing after it.

#include <chrono>
#include <deque>

namespace quorvane::shell::gtk {

class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many reloads within any `kSpan`.
  static constexpr int kReloads = 3;
  static constexpr Clock::duration kSpan = std::chrono::minutes(1);

  enum class Answer { reload, error_page, nothing };
  // The answer to the page's web process ending at `now`; times never go back.
  Answer page_ended(Clock::time_point now);

 private:
  std::deque<Clock::time_point> reloads_;  // those within the last span
  bool given_up_ = false;
};

}  // namespace quorvane::shell::gtk
