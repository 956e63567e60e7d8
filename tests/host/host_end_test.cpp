// The agent programs end with the host: a signal that ends the host first kills their groups.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "host/host_end.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::numbers_in;
using testing_support::running;
using testing_support::SharedScratch;

constexpr const char* kSharedFolder = "QUORVANE_HOST_END_FOLDER";

// A host that started an agent which left a child of its own behind, then gets `signal`.
[[noreturn]] void host_with_an_agent(int signal, const std::filesystem::path& pids) {
  end_agents_on_signals();
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "sleep 300 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" +
                            pids.string() + ".tmp' '" + pids.string() + "'; wait"};
  auto agent = process::Child::spawn(command);
  if (!agent || !eventually([&] { return std::filesystem::exists(pids); })) std::_Exit(2);
  std::raise(signal);
  std::this_thread::sleep_for(10s);  // the signal ends the host during this; it only bounds a fault
  std::_Exit(3);                     // the signal did not end the host
}

class HostEndDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(HostEndDeathTest, ASignalKillsEveryAgentGroupThenEndsTheHostAsItWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signal = GetParam();
  const SharedScratch shared(kSharedFolder);
  const auto pids = shared.path() / std::to_string(signal);
  EXPECT_EXIT(host_with_an_agent(signal, pids), ::testing::KilledBySignal(signal), "");
  const auto written = numbers_in(pids);
  ASSERT_EQ(written.size(), 2u);
  const int agent = written[0], left_behind = written[1];
  ASSERT_GT(agent, 0);
  ASSERT_GT(left_behind, 0);
  EXPECT_TRUE(eventually([&] { return !running(agent) && !running(left_behind); }, 2s));
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, HostEndDeathTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A host started with the signal ignored (nohup, say) lives through it, and so do its agents.
[[noreturn]] void host_ignoring(int signal, const std::filesystem::path& pids) {
  std::signal(signal, SIG_IGN);
  end_agents_on_signals();
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo $$ > '" + pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" +
                            pids.string() + "'; exec sleep 300"};
  auto agent = process::Child::spawn(command);
  if (!agent || !eventually([&] { return std::filesystem::exists(pids); })) std::_Exit(2);
  std::raise(signal);
  // Still ignored, so the signal was dropped as it came: no handler of the host's heard it.
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  std::_Exit(now.sa_handler == SIG_IGN && running(agent->pid()) ? 0 : 3);
}

class IgnoredSignalDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(IgnoredSignalDeathTest, StaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signal = GetParam();
  const SharedScratch shared(kSharedFolder);
  const auto pids = shared.path() / ("ignored-" + std::to_string(signal));
  EXPECT_EXIT(host_ignoring(signal, pids), ::testing::ExitedWithCode(0), "");
  for (const int agent : numbers_in(pids))
    if (agent > 0) ::kill(-agent, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, IgnoredSignalDeathTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace quorvane::host
