// The three sign-in commands called as the bridge calls them, with real sockets on loopback.

#include <fcntl.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "oauth/listener.hpp"
#include "oauth/loopback_client.hpp"
#include "oauth/redirect.hpp"
#include "oauth/sign_in.hpp"
#include "shell/headless/headless_app.hpp"
#include "support/eventually.hpp"
#include "support/invoke.hpp"
#include "support/tasks.hpp"

namespace quorvane::oauth {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::err;
using quorvane::testing::exchange;
using quorvane::testing::Invocation;
using quorvane::testing::invoke;
using quorvane::testing::invoke_bytes;
using quorvane::testing::LoopbackClient;
using quorvane::testing::ok;
using quorvane::testing::port_is_free;
using quorvane::testing_support::eventually;

// These are the listener's exact answers: the signed-in page for /callback and a 404 text for any
// other path. The three error texts are the ones oauth_code ends with.
const std::string kPage = response_text("200 OK", SIGNED_IN_PAGE);
const std::string kNotFound = response_text("404 Not Found", "Not found");
const std::string kNotStarted = "The sign-in was not started.";
const std::string kStopped = "The sign-in was stopped.";
const std::string kTimedOut = "Nobody finished the sign-in in time. Try again.";

// Each test gets a HeadlessApp with no credential store and a managed SignIn state that the three
// commands share.
class SignInCommandsTest : public ::testing::Test {
 protected:
  SignInCommandsTest() { app->states().manage<SignIn>(); }

  SignIn& sign_in() { return app->state<SignIn>(); }
  std::uint16_t slot_port() { return testing_support::slot_port(*app); }
  std::uint16_t listen_anywhere() { return testing_support::listen_anywhere(app); }

  // oauth_code through the bridge, once it is serving (a request it answered proves that its
  // stop wait is set up, which comes first).
  Invocation waiting_code(std::uint16_t port) {
    auto code = invoke(app, "oauth_code", "{}");
    EXPECT_EQ(exchange(port, {"GET /probe HTTP/1.1\r\n\r\n"}), kNotFound);
    return code;
  }

  std::shared_ptr<shell::HeadlessApp> app =
      std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
};

// With no listener to take, this error comes before any argument parsing, as the non-JSON bytes
// payload shows.
TEST_F(SignInCommandsTest, CodeWithoutListenIsNotStarted) {
  EXPECT_EQ(invoke(app, "oauth_code", "{}").wait(), err(kNotStarted));
  EXPECT_EQ(invoke_bytes(app, "oauth_code", "\x01").wait(), err(kNotStarted));  // no JSON arguments
}

// %20 in the query decodes to a space, so code=a%20b comes back as "a b". The main window is
// unminimized and then focused, and exactly one reply shows the code answered once.
TEST_F(SignInCommandsTest, ARedirectEndsTheCodeWithItsValuesAndFocusesTheWindow) {
  auto window = app->add_window("main");
  const auto port = listen_anywhere();
  ASSERT_NE(port, 0);
  auto code = waiting_code(port);
  EXPECT_EQ(exchange(port, {"GET /callback?code=a%20b&state=s1 HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(code.wait(), ok(R"({"code":"a b","error":null,"state":"s1"})"));
  EXPECT_EQ(code.replies->size(), 1u);
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"unminimize", "set_focus"}));
  EXPECT_TRUE(port_is_free(port));
  // The listener went with the code that took it.
  EXPECT_EQ(invoke(app, "oauth_code", "{}").wait(), err(kNotStarted));
}

// A redirect carrying only error still ends the code with ok; the absent keys come back as null.
TEST_F(SignInCommandsTest, AnErrorOnlyRedirectIsASuccess) {
  auto window = app->add_window("main");
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  EXPECT_EQ(exchange(port, {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(code.wait(), ok(R"({"code":null,"error":"access_denied","state":null})"));
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"unminimize", "set_focus"}));
}

// Only a window named main is raised, so the settings window receives no calls, yet the result
// still arrives.
TEST_F(SignInCommandsTest, ARedirectWithoutAMainWindowStillGivesTheResult) {
  auto other = app->add_window("settings");
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  EXPECT_EQ(exchange(port, {"GET /callback?state=x HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(code.wait(), ok(R"({"code":null,"error":null,"state":"x"})"));
  EXPECT_TRUE(other->calls().empty());
  EXPECT_TRUE(port_is_free(port));
}

// Each bad argument fails while parsing, before anything reaches the sign-in, so the waiting code
// keeps its listener: 65536 and -1 lie outside 0..65535, and an object or array without a port key
// has no port.
TEST_F(SignInCommandsTest, PortArgumentsOutsideTheRangeAreRefusedAndStopNothing) {
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  struct Case {
    const char* args;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"port":"47821"})", "invalid type: string \"47821\", expected u16"},
      {R"({"port":null})", "invalid type: null, expected u16"},
      {R"({})", "command oauth_listen missing required key port"},
      {R"([47821])", "command oauth_listen missing required key port"},
  };
  for (const Case& c : cases) {
    auto listen = invoke(app, "oauth_listen", c.args);
    EXPECT_TRUE(listen.taken);
    EXPECT_EQ(listen.wait(),
              err(std::string("invalid args `port` for command `oauth_listen`: ") + c.detail))
        << c.args;
  }
  // A raw bytes payload is refused as well, with its own text.
  EXPECT_EQ(invoke_bytes(app, "oauth_listen", "47821").wait(),
            err("invalid args `port` for command `oauth_listen`: command oauth_listen expected a "
                "value for key port but the IPC call used a bytes payload"));
  // The waiting code was not stopped by any of them (given a moment to show an end).
  EXPECT_EQ(code.first.wait_for(50ms), std::future_status::timeout);
  // The same listener still serves the callback, which shows that none of the refusals closed it.
  EXPECT_EQ(exchange(port, {"GET /callback?code=still HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(code.wait(), ok(R"({"code":"still","error":null,"state":null})"));
}

// Listening again on the port already held replaces the old listener, and slot_port shows the new
// one on that same port, ready for a code.
TEST_F(SignInCommandsTest, ListenTwiceOnTheSamePortReplacesTheListener) {
  const auto port = listen_anywhere();
  const std::string args = R"({"port":)" + std::to_string(port) + "}";
  EXPECT_EQ(invoke(app, "oauth_listen", args).wait(), ok("null"));
  EXPECT_EQ(slot_port(), port);
  auto code = waiting_code(port);
  EXPECT_EQ(exchange(port, {"GET /callback?code=2 HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(code.wait(), ok(R"({"code":"2","error":null,"state":null})"));
  EXPECT_TRUE(port_is_free(port));
}

// bind_loopback(0) takes a free port and keeps holding it. An elapsed time of at least 200ms shows
// oauth_listen tried once more before failing, and slot_port of 0 shows the listener held
// beforehand was closed too.
TEST_F(SignInCommandsTest, APortHeldByAnotherListenerFailsAfterOneRetry) {
  auto other = bind_loopback(0);
  ASSERT_TRUE(other.ok());
  const auto busy = other->local_endpoint().port();
  listen_anywhere();  // a listener held before the call is closed all the same
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(app, "oauth_listen", R"({"port":)" + std::to_string(busy) + "}").wait(),
            err("Another app uses port " + std::to_string(busy) +
                ", which the sign-in needs. Close it and try again."));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(slot_port(), 0);
  EXPECT_EQ(invoke(app, "oauth_code", "{}").wait(), err(kNotStarted));
  // Another, free port works at once.
  EXPECT_NE(listen_anywhere(), 0);
}

// The waiting code is ended with kStopped before the port is bound again, so the next code takes
// the new listener.
TEST_F(SignInCommandsTest, ListenOnThePortOfAWaitingCodeStopsIt) {
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  auto listen = invoke(app, "oauth_listen", R"({"port":)" + std::to_string(port) + "}");
  EXPECT_EQ(code.wait(), err(kStopped));
  EXPECT_EQ(listen.wait(), ok("null"));
  EXPECT_EQ(slot_port(), port);
  auto next = waiting_code(port);
  EXPECT_EQ(exchange(port, {"GET /callback?code=n HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(next.wait(), ok(R"({"code":"n","error":null,"state":null})"));
}

// oauth_stop answers inline, before dispatch returns; the code it stopped then ends with kStopped
// and its port is freed.
TEST_F(SignInCommandsTest, StopDuringTheWaitEndsTheCodeAndFreesThePort) {
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  auto stop = invoke(app, "oauth_stop", "{}");
  ASSERT_EQ(stop.replies->size(), 1u);  // inline: answered before dispatch returned
  EXPECT_EQ(stop.replies->front(), ok("null"));
  EXPECT_EQ(code.wait(), err(kStopped));
  EXPECT_TRUE(port_is_free(port));
}

// A stop with nobody waiting leaves nothing pending: a stop with array arguments still answers
// null and keeps the bound listener, and a later code is not ended early.
TEST_F(SignInCommandsTest, StopWithNobodyWaitingHasNoLaterEffect) {
  EXPECT_EQ(invoke(app, "oauth_stop", "{}").wait(), ok("null"));
  const auto port = listen_anywhere();
  EXPECT_EQ(invoke(app, "oauth_stop", "[1]").wait(), ok("null"));
  EXPECT_EQ(slot_port(), port);  // the bound listener stays
  // A code after the stops waits normally: here until its (short) time is up.
  auto code = quorvane::testing_support::start_task(oauth_code(*app, sign_in(), 300ms));
  ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
  auto result = *code.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTimedOut);
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(SignInCommandsTest, RequestsToOtherPathsDoNotRestartTheTime) {
  const auto port = listen_anywhere();
  auto code = quorvane::testing_support::start_task(oauth_code(*app, sign_in(), 400ms));
  // Were the limit counted again from each request, this would never end.
  const auto started = std::chrono::steady_clock::now();
  // Requests to /other arrive every 20ms while the 400ms limit runs. The 20s cap only stops the
  // loop; the assert after it fails if the code had not ended.
  while (code.wait_for(20ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() - started < 20s)
    exchange(port, {"GET /other HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(code.wait_for(0s), std::future_status::ready);
  auto result = *code.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTimedOut);
  EXPECT_TRUE(port_is_free(port));
}

// The head lacks its closing blank line, so the server keeps reading; the stop then closes that
// connection without sending a byte, and receive_all returns empty.
TEST_F(SignInCommandsTest, AStopWhileAClientHoldsAnUnfinishedHeadClosesItsConnection) {
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  client.send("GET /callback?code=late HTTP/1.1\r\nHost: x\r\n");     // never finished
  ASSERT_TRUE(eventually([&] { return client.taken_by_server(); }));  // it waits for the rest
  EXPECT_EQ(invoke(app, "oauth_stop", "{}").wait(), ok("null"));
  EXPECT_EQ(code.wait(), err(kStopped));
  EXPECT_EQ(client.receive_all(), "");  // closed without an answer
  EXPECT_TRUE(port_is_free(port));
}

// The second oauth_code finds the slot empty because the first took the listener, and a callback
// with no query gives three nulls.
TEST_F(SignInCommandsTest, TwoCodesNeverShareAListener) {
  const auto port = listen_anywhere();
  auto first = waiting_code(port);
  EXPECT_EQ(invoke(app, "oauth_code", "{}").wait(), err(kNotStarted));
  EXPECT_EQ(exchange(port, {"GET /callback HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(first.wait(), ok(R"({"code":null,"error":null,"state":null})"));
}

// Neither an exchange that sends no request nor a client that closes at once ends the wait; the
// 50ms check shows the code still pending before the real redirect ends it.
TEST_F(SignInCommandsTest, AClientThatConnectsAndClosesDoesNotEndTheWait) {
  const auto port = listen_anywhere();
  auto code = waiting_code(port);
  EXPECT_EQ(exchange(port, {}, true), kNotFound);
  { LoopbackClient gone(port); }  // closes at once, maybe before being accepted
  EXPECT_EQ(code.first.wait_for(50ms), std::future_status::timeout);  // given a moment to end
  EXPECT_EQ(exchange(port, {"GET /callback?code=z HTTP/1.1\r\n\r\n"}), kPage);
  EXPECT_EQ(code.wait(), ok(R"({"code":"z","error":null,"state":null})"));
}

TEST_F(SignInCommandsTest, TheListenerIsOnlyOnTheIPv4Loopback) {
  auto bound = bind_loopback(0);
  ASSERT_TRUE(bound.ok());
  const auto local = bound->local_endpoint();
  EXPECT_EQ(local.address(), asio::ip::make_address("127.0.0.1"));
  const int fd = bound->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  // Nothing listens on the same port of the IPv6 loopback.
  tcp::socket probe(runtime::io());
  boost::system::error_code error;
  probe.connect(tcp::endpoint(asio::ip::make_address("::1"), local.port()), error);
  EXPECT_TRUE(error) << "something answered on [::1]";
}

}  // namespace
}  // namespace quorvane::oauth
