// The redirect server over real loopback sockets: what each request gets back, byte for byte,
// and when serving ends.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/loopback_client.hpp"
#include "oauth/redirect.hpp"
#include "oauth/sign_in.hpp"
#include "support/tasks.hpp"

namespace quorvane::oauth {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
using testing::exchange;
using testing::LoopbackClient;

const std::string kPage = response_text("200 OK", SIGNED_IN_PAGE);
const std::string kNotFound = response_text("404 Not Found", "Not found");

// serve_redirect on a fresh listener of its own, running on the runtime.
class ServeRun {
 public:
  ServeRun() {
    auto bound = bind_loopback(0);
    if (!bound) throw std::runtime_error(bound.error());
    listener_.emplace(std::move(*bound));
    port = listener_->local_endpoint().port();
    result_ = testing_support::start_task(serve_redirect(*listener_));
  }
  ~ServeRun() {
    if (result_.valid() && result_.wait_for(0s) != std::future_status::ready) {
      // Unblock a serve that a test left waiting by finishing it with a redirect.
      exchange(port, {"GET /callback\r\n\r\n"});
      result_.wait_for(10s);
    }
  }

  bool finished(std::chrono::milliseconds wait = 0ms) {
    return result_.wait_for(wait) == std::future_status::ready;
  }
  void close_listener() { listener_->close(); }
  Result<SignInResult> result() {
    if (!finished(10s)) return fail("serve_redirect did not finish");
    return *result_.get();
  }

  std::uint16_t port = 0;

 private:
  std::optional<tcp::acceptor> listener_;
  std::future<std::optional<Result<SignInResult>>> result_;
};

TEST(ServeRedirectTest, RequestsThatAreNoRedirectGetNotFoundAndServingGoesOn) {
  struct Case {
    std::vector<std::string> writes;
    bool close_sending;
  };
  const Case cases[] = {
      {{"POST /callback HTTP/1.1\r\n\r\n"}, false},
      {{"get /callback HTTP/1.1\r\n\r\n"}, false},
      {{"GET /callback/ HTTP/1.1\r\n\r\n"}, false},
      {{"GET /Callback HTTP/1.1\r\n\r\n"}, false},
      {{"GET /%63allback HTTP/1.1\r\n\r\n"}, false},
      {{"GET ?error=x HTTP/1.1\r\n\r\n"}, false},
      {{"GET"}, true},
      {{"\r\nGET /callback HTTP/1.1\r\n\r\n"}, false},
      {{"GET :99999/callback HTTP/1.1\r\n\r\n"}, false},  // no valid address: port out of range
      {{}, true},                                         // closes without sending anything
  };
  ServeRun serve;
  for (const Case& c : cases) {
    const std::string sent = c.writes.empty() ? "" : c.writes.front();
    EXPECT_EQ(exchange(serve.port, c.writes, c.close_sending), kNotFound) << sent;
    EXPECT_FALSE(serve.finished()) << sent;
  }
  EXPECT_EQ(exchange(serve.port, {"GET /callback?code=c HTTP/1.1\r\n\r\n"}), kPage);
  auto result = serve.result();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (SignInResult{"c", nullopt, nullopt}));
}

TEST(ServeRedirectTest, ARedirectGetsThePageAndEndsServingWithItsValues) {
  struct Case {
    std::vector<std::string> writes;
    bool close_sending;
    SignInResult expected;
  };
  const Case cases[] = {
      {{"GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"},
       false,
       {"abc", nullopt, "xyz"}},
      {{"GET /callback HTTP/1.1\r\n\r\n"}, false, {}},
      {{"GET /x/../callback?error=x HTTP/1.1\r\n\r\n"}, false, {nullopt, "x", nullopt}},
      {{"GET /callback?error=access_denied&error_description=Not+allowed HTTP/1.1\r\n\r\n"},
       false,
       {nullopt, "Not allowed", nullopt}},
      {{"GET /callback"}, true, {}},  // no version and no blank line, then the sending side closes
      {{"GET\t /callback?code=1 \t HTTP/1.1\r\n\r\n"}, false, {"1", nullopt, nullopt}},
      // A head in several small writes is assembled up to the blank line.
      {{"GE", "T /call", "back?co", "de=2 HTTP/1.1\r", "\nHost: x\r\n", "\r", "\n"},
       false,
       {"2", nullopt, nullopt}},
      // Bytes after the blank line, a second request included, are never read.
      {{"GET /callback?state=s HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n"},
       false,
       {nullopt, nullopt, "s"}},
  };
  for (const Case& c : cases) {
    ServeRun serve;
    EXPECT_EQ(exchange(serve.port, c.writes, c.close_sending), kPage) << c.writes.front();
    auto result = serve.result();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.expected) << c.writes.front();
  }
}

TEST(ServeRedirectTest, AHeadOverTheLimitIsJudgedOnWhatWasKept) {
  ServeRun serve;
  LoopbackClient client(serve.port);
  ASSERT_TRUE(client.connected());
  // 20 KiB of head without a blank line: reading stops before the limit is passed.
  client.send("GET /callback?code=big HTTP/1.1\r\nX-Filler: " + std::string(20 * 1024, 'a'));
  const std::string response = client.receive_all();
  EXPECT_EQ(response, kPage);
  auto result = serve.result();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->code, "big");
}

TEST(ServeRedirectTest, ConnectionsAreServedOneAfterAnother) {
  ServeRun serve;
  LoopbackClient slow(serve.port);
  ASSERT_TRUE(slow.connected());
  slow.send("GET /callback?code=slow");  // the head is not finished yet
  // A second connection waits in the backlog until the first has been answered.
  auto second = std::async(std::launch::async, [&] {
    return exchange(serve.port, {"GET /callback?code=second HTTP/1.1\r\n\r\n"});
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(serve.finished());
  slow.send(" HTTP/1.1\r\n\r\n");
  EXPECT_EQ(slow.receive_all(), kPage);
  auto result = serve.result();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->code, "slow");
  // Serving has ended, so the waiting connection is never answered.
  serve.close_listener();
  EXPECT_EQ(second.get(), "");
}

}  // namespace
}  // namespace quorvane::oauth
