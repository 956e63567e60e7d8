#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/write.hpp>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/tasks.hpp"

namespace quorvane::process {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::numbers_in;
using testing_support::run_to_end;
using testing_support::running;
using testing_support::Scratch;
using testing_support::SharedScratch;

Command sh(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

bool process_exists(int pid) {
  return ::kill(pid, 0) == 0;
}

// A grandchild's pid, once the script has written it.
int grandchild_of(const std::filesystem::path& pid_file) {
  const auto pids = numbers_in(pid_file);
  EXPECT_EQ(pids.size(), 1u) << pid_file;
  return pids.empty() ? 0 : pids[0];
}

TEST(ChildProcess, ArgumentsGoThroughExactlyWithoutAShell) {
  Command command = sh(R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  command.args.insert(command.args.end(), {"name", "a b", "$HOME", "'q'", "", "*"});
  auto captured = run_to_end(run_and_capture(command, 10s));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out, "[a b][$HOME]['q'][][*]");
  EXPECT_TRUE(captured->status.success());
}

TEST(ChildProcess, EnvironmentOverridesWorkingDirectoryAndStatus) {
  Scratch scratch;
  ::setenv("QUORVANE_TEST_INHERITED", "kept", 1);
  Command command = sh(
      R"x(printf '%s|%s|%s' "$QUORVANE_TEST_INHERITED" "$PATH" "$(pwd)"; echo oops >&2; exit 7)x");
  command.env = {{"PATH", "/only/this"}};
  command.cwd = scratch.path();
  auto captured = run_to_end(run_and_capture(command, 10s));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out,
            "kept|/only/this|" + std::filesystem::canonical(scratch.path()).string());
  EXPECT_EQ(captured->err, "oops\n");
  EXPECT_EQ(captured->status.code, 7);
  EXPECT_FALSE(captured->status.success());
}

TEST(ChildProcess, SignalEndIsNoSuccess) {
  auto captured = run_to_end(run_and_capture(sh("kill -TERM $$"), 10s));
  ASSERT_TRUE(captured);
  EXPECT_FALSE(captured->status.code);
  EXPECT_EQ(captured->status.signal, SIGTERM);
  EXPECT_FALSE(captured->status.success());
}

TEST(ChildProcess, StartFailuresCarryTheSystemText) {
  Scratch scratch;
  const auto plain = scratch.write("not-executable", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::filesystem::path program;
    std::string text;
  };
  const Case cases[] = {
      {plain, "Permission denied (os error 13)"},
      {scratch.path() / "missing", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Command command;
    command.program = c.program;
    auto child = Child::spawn(command);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.text);
    auto captured = run_to_end(run_and_capture(command, 10s));
    ASSERT_FALSE(captured) << c.program;
    EXPECT_EQ(captured.error(), CaptureFailure::not_started) << c.program;
  }
  Command in_missing_dir = sh("true");
  in_missing_dir.cwd = scratch.path() / "nowhere";
  auto child = Child::spawn(in_missing_dir);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, LargeOutputOnBothStreamsIsReadWhileWaiting) {
  // Far more than a pipe holds on each stream: a sequential reader would dead-lock.
  auto captured = run_to_end(run_and_capture(
      sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero"),
      20s, 4000000));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out.size(), 4000000u);
  EXPECT_EQ(captured->err.size(), 2000000u);
}

TEST(ChildProcess, OutputPastWhatIsKeptIsReadAndDroppedAndTheExitStillCounts) {
  // Far more than a pipe holds past what is kept: the program ends only if the rest is read.
  const std::string script =
      "printf 'first '; head -c 3000000 /dev/zero | tr '\\0' o; "
      "printf 'error ' >&2; head -c 2000000 /dev/zero | tr '\\0' e >&2; exit 5";
  auto captured = run_to_end(run_and_capture(sh(script), 20s, 8));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out, "first oo");
  EXPECT_EQ(captured->err, "error ee");
  EXPECT_EQ(captured->status.code, 5);

  // Unless told otherwise, the first kMaxCapturedBytes of each stream.
  captured = run_to_end(run_and_capture(
      sh("head -c " + std::to_string(3 * kMaxCapturedBytes) + " /dev/zero | tee /dev/stderr"),
      20s));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->out, std::string(kMaxCapturedBytes, '\0'));
  EXPECT_EQ(captured->err, std::string(kMaxCapturedBytes, '\0'));
  EXPECT_TRUE(captured->status.success());
}

TEST(ChildProcess, PipedStdinReachesTheChild) {
  Command command = sh("cat; echo end");
  command.in = Stdio::piped;
  command.out = Stdio::piped;
  auto child = Child::spawn(command);
  ASSERT_TRUE(child);
  auto result = run_to_end([&]() -> Task<std::pair<std::string, ExitStatus>> {
    {
      auto in = child->take_stdin();
      co_await asio::async_write(*in, asio::buffer(std::string("prompt\n")), asio::use_awaitable);
    }  // closing our end ends the child's input
    auto out = child->take_stdout();
    auto text = co_await read_to_end(*out, kMaxCapturedBytes);
    auto status = co_await child->wait();
    co_return std::pair{*text, *status};
  }());
  EXPECT_EQ(result.first, "prompt\nend\n");
  EXPECT_TRUE(result.second.success());
  EXPECT_TRUE(child->exited());
  EXPECT_TRUE(run_to_end(child->wait())->success());  // the status is kept
  // Not reaped until told: the id still names the child's group.
  EXPECT_TRUE(process_exists(child->pid()));
  child->reap();
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(process_exists(child->pid()));
  EXPECT_TRUE(child->kill());  // nothing left to kill
}

TEST(ChildProcess, OnlyTheThreeStandardDescriptorsReachTheChild) {
  // A descriptor the host left inheritable on purpose still stays out of the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto captured = run_to_end(run_and_capture(sh("ls /proc/self/fd"), 10s));
  ::close(leaky);
  ASSERT_TRUE(captured);
  // ls itself opens one descriptor for the listing.
  std::vector<std::string> fds;
  std::istringstream lines(captured->out);
  for (std::string line; std::getline(lines, line);)
    fds.push_back(line);
  ASSERT_GE(fds.size(), 3u);
  EXPECT_LE(fds.size(), 4u) << captured->out;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
}

TEST(ChildProcess, EveryChildLeadsItsOwnGroupAndSession) {
  auto captured = run_to_end(run_and_capture(sh("ps -o pid=,pgid=,sid= -p $$"), 10s));
  ASSERT_TRUE(captured);
  std::istringstream fields(captured->out);
  int pid = 0, pgid = 0, sid = 0;
  fields >> pid >> pgid >> sid;
  EXPECT_EQ(pid, pgid);
  EXPECT_EQ(pid, sid);
  EXPECT_NE(pgid, ::getpgrp());
}

TEST(ChildProcess, DroppingARunningChildKillsItsWholeGroupAndReapsIt) {
  Scratch scratch;
  const auto grandchild_pid = scratch.path() / "grandchild";
  // A launcher that runs the real program as its own child, as npm's codex does.
  Command command = sh("sleep 300 & echo $! > '" + grandchild_pid.string() + "'; wait");
  int pid = 0;
  int grandchild = 0;
  {
    auto child = Child::spawn(command);
    ASSERT_TRUE(child);
    pid = child->pid();
    grandchild = grandchild_of(grandchild_pid);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !running(grandchild); }));
  // Reaped by the host, not left as a zombie.
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
}

TEST(ChildProcess, KillEndsTheGroupAndWaitReportsTheSignal) {
  Command command = sh("sleep 300 & wait");
  auto child = Child::spawn(command);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->kill());
  auto status = run_to_end(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  child->reap();
  EXPECT_FALSE(process_exists(child->pid()));
}

TEST(ChildProcess, KillAndReapEndsTheWholeGroupBeforeItReturns) {
  Scratch scratch;
  const auto pid_file = scratch.path() / "pid";
  // Before and after the leader has exited: the zombie leader still names the group.
  for (const char* leader_then : {"wait", "exit 0"}) {
    std::filesystem::remove(pid_file);
    auto child =
        Child::spawn(sh("sleep 300 & echo $! > '" + pid_file.string() + "'; " + leader_then));
    ASSERT_TRUE(child);
    const int left = grandchild_of(pid_file);
    ASSERT_TRUE(running(left));
    run_to_end(child->kill_and_reap());
    EXPECT_TRUE(child->reaped()) << leader_then;
    EXPECT_FALSE(process_exists(child->pid())) << leader_then;
    EXPECT_TRUE(eventually([&] { return !running(left); })) << leader_then;
  }
}

TEST(ChildProcess, TheLimitKillsAProgramThatNeverEndsWithItsWholeGroup) {
  // The grandchild holds the output pipes open: only killing the group ends the capture, also
  // when the program itself has exited long before the limit.
  for (const char* leader_then : {"wait", "exit 0"}) {
    Scratch scratch;
    const auto pid_file = scratch.path() / "pid";
    const auto started = std::chrono::steady_clock::now();
    auto captured = run_to_end(run_and_capture(
        sh("sleep 300 & echo $! > '" + pid_file.string() + "'; " + leader_then), 300ms));
    ASSERT_FALSE(captured) << leader_then;
    EXPECT_EQ(captured.error(), CaptureFailure::timed_out) << leader_then;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << leader_then;
    const int grandchild = grandchild_of(pid_file);
    ASSERT_GT(grandchild, 0) << leader_then;
    EXPECT_TRUE(eventually([&] { return !running(grandchild); })) << leader_then;
  }
}

TEST(ChildProcess, AnExitedLeaderKeepsItsGroupReachableUntilReaped) {
  Scratch scratch;
  const auto pid_file = scratch.path() / "pid";
  const Command leaves_one_behind = sh("sleep 300 & echo $! > '" + pid_file.string() + "'");

  {  // Dropped before it was reaped: what it left behind is killed with it.
    auto child = Child::spawn(leaves_one_behind);
    ASSERT_TRUE(child);
    ASSERT_TRUE(run_to_end(child->wait())->success());
    const int left = grandchild_of(pid_file);
    ASSERT_TRUE(running(left));
    ASSERT_TRUE(child->kill());  // the zombie leader still names the group
    EXPECT_TRUE(eventually([&] { return !running(left); }));
  }
  std::filesystem::remove(pid_file);
  {  // Reaped after it ended by itself: what it left running on purpose lives on.
    auto child = Child::spawn(leaves_one_behind);
    ASSERT_TRUE(child);
    ASSERT_TRUE(run_to_end(child->wait())->success());
    const int left = grandchild_of(pid_file);
    child->reap();
    const int leader = child->pid();
    child = Child::spawn(sh("true"));    // the old handle goes
    std::this_thread::sleep_for(100ms);  // time for a kill of the old group, which must not come
    EXPECT_TRUE(running(left));
    EXPECT_FALSE(process_exists(leader));
    ::kill(left, SIGKILL);
  }
}

TEST(ChildProcess, ANulCannotBeHandedToAProgramSoNothingStarts) {
  Scratch scratch;
  const auto marker = scratch.path() / "ran";
  const Command runs = sh("touch '" + marker.string() + "'");
  using namespace std::string_literals;
  struct Case {
    const char* where;
    Command command;
  };
  std::vector<Case> cases = {{"program", runs}, {"argument", runs}, {"key", runs}, {"value", runs}};
  cases[0].command.program = "/bin/sh\0ignored"s;
  cases[1].command.args.push_back("before\0after"s);
  cases[2].command.env = {{"A\0B"s, "1"}};
  cases[3].command.env = {{"A", "before\0after"s}};
  for (const auto& c : cases) {
    auto child = Child::spawn(c.command);
    ASSERT_FALSE(child) << c.where;
    EXPECT_EQ(child.error(), "Invalid argument (os error 22)") << c.where;
  }
  std::this_thread::sleep_for(100ms);  // time for a start, which must not happen, to show
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The host's last act: every group it started ends, and nothing more starts. Run in a process
// of its own, since the host never starts a child again afterwards.
TEST(ChildProcessDeathTest, KillEveryGroupEndsEveryChildAndWhatItStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedScratch scratch("QUORVANE_CHILD_PROCESS_FOLDER");
  EXPECT_EXIT(
      {
        std::vector<Child> children;
        std::vector<std::filesystem::path> pid_files;
        for (int i = 0; i < 3; ++i) {
          pid_files.push_back(scratch.path() / std::to_string(i));
          auto child =
              Child::spawn(sh("sleep 300 & echo $! > '" + pid_files.back().string() + "'; wait"));
          if (!child) std::_Exit(2);
          children.push_back(std::move(*child));
        }
        std::vector<int> pids;
        for (const auto& file : pid_files)
          pids.push_back(grandchild_of(file));
        for (const auto& child : children)
          pids.push_back(child.pid());
        kill_every_group();
        for (int pid : pids)
          if (!eventually([&] { return !running(pid); })) std::_Exit(3);
        auto late = Child::spawn(sh("true"));
        std::_Exit(!late && late.error() == "Operation canceled (os error 125)" ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::process
