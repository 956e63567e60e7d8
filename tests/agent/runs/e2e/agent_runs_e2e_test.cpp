// Agent runs started and stopped from the page of the real window, with stand-in programs found
// along the search path that a private login shell reports.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;
using testing_support::ignores_signal;
using testing_support::numbers_in;
using testing_support::running;
using testing_support::web_processes;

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

// Starts a run from the page and gives the first message of its channel.
const char* kStartAndFirstMessage = R"(
  return await new Promise((resolve, reject) => {
    const channel = new window.__quorvane.Channel((message) => resolve(message));
    window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: channel}).catch(reject);
  });
)";

// A private search path with stand-in agent programs, reported by a private login shell that
// the program inherits from the driver.
class AgentRunsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    std::string pattern = (fs::temp_directory_path() / "quorvane-e2e-runs.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "bin");
    write_script(root / "login-shell",
                 "PATH='" + (root / "bin").string() + ":/usr/bin:/bin'\neval \"$2\"\n");
    ::setenv("SHELL", (root / "login-shell").c_str(), 1);
  }
  void TearDown() override {
    session.reset();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  static void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
  }
  void write_agent(const std::string& name, const std::string& body) {
    write_script(root / "bin" / name, body);
  }
  void open_window() { session = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM); }

  static json request(const std::string& provider) {
    return {{"instructions", "Be brief."},
            {"prompt", "hello there"},
            {"provider", provider},
            {"serverUrl", "https://quorvane.app/desktop/mcp"},
            {"token", "e2e-token"}};
  }

  // The window manager's close (Alt+F4 in openbox) on the program's window, as a person closes
  // it, pressed again while the window is still there: a press can be lost while the window
  // manager is still busy with the window's activation.
  static void close_window_as_a_person_would(int program) {
    const std::string pid = std::to_string(program);
    const std::string window =
        "xdotool search --onlyvisible --pid " + pid + " 2>/dev/null | head -n1 | grep .";
    ASSERT_EQ(
        std::system(("xdotool search --sync --onlyvisible --pid " + pid + " >/dev/null").c_str()),
        0);
    for (int press = 0; press < 5; ++press) {
      const int status = std::system(("id=$(" + window + ") && " +
                                      "xdotool windowactivate --sync \"$id\" key --clearmodifiers "
                                      "alt+F4")
                                         .c_str());
      if (status != 0) return;  // no window left to close
      if (eventually([&] { return std::system((window + " >/dev/null").c_str()) != 0; }, 2s))
        return;
    }
    ADD_FAILURE() << "the window of " << pid << " did not close";
  }

  fs::path root;
  std::unique_ptr<WebDriverSession> session;
};

TEST_F(AgentRunsWindow, ARunStreamsToThePageAndEndsWithItsExit) {
  write_agent("claude",
              "prompt=$(cat)\n"
              "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\n"
              "printf '{\"type\":\"echo\",\"prompt\":\"%s\"}\\n' \"$prompt\"\n"
              "echo '  a warning  ' >&2\n"
              "exit 0\n");
  write_agent("codex", "cat > /dev/null\necho '{\"type\":\"thread.started\"}'\nexec sleep 60\n");
  open_window();

  json claude = request("claude");
  const json first = session->await_script(kRunScript, json::array({claude, false}));
  EXPECT_EQ(first.at("id"), 1);
  EXPECT_EQ(first.at("messages"), json::parse(R"([
      {"type": "line", "text": "{\"type\":\"system\",\"subtype\":\"init\"}"},
      {"type": "line", "text": "{\"type\":\"echo\",\"prompt\":\"hello there\"}"},
      {"type": "exit", "code": 0, "errors": "a warning"}])"));

  // A run stopped from the page ends with no code.
  const json second = session->await_script(kRunScript, json::array({request("codex"), true}));
  EXPECT_EQ(second.at("id"), 2);
  EXPECT_EQ(second.at("stopReply"), nullptr);
  EXPECT_EQ(second.at("messages"), json::parse(R"([
      {"type": "line", "text": "{\"type\":\"thread.started\"}"},
      {"type": "exit", "code": null, "errors": ""}])"));

  // A refused request reaches the page as the error text.
  claude["serverUrl"] = "http://example.com/desktop/mcp";
  const json refused = session->await_script(
      "try { await window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: new "
      "window.__quorvane.Channel(() => {})}); return 'started'; } catch (error) { return error; }",
      json::array({claude}));
  EXPECT_EQ(refused, "The server address must be https.");
}

TEST_F(AgentRunsWindow, AMillionLinesReachThePageHandlerInOrder) {
  write_agent("claude", "cat > /dev/null\nseq 1 1000000\n");
  open_window();
  session->set_script_limit(200s);
  // The handler checks each line as it comes; only the tally goes back.
  const json tally = session->await_script(R"(
    let expected = 1, outOfOrder = 0, afterExit = 0, exit = null;
    const ended = new Promise((resolve) => {
      const channel = new window.__quorvane.Channel((message) => {
        if (exit !== null) afterExit++;
        else if (message.type === 'exit') { exit = message; resolve(); }
        else if (message.text === String(expected)) expected++;
        else outOfOrder++;
      });
      window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: channel});
    });
    await ended;
    // Time for a message after the exit event, which must not come, to show.
    await new Promise((resolve) => setTimeout(resolve, 100));
    return {lines: expected - 1, outOfOrder, afterExit, exit};
  )",
                                           json::array({request("claude")}));
  EXPECT_EQ(tally.at("lines"), 1000000);
  EXPECT_EQ(tally.at("outOfOrder"), 0);
  EXPECT_EQ(tally.at("afterExit"), 0);
  EXPECT_EQ(tally.at("exit"), json::parse(R"({"type": "exit", "code": 0, "errors": ""})"));
}

TEST_F(AgentRunsWindow, ALineAtTheBoundWithEveryByteEscapedReachesThePageWhole) {
  // 64 MiB of a control character: a 384 MiB message, the largest one line can make.
  write_agent("claude",
              "cat > /dev/null\nhead -c 67108864 /dev/zero | tr '\\0' '\\001'\necho\necho after\n");
  open_window();
  session->set_script_limit(200s);
  const json tally = session->await_script(R"(
    const lines = [];
    let exit = null;
    await new Promise((resolve) => {
      const channel = new window.__quorvane.Channel((message) => {
        if (message.type === 'exit') { exit = message; resolve(); }
        else lines.push(message.text.length > 16 ? {length: message.text.length,
            controls: /^\x01*$/.test(message.text)} : message.text);
      });
      window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: channel});
    });
    return {lines, exit};
  )",
                                           json::array({request("claude")}));
  EXPECT_EQ(tally.at("lines"), json::parse(R"([{"length": 67108864, "controls": true}, "after"])"));
  EXPECT_EQ(tally.at("exit"), json::parse(R"({"type": "exit", "code": 0, "errors": ""})"));
}

TEST_F(AgentRunsWindow, AFloodingRunStopsWhileTheWindowKeepsAnswering) {
  const fs::path pid_file = root / "flood-pid";
  write_agent("claude", "cat > /dev/null\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                            pid_file.string() + ".tmp' '" + pid_file.string() +
                            "'\nexec yes flood\n");
  open_window();
  const json outcome = session->await_script(R"(
    let lines = 0, exits = 0, afterExit = 0, last = null, flooding;
    const flood = new Promise((resolve) => (flooding = resolve));
    let ended;
    const exited = new Promise((resolve) => (ended = resolve));
    const channel = new window.__quorvane.Channel((message) => {
      if (exits > 0) afterExit++;
      if (message.type === 'exit') { exits++; last = message; ended(); }
      else if (++lines === 5000) flooding();
    });
    const id = await window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: channel});
    await flood;
    // Other commands answer during the flood.
    const read = typeof await window.__quorvane.invoke('store_read');
    const stopReply = await window.__quorvane.invoke('agent_stop', {run: id});
    await exited;
    // Time for a message after the exit event, which must not come, to show.
    await new Promise((resolve) => setTimeout(resolve, 200));
    return {read, stopReply, exits, afterExit, last};
  )",
                                             json::array({request("claude")}));
  EXPECT_TRUE(outcome.at("read") == "string" || outcome.at("read") == "object") << outcome;
  EXPECT_EQ(outcome.at("stopReply"), nullptr);
  EXPECT_EQ(outcome.at("exits"), 1);
  EXPECT_EQ(outcome.at("afterExit"), 0);
  EXPECT_EQ(outcome.at("last"), json::parse(R"({"type": "exit", "code": null, "errors": ""})"));
  const auto pid = numbers_in(pid_file);
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_TRUE(eventually([&] { return !running(pid[0]); }, 2s));
}

// A run goes on when its page is lost, by a reload or by its web process ending (the host then
// loads the page again), but nothing of it reaches the new page load: not a new channel, not even
// one that happens to have the old channel's number. A run of the new page gets exactly its own
// messages.
TEST_F(AgentRunsWindow, ARunsMessagesReachOnlyThePageLoadThatStartedIt) {
  const fs::path count = root / "count";
  const fs::path pid_file = root / "old-pids";
  // The old run writes a line every few milliseconds, 20,000 of them: it goes on through the
  // loss of its page for as long as the test needs.
  write_agent("claude", "cat > /dev/null\necho $$ $PPID > '" + pid_file.string() + ".tmp'\nmv '" +
                            pid_file.string() + ".tmp' '" + pid_file.string() +
                            "'\ni=0\nwhile [ $i -lt 20000 ]; do i=$((i+1)); echo \"old $i\"; "
                            "echo $i > '" +
                            count.string() + "'; sleep 0.005; done\n");
  write_agent("codex", "cat > /dev/null\necho 'new 1'\necho 'new 2'\necho ' late ' >&2\nexit 4\n");
  const auto lines_written = [&] {
    std::ifstream in(count);
    int n = 0;
    in >> n;
    return n;
  };
  const struct {
    const char* name;
    bool kill_web_process;  // else the page reloads
  } losses[] = {{"reload", false}, {"web process killed", true}};
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.name);
    fs::remove(count);
    fs::remove(pid_file);
    open_window();

    const json old_run = session->await_script(R"(
      let first;
      const streaming = new Promise((resolve) => (first = resolve));
      const channel = new window.__quorvane.Channel(() => first());
      const id = await window.__quorvane.invoke('agent_start', {request: arguments[0], onOutput: channel});
      await streaming;
      return {id, channel: channel.id};
    )",
                                               json::array({request("claude")}));
    const auto pids = numbers_in(pid_file);
    ASSERT_EQ(pids.size(), 2u);
    const int old_agent = pids[0], host = pids[1];
    if (loss.kill_web_process) {
      const auto web = web_processes(host);
      ASSERT_EQ(web.size(), 1u);
      ASSERT_EQ(::kill(web[0], SIGKILL), 0);
      // The driver drops its session with the page; a new one finds the page loaded again.
      session->reopen();
      EXPECT_TRUE(eventually(
          [&] {
            try {
              return session->execute("return typeof window.__quorvane;") == "object";
            } catch (const WebDriverError&) {
              return false;
            }
          },
          20s));
    } else {
      session->command("POST", "/refresh", json::object());
    }
    // The old run goes on writing while the new page loads and runs.
    const int at_reload = lines_written();
    EXPECT_TRUE(eventually([&] { return lines_written() >= at_reload + 100; }, 20s));

    const json after =
        session->await_script(R"(
      const [request, oldChannel] = arguments;
      const strays = (window.strays = []);
      const fresh = new window.__quorvane.Channel((message) => strays.push(message));
      const random = crypto.getRandomValues;
      crypto.getRandomValues = (array) => { array[0] = oldChannel; return array; };
      const twin = new window.__quorvane.Channel((message) => strays.push(message));
      crypto.getRandomValues = random;
      const messages = [];
      const ended = new Promise((resolve) => {
        const channel = new window.__quorvane.Channel((message) => {
          messages.push(message);
          if (message.type === 'exit') resolve();
        });
        window.__quorvane.invoke('agent_start', {request, onOutput: channel});
      });
      await ended;
      return {fresh: fresh.id, twin: twin.id, messages};
    )",
                              json::array({request("codex"), old_run.at("channel")}));
    EXPECT_EQ(after.at("twin"), old_run.at("channel"));
    EXPECT_NE(after.at("fresh"), old_run.at("channel"));
    const int at_end = lines_written();
    EXPECT_TRUE(eventually([&] { return lines_written() >= at_end + 100; }, 20s));
    EXPECT_EQ(session->execute("return window.strays;"), json::array());
    EXPECT_EQ(after.at("messages"), json::parse(R"([
        {"type": "line", "text": "new 1"},
        {"type": "line", "text": "new 2"},
        {"type": "exit", "code": 4, "errors": "late"}])"));

    // The old run still answers to its id, and ends.
    EXPECT_EQ(session->await_script("return await window.__quorvane.invoke('agent_stop', {run: "
                                    "arguments[0]});",
                                    json::array({old_run.at("id")})),
              nullptr);
    EXPECT_TRUE(eventually([&] { return !running(old_agent); }, 2s));
    session.reset();
  }
}

// The host's end, however it comes, ends every agent program it started, with what that program
// started: its last window closing, a signal it handles, or one it cannot (a kill, a quit, a
// crash, a kill of its whole process group as a shell's `kill -9 %1` or `timeout -s KILL`
// sends). The crash is the abort of a failed check: a SIGSEGV sent from outside is no crash, as
// the engine's fault handler, once installed, takes it and returns (a real fault, which faults
// again, is the guardian's own tests' case).
TEST_F(AgentRunsWindow, TheAgentsEndWithTheHost) {
  const fs::path pids = root / "pids";
  write_agent("claude", "cat > /dev/null\nsleep 300 &\necho $$ $! $PPID > '" + pids.string() +
                            ".tmp'\nmv '" + pids.string() + ".tmp' '" + pids.string() +
                            "'\necho started\nwait\n");
  // The program inherits this limit: a quit or a crash leaves no core file behind.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  const struct {
    const char* name;
    int signal;                // 0: the window is closed
    bool whole_group = false;  // the signal goes to the program's whole process group
  } endings[] = {{"window closed", 0}, {"SIGTERM", SIGTERM},
                 {"SIGKILL", SIGKILL}, {"SIGQUIT", SIGQUIT},
                 {"SIGABRT", SIGABRT}, {"SIGKILL to its group", SIGKILL, true}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    fs::remove(pids);
    open_window();
    ASSERT_EQ(session->await_script(kStartAndFirstMessage, json::array({request("claude")})),
              json::parse(R"({"type": "line", "text": "started"})"));
    const auto numbers = numbers_in(pids);
    ASSERT_EQ(numbers.size(), 3u);
    const int agent = numbers[0], left_behind = numbers[1], host = numbers[2];
    if (ending.whole_group) {
      // The group the driver started the program in: the driver's, never this test's.
      const int group = ::getpgid(host);
      ASSERT_GT(group, 1);
      ASSERT_NE(group, ::getpgrp());
      ASSERT_EQ(::kill(-group, ending.signal), 0);
    } else if (ending.signal != 0) {
      ASSERT_EQ(::kill(host, ending.signal), 0);
    } else {
      close_window_as_a_person_would(host);
    }
    EXPECT_TRUE(eventually([&] { return !running(agent) && !running(left_behind); }, 2s));
    EXPECT_TRUE(eventually([&] { return !running(host); }, 5s));
    session.reset();
    ::kill(agent, SIGKILL);
    ::kill(left_behind, SIGKILL);
  }
}

// A program started with SIGHUP ignored (nohup) lives through it, with its runs.
TEST_F(AgentRunsWindow, AnIgnoredHangUpLeavesTheHostRunning) {
  const fs::path pids = root / "pids";
  write_agent("claude", "cat > /dev/null\necho $$ $PPID > '" + pids.string() + ".tmp'\nmv '" +
                            pids.string() + ".tmp' '" + pids.string() +
                            "'\necho started\nexec sleep 300\n");
  // Started as a person starts it to outlive their terminal. The driver sets its programs'
  // signals back to their defaults, so the ignoring is done by the command it starts.
  write_script(root / "nohup-quorvane",
               std::string("exec nohup '") + QUORVANE_AUTOMATION_PROGRAM + "' \"$@\"\n");
  session = WebDriverSession::start((root / "nohup-quorvane").string());
  ASSERT_EQ(session->await_script(kStartAndFirstMessage, json::array({request("claude")})),
            json::parse(R"({"type": "line", "text": "started"})"));
  const auto numbers = numbers_in(pids);
  ASSERT_EQ(numbers.size(), 2u);
  const int agent = numbers[0], host = numbers[1];
  // The program still ignores it, so the signal is dropped as it comes.
  EXPECT_TRUE(ignores_signal(host, SIGHUP));
  ASSERT_EQ(::kill(host, SIGHUP), 0);
  EXPECT_EQ(session->await_script("return 1 + 1;"), 2);
  EXPECT_TRUE(running(host));
  EXPECT_TRUE(running(agent));
  session.reset();
  ::kill(agent, SIGKILL);
}

// A program started with SIGCHLD ignored (as some process supervisors start theirs) still waits
// for its runs: the exit event carries the code the program exited with.
TEST_F(AgentRunsWindow, StartedWithChildSignalsIgnoredARunStillGetsItsExitCode) {
  write_agent("claude", "cat > /dev/null\necho done\nexit 5\n");
  // bash, unlike dash, sets an ignored SIGCHLD for the program it execs. The stand-in is on the
  // program's own PATH too, so that it is found whatever becomes of the login shell's answer.
  write_script(root / "quorvane-ignoring-sigchld",
               "PATH='" + (root / "bin").string() + "':\"$PATH\" " +
                   "exec /bin/bash -c 'trap \"\" CHLD; exec \"$0\" \"$@\"' '" +
                   QUORVANE_AUTOMATION_PROGRAM + "' \"$@\"\n");
  session = WebDriverSession::start((root / "quorvane-ignoring-sigchld").string());
  const json run = session->await_script(kRunScript, json::array({request("claude"), false}));
  EXPECT_EQ(run.at("messages"), json::parse(R"([
      {"type": "line", "text": "done"},
      {"type": "exit", "code": 5, "errors": ""}])"));
}

}  // namespace
}  // namespace quorvane::testing
