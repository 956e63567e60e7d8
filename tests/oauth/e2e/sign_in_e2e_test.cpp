// The sign-in driven from the real program's page: oauth_listen, then oauth_code, while curl
// plays the browser that comes back with the redirect.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/command_line.hpp"

#include "oauth/loopback_client.hpp"
#include "oauth/redirect.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;
using testing_support::free_port;

class SignInE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    session_ = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
  }

  // Starts oauth_code in the page without waiting for it.
  void start_code() {
    session_->execute(
        "window.__signIn = window.__quorvane.invoke('oauth_code', {})"
        "  .then(ok => ({ok}), error => ({error}));");
  }
  // Waits up to five seconds for the script's value to become `wanted` (the window manager
  // answers asynchronously); gives the last value seen.
  json wait_for(const std::string& script, const json& wanted) {
    json seen;
    testing_support::eventually([&] {
      seen = session_->execute(script);
      return seen == wanted;
    });
    return seen;
  }

  json code_result() { return session_->await_script("return await window.__signIn;"); }

  std::unique_ptr<WebDriverSession> session_;
};

TEST_F(SignInE2eTest, TheRedirectOfARealClientEndsTheCodeInThePage) {
  EXPECT_EQ(session_->invoke("oauth_code", json::object()),
            json({{"error", "The sign-in was not started."}}));
  const auto port = free_port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(session_->invoke("oauth_listen", {{"port", port}}), json({{"ok", nullptr}}));
  start_code();
  session_->command("POST", "/window/minimize", json::object());
  ASSERT_EQ(wait_for("return document.visibilityState;", "hidden"), "hidden");
  const std::string page =
      run_command_line("curl -sS -i --max-time 30 'http://127.0.0.1:" + std::to_string(port) +
                       "/callback?code=e2e%2Fcode&state=xyz'");
  EXPECT_EQ(page, oauth::response_text("200 OK", oauth::SIGNED_IN_PAGE));
  EXPECT_EQ(code_result(),
            json({{"ok", {{"code", "e2e/code"}, {"error", nullptr}, {"state", "xyz"}}}}));
  // The window was brought back for the person, with the focus.
  EXPECT_EQ(wait_for("return document.visibilityState;", "visible"), "visible");
  EXPECT_EQ(wait_for("return document.hasFocus();", true), true);
  EXPECT_TRUE(port_is_free(port));
  EXPECT_EQ(session_->invoke("oauth_code", json::object()),
            json({{"error", "The sign-in was not started."}}));
}

TEST_F(SignInE2eTest, StopFromThePageEndsTheWaitingCode) {
  const auto port = free_port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(session_->invoke("oauth_listen", {{"port", port}}), json({{"ok", nullptr}}));
  start_code();
  // A request it answered shows the code is waiting.
  EXPECT_EQ(exchange(port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"}),
            oauth::response_text("404 Not Found", "Not found"));
  EXPECT_EQ(session_->invoke("oauth_stop", json::object()), json({{"ok", nullptr}}));
  EXPECT_EQ(code_result(), json({{"error", "The sign-in was stopped."}}));
  EXPECT_TRUE(port_is_free(port));
}

}  // namespace
}  // namespace quorvane::testing
