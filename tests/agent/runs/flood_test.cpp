// Runs of programs that misbehave: write without pause, leave children holding their output, or
// outrun the page. Bounded in time; every process started is ended.

#include <signal.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pump_output.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/resident_memory.hpp"
#include "support/scratch.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::err;
using quorvane::testing::ok;
using quorvane::testing_support::eventually;
using quorvane::testing_support::numbers_in;
using quorvane::testing_support::running;
using testing::StartArgs;

std::string line(const std::string& text) {
  return testing::line_event(text);
}
using testing::exit_event;

bool is_exit(const std::string& message) {
  return message.starts_with(R"({"type":"exit")");
}

class FloodTest : public testing::RunsTest {
 protected:
  std::filesystem::path scratch(const std::string& name) {
    auto path = testing::world().root / name;
    std::filesystem::remove(path);
    return path;
  }
};

TEST_F(FloodTest, AFloodingRunStopsWithOneExitEventWhileOtherCommandsAnswer) {
  const auto pid_file = scratch("flood-pid");
  testing::write_program("claude", "cat > /dev/null\necho $$ > '" + pid_file.string() +
                                       ".tmp'\nmv '" + pid_file.string() + ".tmp' '" +
                                       pid_file.string() + "'\nexec yes flood\n");
  const auto run_id = start_ok(StartArgs{});
  messages(7, 10000);
  const auto pids = numbers_in(pid_file);
  ASSERT_EQ(pids.size(), 1u);
  const int program = pids[0];

  // A command that runs as a task of its own still gets its answer during the flood.
  StartArgs refused;
  refused.server_url = "not a url";
  refused.channel = 8;
  EXPECT_EQ(start(refused).wait(10s), err("The server address is not a URL."));

  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  const auto all = until_exit(7, 15s);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), exit_event(std::nullopt, ""));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), is_exit), 1);
  for (std::size_t i = 0; i + 1 < all.size(); i += all.size() / 50 + 1)
    EXPECT_EQ(all[i], line("flood"));
  EXPECT_TRUE(eventually([&] { return !running(program); }));
}

TEST_F(FloodTest, AStopReachesWhatAnExitedProgramLeftHoldingItsOutput) {
  const auto pid_file = scratch("left-pids");
  testing::write_program("claude", "cat > /dev/null\nsleep 300 &\n(echo $!; echo $$) > '" +
                                       pid_file.string() + ".tmp'\nmv '" + pid_file.string() +
                                       ".tmp' '" + pid_file.string() +
                                       "'\necho left\necho bye >&2\nexit 6\n");
  const auto run_id = start_ok(StartArgs{});
  messages(7, 1);
  const auto pids = numbers_in(pid_file);
  ASSERT_EQ(pids.size(), 2u);
  const int left_behind = pids[0], program = pids[1];
  // The program has exited; the host looked at its end but keeps its group until the run ends.
  ASSERT_TRUE(eventually([&] { return !running(program); }));
  std::this_thread::sleep_for(200ms);  // time for a kill of the group or an exit event to show
  EXPECT_TRUE(running(left_behind));
  EXPECT_EQ(app->recording_channel(7)->messages(), std::vector<std::string>{line("left")});

  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  // The exit event carries the program's own status: it ended by itself before the stop.
  EXPECT_EQ(until_exit(7, 15s), (std::vector<std::string>{line("left"), exit_event(6, "bye")}));
  EXPECT_TRUE(eventually([&] { return !running(left_behind); }));
}

TEST_F(FloodTest, APageThatFallsBehindHoldsTheProgramBackAndLosesNothing) {
  constexpr int kLines = 200000;  // about 7 MiB of messages, far past the limit
  const auto done = scratch("wrote-everything");
  testing::write_program("claude", "cat > /dev/null\nseq 1 " + std::to_string(kLines) +
                                       "\ntouch '" + done.string() + "'\n");
  auto page = app->recording_channel(7);
  page->pause();
  start_ok(StartArgs{});

  // The program stays blocked on its own writes while the page takes nothing.
  std::size_t backlog = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::size_t now = page->backlog();
        const bool steady = now > 0 && now == backlog;
        backlog = now;
        return steady;
      },
      10s));
  std::this_thread::sleep_for(300ms);  // time for the program to get further, which it must not
  EXPECT_FALSE(std::filesystem::exists(done));
  EXPECT_LE(page->peak_backlog(), kPageBacklogLimit + 64);
  EXPECT_GT(page->peak_backlog(), kPageBacklogLimit / 2);

  page->resume();
  const auto all = until_exit(7, 60s);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines) + 1);
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(all[i], line(std::to_string(i + 1))) << i;
  EXPECT_EQ(all.back(), exit_event(0, ""));
  EXPECT_TRUE(std::filesystem::exists(done));
}

TEST_F(FloodTest, AFloodOfErrorsReportsItsLastCharacters) {
  // 16 MB of error output: only the last characters reach the exit event.
  testing::write_program("claude",
                         "cat > /dev/null\nhead -c 16000000 /dev/zero | tr '\\0' 'e' >&2\n"
                         "printf 'the end  \\n' >&2\n");
  start_ok(StartArgs{});
  EXPECT_EQ(until_exit(7, 60s),
            std::vector<std::string>{exit_event(0, std::string(3993, 'e') + "the end")});
}

// The program's own lines as a shell writes them: `bytes` of "x" and then `end` (in printf's
// escapes), after a line "before" and followed, when `end` ends the line, by a line "after". Its
// broken-pipe signal is ignored, so a pipe the host closed makes its writes fail instead of ending
// it; it exits with 3.
std::string long_line_program(std::size_t bytes, const std::string& end) {
  return "cat > /dev/null\nexec 2>/dev/null\ntrap '' PIPE\necho before\nhead -c " +
         std::to_string(bytes) + " /dev/zero | tr '\\0' x 2>/dev/null\nprintf '" + end + "'\n" +
         (end.ends_with("\\n") ? "echo after\n" : "") + "exit 3\n";
}

// Messages as a failure shows them: a long one cut to its start and its size.
std::string shortened(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& message : messages)
    text += message.size() <= 100
                ? message + "\n"
                : message.substr(0, 100) + "... (" + std::to_string(message.size()) + " bytes)\n";
  return text;
}

TEST_F(FloodTest, ALineLongerThanTheBoundEndsTheLineEventsAndTheRunGoesOn) {
  const std::string longest(kMaxLineBytes, 'x');
  const struct {
    const char* name;
    std::size_t bytes;
    std::string end;                 // what follows the bytes, in printf's escapes
    std::vector<std::string> lines;  // after "before"; the long line stands as "<longest>"
  } cases[] = {
      {"at the bound", kMaxLineBytes, "\\n", {"<longest>", "after"}},
      {"at the bound, ending in CR LF", kMaxLineBytes, "\\r\\n", {"<longest>", "after"}},
      {"one byte past the bound", kMaxLineBytes + 1, "\\n", {}},
      {"one byte past the bound, ending in CR LF", kMaxLineBytes + 1, "\\r\\n", {}},
      {"at the bound, at the end", kMaxLineBytes, "", {"<longest>"}},
      {"one byte past the bound, at the end", kMaxLineBytes + 1, "", {}},
      // At the end a final CR is part of the line.
      {"at the bound and a CR, at the end", kMaxLineBytes, "\\r", {}},
  };
  std::uint32_t channel = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_program("claude", long_line_program(c.bytes, c.end));
    StartArgs args;
    args.channel = ++channel;
    start_ok(args);
    const auto all = until_exit(channel, 60s);
    std::vector<std::string> expected = {line("before")};
    for (const auto& text : c.lines)
      expected.push_back(text == "<longest>" ? line(longest) : line(text));
    expected.push_back(exit_event(3, ""));
    EXPECT_TRUE(all == expected) << shortened(all);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFreedMemoryKept = std::size_t{256} << 20;
#else
constexpr std::size_t kFreedMemoryKept = 0;
#endif
// The thread sanitizer keeps four bytes of its own for each byte the program touches.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowFactor = 5;
#else
constexpr std::size_t kShadowFactor = 1;
#endif

// The resident memory of this process, in bytes: now, and at its peak since the last reset.
std::size_t status_bytes(const std::string& field) {
  const auto bytes = testing_support::resident_bytes(field);
  if (!bytes) ADD_FAILURE() << field << " not found";
  return bytes.value_or(0);
}

TEST_F(FloodTest, AGigabyteLineIsNeverHeldWholeAndAStopStillEndsTheRun) {
  constexpr std::size_t kGigabyte = std::size_t{1} << 30;
  const auto pid_file = scratch("gigabyte-pid");
  const auto tr_status = scratch("gigabyte-tr-status");
  testing::write_program(
      "claude", "cat > /dev/null\nexec 2>/dev/null\ntrap '' PIPE\necho $$ > '" + pid_file.string() +
                    "'\necho before\nhead -c " + std::to_string(kGigabyte) +
                    " /dev/zero | tr '\\0' x 2>/dev/null\necho $? > '" + tr_status.string() +
                    ".tmp'\nmv '" + tr_status.string() + ".tmp' '" + tr_status.string() +
                    "'\necho after\nexec sleep 300\n");
  // The peak of resident memory is measured from here. The line's buffer grows by doubling up to
  // the bound, so the peak may hold about twice the bound and a copy's worth more. The address
  // sanitizer also keeps freed memory (up to 256 MiB by default) before it reuses it, and shadows
  // what is allocated; the thread sanitizer's shadow is four times what it shadows. A 1 GiB line
  // held whole passes every figure.
  testing_support::reset_resident_peak();
  const std::size_t before = status_bytes("VmRSS");
  ASSERT_LE(status_bytes("VmHWM"), before + (std::size_t{8} << 20)) << "peak not reset";

  const auto run_id = start_ok(StartArgs{});
  // tr ends only when the host has closed the pipe (it then fails) or has taken the whole line.
  ASSERT_TRUE(testing::wait_for_file(tr_status, std::chrono::minutes(3)));
  EXPECT_NE(testing::read_file(tr_status), "0\n") << "the host read the whole line";
  const std::size_t growth = status_bytes("VmHWM") - before;
  std::printf("resident growth while a 1 GiB line arrived: %.1f MiB (line bound %zu MiB)\n",
              static_cast<double>(growth) / (1 << 20), kMaxLineBytes >> 20);
  EXPECT_LT(growth, kShadowFactor * 3 * kMaxLineBytes + kFreedMemoryKept);
  const auto so_far = app->recording_channel(7)->messages();
  EXPECT_TRUE(so_far == std::vector<std::string>{line("before")}) << shortened(so_far);

  const auto pids = numbers_in(pid_file);
  ASSERT_EQ(pids.size(), 1u);
  const int program = pids[0];
  EXPECT_TRUE(running(program));
  EXPECT_EQ(stop(run_id).wait(), ok("null"));
  const auto all = until_exit(7, 15s);
  EXPECT_TRUE(all == (std::vector<std::string>{line("before"), exit_event(std::nullopt, "")}))
      << shortened(all);
  EXPECT_TRUE(eventually([&] { return !running(program); }));
}

}  // namespace
}  // namespace quorvane::agent
