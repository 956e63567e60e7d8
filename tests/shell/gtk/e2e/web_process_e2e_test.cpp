// The window's page outlives its web process: a web process that ends is replaced and the page
// loaded again, a few times a minute at most, with one line on standard error each time.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/secret_store.hpp"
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
using testing_support::running;
using testing_support::web_processes;

constexpr const char* kReloaded =
    "Quorvane's page ended (its web process stopped unexpectedly); loading it again";

// The program started by the driver through a small script that tells its process id and keeps
// its standard error in a file.
class WebProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    const fs::path pid = scratch_.path() / "host-pid";
    const fs::path starter = scratch_.write(
        "quorvane", "#!/bin/sh\necho $$ > '" + pid.string() + ".tmp'\nmv '" + pid.string() +
                        ".tmp' '" + pid.string() + "'\nexec '" + QUORVANE_AUTOMATION_PROGRAM +
                        "' \"$@\" 2>>'" + errors_.string() + "'\n");
    session_ = WebDriverSession::start(starter.string());
    const auto written = testing_support::numbers_in(pid);
    ASSERT_EQ(written.size(), 1u);
    host_ = written[0];
    ASSERT_GT(host_, 0);
  }
  void TearDown() override { session_.reset(); }

  // The lines the program has written to standard error about its page (the update check,
  // which finds no network here, writes its own).
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::ifstream in(errors_);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("Quorvane's page")) found.push_back(line);
    return found;
  }

  // The page's one web process, once there is exactly one and it is not `old`.
  int web_process_other_than(int old) {
    int found = 0;
    eventually(
        [&] {
          const auto now = web_processes(host_);
          found = now.size() == 1 && now[0] != old ? now[0] : 0;
          return found != 0;
        },
        20s);
    return found;
  }

  // Whether the window shows the app's page and a command from it is answered; a page that is
  // not there yet fails the driver's command.
  bool page_answers() {
    try {
      return session_->current_url() == "quorvane://localhost/index.html" &&
             session_->invoke("store_read", json::object()).contains("ok");
    } catch (const WebDriverError&) {
      return false;
    }
  }

  // Ends the page's web process as the out-of-memory killer would. The driver drops its session
  // with the page; with `reopen` the test then takes a new one on the same program.
  void kill_web_process(int process, bool reopen = true) {
    ASSERT_EQ(::kill(process, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return !running(process); }, 5s));
    if (reopen) session_->reopen();
  }

  testing_support::Scratch scratch_;
  const fs::path errors_ = scratch_.path() / "stderr";
  std::unique_ptr<WebDriverSession> session_;
  int host_ = 0;
};

TEST_F(WebProcessTest, AKilledWebProcessIsReplacedAndThePageLoadedAgain) {
  ASSERT_EQ(session_->invoke("store_write", {{"value", "kept across"}}), json({{"ok", nullptr}}));
  const int first = web_process_other_than(0);
  ASSERT_NE(first, 0);

  kill_web_process(first);
  EXPECT_TRUE(eventually([&] { return lines().size() == 1; }, 20s));
  EXPECT_EQ(lines(), std::vector<std::string>{kReloaded});
  EXPECT_NE(web_process_other_than(first), 0);
  ASSERT_TRUE(eventually([&] { return page_answers(); }, 20s));
  EXPECT_EQ(session_->invoke("store_read", json::object()), json({{"ok", "kept across"}}));
  EXPECT_EQ(session_->invoke("store_write", {{"value", nullptr}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(running(host_));
}

// Three reloads within a minute, then a plain page that says so, without script and without the
// host's commands; after it nothing is loaded again.
TEST_F(WebProcessTest, APageThatKeepsEndingGetsAnErrorPageAndNoMoreReloads) {
  ASSERT_EQ(session_->invoke("store_write", {{"value", "untouched"}}), json({{"ok", nullptr}}));
  int process = web_process_other_than(0);
  for (int reload = 1; reload <= 3; ++reload) {
    SCOPED_TRACE(reload);
    kill_web_process(process);
    process = web_process_other_than(process);
    ASSERT_NE(process, 0);
    ASSERT_TRUE(eventually([&] { return page_answers(); }, 20s));
  }
  ASSERT_EQ(lines(), std::vector<std::string>(3, kReloaded));

  kill_web_process(process);
  ASSERT_TRUE(eventually([&] { return lines().size() == 4; }, 20s));
  EXPECT_EQ(lines().back(),
            "Quorvane's page ended (its web process stopped unexpectedly) 4 times within a "
            "minute; showing an error page instead");
  json page;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          page = session_->await_script(R"(
            let answer;
            try {
              const r = await fetch('ipc://localhost/store_write', {method: 'POST',
                  body: JSON.stringify({value: 'from the error page'}),
                  headers: {'Content-Type': 'application/json'}});
              answer = {status: r.status};
            } catch (e) {
              answer = {refused: true};
            }
            return {url: location.href, text: document.body.innerText,
                    scripts: document.scripts.length, bridge: typeof window.__quorvane,
                    policy: document.querySelector('meta[http-equiv]')?.content, answer};)");
          return page.value("text", "").find("Quorvane") != std::string::npos;
        } catch (const WebDriverError&) {
          return false;
        }
      },
      20s))
      << page;
  EXPECT_EQ(page["url"], "about:blank");
  EXPECT_NE(page["text"].get<std::string>().find("stopped 4 times within a minute"),
            std::string::npos)
      << page;
  EXPECT_EQ(page["scripts"], 0);
  EXPECT_EQ(page["bridge"], "undefined");
  EXPECT_EQ(page["answer"], json({{"refused", true}}));
  EXPECT_NE(page["policy"].get<std::string>().find("default-src 'none'"), std::string::npos);
  auto stored = shell::make_secret_service_store()->read();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->value_or("<none>"), "untouched");

  // The error page's own web process ending loads nothing, not even the error page.
  kill_web_process(web_process_other_than(process), false);
  ASSERT_TRUE(eventually([&] { return lines().size() == 5; }, 20s));
  EXPECT_EQ(lines().back(),
            "Quorvane's page ended (its web process stopped unexpectedly); not loading it again");
  EXPECT_FALSE(eventually([&] { return !web_processes(host_).empty(); }, 2s));
  EXPECT_TRUE(running(host_));
  EXPECT_TRUE(shell::make_secret_service_store()->remove());
}

}  // namespace
}  // namespace quorvane::testing
