// The real program in its window on a session bus of the test's own, with a keyring on it. The
// toolkit opens the bus as the program starts; the bus goes away before the page has asked the
// credential store anything.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/private_keyring.hpp"
#include "support/scratch.hpp"
#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;
using testing_support::PrivateKeyring;
using testing_support::running;

class BusGoneWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    ASSERT_EQ(keyring.error(), "");
    // The program alone is on the private bus: the driver, which would end with it, stays on
    // the test desktop's. The driver starts the program through this script.
    const fs::path program = scratch.write(
        "quorvane", "#!/bin/sh\nDBUS_SESSION_BUS_ADDRESS='" + keyring.address() + "' exec '" +
                        std::string(QUORVANE_AUTOMATION_PROGRAM) + "' \"$@\"\n");
    session = WebDriverSession::start(program);
  }
  void TearDown() override { session.reset(); }

  // The program's own process among those on the bus (its web processes and helpers aside).
  pid_t program_on_the_bus() {
    const fs::path program = fs::canonical(QUORVANE_AUTOMATION_PROGRAM);
    pid_t found = -1;
    eventually(
        [&] {
          for (const pid_t pid : keyring.connected_processes()) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program)
              found = pid;
          }
          return found > 0;
        },
        20s);
    return found;
  }

  testing_support::Scratch scratch;
  PrivateKeyring keyring;
  std::unique_ptr<WebDriverSession> session;
};

TEST_F(BusGoneWindow, TheProgramLivesOnAndItsStoreAnswersWithAnError) {
  const pid_t program = program_on_the_bus();
  ASSERT_GT(program, 0) << "the program never connected to its session bus";
  keyring.end_bus();

  struct Call {
    const char* name;
    json args;
  };
  const Call calls[] = {
      {"store_read", json::object()},
      {"store_write", {{"value", "new"}}},
      {"store_write", {{"value", nullptr}}},
  };
  for (const Call& call : calls) {
    const json reply = session->invoke(call.name, call.args);
    ASSERT_TRUE(reply.contains("error")) << call.name << " " << call.args << ": " << reply;
    EXPECT_TRUE(reply["error"].is_string() && !reply["error"].get<std::string>().empty()) << reply;
  }
  // Answered after the bus's end had reached the program's main loop: the program still runs.
  EXPECT_EQ(session->execute("return 6 * 7;"), 42);
  EXPECT_TRUE(running(program));
}

}  // namespace
}  // namespace quorvane::testing
