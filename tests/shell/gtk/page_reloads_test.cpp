// When a window loads its page again after its web process ended, and when it stops doing so.

#include "shell/gtk/page_reloads.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::testing {
namespace {

using shell::gtk::PageReloads;
using Answer = PageReloads::Answer;
using namespace std::chrono_literals;

// Each case feeds its ending times to a fresh PageReloads and compares the answers in order.
TEST(PageReloads, AtMostThreeAMinuteThenTheErrorPageThenNothing) {
  constexpr auto R = Answer::reload, E = Answer::error_page, N = Answer::nothing;
  const struct {
    const char* name;
    // Offsets from a single start time are passed as time points, so no case waits on the clock.
    std::vector<PageReloads::Clock::duration> endings;  // since the first
    std::vector<Answer> answers;
  } cases[] = {
      {"four within a minute", {0s, 1s, 2s, 3s, 4s}, {R, R, R, E, N}},
      {"the fourth just inside the minute", {0s, 1s, 2s, 59999ms}, {R, R, R, E}},
      {"the first a minute old no longer counts", {0s, 1s, 2s, 60s}, {R, R, R, R}},
      {"never four in any minute",
       {0s, 20s, 40s, 61s, 81s, 101s, 122s, 3600s},
       {R, R, R, R, R, R, R, R}},
      {"nothing after the error page, however late",
       {0s, 1s, 2s, 3s, 3600s, 7200s},
       {R, R, R, E, N, N}},
  };
  const auto start = PageReloads::Clock::now();
  for (const auto& c : cases) {
    PageReloads reloads;
    std::vector<Answer> answers;
    for (auto ending : c.endings)
      answers.push_back(reloads.page_ended(start + ending));
    EXPECT_EQ(answers, c.answers) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::testing
