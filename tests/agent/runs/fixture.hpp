#pragma once
// What the agent run tests share: a private world per test process (search path, home, app data
// directory) set up before the first run, fake agent programs, and calls through the dispatcher.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/runs.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

namespace quorvane::agent::testing {

// The process's private directories. Set up once, before any test runs: PATH begins with bin(),
// SHELL is a shell that reports nothing, HOME and XDG_DATA_HOME lie inside root().
struct World {
  std::filesystem::path root, bin, home, data;
};
const World& world();

// Writes an executable shell script named `name` into the search path's first directory.
void write_program(const std::string& name, const std::string& body);
void remove_program(const std::string& name);

using testing_support::read_file;
void write_file(const std::filesystem::path& path, const std::string& bytes);
// A file's NUL-separated fields (how the fake programs record their arguments).
std::vector<std::string> read_fields(const std::filesystem::path& path);

// Waits until the file exists (the fake program has written it), at most `limit`.
bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// The channel's messages as the output task writes them.
std::string line_event(const std::string& text);
std::string exit_event(std::optional<int> code, const std::string& errors);

// The run directory of a program in the private app data directory.
std::filesystem::path run_dir(const std::string& program);

// The agent_start arguments for a request.
struct StartArgs {
  std::string provider = "claude";
  std::string instructions = "Be brief.";
  std::string prompt = "hello";
  std::string server_url = "https://example.com/desktop/mcp";
  std::string token = "tok-123";
  std::optional<std::string> resume;
  std::uint32_t channel = 7;
  std::string json() const;
};

// A headless application with Runs registered, as start-up does.
class RunsTest : public ::testing::Test {
 protected:
  RunsTest();
  ~RunsTest() override;

  quorvane::testing::Invocation start(const StartArgs& args);
  // Starts a run and gives its id; fails the test when the start fails.
  std::uint64_t start_ok(const StartArgs& args);
  quorvane::testing::Invocation stop(std::uint64_t run);

  // The channel's messages once `count` have arrived (fails the test after the limit).
  std::vector<std::string> messages(std::uint32_t channel, std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the channel's exit event and gives every message.
  std::vector<std::string> until_exit(std::uint32_t channel,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));

  Runs& runs() { return app->state<Runs>(); }

  std::shared_ptr<shell::HeadlessApp> app;
};

}  // namespace quorvane::agent::testing
