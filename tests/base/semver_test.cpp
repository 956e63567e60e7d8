/*
 * Tests how semantic version strings are parsed, printed and ordered, using parse_semver, text(),
 * compare, compare_precedence and the comparison operators. The helper v parses a literal and
 * records a non-fatal failure naming it, so one bad literal does not stop the rest of a test. The
 * ordering test lists versions in ascending order and compares every pair. The expected result of
 * each comparison is simply how the two list positions compare.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// EXPECT_TRUE does not abort, so a failed parse is reported with its text and the test carries on
// with a value-initialized SemVer.
SemVer v(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesEveryPart) {
  // Covers every part at once: a pre-release with a word, a number and a hyphenated identifier,
  // and build identifiers whose leading-zero "007" must survive as text.
  auto parsed = v("1.22.333-alpha.7.x-y+build.007.sha-1");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 22u);
  EXPECT_EQ(parsed.patch, 333u);
  EXPECT_EQ(parsed.pre, (std::vector<std::string>{"alpha", "7", "x-y"}));
  EXPECT_EQ(parsed.build, (std::vector<std::string>{"build", "007", "sha-1"}));
  EXPECT_EQ(parsed.text(), "1.22.333-alpha.7.x-y+build.007.sha-1");
  EXPECT_EQ(v("0.1.1").text(), "0.1.1");
  // The largest 64-bit unsigned value is accepted; the refusal list checks that one more than it
  // is refused.
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(SemVer, RefusesMalformedText) {
  // Each literal fails for one reason: too few or too many numeric parts, a leading zero in a
  // number or numeric pre-release identifier, a prefix or surrounding space, an empty identifier,
  // a disallowed character, major overflow, or a second '+'.
  for (std::string_view bad : {"",
                               "1",
                               "1.2",
                               "1.2.3.4",
                               "01.2.3",
                               "1.02.3",
                               "1.2.03",
                               "v1.2.3",
                               " 1.2.3",
                               "1.2.3 ",
                               "1.2.3-",
                               "1.2.3+",
                               "1.2.3-a..b",
                               "1.2.3-01",
                               "1.2.3-a_b",
                               "1.2.3+a..b",
                               "1.2.3+a b",
                               "1.-2.3",
                               "1.2.x",
                               "18446744073709551616.0.0",
                               "1.2.3-alpha+b+c"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
  // A hyphen inside a pre-release identifier belongs to it.
  EXPECT_EQ(v("1.2.3-a-b").pre, (std::vector<std::string>{"a-b"}));
  // A lone "0" is not a leading zero, so it is accepted as a numeric pre-release identifier.
  EXPECT_EQ(v("1.2.3-0").pre, (std::vector<std::string>{"0"}));
}

// Each row ranks strictly below the next.
TEST(SemVer, OrdersByPrecedenceThenBuild) {
  // The list requires numeric pre-release identifiers to compare as numbers (2 below 10), even
  // beyond 64 bits. They must rank below alphanumeric ones, and an equal prefix with more
  // identifiers must rank higher. A release must rank above its pre-releases. Build metadata must
  // order otherwise equal versions, with "+010" below "+10".
  const char* ascending[] = {"0.9.9",
                             "1.0.0-0",
                             "1.0.0-2",
                             "1.0.0-10",
                             "1.0.0-99999999999999999999",
                             "1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "1.0.0+1",
                             "1.0.0+2",
                             "1.0.0+010",
                             "1.0.0+10",
                             "1.0.0+a",
                             "1.0.0+a.1",
                             "1.0.1",
                             "1.1.0",
                             "1.10.0",
                             "2.0.0",
                             "10.0.0"};
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Comparing the indices gives a strong_ordering, so the diagonal expects equal and, for
      // example, i=3, j=1 expects greater.
      auto expected = i <=> j;
      EXPECT_EQ(compare(v(ascending[i]), v(ascending[j])), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(SemVer, PrecedenceIgnoresBuild) {
  // Precedence skips build metadata, so these are equal, while the operator > below uses the full
  // ordering, where build metadata decides.
  EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+z"), v("1.0.0")), std::strong_ordering::less);
  EXPECT_TRUE(v("1.0.0+b") > v("1.0.0+a"));
  EXPECT_TRUE(v("1.2.3") == v("1.2.3"));
}

}  // namespace
}  // namespace quorvane
