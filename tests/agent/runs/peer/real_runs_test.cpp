// Runs of the real Claude Code and Codex through agent_start and agent_stop.

#include <signal.h>
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "agent/runs.hpp"
#include "agent/support/real_programs.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/eventually.hpp"
#include "support/invoke.hpp"
#include "support/processes.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::invoke;

// Processes whose environment carries this exact token.
std::vector<int> processes_with_token(const std::string& token) {
  return testing_support::processes_with_environment("QUORVANE_TOKEN=" + token);
}

class RealRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    const fs::path prefix = fs::path(QUORVANE_BINARY_DIR) / "agent-peer";
    auto installed = testing_support::install_programs(prefix);
    if (auto* why = std::get_if<std::string>(&installed)) GTEST_SKIP() << *why;
    const fs::path bin = std::get<fs::path>(installed);

    // A home, Codex home, app data directory and temporary folder of this process's own, outside
    // the system's temporary folder (Codex refuses a CODEX_HOME there); what the programs leave
    // in them goes with the test.
    root = testing_support::scratch_outside_tmp("agent-runs");
    ASSERT_FALSE(root.empty());
    for (const char* dir : {"home", "codex-home", "data", "tmp"})
      fs::create_directories(root / dir);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("CODEX_HOME", (root / "codex-home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    // The search path is computed once per process: the programs' folder first, node after it.
    static const std::string own_path = [] {
      const char* path = std::getenv("PATH");
      return std::string(path ? path : "/usr/bin:/bin");
    }();
    setenv("PATH", (bin.string() + ":" + own_path).c_str(), 1);
    setenv("SHELL", "/bin/false", 1);

    app = std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
    app->states().manage<Runs>();
  }
  void TearDown() override {
    if (root.empty()) return;
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::uint64_t start(const std::string& provider, const std::string& token) {
    Json request = {{"instructions", "Answer in one word."},
                    {"prompt", "Say hello."},
                    {"provider", provider},
                    {"serverUrl", "https://quorvane.invalid/desktop/mcp"},
                    {"token", token}};
    auto reply =
        invoke(app, "agent_start", Json{{"request", request}, {"onOutput", "__CHANNEL__:1"}}.dump())
            .wait(60s);
    EXPECT_TRUE(reply.ok) << reply.json;
    return reply.ok ? std::stoull(reply.json) : 0;
  }

  // The messages once one satisfies `done`, or all of them when `limit` passes first.
  std::vector<std::string> wait_until(const std::function<bool(const std::string&)>& done,
                                      std::chrono::seconds limit) {
    auto channel = app->recording_channel(1);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 1; std::chrono::steady_clock::now() < until; ++seen) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!channel->wait_for(seen, left)) break;
      if (done(channel->messages().at(seen - 1))) break;
    }
    return channel->messages();
  }

  static bool is_exit(const std::string& message) {
    return message.starts_with(R"({"type":"exit")");
  }

  static void expect_one_exit_event_last(const std::vector<std::string>& messages) {
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(is_exit(messages.back())) << messages.back();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), is_exit), 1);
  }

  fs::path root;
  std::shared_ptr<shell::HeadlessApp> app;
};

TEST_F(RealRunsTest, ClaudeStreamsJsonLinesThenItsExit) {
  const std::string token = "peer-claude-" + std::to_string(::getpid());
  const auto run = start("claude", token);
  ASSERT_NE(run, 0u);
  auto messages = wait_until(is_exit, 300s);
  if (messages.empty() || !is_exit(messages.back())) {
    // It took too long talking to a service it cannot reach: end it, which still ends the channel.
    invoke(app, "agent_stop", R"({"run":)" + std::to_string(run) + "}").wait();
    messages = wait_until(is_exit, 60s);
  }
  ASSERT_GE(messages.size(), 2u);
  const Json first = Json::parse(messages.front());
  ASSERT_EQ(first.at("type"), "line");
  const Json init = Json::parse(first.at("text").get<std::string>());
  EXPECT_EQ(init.at("type"), "system");
  EXPECT_EQ(init.at("subtype"), "init");
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const Json event = Json::parse(messages[i]);
    EXPECT_EQ(event.at("type"), "line");
    EXPECT_TRUE(Json::accept(event.at("text").get<std::string>())) << messages[i];
  }
  expect_one_exit_event_last(messages);
  std::this_thread::sleep_for(
      100ms);  // time for a message after the exit event, which must not come
  EXPECT_EQ(app->recording_channel(1)->messages().size(), messages.size());
}

TEST_F(RealRunsTest, CodexStartsAndAStopEndsItWithNothingLeftRunning) {
  const std::string token = "peer-codex-" + std::to_string(::getpid());
  // Without any credential Codex stops at once; with a made-up key it starts its thread and
  // then keeps trying a service it cannot reach.
  setenv("CODEX_API_KEY", "sk-made-up-for-tests", 1);
  const auto run = start("codex", token);
  ASSERT_NE(run, 0u);
  auto started = wait_until(
      [](const std::string& message) {
        return is_exit(message) || message.find("thread.started") != std::string::npos;
      },
      120s);
  ASSERT_FALSE(started.empty());
  ASSERT_NE(started.back().find("thread.started"), std::string::npos) << started.back();
  EXPECT_FALSE(processes_with_token(token).empty());

  EXPECT_EQ(invoke(app, "agent_stop", R"({"run":)" + std::to_string(run) + "}").wait(),
            quorvane::testing::ok("null"));
  const auto messages = wait_until(is_exit, 60s);
  expect_one_exit_event_last(messages);
  EXPECT_EQ(Json::parse(messages.back()).at("code"), nullptr);
  // The npm launcher and the program it started are both gone.
  std::vector<int> left;
  testing_support::eventually([&] {
    left = processes_with_token(token);
    return left.empty();
  });
  EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left.front();
}

}  // namespace
}  // namespace quorvane::agent
