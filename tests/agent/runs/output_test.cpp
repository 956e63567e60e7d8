#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace quorvane::agent {
namespace {

using quorvane::testing::ok;
using testing::StartArgs;

std::string line(const std::string& text) {
  return testing::line_event(text);
}
using testing::exit_event;

class RunOutputTest : public testing::RunsTest {
 protected:
  // Runs the fake claude with this script and gives every message up to the exit event.
  // Each run gets a channel of its own. The program reads its prompt first, as the real ones do.
  std::vector<std::string> run(const std::string& script) {
    testing::write_program("claude", "cat > /dev/null\n" + script);
    StartArgs args;
    args.channel = next_channel++;
    start_ok(args);
    return until_exit(args.channel);
  }

  // The exit event stays the last message, and the run has left the table.
  void expect_finished(std::uint32_t channel, std::size_t count) {
    // Time for a message after the exit event, which must never come, to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app->recording_channel(channel)->messages().size(), count);
    std::lock_guard lock(runs().stop_senders.mutex);
    EXPECT_TRUE(runs().stop_senders.table.empty());
  }

  std::filesystem::path scratch(const std::string& name) { return testing::world().root / name; }

  std::uint32_t next_channel = 100;
};

TEST_F(RunOutputTest, LinesThenTheExitEvent) {
  const auto messages = run("printf 'a\\r\\nb\\n\\nc'\nexit 0\n");
  EXPECT_EQ(messages, (std::vector<std::string>{line("a"), line("b"), line(""), line("c"),
                                                exit_event(0, "")}));
  expect_finished(next_channel - 1, 5);
}

TEST_F(RunOutputTest, LineEndsAndWhatIsKept) {
  // Only one CR before the LF goes; a lone CR inside stays; a last line keeps its CR.
  const auto messages = run("printf 'x\\r\\r\\ny\\rz\\n\\r\\n{\"q\":\"\\\\\\\\\"}\\nlast\\r'\n");
  EXPECT_EQ(messages,
            (std::vector<std::string>{line("x\r"), line("y\rz"), line(""), line(R"({"q":"\\"})"),
                                      line("last\r"), exit_event(0, "")}));
}

TEST_F(RunOutputTest, ExitStatusAndTrimmedErrors) {
  EXPECT_EQ(run("printf ' \\n\\t oops: it failed \\n\\n' >&2\nexit 3\n"),
            (std::vector<std::string>{exit_event(3, "oops: it failed")}));
  EXPECT_EQ(run("exit 255\n"), (std::vector<std::string>{exit_event(255, "")}));
}

TEST_F(RunOutputTest, ASignalDeathHasNoCode) {
  EXPECT_EQ(run("echo before\nkill -9 $$\n"),
            (std::vector<std::string>{line("before"), exit_event(std::nullopt, "")}));
  EXPECT_EQ(run("kill -TERM $$\n"), (std::vector<std::string>{exit_event(std::nullopt, "")}));
}

TEST_F(RunOutputTest, ALongLineWithoutLineEndArrivesWhole) {
  const auto messages = run("head -c 20000 /dev/zero | tr '\\0' 'q'\n");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0] == line(std::string(20000, 'q')));
  EXPECT_EQ(messages[1], exit_event(0, ""));
}

TEST_F(RunOutputTest, LinesAcrossManyReadsAndMultibyteCharacters) {
  // 3000 lines of 37 bytes: lines straddle the reader's buffer boundaries.
  const auto messages =
      run("i=0\nwhile [ $i -lt 3000 ]; do printf 'caf\\303\\251 %030d\\n' $i; i=$((i+1)); done\n");
  ASSERT_EQ(messages.size(), 3001u);
  char expected[64];
  for (int i = 0; i < 3000; i += 997) {
    std::snprintf(expected, sizeof expected, "caf\xc3\xa9 %030d", i);
    EXPECT_EQ(messages[i], line(expected));
  }
  EXPECT_EQ(messages.back(), exit_event(0, ""));
}

TEST_F(RunOutputTest, ALineThatIsNotUtf8EndsTheLines) {
  // The program goes on a while after its bad line: its errors and its exit still count.
  EXPECT_EQ(run("printf 'ok\\n\\377bad\\nafter\\n'\nsleep 0.1\necho err >&2\nexit 4\n"),
            (std::vector<std::string>{line("ok"), exit_event(4, "err")}));
}

TEST_F(RunOutputTest, ErrorsKeepTheirLastCharacters) {
  // 1000 ASCII letters, then 4000 two-byte characters: the tail is counted in characters.
  const auto file = scratch("stderr.txt");
  std::string tail;
  for (int i = 0; i < 4000; ++i)
    tail += "\xc3\xa9";
  testing::write_file(file, "  \n" + std::string(1000, 'a') + tail + "\n\n");
  EXPECT_TRUE(run("cat '" + file.string() + "' >&2\nexit 1\n") ==
              std::vector<std::string>{exit_event(1, tail)});

  // Exactly 4000 after trimming: nothing is cut.
  testing::write_file(file, "\t" + std::string(4000, 'b') + " ");
  EXPECT_TRUE(run("cat '" + file.string() + "' >&2\n") ==
              std::vector<std::string>{exit_event(0, std::string(4000, 'b'))});

  // Not UTF-8: nothing.
  EXPECT_EQ(run("printf 'bad \\377 bytes' >&2\nexit 2\n"),
            (std::vector<std::string>{exit_event(2, "")}));
}

TEST_F(RunOutputTest, ClosedOutputWaitsForTheExit) {
  const auto marker = scratch("ended");
  std::filesystem::remove(marker);
  // The program lives on a while after it closed its output: time for an early exit to show.
  EXPECT_EQ(run("echo one\nexec 1>&-\nsleep 0.3\ntouch '" + marker.string() +
                "'\necho done >&2\nexit 5\n"),
            (std::vector<std::string>{line("one"), exit_event(5, "done")}));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(RunOutputTest, StopKillsTheProgramAndItsGroup) {
  const auto pids = scratch("pids");
  std::filesystem::remove(pids);
  testing::write_program("claude", "cat > /dev/null\nsleep 60 &\necho $! > '" + pids.string() +
                                       ".tmp'\necho $$ >> '" + pids.string() + ".tmp'\nmv '" +
                                       pids.string() + ".tmp' '" + pids.string() +
                                       "'\nprintf '  partial  \\n' >&2\necho ready\nwait\n");
  const auto run_id = start_ok(StartArgs{});
  messages(7, 1);
  ASSERT_TRUE(testing::wait_for_file(pids));

  auto stopping = stop(run_id);
  // Answered inline, before the dispatcher returned, without waiting for the program.
  ASSERT_TRUE(stopping.taken);
  ASSERT_EQ(stopping.replies->size(), 1u);
  EXPECT_EQ(stopping.replies->front(), ok("null"));

  EXPECT_EQ(until_exit(7),
            (std::vector<std::string>{line("ready"), exit_event(std::nullopt, "partial")}));
  // Reaped, or at most a zombie on its way out: a killed process may still be finishing its exit.
  for (const int pid : testing_support::numbers_in(pids))
    EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::running(pid); })) << pid;
  // Again, after the end, and for an id that no run has: nothing happens.
  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  EXPECT_EQ(stop(run_id + 1000).wait(), ok("null"));
  expect_finished(7, 2);
}

TEST_F(RunOutputTest, StopTwiceWhileRunning) {
  testing::write_program("claude", "cat > /dev/null\necho ready\nexec sleep 60\n");
  const auto run_id = start_ok(StartArgs{});
  messages(7, 1);
  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  EXPECT_EQ(until_exit(7), (std::vector<std::string>{line("ready"), exit_event(std::nullopt, "")}));
  expect_finished(7, 2);
}

TEST_F(RunOutputTest, StopAfterTheExitChangesNothing) {
  testing::write_program("claude", "cat > /dev/null\nexit 0\n");
  const auto run_id = start_ok(StartArgs{});
  until_exit(7);
  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  expect_finished(7, 1);
}

TEST_F(RunOutputTest, DroppingTheTableStopsEveryRun) {
  testing::write_program("claude", "cat > /dev/null\necho ready\nexec sleep 60\n");
  start_ok(StartArgs{});
  messages(7, 1);
  // What happens when Runs goes away: every sender is dropped unsent.
  {
    std::lock_guard lock(runs().stop_senders.mutex);
    runs().stop_senders.table.clear();
  }
  EXPECT_EQ(until_exit(7), (std::vector<std::string>{line("ready"), exit_event(std::nullopt, "")}));
}

}  // namespace
}  // namespace quorvane::agent
