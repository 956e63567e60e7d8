#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace quorvane::utf8 {
namespace {

TEST(Utf8, DecodeLossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // truncated two-byte sequence
      {"\xE2\x82", r},  // truncated three-byte sequence: one U+FFFD
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},               // a surrogate is three errors
      {"\xC0\xAF", r + r},                       // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte emoji
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_lossy(c.bytes), c.decoded) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid(c.bytes), c.bytes == c.decoded) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, WholeCharactersStopsBeforeACharacterThatIsCutShort) {
  const auto npos = std::string_view::npos;
  const struct {
    std::string bytes;
    std::size_t whole;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 5},
      {"caf\xC3", 3},        // the rest may still come
      {"x\xE2\x82", 1},      // two of three bytes
      {"x\xF0\x9F\x98", 1},  // three of four bytes
      {"x\xE0", 1},          // E0 A0.. is still possible
      {"x\xE0\x80", npos},   // overlong whatever follows
      {"x\xED\xA0", npos},   // a surrogate whatever follows
      {"x\xE2\x82"
       "A",
       npos},  // cut short, then something else
      {"x\xFF", npos},
      {"x\x80", npos},  // a continuation without a start
      {"x\xF5", npos},  // above U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_characters(c.bytes), c.whole) << testing::PrintToString(c.bytes);
}

TEST(Utf8, TrimUsesTheUnicodeWhiteSpaceProperty) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0"
                 "a"
                 "\xE3\x80\x80"),
            "a");  // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");  // zero width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Utf8, SplitWhiteSpaceGivesNoEmptyWords) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("GET /callback HTTP/1.1"), (Words{"GET", "/callback", "HTTP/1.1"}));
  EXPECT_EQ(split_white_space("\tGET \t /x  "), (Words{"GET", "/x"}));
  EXPECT_EQ(split_white_space("a\xE2\x80\xA8"
                              "b"),
            (Words{"a", "b"}));  // line separator
  EXPECT_EQ(split_white_space(" \t "), Words{});
}

TEST(Utf8, LastScalarsCountsCodePointsNotBytes) {
  EXPECT_EQ(last_scalars("abc", 2), "bc");
  EXPECT_EQ(last_scalars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(last_scalars("ab", 5), "ab");
  EXPECT_EQ(last_scalars("a\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quorvane::utf8
