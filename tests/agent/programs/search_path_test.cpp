/*
 * Tests how the agents' search path is made. login_shell_part cuts the shell's answer out of its
 * output. build joins that answer with the host's own PATH, two fixed install directories and four
 * directories under the home folder, and drops empty and repeated entries. compute runs the login
 * shell under a time limit and falls back to the own PATH when the shell gives no answer.
 * find_program and home_dir are tested on their own, and the last test checks that a OnceText cell
 * whose first caller is abandoned kills that caller's shell and lets the next caller compute.
 */
#include "agent/search_path.hpp"

#include <signal.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/first_of.hpp"
#include "base/once_text.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/resident_memory.hpp"
#include "support/scratch.hpp"
#include "support/tasks.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using namespace search_path_detail;
using testing_support::eventually;
using testing_support::numbers_in;
using testing_support::running;
using testing_support::Scratch;

// Appended after the shell's entries and the own entries, each one only if no earlier entry equals
// it by same_path.
const std::string kFixed = "/opt/homebrew/bin:/usr/local/bin";

// Sets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable. The previous value, if there is one, is copied so that the
  // destructor can restore it, or unset the variable again.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SearchPath, TheLoginShellPartIsBetweenTheFirstStartMarkerAndTheNextEndMarker) {
  struct Case {
    std::string output;
    std::string part;
  };
  // The first start marker counts, and the text up to the next end marker after it is kept as it
  // is. An end marker before the start is ignored, a missing marker on either side gives an empty
  // part, and invalid UTF-8 is replaced.
  const Case cases[] = {
      {"Welcome!\n__QUORVANE_PATH__/a:/b__QUORVANE_END__\nbye\n", "/a:/b"},
      {"__QUORVANE_PATH__ /a: __QUORVANE_END__", " /a: "},  // not trimmed
      {"__QUORVANE_PATH__/x__QUORVANE_PATH__/y__QUORVANE_END__", "/x__QUORVANE_PATH__/y"},
      {"__QUORVANE_END__ __QUORVANE_PATH__/a__QUORVANE_END__", "/a"},
      {"__QUORVANE_PATH____QUORVANE_END__", ""},
      {"__QUORVANE_PATH__/a", ""},
      {"/a__QUORVANE_END__", ""},
      {"", ""},
      {"__QUORVANE_PATH__/\xff/a__QUORVANE_END__", "/\xEF\xBF\xBD/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(login_shell_part(c.output), c.part) << c.output;
}

TEST(SearchPath, EntriesAreJoinedWithoutEmptyOrRepeatedPaths) {
  struct Case {
    const char* what;
    std::string shell_part;
    std::optional<std::string> path, home;
    std::string expected;
  };
  // Added only when a home is given; a home with a trailing slash gives no doubled slash.
  const std::string home_dirs =
      ":/Users/me/.local/bin:/Users/me/.claude/local:/Users/me/.bun/bin:/Users/me/.npm-global/bin";
  // The order is shell part, own PATH, fixed directories, home directories. In the second case
  // every own entry except /usr/local/../bin equals a shell entry by components, so only that one
  // survives. When the home holds a colon, the own PATH comes back verbatim, empty entries
  // included, and the shell part and fixed directories are dropped; the result is empty when the
  // own PATH is unset.
  const Case cases[] = {
      {"empty entries dropped", "/a::/b", std::nullopt, std::nullopt, "/a:/b:" + kFixed},
      {"own repeats dropped, the shell's position kept", "/usr/bin:/bin",
       "/bin:/usr/bin/:/usr//bin:/usr/./bin:/usr/local/../bin", std::nullopt,
       "/usr/bin:/bin:/usr/local/../bin:" + kFixed},
      {"fixed entry reported by the shell", "/usr/local/bin/:/x", "", std::nullopt,
       "/usr/local/bin/:/x:/opt/homebrew/bin"},
      {"case and links are literal", "/Usr/Bin", "/usr/bin", std::nullopt,
       "/Usr/Bin:/usr/bin:" + kFixed},
      {"leading dot kept apart", "./bin", "bin:./bin/", std::nullopt, "./bin:bin:" + kFixed},
      {"home ending in a slash", "", "/bin", "/Users/me/", "/bin:" + kFixed + home_dirs},
      {"home without a slash", "", "/bin", "/Users/me", "/bin:" + kFixed + home_dirs},
      {"empty home", "", "", "", kFixed + ":.local/bin:.claude/local:.bun/bin:.npm-global/bin"},
      {"home holding a colon", "/s", "/own::/own", "/Users/a:b", "/own::/own"},
      {"home holding a colon, own PATH unset", "/s", std::nullopt, "/a:b", ""},
      {"own PATH not UTF-8 counts as empty", "/s", "/bin:/\xff", std::nullopt, "/s:" + kFixed},
      {"home not UTF-8 is replaced", "", "", "/h\xff",
       kFixed + ":/h\xEF\xBF\xBD/.local/bin:/h\xEF\xBF\xBD/.claude/local:/h\xEF\xBF\xBD/.bun/bin:"
                "/h\xEF\xBF\xBD/.npm-global/bin"},
  };
  // The first member, the shell variable, plays no part in these expectations.
  for (const auto& c : cases)
    EXPECT_EQ(build(c.shell_part, Inputs{std::nullopt, c.path, c.home}), c.expected) << c.what;
}

// Trailing slashes, doubled slashes and `.` components are ignored. `..` is not resolved, a
// leading `./` keeps a relative path apart from the bare one, and case counts.
TEST(SearchPath, PathEqualityGoesByComponents) {
  EXPECT_TRUE(same_path("/usr/bin", "/usr/bin/"));
  EXPECT_TRUE(same_path("/usr/bin", "/usr//bin"));
  EXPECT_TRUE(same_path("/usr/bin", "/usr/./bin/."));
  EXPECT_TRUE(same_path("./a", ".//a"));
  EXPECT_FALSE(same_path("/usr/local/../bin", "/usr/bin"));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/a", "a"));
  EXPECT_FALSE(same_path("/A", "/a"));
}

// Fake login shells: small scripts that run the probe with a PATH of their own.
class LoginShell : public ::testing::Test {
 protected:
  // Each call writes a fresh numbered script, so one case never overwrites another case's shell.
  std::string shell(const std::string& body) {
    return scratch.write("shell-" + std::to_string(++count_), "#!/bin/sh\n" + body).string();
  }
  // No home is passed, so the result never holds the home directories; run_to_end drives the task
  // to its value.
  std::string compute_with(std::optional<std::string> shell_var,
                           std::chrono::steady_clock::duration limit = 5s) {
    return testing_support::run_to_end(
        compute(Inputs{std::move(shell_var), own, std::nullopt}, limit));
  }

  Scratch scratch;
  std::optional<std::string> own = "/own/bin";  // the host's PATH
  int count_ = 0;
};

TEST_F(LoginShell, ShellOutputDecidesTheFirstEntries) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // The own PATH and the fixed directories come after whatever the shell reported.
  const std::string tail = ":/own/bin:" + kFixed;
  // Only standard output counts. The markers are read even when the shell exits with a failure or
  // is killed after printing them, and without markers the result is the own PATH and the fixed
  // directories alone.
  const Case cases[] = {
      {"greetings around the markers, probe run as given",
       R"(echo "Good morning $1"; PATH=/login/a:/login/b; eval "$2"; echo bye; echo noise >&2)",
       "/login/a:/login/b" + tail},
      {"start marker twice", R"(printf '__QUORVANE_PATH__/x\n__QUORVANE_PATH__/y__QUORVANE_END__')",
       "/x\n__QUORVANE_PATH__/y" + tail},
      {"failing exit with markers", "PATH=/failed; eval \"$2\"; exit 3", "/failed" + tail},
      {"no markers", "echo /login/a", "/own/bin:" + kFixed},
      {"markers on standard error only", "PATH=/err; eval \"$2\" >&2", "/own/bin:" + kFixed},
      {"killed by a signal after printing", "PATH=/sig; eval \"$2\"; kill -9 $$", "/sig" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_with(shell(c.body)), c.expected) << c.what;
}

// An empty SHELL, a path to nothing, a directory and a file without execute permission all fall
// back to the own PATH and the fixed directories.
TEST_F(LoginShell, AShellThatCannotStartLeavesOwnPathAndInstallDirectories) {
  const std::string fallback = "/own/bin:" + kFixed;
  EXPECT_EQ(compute_with(std::string()), fallback);                          // SHELL empty
  EXPECT_EQ(compute_with((scratch.path() / "nothing").string()), fallback);  // names nothing
  EXPECT_EQ(compute_with(scratch.path().string()), fallback);                // a directory
  EXPECT_EQ(compute_with(scratch.write("plain", "#!/bin/sh\n", 0644).string()), fallback);
}

TEST_F(LoginShell, ABareNameIsLookedUpAlongTheHostsPath) {
  // In a/ a directory by the name, in a2/ a file without execute permission, in b/ and c/ shells
  // that each report a PATH of their own.
  const auto dir = scratch.path();
  std::filesystem::create_directories(dir / "a" / "qsh");
  scratch.write("a2/qsh", "#!/bin/sh\nPATH=/from-a2; eval \"$2\"", 0644);
  scratch.write("b/qsh", "#!/bin/sh\nPATH=/from-b; eval \"$2\"");
  scratch.write("c/qsh", "#!/bin/sh\nPATH=/from-c; eval \"$2\"");
  const std::string in_a = (dir / "a").string(), in_a2 = (dir / "a2").string(),
                    in_b = (dir / "b").string(), in_c = (dir / "c").string();
  struct Case {
    const char* what;
    std::string path;
    std::string shell_part;  // empty: the shell was not found
  };
  // The directory in a/ and the non-executable file in a2/ are passed over, so b/ wins even though
  // c/ also has a shell. An empty PATH searches only the working directory, which holds no qsh.
  const Case cases[] = {
      {"the first executable file along PATH", in_a + ":" + in_a2 + ":" + in_b + ":" + in_c,
       "/from-b"},
      {"in PATH's order", in_c + ":" + in_b, "/from-c"},
      {"found nowhere", in_a + ":" + in_a2 + ":/nowhere", ""},
      {"an empty PATH is the working directory alone", "", ""},
  };
  for (const auto& c : cases) {
    own = c.path;
    // The own PATH still follows the shell's part; an empty own PATH adds no entry and leaves only
    // the fixed directories.
    const std::string rest = c.path.empty() ? kFixed : c.path + ":" + kFixed;
    EXPECT_EQ(compute_with(std::string("qsh")),
              c.shell_part.empty() ? rest : c.shell_part + ":" + rest)
        << c.what;
  }

  // Without PATH the system's default search path holds sh, which answers the probe.
  own = std::nullopt;
  // With PATH unset, the lookup of qsh fails and only the fixed directories remain. sh is found
  // there, and its answer adds entries.
  EXPECT_EQ(compute_with(std::string("qsh")), kFixed);
  EXPECT_NE(compute_with(std::string("sh")), kFixed);
}

TEST_F(LoginShell, ShellNotUtf8OrUnsetMeansZsh) {
  // zsh may or may not be installed: either way the result is what /bin/zsh gives.
  const std::string zsh = compute_with(std::string("/bin/zsh"));
  EXPECT_EQ(compute_with(std::nullopt), zsh);
  // Compared with what /bin/zsh gives, not with a fixed string. The script would report /never if
  // the name that is not valid UTF-8 were used as it stands.
  EXPECT_EQ(compute_with(shell("PATH=/never; eval \"$2\"") + "\xff"), zsh);
}

TEST_F(LoginShell, AShellThatNeverExitsIsKilledAtTheLimit) {
  const auto pid_file = scratch.path() / "pid";
  // It prints the markers and keeps its output open, with a child of its own doing the same.
  const std::string body =
      "PATH=/late; eval \"$2\"; /bin/sleep 300 & echo $! > '" + pid_file.string() + "'; wait";
  const auto started = std::chrono::steady_clock::now();
  // The markers were printed, but the shell had not exited by 400 ms, so they are not used and the
  // result is the fallback.
  EXPECT_EQ(compute_with(shell(body), 400ms), "/own/bin:" + kFixed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  const auto sleeper = numbers_in(pid_file);
  ASSERT_EQ(sleeper.size(), 1u);
  ASSERT_GT(sleeper[0], 0);
  // The kill at the limit reaches the shell's background child as well.
  EXPECT_TRUE(eventually([&] { return !running(sleeper[0]); }));
}

TEST_F(LoginShell, AShellThatPrintsFarMoreThanIsKeptAfterTheMarkersCostsNoMemory) {
  // Start-up files that print 256 MiB once the probe has answered: its markers still count.
  const std::string body =
      "PATH=/flood; eval \"$2\"; /usr/bin/head -c 268435456 /dev/zero; echo done >&2";
  testing_support::reset_resident_peak();
  const auto before = testing_support::resident_bytes("VmRSS");
  ASSERT_TRUE(before);
  // The markers printed before the flood still count, so the shell's /flood leads the result.
  EXPECT_EQ(compute_with(shell(body), 60s), "/flood:/own/bin:" + kFixed);
  const auto peak = testing_support::resident_bytes("VmHWM");
  ASSERT_TRUE(peak);
  // 64 << 20 bytes is 64 MiB, a quarter of the 268435456 bytes written, so most of the output is
  // never held in memory.
  EXPECT_LT(*peak - *before, std::size_t{64} << 20);
}

TEST_F(LoginShell, TheRealBashAnswersTheProbe) {
  // A login, interactive bash in a session of its own, with start-up files of a fresh home.
  ScopedEnv home("HOME", scratch.path().c_str());
  scratch.write(".bash_profile", "echo 'hello from profile'\nexport PATH=/from/profile:$PATH\n");
  const std::string result = compute_with(std::string("/bin/bash"));
  // The profile's entry comes first, which shows that bash ran its start-up file before the probe.
  EXPECT_TRUE(result.starts_with("/from/profile:")) << result;
  EXPECT_NE(result.find(":/own/bin:"), std::string::npos) << result;
}

TEST(FindProgram, TakesTheFirstRegularFileAlongThePath) {
  Scratch scratch;
  const auto dir = scratch.path();
  std::filesystem::create_directories(dir / "a" / "claude");  // a directory is skipped
  scratch.write("b/claude", "", 0644);                        // no execute bit: still found
  scratch.write("c/claude", "");
  std::filesystem::create_directories(dir / "d");
  std::filesystem::create_symlink(dir / "c" / "claude", dir / "d" / "claude");
  std::filesystem::create_directories(dir / "e");
  std::filesystem::create_symlink(dir / "missing", dir / "e" / "claude");

  const std::string a = (dir / "a").string(), b = (dir / "b").string(), d = (dir / "d").string(),
                    e = (dir / "e").string();
  // Unlike the shell lookup, find_program needs no execute bit, but it does skip directories and
  // dangling links. A link to a file is accepted, and the link's own path is returned.
  EXPECT_EQ(find_program("claude", a + ":" + b), dir / "b" / "claude");
  EXPECT_EQ(find_program("claude", e + ":" + d + "/"), d + "/claude");  // the link's own path
  EXPECT_EQ(find_program("claude", e + ":" + a), std::nullopt);
  EXPECT_EQ(find_program("codex", a + ":" + b + ":" + d), std::nullopt);
  // An empty search path is the working directory alone, which is expected to hold no claude.
  EXPECT_EQ(find_program("claude", ""), std::nullopt);
}

TEST(FindProgram, AnEmptyEntryIsTheWorkingDirectory) {
  Scratch scratch;
  scratch.write("codex", "");
  const auto previous = std::filesystem::current_path();
  // The working directory is changed for the whole process and put back afterwards. The relative
  // result shows that an empty entry is searched as the current directory.
  std::filesystem::current_path(scratch.path());
  EXPECT_EQ(find_program("codex", "/nonexistent::/other"), std::filesystem::path("codex"));
  EXPECT_EQ(find_program("codex", ""), std::filesystem::path("codex"));
  std::filesystem::current_path(previous);
}

// HOME is returned byte for byte, even when it is not UTF-8 and even when it is empty. USERPROFILE
// is read only when HOME is unset, and with neither variable set there is no home.
TEST(HomeDir, HomeThenUserProfileByteForByte) {
  {
    ScopedEnv home("HOME", "/h\xff/me"), profile("USERPROFILE", "/p");
    EXPECT_EQ(home_dir(), "/h\xff/me");
  }
  {
    ScopedEnv home("HOME", ""), profile("USERPROFILE", "/p");
    EXPECT_EQ(home_dir(), "");
  }
  {
    ScopedEnv home("HOME", nullptr), profile("USERPROFILE", "/p");
    EXPECT_EQ(home_dir(), "/p");
  }
  {
    ScopedEnv home("HOME", nullptr), profile("USERPROFILE", nullptr);
    EXPECT_EQ(home_dir(), std::nullopt);
  }
}

// The search path's cell when the caller computing it is given up during the probe.
TEST(SearchPath, AnAbandonedProbeKillsItsShellAndHandsThePermitOn) {
  Scratch scratch;
  const auto pid_file = scratch.path() / "shell-pid";
  // The script writes its own pid and then execs sleep, so the pid on file belongs to the process
  // that has to be killed.
  const auto hanging = scratch.write(
      "shell", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec /bin/sleep 300\n");
  // One cell shared by two callers. The first computes with a shell that never answers and is
  // abandoned; the second must then get the permit and compute its own value.
  OnceText cell;
  // Counts how many times the second caller's computation ran.
  std::atomic<int> second_computations = 0;

  // The first caller probes a shell that never answers, and is given up after a while.
  // Named: the task refers to what the lambda captured after this statement has ended.
  auto give_up_first = [&]() -> Task<bool> {
    OnceText::Compute probe = [&] {
      // A one-hour limit, so only abandonment, and not compute's own limit, can end this probe
      // within the test.
      return compute(Inputs{hanging.string(), "/own", std::nullopt}, 1h);
    };
    enum class First { got, given_up };
    // first_of settles with whichever finishes first, the cell's value or the 300 ms deadline.
    // With the shell silent, the deadline wins.
    auto outcome = co_await first_of<First>(cell.get(std::move(probe)),
                                            deadline_at(std::chrono::steady_clock::now() + 300ms));
    co_return outcome.is(First::given_up);
  };
  auto first = testing_support::start_task(give_up_first());
  // The second caller arrives while the first one computes (its shell has started), and waits
  // for the permit.
  EXPECT_FALSE(numbers_in(pid_file).empty());
  auto second = testing_support::start_task(cell.get([&]() -> Task<std::string> {
    ++second_computations;
    co_return "/second";
  }));
  EXPECT_TRUE(*first.get());  // abandoned
  EXPECT_EQ(**second.get(), "/second");
  // The second caller got the permit after the abandonment and computed exactly once.
  EXPECT_EQ(second_computations, 1);
  const auto shell_pid = numbers_in(pid_file);
  ASSERT_EQ(shell_pid.size(), 1u);
  ASSERT_GT(shell_pid[0], 0);
  // Abandoning the first caller killed its shell.
  EXPECT_TRUE(eventually([&] { return !running(shell_pid[0]); }));
  // The cell now holds /second, so a third caller gets that value and its own computation never
  // runs.
  EXPECT_EQ(
      *testing_support::run_to_end(cell.get([]() -> Task<std::string> { co_return "/third"; })),
      "/second");
}

}  // namespace
}  // namespace quorvane::agent
