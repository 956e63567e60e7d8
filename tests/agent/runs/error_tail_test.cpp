// The error text of an exit event, taken in as it comes, against the same text computed from the
// whole stream at once.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_event.hpp"
#include "agent/error_tail.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {
namespace {

// The report from the whole stream at once.
std::string whole_report(const std::string& stream) {
  // Any ill-formed UTF-8 in the stream gives an empty report, so "bad \xff bytes" and "cut short
  // \xe2\x82" both expect "".
  if (!utf8::is_valid(stream)) return std::string();
  // Otherwise the stream is trimmed by utf8::trim, and only its last ERRORS_TAIL_CHARS scalars are
  // kept.
  return std::string(utf8::last_scalars(utf8::trim(stream), ERRORS_TAIL_CHARS));
}

// Each cut must be at least the previous one and at most stream.size(). A cut may fall inside a
// multi-byte character, and that is what the tests probe. With no cuts, the stream goes in as one
// append.
std::string report_in_pieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  ErrorTail tail;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    tail.append(std::string_view(stream).substr(from, cut - from));
    from = cut;
  }
  // The rest after the last cut, which is empty when a cut equals stream.size(), still goes in
  // before finish().
  tail.append(std::string_view(stream).substr(from));
  return tail.finish();
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i)
    text += piece;
  return text;
}

TEST(ErrorTail, AgreesWithTheWholeStreamHoweverItIsCut) {
  // These are the UTF-8 bytes of a two-, three- and four-byte character, plus two non-ASCII
  // spaces.
  const std::string kEacute = "\xc3\xa9", kEuro = "\xe2\x82\xac", kSmile = "\xf0\x9f\x98\x80";
  const std::string kNbsp = "\xc2\xa0", kIdeographicSpace = "\xe3\x80\x80";
  const std::vector<std::string> streams = {
      "",
      " \n\t ",
      "  oops: it failed \n\n",
      kNbsp + "caf" + kEacute + kIdeographicSpace,
      "bad \xff bytes",
      "cut short \xe2\x82",
      "\xed\xa0\x80 a surrogate",
      "overlong \xc0\xaf",
      repeat("a", 1000) + repeat(kEacute, 4000) + "\n\n",
      "\t" + repeat("b", 4000) + " ",
      repeat("x ", 5000),
      "start" + repeat(" ", 9000) + "end",
      "start" + repeat(" ", 9000),
      repeat(kSmile + kEuro + "\r\n", 3000),
      repeat(" ", 10000) + "late",
  };
  for (const auto& stream : streams) {
    const std::string expected = whole_report(stream);
    EXPECT_EQ(report_in_pieces(stream, {}), expected) << stream.substr(0, 40);
    // Every single cut of the short streams, and a hundred or so of the long ones.
    const std::size_t step = stream.size() < 64 ? 1 : stream.size() / 97 + 1;
    // Cuts at 0 and at stream.size() leave one piece empty.
    for (std::size_t cut = 0; cut <= stream.size(); cut += step)
      ASSERT_EQ(report_in_pieces(stream, {cut}), expected) << stream.substr(0, 40) << " @" << cut;
  }
}

TEST(ErrorTail, AgreesOnRandomStreamsReadInRandomPieces) {
  const std::vector<std::string> alphabet = {
      "a", " ", "\n", "\xc3\xa9", "\xe2\x80\x83", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82"};
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    std::string stream;
    const int pieces = std::uniform_int_distribution<int>(0, 12000)(random);
    // Mostly well-formed: an ill-formed piece now and then.
    for (int i = 0; i < pieces; ++i) {
      const int pick = std::uniform_int_distribution<int>(0, 1000)(random);
      // Pick runs from 0 to 1000. Values up to 998 choose one of the six well-formed pieces. 999
      // gives index 7 (a truncated sequence) and 1000 gives index 6 (\xff), so about 2 in 1001
      // pieces are ill-formed.
      stream += alphabet[pick < 999 ? pick % 6 : 6 + pick % 2];
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < stream.size();) {
      // Steps of 1 to 9000 bytes; a cut is kept only while it lies strictly inside the stream.
      at += std::uniform_int_distribution<std::size_t>(1, 9000)(random);
      if (at < stream.size()) cuts.push_back(at);
    }
    ASSERT_EQ(report_in_pieces(stream, cuts), whole_report(stream)) << "round " << round;
  }
}

TEST(ErrorTail, KeepsLittleHoweverMuchComes) {
  ErrorTail tail;
  // Each repeat is 8 characters in 9 bytes, so one chunk is 9000 bytes.
  const std::string chunk = repeat("flood \xc3\xa9 ", 1000);  // 9000 characters
  for (int i = 0; i < 400; ++i)                               // about 4 MB
    tail.append(chunk);
  // 400 × 9000 = 3,600,000 bytes go in, yet under 64 KiB may stay held.
  EXPECT_LT(tail.retained_bytes(), 64u * 1024);
  // The expectation is built from one chunk, so it matches the whole flood only while one trimmed
  // chunk holds at least ERRORS_TAIL_CHARS scalars.
  EXPECT_EQ(tail.finish(), std::string(utf8::last_scalars(utf8::trim(chunk), ERRORS_TAIL_CHARS)));
}

}  // namespace
}  // namespace quorvane::agent
