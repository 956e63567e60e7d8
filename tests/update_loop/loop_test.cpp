#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "base/runtime.hpp"
#include "release_fixture.hpp"
#include "update_loop/update_loop.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The lines the loop writes, as standard error would receive them.
class Lines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A loop run on the shared runtime that the test can stop.
class RunningLoop {
 public:
  RunningLoop(shell::AppHandle app, update_loop::LoopSettings settings)
      : strand_(runtime::new_strand()), started_(Clock::now()) {
    asio::co_spawn(strand_, update_loop::update_loop(std::move(app), std::move(settings)),
                   asio::bind_cancellation_slot(
                       signal_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
  }
  ~RunningLoop() {
    // The signal lives here, so this waits until it has been given, and then for the end.
    std::promise<void> emitted;
    asio::post(strand_, [&] {
      signal_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    ended_future_.wait();
  }
  Clock::time_point started() const { return started_; }
  bool ended_within(std::chrono::milliseconds limit) {
    return ended_future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
  Clock::time_point started_;
};

using Loop = ReleaseTest;

TEST_F(Loop, ChecksAtOnceThenAfterEveryPauseWhileNothingIsNew) {
  server_->serve(kRecordPath, {204, "", {}});
  Lines lines;
  const auto pause = 1000ms;
  RunningLoop loop(app_, {pause, lines.sink()});
  ASSERT_TRUE(server_->wait_for(kRecordPath, 3, 20s));
  auto checks = server_->requests(kRecordPath);
  EXPECT_LT(checks[0].at - loop.started(), pause);
  EXPECT_GE(checks[1].at - checks[0].at, pause);
  EXPECT_GE(checks[2].at - checks[1].at, pause);
  EXPECT_LT(checks[2].at - checks[1].at, pause * 4);
  EXPECT_TRUE(lines.get().empty());
}

TEST_F(Loop, WritesOneLinePerFailedAttemptAndGoesOn) {
  server_->serve(kRecordPath, {500, "", {}});
  Lines lines;
  RunningLoop loop(app_, {200ms, lines.sink()});
  ASSERT_TRUE(server_->wait_for(kRecordPath, 3, 20s));
  auto written = lines.wait_for(3, 20s);
  ASSERT_GE(written.size(), 3u);
  for (const auto& line : written) {
    EXPECT_EQ(line, "Quorvane could not update itself: Update check failed with status: 500\n");
  }
}

TEST_F(Loop, ReportsAnUnreachableEndpointOnOneLine) {
  make_app({}, true, "http://127.0.0.1:" + std::to_string(unused_port()) + kRecordPath);
  Lines lines;
  RunningLoop loop(app_, {10s, lines.sink()});
  auto written = lines.wait_for(1, 20s);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].starts_with("Quorvane could not update itself: no answer from "))
      << written[0];
  EXPECT_EQ(written[0].find('\n'), written[0].size() - 1);
}

// A server that sends the record, or the archive, a byte at a time: the attempt gives up once
// the transfer is too slow, writes its one line, and the next attempt follows the pause. The
// whole trickle would take far longer than the test waits.
TEST_F(Loop, GivesUpATransferThatTricklesAndGoesOn) {
  struct Case {
    std::string name;
    bool record_trickles;
    std::function<void(shell::updater::Options&)> limits;
    std::string error;  // after "the answer from <address> "
    std::chrono::milliseconds at_least;
  };
  const std::vector<Case> cases = {
      {"record", true, [](auto& o) { o.record_time_limit = 1s; }, "did not come within 1 s", 1s},
      {"archive", false,
       [](auto& o) {
         o.archive_floor_bytes_per_second = 1024;
         o.archive_floor_window = 1500ms;
       },
       "came slower than 1536 bytes in 1500 ms", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<ReleaseServer>();
    publish("0.2.0", signed_program("0.2.0", key_));
    const std::string path = c.record_trickles ? kRecordPath : "/releases/0.2.0.tar.gz";
    ASSERT_EQ(server_->requests().size(), 0u);
    shell::updater::Options options;
    c.limits(options);
    make_app(options);
    // Served again, a byte every 50 ms.
    server_->serve_trickling(path, 50ms);

    Lines lines;
    RunningLoop loop(app_, {300ms, lines.sink()});
    const auto written = lines.wait_for(1, 10s);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], "Quorvane could not update itself: the answer from " +
                              server_->url(path) + " " + c.error + "\n");
    EXPECT_GE(Clock::now() - loop.started(), c.at_least);
    EXPECT_TRUE(server_->wait_for(kRecordPath, 2, 20s));
    EXPECT_EQ(run_installed(), "0.1.1\n");
  }
}

// A record or an archive whose connection closes before the answer's end fails the attempt with
// its line, and nothing is installed, even when the bytes that came are a whole record or a
// correctly signed archive.
TEST_F(Loop, ReportsATransferCutShort) {
  struct Case {
    std::string name;
    bool record_cut;  // else the archive
    bool chunked;
    bool half;  // only the first half of the bytes come, else all of them
  };
  const std::vector<Case> cases = {
      {"record, Content-Length", true, false, false},
      {"record, chunked", true, true, false},
      {"archive, Content-Length", false, false, false},
      {"half an archive, Content-Length", false, false, true},
      {"archive, chunked", false, true, false},
      {"half an archive, chunked", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<ReleaseServer>();
    make_app();
    publish("0.2.0", signed_program("0.2.0", key_));
    const std::string path = c.record_cut ? kRecordPath : "/releases/0.2.0.tar.gz";
    auto reply = server_->reply(path);
    if (c.half) reply.body.resize(reply.body.size() / 2);
    reply.chunked = c.chunked;
    reply.cut_short = true;
    server_->serve(path, reply);

    const std::string how = c.chunked ? "its chunks stop before their end"
                                      : std::to_string(reply.body.size()) + " of its " +
                                            std::to_string(reply.body.size() + 1) + " bytes came";

    Lines lines;
    RunningLoop loop(app_, {300ms, lines.sink()});
    EXPECT_EQ(lines.wait_for(1, 10s),
              std::vector<std::string>{"Quorvane could not update itself: the answer from " +
                                       server_->url(path) + " was cut short: " + how + "\n"});
    EXPECT_EQ(run_installed(), "0.1.1\n");
    expect_only_the_program();
  }
}

TEST_F(Loop, EndsAfterAnInstallation) {
  publish("0.2.0", signed_program("0.2.0", key_));
  Lines lines;
  const auto pause = 200ms;
  RunningLoop loop(app_, {pause, lines.sink()});
  EXPECT_TRUE(loop.ended_within(20s));
  EXPECT_EQ(run_installed(), "0.2.0\n");
  std::this_thread::sleep_for(pause * 3);  // time for another check, which must not come
  EXPECT_EQ(server_->requests(kRecordPath).size(), 1u);
  EXPECT_TRUE(lines.get().empty());
}

// The program's file replaced while it runs: every attempt fails with its line, none downloads,
// and the loop goes on.
TEST_F(Loop, KeepsTryingWhileThePathHoldsAnotherProgram) {
  upgrade_by_package("0.1.5");
  publish("0.2.0", signed_program("0.2.0", key_));
  Lines lines;
  RunningLoop loop(app_, {200ms, lines.sink()});
  auto written = lines.wait_for(2, 20s);
  ASSERT_GE(written.size(), 2u);
  for (const auto& line : written) {
    EXPECT_EQ(line, "Quorvane could not update itself: the running program is no longer at " +
                        target_.string() + ": another file is there now\n");
  }
  EXPECT_FALSE(loop.ended_within(0ms));
  EXPECT_TRUE(server_->requests("/releases/0.2.0.tar.gz").empty());
  EXPECT_EQ(run_installed(), "0.1.5\n");
  expect_only_the_program();
}

TEST_F(Loop, StartUpdateCheckStartsTheLoopDetached) {
  server_->serve(kRecordPath, {204, "", {}});
  shell::AppHandle app = app_;
  EXPECT_TRUE(update_loop::start_update_check(app).ok());
  EXPECT_TRUE(server_->wait_for(kRecordPath, 1, 20s));
}

}  // namespace
}  // namespace quorvane::testing
