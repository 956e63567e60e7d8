// Domains outside ASCII: the short way and the long way against ICU's own UTS 46 processing of the
// whole domain. Whatever domain the short way takes, the long way and ICU give the very same ASCII
// form; the long way gives ICU's answer for every domain but where today's rules differ from ICU
// 72's on purpose; on the conformance data, the lists of addresses, every code point in every
// position that matters, long labels, long domains and random mixes. And the short way takes the
// common domains it is there for.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared_data.hpp"
#include "url/url.hpp"
#include "url/url_idna.hpp"

namespace quorvane::url {
namespace {

using detail::domain_to_ascii_fast;
using detail::domain_to_ascii_icu;
using detail::domain_to_ascii_icu_alone;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// When the short way takes the domain, the long way and ICU alone give the same. True when it was
// taken.
bool expect_agreement(const std::string& domain) {
  const auto fast = domain_to_ascii_fast(domain);
  if (!fast) return false;
  EXPECT_EQ(fast, domain_to_ascii_icu(domain)) << "domain " << testing::PrintToString(domain);
  EXPECT_EQ(fast, domain_to_ascii_icu_alone(domain).ascii)
      << "domain " << testing::PrintToString(domain);
  return true;
}

// The long way gives ICU's own answer, but where UTS 46 today differs from ICU 72 on purpose: a
// label that decodes from Punycode to one beginning with "xn--" is an error, and a label too long
// for ICU's Punycode encoder is not (ICU then gives no answer to compare with).
void expect_long_way_agrees(const std::string& domain) {
  const detail::IcuAlone icu = domain_to_ascii_icu_alone(domain);
  if (icu.label_too_long) return;
  const auto expected = icu.decodes_to_xn ? std::nullopt : icu.ascii;
  EXPECT_EQ(domain_to_ascii_icu(domain), expected) << "domain " << testing::PrintToString(domain);
}

// Both ways against ICU alone.
void expect_both_ways_agree(const std::string& domain) {
  (void)expect_agreement(domain);
  expect_long_way_agrees(domain);
}

// The host of an address, roughly: what lies after "//" (and any "@") up to the port or path,
// percent-decoded. Either side takes any text; this only finds the domains the data holds.
std::string rough_host(std::string_view address) {
  const std::size_t slashes = address.find("//");
  if (slashes != std::string_view::npos) address.remove_prefix(slashes + 2);
  address = address.substr(0, address.find_first_of("/\\?#"));
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos)
    address.remove_prefix(at + 1);
  if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos)
    address = address.substr(0, colon);
  return percent_decode(address);
}

TEST(UrlIdna, ShortWayGivesIcusAnswersForCommonDomains) {
  struct Case {
    std::string domain, ascii;
  };
  const Case cases[] = {
      {"b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"B\xC3\xBC"
       "CHER.De",
       "xn--bcher-kva.de"},  // ASCII lower-cased
      {"stra\xC3\x9F"
       "e.de",
       "xn--strae-oqa.de"},                               // a deviation kept
      {"\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},  // 例え
      {"\xE0\xA4\xAE\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xA0\xE0\xA5\x80",
       "xn--d2b1ag0dl"},                     // marks within
      {"-\xE2\x80\xA0", "xn----xhn"},        // a symbol after "-"
      {"\xF0\x9F\x98\x80.x", "xn--e28h.x"},  // an emoji
      {"x..\xC3\xA9.", "x..xn--9ca."},       // empty labels
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "xn--9caaa"},
      {"a-\xC3\xA9-1", "xn--a--1-cpa"},
      // Bidi domains whose every label meets the Bidi rule.
      {"\xD7\x90.com", "xn--4db.com"},
      {"\xC3\xA9"
       "1.\xD7\x90"
       "1",
       "xn--1-9fa.xn--1-zhc"},
      {"\xD8\xA8\xD9\xA1", "xn--ngb8i"},
      {"\xD7\x90\xE0\xA4\x82", "xn--4db05n"},  // a non-spacing mark after R
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain_to_ascii_fast(c.domain), c.ascii) << c.domain;
    EXPECT_EQ(domain_to_ascii_icu(c.domain), c.ascii) << c.domain;
  }
}

TEST(UrlIdna, ShortWayLeavesToIcuWhatNeedsMappingOrChecks) {
  for (std::string domain : {
           "\xC3\x9C.de",               // upper case outside ASCII: mapped
           "a\xC2\xAD\xC3\xA9",         // a soft hyphen: ignored
           "e\xCC\x81",                 // e and a combining acute: composed
           "\xCC\x81x",                 // a label that starts with a mark
           "\xE0\xA4\xBE\xE0\xA4\xAE",  // a spacing mark first
           "-\xD7\x90",                 // a Bidi domain: "-" first
           "\xD7\x90.1com",             // a digit first
           "\xD7\x90"
           "a",                 // L in a right-to-left label
           "\xD7\x90\xC3\xA9",  // ... outside ASCII
           "\xD7\x90-",         // ending with "-"
           "\xD7\x90"
           "1\xD9\xA1",              // EN and AN
           "\xD7\x90..com",          // an empty label: ICU judges it
           "\xC3\xA9-.\xD7\x90",     // a left-to-right label ending with "-"
           "a\xD9\xA1\xC3\xA9",      // AN in a left-to-right label
           "a\xE2\x80\x8D\xC3\xA9",  // a joiner
           "b\xC3\xBC"
           "cher\xE3\x80\x82"
           "de",                // an ideographic full stop
           "xn--tda.\xC3\xBC",  // a Punycode label
           "XN--a.\xC3\xBC",
           "xn--\xC3\xBC",
           "a_b.\xC3\xBC",     // ASCII other than letters, digits, "-"
           "\xEF\xBF\xBD.de",  // U+FFFD, what refused code points become
           "\xCD\xB8.de",      // not assigned
           "\xC3\xBC\xC3",     // not UTF-8
           "\xED\xA0\x80.de",  // a surrogate
       }) {
    EXPECT_FALSE(domain_to_ascii_fast(domain)) << testing::PrintToString(domain);
    expect_long_way_agrees(domain);
  }
}

TEST(UrlIdna, BothWaysAgreeWithIcuOnTheConformanceDataAndTheLists) {
  const Json toascii = test::load_json("toascii.json");
  ASSERT_TRUE(toascii.is_array()) << "missing " << test::data_path("toascii.json");
  for (const Json& entry : toascii) {
    if (entry.is_object()) expect_both_ways_agree(entry.at("input").get<std::string>());
  }
  const Json urls = test::load_json("urltestdata.json");
  ASSERT_TRUE(urls.is_array()) << "missing " << test::data_path("urltestdata.json");
  for (const Json& entry : urls) {
    if (entry.is_object()) expect_both_ways_agree(rough_host(entry.at("input").get<std::string>()));
  }
  for (const char* list : {"real-world.txt", "components.txt", "idn-hosts.txt"}) {
    const auto addresses = test::load_lines(list);
    ASSERT_FALSE(addresses.empty()) << "missing " << test::data_path(list);
    for (const std::string& address : addresses)
      expect_both_ways_agree(rough_host(address));
  }
}

TEST(UrlIdna, ShortWayTakesTheHostsOfTheListOutsideAscii) {
  const auto addresses = test::load_lines("idn-hosts.txt");
  ASSERT_FALSE(addresses.empty()) << "missing " << test::data_path("idn-hosts.txt");
  for (const std::string& address : addresses) {
    const std::string host = rough_host(address);
    EXPECT_TRUE(domain_to_ascii_fast(host)) << host;
  }
}

TEST(UrlIdna, ShortWayAgreesWithIcuOnEveryCodePointWhereverItStands) {
  std::size_t taken = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string point = utf8(c);
    taken += expect_agreement(point + ".com") ? 1 : 0;
    if (c > 0x1FFFF && (c < 0xE0000 || c > 0xE0FFF)) continue;
    // Where a mark or a code point that composes with its neighbours would tell.
    (void)expect_agreement("a" + point + "b.com");
    (void)expect_agreement("x." + point + "a");
    (void)expect_agreement("A" + point);
    (void)expect_agreement("\xC3\xA9" + point + ".de");
    (void)expect_agreement("-" + point + "-");
    // Beside a right-to-left letter, where the Bidi rule applies.
    (void)expect_agreement("\xD7\x90" + point);
    (void)expect_agreement(point + "\xD7\x90.com");
    (void)expect_agreement("\xD7\x90." + point + "1");
  }
  EXPECT_GT(taken, 0u);
}

TEST(UrlIdna, LongWayAgreesWithIcuOnEveryCodePoint) {
  // Every code point assigned so far: beyond plane 3 only tags and variation selectors are (planes
  // 15 and 16 are private use, refused as unassigned ones are).
  const std::string long_tail = "." + std::string(260, 'a');
  for (char32_t c = 0x80; c <= 0xE0FFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || (c > 0x3FFFF && c < 0xE0000)) continue;
    const std::string point = utf8(c);
    expect_long_way_agrees(point + ".com");
    if (c > 0x1FFFF && c < 0xE0000) continue;
    // In a domain long enough to be mapped as a whole before ICU takes it in pieces: the same.
    const auto short_domain = domain_to_ascii_icu(point + ".com");
    EXPECT_EQ(domain_to_ascii_icu(point + long_tail),
              short_domain
                  ? std::optional(short_domain->substr(0, short_domain->size() - 4) + long_tail)
                  : std::nullopt)
        << "domain " << testing::PrintToString(point + long_tail);
  }
}

TEST(UrlIdna, LongWayChecksTheBidiRuleAsIcuDoesForEveryCodePoint) {
  // The long way checks the rule itself: each point's class in a right-to-left label and in a
  // label of a Bidi domain beside one.
  for (char32_t c = 0x80; c <= 0x1FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string point = utf8(c);
    expect_long_way_agrees("\xD7\x90" + point);
    expect_long_way_agrees("\xD7\x90." + point + "1");
  }
}

TEST(UrlIdna, BothWaysAgreeWithIcuOnLongLabels) {
  for (const std::size_t length : {62, 63, 64, 99, 100, 101, 150, 199, 200, 201, 250, 1000}) {
    for (const std::string& unit : {std::string("\xC3\xA9"), std::string("\xE4\xBE\x8B"),
                                    std::string("\xF0\x9F\x98\x80"), std::string("a")}) {
      std::string label;
      for (std::size_t i = 0; i + 1 < length; ++i)
        label += unit;
      label += "\xC3\xBC";
      expect_both_ways_agree(label);
      expect_both_ways_agree("x." + label + ".de");
      expect_both_ways_agree(std::string(length, 'A') + "." + label);
    }
  }
}

TEST(UrlIdna, BothWaysAgreeWithIcuOnRandomMixes) {
  // Code points of every kind the short way must tell apart, and the dots between labels.
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      "0",
      "9",
      "-",
      ".",
      ".",
      "xn--",
      "XN--",
      "_",
      "%",
      "\xC3\xA9",
      "\xC3\x89",
      "\xC3\x9F",
      "\xCE\xB1",  // é É ß α
      "\xCF\x82",
      "\xD0\xB4",
      "\xD7\x90",
      "\xD8\xA8",
      "\xD9\xA1",
      "\xDB\xB1",  // ς д א ب ١ ۱
      "\xCC\x81",
      "\xCC\xA3",
      "\xE0\xA4\xBE",
      "\xE0\xA4\xAE",
      "\xE0\xA5\x8D",  // marks, म, virama
      "\xE2\x80\x8C",
      "\xE2\x80\x8D",
      "\xC2\xAD",
      "\xE3\x80\x82",
      "\xEF\xBC\x8E",  // joiners...
      "\xE4\xB8\xAD",
      "\xEA\xB0\x80",
      "\xE1\x84\x80",
      "\xE1\x85\xA1",  // 中 가 jamo
      "\xE2\x80\xA0",
      "\xEF\xBF\xBD",
      "\xF0\x9F\x98\x80",
      "\xF0\x9D\x90\x80",  // † � 😀 𝐀
      "\xE2\x84\xAA",
      "\xEF\xAC\x80",
      "\xE0\xB8\x81",
      "\xE0\xB8\xB3",  // K ﬀ ก ำ
  };
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  std::size_t taken = 0;
  for (int round = 0; round < 400000; ++round) {
    std::string domain;
    for (int i = length(random); i > 0; --i)
      domain += pieces[pick(random)];
    taken += expect_agreement(domain) ? 1 : 0;
    expect_long_way_agrees(domain);
  }
  EXPECT_GT(taken, 0u);
}

TEST(UrlIdna, LongWayAgreesWithIcuOnLongDomains) {
  // Each a domain of about 1,000 bytes: the head, the unit repeated, the tail.
  struct Case {
    std::string head, unit, tail;
    bool valid;
  };
  const Case cases[] = {
      {"", "\xC3\x84.", "x", true},                  // "Ä", mapped, in many labels
      {"", "\xC3\x84\xE3\x80\x82", "x", true},       // ideographic full stops between
      {"", "a\xEF\xBC\x8E\xEF\xBD\xA1", "x", true},  // full-width and half-width ones
      {"", "xn--4ca.", "\xC3\xBC", true},            // Punycode labels, decoded and again encoded
      {"", "\xC3\x84", ".x", true},                  // one label longer than what ICU takes at once
      {"\xD7\x90.", "a1.", "b", true},               // a Bidi domain whose labels meet the rule
      {"0a.", "x.", "\xD7\x90", false},              // ... one whose first label does not
      {"\xD7\x90.", "x.", "0a", false},              // ... or whose last does not
      {"", "x.", "\xC3\xA4\xE2\x80\x8D", false},     // a joiner out of its context, last
      {"", "\xC3\x84.", "xn--xn---epa", false},      // decodes to "xn--\xC3\xA4"
      {"", "\xEF\xB7\xBA.", "x", false},             // maps to text with spaces
  };
  for (const Case& c : cases) {
    std::string domain = c.head;
    while (domain.size() < 1000)
      domain += c.unit;
    domain += c.tail;
    EXPECT_EQ(domain_to_ascii_icu(domain).has_value(), c.valid) << c.head << c.unit << c.tail;
    expect_long_way_agrees(domain);
  }
  // Random ones, whose pieces end anywhere among labels of every kind. Most labels are common
  // ones; now and then comes one that makes a Bidi domain, breaks the Bidi rule in one, or is an
  // error, so that some domains are valid and some are not.
  const std::vector<std::string> common = {"a",
                                           "Z9",
                                           "x-y",
                                           "\xC3\xA9",
                                           "\xC3\x89t\xC3\xA9",
                                           "\xCE\xB1\xCF\x82",
                                           "\xE4\xB8\xAD",
                                           "\xEA\xB0\x80",
                                           "stra\xC3\x9F"
                                           "e",
                                           "xn--4ca",
                                           "XN--TDA",
                                           "a\xCC\x81",
                                           ""};
  const std::vector<std::string> rare = {"\xD7\x90",
                                         "\xD7\x90"
                                         "1",
                                         "\xD8\xA8\xD9\xA1",
                                         "0a",
                                         "\xF0\x9F\x98\x80",
                                         "xn--xn---epa",
                                         "a\xE2\x80\x8D"};
  const std::vector<std::string> separators = {".", ".", ".", "\xE3\x80\x82", "\xEF\xBC\x8E"};
  std::mt19937 random(4607);
  std::uniform_int_distribution<std::size_t> pick_common(0, common.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_rare(0, rare.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_separator(0, separators.size() - 1);
  std::uniform_int_distribution<int> count(60, 300);
  std::uniform_int_distribution<int> chance(0, 149);
  std::size_t valid = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string domain;
    for (int i = count(random); i > 0; --i) {
      domain += chance(random) == 0 ? rare[pick_rare(random)] : common[pick_common(random)];
      domain += separators[pick_separator(random)];
    }
    valid += domain_to_ascii_icu(domain) ? 1 : 0;
    expect_long_way_agrees(domain);
  }
  EXPECT_GT(valid, 0u);
  EXPECT_LT(valid, 2000u);
}

}  // namespace
}  // namespace quorvane::url
