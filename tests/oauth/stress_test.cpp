// The sign-in commands under load: stops that race the redirect server while clients keep the
// listener busy. Bounded in rounds and time; loopback only.

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/listener.hpp"
#include "oauth/loopback_client.hpp"
#include "oauth/sign_in.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/invoke.hpp"
#include "support/tasks.hpp"

namespace quorvane::oauth {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::err;
using quorvane::testing::invoke;
using quorvane::testing::LoopbackClient;
using quorvane::testing::ok;

// Clients that keep asking for a path that is never the redirect, until told to stop.
class BusyClients {
 public:
  BusyClients(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, port] {
        while (!done_) {
          LoopbackClient client(port);
          if (client.connected() && client.send("GET /x HTTP/1.1\r\n\r\n")) {
            (void)client.receive_all();
          } else {
            std::this_thread::sleep_for(1ms);  // no listener between rounds: not a busy loop
          }
        }
      });
  }
  ~BusyClients() {
    done_ = true;
    for (auto& thread : threads_)
      thread.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

TEST(SignInUnderLoad, StopsRacingTheRedirectServerEndEveryWaitCleanly) {
  auto app = std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
  app->states().manage<SignIn>();

  const std::uint16_t port = testing_support::listen_anywhere(app);
  ASSERT_NE(port, 0);
  const std::string listen_args = R"({"port":)" + std::to_string(port) + "}";
  BusyClients clients(port, 4);

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(0, 6);
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  int rounds = 0;
  for (; rounds < 400 && std::chrono::steady_clock::now() < give_up; ++rounds) {
    if (rounds > 0) {
      ASSERT_EQ(invoke(app, "oauth_listen", listen_args).wait(), ok("null")) << "round " << rounds;
    }
    auto code = invoke(app, "oauth_code", "{}");
    // The stop lands at a moment of the code's start that changes from round to round.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    // A stop given before the wait is set up is lost, so stop until the wait has ended.
    while (code.first.wait_for(1ms) != std::future_status::ready)
      EXPECT_EQ(invoke(app, "oauth_stop", "{}").wait(), ok("null"));
    ASSERT_EQ(code.wait(), err("The sign-in was stopped.")) << "round " << rounds;
  }
  EXPECT_EQ(rounds, 400) << "the rounds did not finish in time";
}

}  // namespace
}  // namespace quorvane::oauth
