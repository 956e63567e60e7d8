// Reading and judging a request head, and the exact response bytes, without sockets.

#include "oauth/redirect.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::oauth {

// gtest finds this printer through the argument's namespace and uses it to show failed
// comparisons; quotes set an empty string apart from an absent field, which prints as none.
void PrintTo(const SignInResult& result, std::ostream* out) {
  auto field = [](const std::optional<std::string>& text) {
    return text ? '"' + *text + '"' : "none";
  };
  *out << "{code " << field(result.code) << ", error " << field(result.error) << ", state "
       << field(result.state) << "}";
}

namespace {

using std::nullopt;
using Text = std::optional<std::string>;

TEST(RequestTargetTest, PicksTheSecondWordOfAGetLine) {
  struct Case {
    std::string head;
    Text target;
  };
  // Words are split on any Unicode white space within the first line, after invalid UTF-8 is
  // replaced; only an exact uppercase GET as the first word gives the second word.
  const Case cases[] = {
      {"GET /callback?code=a&state=b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "/callback?code=a&state=b"},
      {"GET /callback HTTP/1.1\r\n\r\n", "/callback"},
      {"GET /callback", "/callback"},  // no version, no blank line
      {"GET\t/callback \t  HTTP/1.1\r\n\r\n", "/callback"},
      {"  GET   /x  \r\n", "/x"},            // white space at either end gives no empty words
      {"GET\xC2\x85/x HTTP/1.1\r\n", "/x"},  // U+0085 is White_Space
      {"GET\xE3\x80\x80/x\r\n", "/x"},       // so is U+3000
      {"GET /a\xFF"
       "b HTTP/1.1\r\n\r\n",
       "/a\xEF\xBF\xBD"
       "b"},                           // invalid UTF-8 becomes U+FFFD
      {"GET /x\rHTTP/1.1\r\n", "/x"},  // a lone CR is white space too
      {"GET /first\nGET /second\n", "/first"},
      {"GET\r\n/callback\r\n\r\n", nullopt},  // only the first line counts
      {"GET", nullopt},
      {"POST /callback HTTP/1.1\r\n\r\n", nullopt},
      {"get /callback HTTP/1.1\r\n\r\n", nullopt},
      {"\r\nGET /callback HTTP/1.1\r\n\r\n", nullopt},  // the first line is empty
      {"", nullopt},
      {"\xEF\xBB\xBFGET /callback\r\n", nullopt},  // a byte-order mark is part of the word
  };
  // Each failure prints its head, so the failing case is found without an index.
  for (const Case& c : cases)
    EXPECT_EQ(request_target(c.head), c.target) << c.head;
}

TEST(JudgeTargetTest, OnlyCallbackCountsAndTheQueryGivesTheFields) {
  struct Case {
    std::string target;
    std::optional<SignInResult> result;
  };
  // Only the path /callback counts, after dot segments are resolved and without percent-decoding;
  // the query is decoded with + as space, a stray % stays, a value keeps everything after its
  // first '=', the first error wins, and error_description, when present even empty, replaces
  // error.
  const Case cases[] = {
      {"/callback?code=abc%20d&state=xyz", SignInResult{"abc d", nullopt, "xyz"}},
      {"/callback", SignInResult{}},
      {"/callback?", SignInResult{}},
      {"/callback?error=access_denied&error_description=Not+allowed",
       SignInResult{nullopt, "Not allowed", nullopt}},
      {"/callback?error_description=&error=access_denied", SignInResult{nullopt, "", nullopt}},
      {"/callback?error=a&error=b", SignInResult{nullopt, "a", nullopt}},
      {"/callback?error", SignInResult{nullopt, "", nullopt}},
      {"/callback?error=a%2Bb+c", SignInResult{nullopt, "a+b c", nullopt}},
      {"/callback?error=100%", SignInResult{nullopt, "100%", nullopt}},
      {"/callback?&&code=1&&", SignInResult{"1", nullopt, nullopt}},
      {"/callback?code=%FF", SignInResult{"\xEF\xBF\xBD", nullopt, nullopt}},
      {"/callback?code=a#state=b",
       SignInResult{"a", nullopt, nullopt}},  // the fragment is no query
      {"/callback?state=%E2%9C%93&code==x", SignInResult{"=x", nullopt, "\xE2\x9C\x93"}},
      {"/x/../callback?error=x", SignInResult{nullopt, "x", nullopt}},
      {"/callback/", nullopt},
      {"/Callback", nullopt},
      {"/%63allback", nullopt},
      {"?error=x", nullopt},  // the formed address's path is "/"
      {"/", nullopt},
      {"/callbackx", nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_target(c.target), c.result) << c.target;
}

TEST(ResponseTextTest, TheTwoResponsesByteForByte) {
  // The page's length is pinned so that the expected header below can spell out content-length
  // 291.
  ASSERT_EQ(SIGNED_IN_PAGE.size(), 291u);
  const std::string ok = response_text("200 OK", SIGNED_IN_PAGE);
  // 390 is the 99 bytes of status line, three headers and blank line, plus the 291 of the page.
  EXPECT_EQ(ok.size(), 390u);
  EXPECT_EQ(ok,
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 291\r\n"
            "connection: close\r\n\r\n" +
                std::string(SIGNED_IN_PAGE));
  const std::string not_found = response_text("404 Not Found", "Not found");
  EXPECT_EQ(not_found,
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/html; charset=utf-8\r\n"
            "content-length: 9\r\nconnection: close\r\n\r\nNot found");
  // 113 is 24 for the status line, 40 for content-type, 19 each for content-length and connection,
  // 2 for the blank line and 9 for the body.
  EXPECT_EQ(not_found.size(), 113u);
}

TEST(RequestHeadTest, StopsAtTheBlankLineEvenWhenItArrivesInSmallReads) {
  RequestHead head;
  // The CR and LF of the blank line come in separate reads, so the end must be found across read
  // boundaries, not only within one.
  for (std::string_view chunk : {"GET /callback HTTP/1.1\r", "\n", "\r", "\n"}) {
    ASSERT_TRUE(head.wants_more());
    head.take(chunk);
  }
  EXPECT_FALSE(head.wants_more());
  EXPECT_EQ(head.bytes(), "GET /callback HTTP/1.1\r\n\r\n");
}

TEST(RequestHeadTest, AnEmptyReadEndsTheHead) {
  RequestHead head;
  head.take("GET /callback");
  head.take("");
  EXPECT_FALSE(head.wants_more());
  EXPECT_EQ(head.bytes(), "GET /callback");
}

TEST(RequestHeadTest, NeverKeepsMoreThanTheLimit) {
  struct Case {
    std::size_t chunk;
    std::size_t kept;
  };
  // Whole reads only: the one that would pass 16384 bytes is not kept.
  for (const Case c :
       {Case{1024, 16384}, Case{1000, 16000}, Case{1, 16384}, Case{16384, 16384}, Case{16385, 0}}) {
    RequestHead head;
    const std::string chunk(c.chunk, 'a');
    int reads = 0;
    // reads caps the loop at 20000 takes, so a head that never stops wanting more fails the check
    // below instead of hanging; with 1000-byte chunks, 16 takes keep 16000 and the 17th, which
    // would reach 17000, is dropped.
    while (head.wants_more() && reads++ < 20000)
      head.take(chunk);
    EXPECT_FALSE(head.wants_more()) << c.chunk;
    EXPECT_EQ(head.bytes().size(), c.kept) << c.chunk;
  }
}

}  // namespace
}  // namespace quorvane::oauth
