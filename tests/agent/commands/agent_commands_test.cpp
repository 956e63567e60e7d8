/*
 * Runs the agent_status and agent_login commands through a HeadlessApp against a fake login shell
 * and fake claude and codex programs, which a global gtest environment sets up once for the
 * process. The fake shell appends a line to a probes file each time it runs, so probe_runs() tells
 * how many times the search path was probed. The tests expect that count to stay at one across
 * concurrent calls, later calls and sign-ins, whichever test probed first, although each test
 * builds its own HeadlessApp.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/headless/headless_app.hpp"
#include "support/invoke.hpp"
#include "support/scratch.hpp"

namespace quorvane::agent {
namespace {

using testing::err;
using testing::invoke;
using testing::invoke_bytes;
using testing::ok;

// Before the first agent command: a login shell that counts its runs and reports a PATH of
// fake agent programs, a plain own PATH and an empty home.
class AgentEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The three variables are set for the whole process, so every
  // command in this file sees this SHELL, PATH and HOME.
  void SetUp() override {
    scratch = std::make_unique<testing_support::Scratch>();
    const std::string dir = scratch->path().string();
    // The probe takes a while, so that calls made together all arrive while it runs.
    scratch->write("shell", "#!/bin/sh\necho run >> '" + dir + "/probes'\n/bin/sleep 0.3\n" +
                                "echo 'Welcome back'\nPATH='" + dir + "/bin'\neval \"$2\"\n");
    // Prints its own PATH as authMethod, so the detail of the claude status shows the exact search
    // path that the host passed to it.
    scratch->write("bin/claude",
                   "#!/bin/sh\nprintf '{\"loggedIn\":true,\"subscriptionType\":\"max\","
                   "\"authMethod\":\"%s\"}' \"$PATH\"\n");
    // Answers `login status` with one line and exit 1, and exits 1 for anything else, so codex is
    // installed but signed out, and its sign-in fails.
    scratch->write("bin/codex",
                   "#!/bin/sh\n[ \"$1\" = login ] && [ \"$2\" = status ] && "
                   "{ echo 'Not logged in'; exit 1; }\nexit 1\n");
    std::filesystem::create_directories(scratch->path() / "home");
    ::setenv("SHELL", (dir + "/shell").c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
  }
  void TearDown() override { scratch.reset(); }

  static inline std::unique_ptr<testing_support::Scratch> scratch;
};

// Registered during static initialisation, so it is in place before the tests run; gtest takes
// ownership of the environment object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

std::string dir() {
  return AgentEnvironment::scratch->path().string();
}

// A missing probes file leaves the stream failed, and the count is 0.
int probe_runs() {
  std::ifstream in(dir() + "/probes");
  int lines = 0;
  for (std::string line; std::getline(in, line);)
    ++lines;
  return lines;
}

class AgentCommands : public ::testing::Test {
 protected:
  std::shared_ptr<shell::HeadlessApp> app = std::make_shared<shell::HeadlessApp>();
};

TEST_F(AgentCommands, CallsArrivingTogetherShareOneProbeAndItsSearchPath) {
  // The shell's PATH comes first, then the own PATH /usr/bin:/bin, then the two fixed install
  // directories, then the four directories under the home folder.
  const std::string search_path = dir() +
                                  "/bin:/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin:" + dir() +
                                  "/home/.local/bin:" + dir() + "/home/.claude/local:" + dir() +
                                  "/home/.bun/bin:" + dir() + "/home/.npm-global/bin";
  const auto expected =
      ok(R"({"claude":{"installed":true,"signedIn":true,"plan":"max","detail":")" + search_path +
         R"("},"codex":{"installed":true,"signedIn":false,"plan":null,"detail":"Not logged in"}})");
  // All three calls are sent before any wait, so they arrive while the first probe sleeps. The
  // bytes payload is still answered because agent_status takes no arguments.
  auto first = invoke(app, "agent_status", "{}");
  auto second = invoke(app, "agent_status", "{}");
  auto third = invoke_bytes(app, "agent_status", "raw bytes");  // takes no arguments
  EXPECT_TRUE(first.taken);
  EXPECT_EQ(first.wait(), expected);
  EXPECT_EQ(second.wait(), expected);
  EXPECT_EQ(third.wait(), expected);
  EXPECT_EQ(probe_runs(), 1);
  // A later call reuses the stored search path and starts no new probe.
  EXPECT_EQ(invoke(app, "agent_status", "{}").wait(), expected);
  EXPECT_EQ(probe_runs(), 1);
}

TEST_F(AgentCommands, SignInReadsItsProviderBeforeAnythingRuns) {
  struct Case {
    const char* args;
    shell::Reply reply;
  };
  const Case cases[] = {
      {"{}", err("invalid args `provider` for command `agent_login`: command agent_login missing "
                 "required key provider")},
      {R"({"provider":"gemini"})",
       err("invalid args `provider` for command `agent_login`: unknown variant `gemini`, "
           "expected `claude` or `codex`")},
      {R"({"provider":null})", err("invalid args `provider` for command `agent_login`: invalid "
                                   "type: null, expected string or map")},
  };
  for (const auto& c : cases) {
    auto call = invoke(app, "agent_login", c.args);
    EXPECT_TRUE(call.taken);
    EXPECT_EQ(call.wait(), c.reply) << c.args;
  }
  auto bytes = invoke_bytes(app, "agent_login", "codex");
  EXPECT_EQ(bytes.wait(), err("invalid args `provider` for command `agent_login`: command "
                              "agent_login expected a value for key provider but the IPC call "
                              "used a bytes payload"));
}

TEST_F(AgentCommands, SignInRunsTheProgramFoundAlongTheSearchPath) {
  EXPECT_EQ(invoke(app, "agent_login", R"({"provider":"codex"})").wait(),
            err("The sign-in did not finish. Run `codex login` in a terminal instead."));
  // The map form {"claude":null} is accepted as well, and a successful sign-in replies with null.
  EXPECT_EQ(invoke(app, "agent_login", R"({"provider":{"claude":null}})").wait(), ok("null"));
  // Still one probe, so the stored search path outlives each test's HeadlessApp.
  EXPECT_EQ(probe_runs(), 1);
}

}  // namespace
}  // namespace quorvane::agent
