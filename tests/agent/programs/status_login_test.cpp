/*
 * Runs agent_status and agent_login against fake claude and codex shell scripts, written into a
 * scratch bin folder that alone forms the search path. The claude status is read from the JSON
 * printed for `auth status --json`, and the codex status from the exit and first line of `login
 * status`. Each program runs under the time limit, and the memory kept for its output stays
 * bounded. Sign-in runs `claude auth login` or `codex login` with null streams, and every failure
 * becomes one of a few fixed messages.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "agent/login.hpp"
#include "agent/status.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/resident_memory.hpp"
#include "support/scratch.hpp"
#include "support/tasks.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::numbers_in;
using testing_support::read_file;
using testing_support::run_to_end;
using testing_support::running;
using testing_support::Scratch;

// A program not found on the search path.
constexpr const char* kNotInstalled =
    R"({"installed":false,"signedIn":false,"plan":null,"detail":null})";
// Found, but nothing readable came back. A program that cannot run, is killed or prints unreadable
// JSON gives this too.
constexpr const char* kInstalledOnly =
    R"({"installed":true,"signedIn":false,"plan":null,"detail":null})";

// Drives the sign-in task to its end, with a default limit of 10 s.
Result<void> run_login(Provider provider, const std::string& search_path,
                       std::chrono::steady_clock::duration limit = 10s) {
  return run_to_end(agent_login(provider, search_path, limit));
}

// Fake agent programs in a private folder that alone makes up the search path.
class FakePrograms : public ::testing::Test {
 protected:
  // Each call replaces the script under bin/ with the given body; mode 0644 leaves it findable but
  // not executable.
  void program(const std::string& name, const std::string& body, int mode = 0755) {
    scratch.write("bin/" + name, "#!/bin/sh\n" + body + "\n", mode);
  }
  std::string search_path() const { return (scratch.path() / "bin").string(); }
  std::string status_json(std::chrono::steady_clock::duration limit = 10s) {
    return compact(to_json(run_to_end(agent_status(search_path(), limit))));
  }
  // Each helper runs a full agent_status; claude_json and codex_json keep just one key of the
  // result.
  std::string claude_json() {
    return compact(to_json(run_to_end(agent_status(search_path(), 10s)).claude));
  }
  std::string codex_json() {
    return compact(to_json(run_to_end(agent_status(search_path(), 10s)).codex));
  }
  std::string read(const std::string& relative) { return read_file(scratch.path() / relative); }

  Scratch scratch;
};

TEST_F(FakePrograms, NeitherInstalledGivesTheEmptyStatusUnderBothKeys) {
  EXPECT_EQ(status_json(),
            R"({"claude":{"installed":false,"signedIn":false,"plan":null,"detail":null},)"
            R"("codex":{"installed":false,"signedIn":false,"plan":null,"detail":null}})");
}

TEST_F(FakePrograms, ClaudeStatusIsReadFromItsJson) {
  struct Case {
    const char* what;
    std::string body;
    std::string status;
  };
  // Standard output and then standard error are read as one text, from its first brace to the end,
  // and that text must be one JSON object plus whitespace. A brace in a notice, text after the
  // object or a second object leaves only installed set. Members of the wrong type count as
  // missing, loggedIn must be the value true itself, the exit status is ignored, and invalid UTF-8
  // is replaced.
  const Case cases[] = {
      {"signed in, with plan and way of signing in",
       R"(echo '{"loggedIn":true,"subscriptionType":"max","authMethod":"claude.ai"}')",
       R"({"installed":true,"signedIn":true,"plan":"max","detail":"claude.ai"})"},
      {"a notice before the JSON",
       R"(echo 'Update available: 9.9 {soon}'; echo; echo '{"loggedIn":true}')", kInstalledOnly},
      {"a notice without braces before the JSON",
       R"(echo 'Update available'; echo '{"loggedIn":true,"authMethod":"x"}')",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":"x"})"},
      {"text on standard error after the JSON", R"(echo '{"loggedIn":true}'; echo warn >&2)",
       kInstalledOnly},
      {"blank standard error", R"(echo '{"loggedIn":true}'; printf ' \n\t' >&2)",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":null})"},
      {"JSON on standard error only", R"(echo '  {"loggedIn":true}' >&2)",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":null})"},
      {"null without a brace", "echo null", kInstalledOnly},
      {"an array of numbers", "echo '[1, 2]'", kInstalledOnly},
      {"trailing text after the object", R"(echo '{"loggedIn":true} and more')", kInstalledOnly},
      {"two objects", R"(echo '{"loggedIn":true}{}')", kInstalledOnly},
      {"nothing at all", "true", kInstalledOnly},
      {"\"loggedIn\" as a string, other members still read",
       R"(echo '{"loggedIn":"true","subscriptionType":"pro","authMethod":"oauth"}')",
       R"({"installed":true,"signedIn":false,"plan":"pro","detail":"oauth"})"},
      {"members of other types count as missing",
       R"(echo '{"loggedIn":1,"subscriptionType":null,"authMethod":["a"]}')", kInstalledOnly},
      {"a failure exit is read all the same",
       R"(echo '{"loggedIn":false,"authMethod":"none"}'; exit 1)",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"none"})"},
      {"invalid UTF-8 inside a member", R"(printf '{"loggedIn":true,"authMethod":"a\377b"}')",
       "{\"installed\":true,\"signedIn\":true,\"plan\":null,\"detail\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"the program's PATH is the search path", R"(printf '{"authMethod":"%s"}' "$PATH")",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":")" + search_path() + "\"}"},
      {"the arguments", R"(printf '{"authMethod":"%s"}' "$*")",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"auth status --json"})"},
      {"standard input is the null device",
       R"x(printf '{"authMethod":"%s"}' "$(/usr/bin/readlink /proc/self/fd/0)")x",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"/dev/null"})"},
  };
  // The same script path is rewritten for each case, and each case runs agent_status afresh.
  for (const auto& c : cases) {
    program("claude", c.body);
    EXPECT_EQ(claude_json(), c.status) << c.what;
  }
}

TEST_F(FakePrograms, CodexStatusIsItsExitAndFirstLine) {
  struct Case {
    const char* what;
    std::string body;
    std::string status;
  };
  // Signed in means exit 0. The detail is the first line that is not blank, with leading blanks
  // and a trailing CR removed, taken from standard output before standard error; it is null when
  // nothing was printed. A signal counts as not signed in, and output after the first line is not
  // kept.
  const Case cases[] = {
      {"exit 0 and nothing printed", "exit 0",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":null})"},
      {"signed in", "echo 'Logged in using ChatGPT'",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":"Logged in using ChatGPT"})"},
      {"one line on standard error", "echo 'Not logged in' >&2; exit 1",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"Not logged in"})"},
      {"CR LF lines", R"(printf 'Logged in using an API key\r\nsecond\r\n')",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":"Logged in using an API key"})"},
      {"one line with CR only at its end", R"(printf 'one\r')",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":"one"})"},
      {"leading blank lines are trimmed", R"(printf '\n\n  first\nsecond\n'; exit 2)",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"first"})"},
      {"output then error output", R"(echo out; echo err >&2; exit 1)",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"out"})"},
      {"ended by a signal", R"(echo 'bye'; kill -9 $$)",
       R"({"installed":true,"signedIn":false,"plan":null,"detail":"bye"})"},
      {"the arguments", R"(echo "$*")",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":"login status"})"},
      {"far more output than is kept after the first line",
       "echo 'Logged in'; /usr/bin/head -c 3000000 /dev/zero",
       R"({"installed":true,"signedIn":true,"plan":null,"detail":"Logged in"})"},
  };
  for (const auto& c : cases) {
    program("codex", c.body);
    EXPECT_EQ(codex_json(), c.status) << c.what;
  }
}

// Both files are found without an execute bit, so both programs count as installed, but neither
// can run and give a status.
TEST_F(FakePrograms, ProgramsThatCannotRunAreInstalledOnly) {
  program("claude", R"(echo '{"loggedIn":true}')", 0644);
  program("codex", "exit 0", 0644);
  EXPECT_EQ(status_json(),
            std::string(R"({"claude":)") + kInstalledOnly + R"(,"codex":)" + kInstalledOnly + "}");
}

TEST_F(FakePrograms, AStatusProgramThatNeverExitsIsKilledAndTheOtherIsNotHeldUp) {
  const auto pid_file = scratch.path() / "pid";
  program("claude", R"(echo '{"loggedIn":true}'; /bin/sleep 300 & echo $! > ')" +
                        pid_file.string() + "'; wait");
  program("codex", "echo 'Logged in'");
  const auto started = std::chrono::steady_clock::now();
  // claude prints its JSON but never exits, so at the 500 ms limit it is killed and its output
  // dropped. codex ended at once and is still answered.
  EXPECT_EQ(status_json(500ms),
            std::string(R"({"claude":)") + kInstalledOnly +
                R"(,"codex":{"installed":true,"signedIn":true,"plan":null,"detail":"Logged in"}})");
  // The whole answer comes long before the 300 s sleep would end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const auto sleeper = numbers_in(pid_file);
  ASSERT_EQ(sleeper.size(), 1u);
  ASSERT_GT(sleeper[0], 0);
  // The sleeper is killed along with the claude script.
  EXPECT_TRUE(eventually([&] { return !running(sleeper[0]); }));
}

TEST_F(FakePrograms, StatusProgramsThatWriteWithoutEndAreAnsweredWithinTheLimit) {
  // One floods its standard output, the other its standard error, and neither ever ends: the
  // host keeps a bounded part of each stream and answers at the limit.
  program("claude", "exec /usr/bin/yes");
  program("codex", "exec /usr/bin/yes 1>&2");
  // The answer may come up to 3 s after the 2 s limit, and resident growth must stay below 64 MiB
  // while yes writes without pause.
  constexpr auto kLimit = 2s;
  testing_support::reset_resident_peak();
  const auto before = testing_support::resident_bytes("VmRSS");
  ASSERT_TRUE(before);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status_json(kLimit),
            std::string(R"({"claude":)") + kInstalledOnly + R"(,"codex":)" + kInstalledOnly + "}");
  const auto took = std::chrono::steady_clock::now() - started;
  const auto peak = testing_support::resident_bytes("VmHWM");
  ASSERT_TRUE(peak);
  // For information only; no expectation depends on this output.
  std::printf("answered after %.2f s; resident growth %.1f MiB\n",
              std::chrono::duration<double>(took).count(),
              static_cast<double>(*peak - *before) / (1 << 20));
  EXPECT_LT(took, kLimit + 3s);
  EXPECT_LT(*peak - *before, std::size_t{64} << 20);
}

TEST_F(FakePrograms, SignInAnswersWithTheFourMessages) {
  struct Case {
    const char* what;
    Provider provider;
    std::string body;
    int mode;
    std::optional<std::string> error;
  };
  // Exit 0 is success. A non-zero exit or a signal gives the did-not-finish message, which names
  // the command to run in a terminal, and a program that cannot start gives the system error with
  // its number.
  const Case cases[] = {
      {"claude signed in", Provider::claude, "exit 0", 0755, std::nullopt},
      {"codex signed in", Provider::codex, "exit 0", 0755, std::nullopt},
      {"claude needs a terminal", Provider::claude, "exit 1", 0755,
       "The sign-in did not finish. Run `claude auth login` in a terminal instead."},
      {"codex needs a terminal", Provider::codex, "echo no tty >&2; exit 1", 0755,
       "The sign-in did not finish. Run `codex login` in a terminal instead."},
      {"ended by a signal", Provider::codex, "kill -TERM $$", 0755,
       "The sign-in did not finish. Run `codex login` in a terminal instead."},
      {"no execute permission", Provider::claude, "exit 0", 0644,
       "claude did not start: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    // Clearing bin/ between cases leaves only this case's program on the search path.
    std::filesystem::remove_all(scratch.path() / "bin");
    program(std::string(program_name(c.provider)), c.body, c.mode);
    auto result = run_login(c.provider, search_path());
    if (c.error) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    }
  }
}

TEST_F(FakePrograms, SignInOfAMissingProgramStartsNothing) {
  // Only claude exists, and it would create the started file if it ran. The file's absence shows
  // that the missing codex stopped the sign-in before any process started.
  program("claude", "/usr/bin/touch '" + (scratch.path() / "started").string() + "'");
  auto result = run_login(Provider::codex, search_path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "codex is not installed on this computer.");
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "started"));
  // An empty search path finds nothing either.
  EXPECT_EQ(run_login(Provider::claude, "").error(), "claude is not installed on this computer.");
}

TEST_F(FakePrograms, SignInRunsTheProgramWithNullStreamsAndTheSearchPath) {
  const std::string record = (scratch.path() / "record").string();
  // The shell's own descriptors are read through /proc/$$ while the record goes to fd 3.
  program("claude", "exec 3>'" + record + "'; echo \"$*\" >&3; echo \"$PATH\" >&3; " +
                        "fds=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); " +
                        "echo \"$fds\" >&3");
  // The record holds the arguments, the search path as PATH, then /dev/null for standard input,
  // output and error; the script writes it through fd 3 because those three streams are null.
  ASSERT_TRUE(run_login(Provider::claude, search_path()));
  EXPECT_EQ(read("record"), "auth login\n" + search_path() + "\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(FakePrograms, NobodyFinishingTheSignInKillsTheProgramAtTheDeadline) {
  const auto pid_file = scratch.path() / "pid";
  program("codex", "/bin/sleep 300 & echo $! > '" + pid_file.string() + "'; wait");
  const auto started = std::chrono::steady_clock::now();
  // With a 300 ms deadline and a script waiting on a 300 s sleep, the sign-in ends with the
  // timeout message, and the sleeper is killed too.
  auto result = run_login(Provider::codex, search_path(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Nobody finished the sign-in in time.");
  const auto sleeper = numbers_in(pid_file);
  ASSERT_EQ(sleeper.size(), 1u);
  ASSERT_GT(sleeper[0], 0);
  EXPECT_TRUE(eventually([&] { return !running(sleeper[0]); }));
}

}  // namespace
}  // namespace quorvane::agent
