// The guardian kills the groups the host still holds when the host is gone, however it went, and
// only those; a guardian that is gone or stuck never holds the host up.

#include "base/guardian.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scratch.hpp"
#include "support/tasks.hpp"

namespace quorvane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::numbers_in;
using testing_support::running;
using testing_support::SharedScratch;

constexpr const char* kSharedFolder = "QUORVANE_GUARDIAN_FOLDER";

Command sh(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// A shell line that writes `what` to `file` whole (written aside, then renamed).
std::string write_whole(const fs::path& file, const std::string& what) {
  return "echo " + what + " > '" + file.string() + ".tmp'; mv '" + file.string() + ".tmp' '" +
         file.string() + "'";
}

char state_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 'X';
  return line.at(line.rfind(')') + 2);
}

// The guardian among the children of this process's main thread, once it has taken its name.
int guardian_of_this_process() {
  int guardian = -1;
  eventually([&] {
    std::ifstream children("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    for (int pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "quorvane-guard") guardian = pid;
    }
    return guardian > 0;
  });
  return guardian;
}

// What each of the process's descriptors leads to, pipes without their numbers.
std::string descriptors_of(int pid) {
  std::map<int, std::string> seen;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("pipe:")) target = "pipe";
    seen[std::stoi(entry.path().filename().string())] = target;
  }
  std::string text;
  for (const auto& [fd, target] : seen)
    text += std::to_string(fd) + ":" + target + " ";
  return text;
}

constexpr const char* kGuardianDescriptors = "0:/dev/null 1:/dev/null 2:/dev/null 3:pipe ";

struct Ending {
  const char* name;
  int signal;                // 0: the host exits by itself, without its own end
  bool whole_group = false;  // the signal goes to the host's whole process group
};

void PrintTo(const Ending& ending, std::ostream* out) {
  *out << ending.name;
}

[[noreturn]] void end_as(const Ending& ending) {
  if (ending.whole_group) ::kill(0, ending.signal);
  if (ending.signal != 0) {
    std::signal(ending.signal, SIG_DFL);
    std::raise(ending.signal);
  }
  std::_Exit(0);
}

// A host holding three groups: one running (with a child of its own), one running that it is
// done with, and one whose leader ended, leaving a program behind on purpose, and was reaped.
// The guardian gets every signal a terminal sends the group, then the host ends. The host leads
// a process group of its own, as a shell's job does.
[[noreturn]] void host_with_groups(const Ending& ending, const fs::path& folder) {
  ::setpgid(0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::signal(SIGPIPE, SIG_IGN);
  start_guardian();
  const int guardian = guardian_of_this_process();
  auto held = Child::spawn(sh("sleep 300 & " + write_whole(folder / "held", "$$ $!") + "; wait"));
  auto released = Child::spawn(sh(write_whole(folder / "released", "$$") + "; exec sleep 300"));
  auto ended = Child::spawn(sh("sleep 300 & " + write_whole(folder / "left", "$!")));
  if (guardian < 0 || !held || !released || !ended) std::_Exit(2);
  release_group(released->pid());
  if (!testing_support::run_to_end(ended->wait())) std::_Exit(2);
  ended->reap();
  const bool written = eventually([&] {
    return fs::exists(folder / "held") && fs::exists(folder / "released") &&
           fs::exists(folder / "left");
  });
  if (!written) std::_Exit(2);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP})
    ::kill(guardian, signal);
  eventually([&] { return descriptors_of(guardian) == kGuardianDescriptors; });
  std::ofstream(folder / "guardian") << guardian << "\n" << descriptors_of(guardian);
  end_as(ending);
}

class GuardianDeathTest : public ::testing::TestWithParam<Ending> {};

TEST_P(GuardianDeathTest, KillsTheGroupsTheHostStillHeldAndNoOthers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedScratch shared(kSharedFolder);
  const fs::path folder = shared.path() / GetParam().name;
  fs::create_directories(folder);
  const int signal = GetParam().signal;
  EXPECT_EXIT(
      host_with_groups(GetParam(), folder),
      [signal](int status) {
        return signal == 0 ? ::testing::ExitedWithCode(0)(status)
                           : ::testing::KilledBySignal(signal)(status);
      },
      "");

  const auto held = numbers_in(folder / "held");
  const auto released = numbers_in(folder / "released");
  const auto left = numbers_in(folder / "left");
  std::ifstream guardian_file(folder / "guardian");
  int guardian = 0;
  std::string descriptors;
  guardian_file >> guardian;
  guardian_file.ignore();
  std::getline(guardian_file, descriptors);
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(released.size(), 1u);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_GT(guardian, 0);

  // It kept nothing of the host's, outlived the group's signals, and ended after its work.
  EXPECT_EQ(descriptors, kGuardianDescriptors);
  EXPECT_TRUE(eventually([&] { return !running(held[0]) && !running(held[1]); }, 2s));
  EXPECT_TRUE(eventually([&] { return !running(guardian); }, 2s));
  EXPECT_TRUE(running(released[0]));
  EXPECT_TRUE(running(left[0]));
  ::kill(-released[0], SIGKILL);
  ::kill(left[0], SIGKILL);
  ::kill(-held[0], SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(HostEndings, GuardianDeathTest,
                         ::testing::Values(Ending{"exit", 0}, Ending{"SIGKILL", SIGKILL},
                                           Ending{"SIGSEGV", SIGSEGV},
                                           Ending{"SIGKILL_to_its_group", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that starts agents without pause, keeping each, until a kill it cannot handle ends it
// after `starts` of them: the kill lands while the next one is starting. Each agent carries
// `marker` in its environment.
[[noreturn]] void host_killed_while_agents_start(int starts, const std::string& marker,
                                                 const fs::path& guardian_file) {
  std::signal(SIGPIPE, SIG_IGN);
  start_guardian();
  const int guardian = guardian_of_this_process();
  if (guardian < 0) std::_Exit(2);
  std::ofstream(guardian_file) << guardian;
  Command agent;
  agent.program = "/bin/sleep";
  agent.args = {"300"};
  agent.env = {{"QUORVANE_STRAY_MARKER", marker}};
  std::atomic<int> started{0};
  std::thread starter([&] {
    std::vector<Child> agents;
    for (;;) {
      auto child = Child::spawn(agent);
      if (!child) std::_Exit(3);
      agents.push_back(std::move(*child));
      started.fetch_add(1);
    }
  });
  starter.detach();
  eventually([&] { return started.load() >= starts; });
  ::kill(::getpid(), SIGKILL);
  std::_Exit(4);
}

TEST(GuardianOfStartingAgentsDeathTest, AKillWhileAgentsStartLeavesNoneRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedScratch shared(kSharedFolder);
  const fs::path folder = shared.path() / "starting";
  fs::create_directories(folder);
  constexpr int kRounds = 25;
  const auto marker = [&](int round) { return (folder / std::to_string(round)).string(); };
  for (int round = 0; round < kRounds; ++round) {
    const fs::path guardian_file = folder / ("guardian-" + std::to_string(round));
    EXPECT_EXIT(host_killed_while_agents_start(1 + round % 8, marker(round), guardian_file),
                ::testing::KilledBySignal(SIGKILL), "");
  }
  // Once each round's guardian has done its work, no agent of any round runs.
  for (int round = 0; round < kRounds; ++round) {
    int guardian = 0;
    std::ifstream(folder / ("guardian-" + std::to_string(round))) >> guardian;
    EXPECT_GT(guardian, 0) << "round " << round;
    if (guardian > 0) {
      EXPECT_TRUE(eventually([&] { return !running(guardian); }, 5s)) << "round " << round;
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    const auto strays =
        testing_support::processes_with_environment("QUORVANE_STRAY_MARKER=" + marker(round));
    EXPECT_TRUE(strays.empty()) << "round " << round << ": " << strays.size() << " left running";
    for (const int stray : strays)
      ::kill(stray, SIGKILL);
  }
}

struct Trouble {
  const char* name;
  int signal;    // what happens to the guardian
  int messages;  // sent to it before a child starts
};

void PrintTo(const Trouble& trouble, std::ostream* out) {
  *out << trouble.name;
}

// A guardian that died, or stopped taking messages, is given up: messages past what the pipe
// holds do not hold the host, children still start (also one that finds the guardian gone or
// its pipe full) and are reaped, and a stuck guardian is ended rather than left with a list it
// may never act on in time.
[[noreturn]] void host_whose_guardian_fails(const Trouble& trouble) {
  std::signal(SIGPIPE, SIG_IGN);
  start_guardian();
  const int guardian = guardian_of_this_process();
  if (guardian < 0) std::_Exit(2);
  ::kill(guardian, trouble.signal);
  const char failed = trouble.signal == SIGSTOP ? 'T' : 'Z';
  if (!eventually([&] { return state_of(guardian) == failed; })) std::_Exit(3);
  // Ids above any process id a system hands out.
  constexpr int kNoSuchGroup = 1 << 30;
  for (int i = 0; i < trouble.messages; ++i)
    guard_group(kNoSuchGroup + i);
  auto child = Child::spawn(sh("exit 0"));
  if (!child) std::_Exit(4);
  const auto status = testing_support::run_to_end(child->wait());
  if (!status || !status->success()) std::_Exit(5);
  child->reap();
  // The kill that ended the stopped guardian is delivered on its own time.
  if (!eventually([&] { return state_of(guardian) == 'Z'; })) std::_Exit(6);
  std::_Exit(0);
}

class FailingGuardianDeathTest : public ::testing::TestWithParam<Trouble> {};

TEST_P(FailingGuardianDeathTest, IsGivenUpAndTheHostWorksOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(host_whose_guardian_fails(GetParam()), ::testing::ExitedWithCode(0), "");
}

// 8192 messages fill a pipe of the usual 64 KiB to the brim: the starting child finds it full.
INSTANTIATE_TEST_SUITE_P(Troubles, FailingGuardianDeathTest,
                         ::testing::Values(Trouble{"KILL", SIGKILL, 20000},
                                           Trouble{"STOP", SIGSTOP, 20000},
                                           Trouble{"KILL_then_a_start", SIGKILL, 0},
                                           Trouble{"STOP_with_its_pipe_full", SIGSTOP, 8192}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::process
