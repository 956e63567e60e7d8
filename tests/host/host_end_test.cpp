// The agent programs end with the host: a signal that ends the host first kills their groups.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "host/host_end.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::running;

// The death test's child runs the test body again from its start; both find the same folder
// through the environment.
std::filesystem::path shared_folder() {
  constexpr const char* kName = "QUORVANE_HOST_END_FOLDER";
  if (const char* given = std::getenv(kName)) {
    // Made again for a later test of the same process, once an earlier one has removed it.
    std::filesystem::create_directories(given);
    return given;
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quorvane-host-end-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  ::setenv(kName, pattern.c_str(), 1);
  return pattern;
}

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
  std::this_thread::sleep_for(10s);
  std::_Exit(3);  // the signal did not end the host
}

class HostEndDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(HostEndDeathTest, ASignalKillsEveryAgentGroupThenEndsTheHostAsItWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signal = GetParam();
  const auto pids = shared_folder() / std::to_string(signal);
  EXPECT_EXIT(host_with_an_agent(signal, pids), ::testing::KilledBySignal(signal), "");
  int agent = 0, left_behind = 0;
  std::ifstream(pids) >> agent >> left_behind;
  ASSERT_GT(agent, 0);
  ASSERT_GT(left_behind, 0);
  EXPECT_TRUE(eventually([&] { return !running(agent) && !running(left_behind); }, 2s));
  std::filesystem::remove_all(pids.parent_path());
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
  const auto pids = shared_folder() / ("ignored-" + std::to_string(signal));
  EXPECT_EXIT(host_ignoring(signal, pids), ::testing::ExitedWithCode(0), "");
  int agent = 0;
  std::ifstream(pids) >> agent;
  if (agent > 0) ::kill(-agent, SIGKILL);
  std::filesystem::remove_all(pids.parent_path());
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, IgnoredSignalDeathTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace quorvane::host
