// Agent runs started and stopped from the page of the real window, with a stand-in program found
// along the search path that a private login shell reports.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

// Starts a run from the page and gives its id with every message of its channel, once the exit
// event has come. With `stop_after_first`, the page stops the run when the first line arrives.
const char* kRunScript = R"(
  const [request, stopAfterFirst] = arguments;
  const messages = [];
  let stopped = null;
  let started;
  const ended = new Promise((resolve) => {
    const channel = new window.__quorvane.Channel((message) => {
      messages.push(message);
      if (message.type === 'exit') resolve();
      if (stopAfterFirst && messages.length === 1)
        stopped = started.then((id) => window.__quorvane.invoke('agent_stop', {run: id}));
    });
    started = window.__quorvane.invoke('agent_start', {request, onOutput: channel});
  });
  const id = await started;
  await ended;
  return {id, messages, stopReply: stopped === null ? 'none' : await stopped};
)";

TEST(AgentRunsWindow, ARunStreamsToThePageAndEndsWithItsExit) {
  if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";

  std::string pattern = (fs::temp_directory_path() / "quorvane-e2e-runs.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "bin");
  // The program inherits this environment from the driver.
  write_script(root / "login-shell",
               "PATH='" + (root / "bin").string() + ":/usr/bin:/bin'\neval \"$2\"\n");
  write_script(root / "bin" / "claude",
               "prompt=$(cat)\n"
               "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\n"
               "printf '{\"type\":\"echo\",\"prompt\":\"%s\"}\\n' \"$prompt\"\n"
               "echo '  a warning  ' >&2\n"
               "exit 0\n");
  write_script(root / "bin" / "codex",
               "cat > /dev/null\necho '{\"type\":\"thread.started\"}'\nexec sleep 60\n");
  ::setenv("SHELL", (root / "login-shell").c_str(), 1);

  auto session = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
  json request = {{"instructions", "Be brief."},
                  {"prompt", "hello there"},
                  {"provider", "claude"},
                  {"serverUrl", "https://quorvane.app/desktop/mcp"},
                  {"token", "e2e-token"}};
  const json first = session->await_script(kRunScript, json::array({request, false}));
  EXPECT_EQ(first.at("id"), 1);
  EXPECT_EQ(first.at("messages"), json::parse(R"([
      {"type": "line", "text": "{\"type\":\"system\",\"subtype\":\"init\"}"},
      {"type": "line", "text": "{\"type\":\"echo\",\"prompt\":\"hello there\"}"},
      {"type": "exit", "code": 0, "errors": "a warning"}])"));

  // A run stopped from the page ends with no code.
  request["provider"] = "codex";
  const json second = session->await_script(kRunScript, json::array({request, true}));
  EXPECT_EQ(second.at("id"), 2);
  EXPECT_EQ(second.at("stopReply"), nullptr);
  EXPECT_EQ(second.at("messages"), json::parse(R"([
      {"type": "line", "text": "{\"type\":\"thread.started\"}"},
      {"type": "exit", "code": null, "errors": ""}])"));

  // A refused request reaches the page as the error text.
  request["serverUrl"] = "http://example.com/desktop/mcp";
  const json refused = session->await_script(
      "try { await window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: new "
      "window.__quorvane.Channel(() => {})}); return 'started'; } catch (error) { return error; }",
      json::array({request}));
  EXPECT_EQ(refused, "The server address must be https.");

  session.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace quorvane::testing
