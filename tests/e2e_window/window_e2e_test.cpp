// The program's window, its app content and its command bridge, driven from outside.

#include <gtest/gtest.h>

#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

// Skips when the driver program or a display is missing; otherwise each test gets its own session
// on the automation program, which ends when session_ is destroyed.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    session_ = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
  }
  std::unique_ptr<WebDriverSession> session_;
};

// Prints instead of asserting: the test passes whenever the URL, the window size, the bridge's
// type and a store read all come back.
TEST_F(WindowTest, Smoke) {
  std::cout << session_->current_url() << "\n";
  std::cout << session_->execute("return [window.innerWidth, window.innerHeight, typeof window.__quorvane]") << "\n";
  std::cout << session_->await_script("return await window.__quorvane.invoke('store_read', {});") << "\n";
}

}  // namespace
}  // namespace quorvane::testing
