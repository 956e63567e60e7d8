// Checks the parser against the shared web-platform conformance data, entry by entry.

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>

#include "base/json.hpp"
#include "shared_data.hpp"
#include "url/url.hpp"

namespace quorvane::url {
namespace {

// Entries that this build cannot pass, by input, each with its reason.
struct Skip {
  std::string_view input;
  std::string_view reason;
};
// ICU 72 (Debian 12) maps domains with the UTS 46 table of Unicode 15.0; the data follows the table
// of Unicode 15.1, which ignores some format characters that 15.0 refuses, maps some letters that
// 15.0 refuses to their later lower-case or corrected forms, and maps U+1E9E to U+00DF, not "ss".
constexpr std::string_view kUnicode151 = "the UTS 46 table of Unicode 15.1 (ICU 72 has 15.0)";
const Skip kSkippedHosts[] = {
    {"look\u180Eout.net", kUnicode151},  // MONGOLIAN VOWEL SEPARATOR, ignored since 15.1
    {"look\u206Bout.net", kUnicode151},  // ACTIVATE SYMMETRIC SWAPPING, ignored since 15.1
    {"\u04C0.com", kUnicode151},         // mapped to U+04CF since 15.1
    {"\u2183.com", kUnicode151},         // mapped to U+2184 since 15.1
    {"\U0002F868.com", kUnicode151},     // CJK compatibility ideograph mapped to U+36FC since 15.1
    {"\u1E9E.com", kUnicode151},         // mapped to "ss" before 15.1
    {"\u1E9E.foo.com", kUnicode151},
};

// Skips are written with universal character names; the data holds UTF-8.
template <std::size_t N>
const Skip* find_skip(const Skip (&skips)[N], std::string_view input) {
  for (const Skip& skip : skips) {
    if (skip.input == input) return &skip;
  }
  return nullptr;
}

// A skipped entry is still parsed; one that passes now should leave the list.
void report_skip(const std::string& input, const Skip& skip, bool passes) {
  std::cout << "skipped " << testing::PrintToString(input) << ": " << skip.reason
            << (passes ? " -- it passes now: remove the skip" : "") << "\n";
}

std::string origin_of(const Url& url) {
  if (url.scheme() == "blob") {
    const auto inner = parse(url.path());
    if (inner && !inner->has_opaque_path() &&
        (inner->scheme() == "http" || inner->scheme() == "https")) {
      return origin_of(*inner);
    }
    return "null";
  }
  if (url.special() && url.scheme() != "file") {
    std::string origin = std::string(url.scheme()) + "://" + std::string(url.host_text());
    if (url.port()) origin += ":" + std::to_string(*url.port());
    return origin;
  }
  return "null";
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto append = [&](const std::string& text) {
    for (char c : text) {
      if (c == ' ') {
        out.push_back('+');
      } else {
        percent_encode(std::string_view(&c, 1), EncodeSet::form_urlencoded, out);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append(name);
    out.push_back('=');
    append(value);
  }
  return out;
}

std::string with_prefix(const char* prefix, std::optional<std::string_view> part) {
  return part && !part->empty() ? prefix + std::string(*part) : std::string();
}

TEST(UrlConformance, EveryEntryOfUrlTestData) {
  const Json data = test::load_json("urltestdata.json");
  ASSERT_TRUE(data.is_array()) << "missing " << test::data_path("urltestdata.json");
  int checked = 0;
  for (const Json& entry : data) {
    if (!entry.is_object()) continue;  // a comment
    const std::string input = entry.at("input").get<std::string>();
    SCOPED_TRACE(
        "input: " + testing::PrintToString(input) +
        (entry.at("base").is_string() ? " base: " + entry.at("base").get<std::string>() : ""));
    ++checked;
    std::optional<Url> base;
    if (entry.at("base").is_string()) {
      base = parse(entry.at("base").get<std::string>());
      ASSERT_TRUE(base.has_value());
    }
    const auto url = parse(input, base ? &*base : nullptr);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "not parsed";
      continue;
    }
    EXPECT_EQ(url->href(), entry.at("href").get<std::string>());
    EXPECT_EQ(std::string(url->scheme()) + ":", entry.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), entry.at("username").get<std::string>());
    EXPECT_EQ(url->password(), entry.at("password").get<std::string>());
    const std::string port = url->port() ? std::to_string(*url->port()) : "";
    EXPECT_EQ(std::string(url->host_text()) + (port.empty() ? "" : ":" + port),
              entry.at("host").get<std::string>());
    EXPECT_EQ(url->host_text(), entry.at("hostname").get<std::string>());
    EXPECT_EQ(port, entry.at("port").get<std::string>());
    EXPECT_EQ(url->path(), entry.at("pathname").get<std::string>());
    EXPECT_EQ(with_prefix("?", url->query()), entry.at("search").get<std::string>());
    EXPECT_EQ(with_prefix("#", url->fragment()), entry.at("hash").get<std::string>());
    if (entry.contains("origin")) {
      EXPECT_EQ(origin_of(*url), entry.at("origin").get<std::string>());
    }
    if (entry.contains("searchParams")) {
      EXPECT_EQ(serialize_form(parse_form_urlencoded(url->query().value_or(""))),
                entry.at("searchParams").get<std::string>());
    }
    // The serialisation is a fixed point, and read again gives the same URL, its components in
    // the same places, however the first was built (from the input or from parts of the base).
    const auto again = parse(url->href());
    EXPECT_EQ(again ? again->href() : "(failure)", url->href());
    if (again) {
      EXPECT_EQ(*again, *url);
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(UrlConformance, EveryEntryOfToAscii) {
  const Json data = test::load_json("toascii.json");
  ASSERT_TRUE(data.is_array()) << "missing " << test::data_path("toascii.json");
  for (const Json& entry : data) {
    if (!entry.is_object()) continue;
    const std::string input = entry.at("input").get<std::string>();
    SCOPED_TRACE("host: " + testing::PrintToString(input));
    if (const Skip* skip = find_skip(kSkippedHosts, input)) {
      const auto url = parse("https://" + input + "/x");
      const Json& output = entry.at("output");
      report_skip(input, *skip,
                  output.is_null() ? !url : url && url->host_text() == output.get<std::string>());
      continue;
    }
    const auto url = parse("https://" + input + "/x");
    if (entry.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << "host " << url->host_text();
    } else {
      if (!url) {
        ADD_FAILURE() << "not parsed";
        continue;
      }
      EXPECT_EQ(url->host_text(), entry.at("output").get<std::string>());
      EXPECT_EQ(url->path(), "/x");
    }
  }
}

TEST(UrlConformance, EveryUtf8EntryOfPercentEncoding) {
  const Json data = test::load_json("percent-encoding.json");
  ASSERT_TRUE(data.is_array()) << "missing " << test::data_path("percent-encoding.json");
  std::set<std::string> other_encodings;
  for (const Json& entry : data) {
    if (!entry.is_object()) continue;
    const std::string input = entry.at("input").get<std::string>();
    SCOPED_TRACE("input: " + testing::PrintToString(input));
    for (const auto& [encoding, output] : entry.at("output").items()) {
      if (encoding != "utf-8") other_encodings.insert(encoding);
    }
    const std::string expected = entry.at("output").at("utf-8").get<std::string>();
    const auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->query().value_or(""), expected);
    EXPECT_EQ(url->fragment().value_or(""), expected);
  }
  // Addresses are always UTF-8 here; the outputs for legacy document encodings do not apply.
  for (const std::string& encoding : other_encodings) {
    std::cout << "skipped the " << encoding << " outputs: only UTF-8 is used\n";
  }
}

}  // namespace
}  // namespace quorvane::url
