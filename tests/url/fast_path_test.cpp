// The parser's fast path against its state machine: whatever the fast path takes, the state
// machine parses to the very same URL, with the input's base and without one; and the fast path
// takes the ordinary addresses it is there for.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared_data.hpp"
#include "url/url.hpp"
#include "url/url_detail.hpp"

namespace quorvane::url {
namespace {

using detail::parse_fast_path;
using detail::parse_with_state_machine;

// When the fast path takes the input, the state machine gives the same URL against `base`.
void expect_agreement(const std::string& input, const Url* base) {
  const auto fast = parse_fast_path(input);
  if (!fast) return;
  const auto full = parse_with_state_machine(input, base);
  if (!full) {
    ADD_FAILURE() << "the fast path took " << testing::PrintToString(input)
                  << (base ? " (base " + base->href() + ")" : "")
                  << " which the state machine refuses; fast path: "
                  << testing::PrintToString(*fast);
    return;
  }
  EXPECT_EQ(*fast, *full) << "input " << testing::PrintToString(input)
                          << (base ? " base " + base->href() : "");
}

// Bases of every kind: a web address with every component, file addresses with and without a
// drive letter, an opaque path and a non-special host. The fast path never looks at the base.
const char* const kBases[] = {
    "https://user:pw@example.org:8080/dir/page.html?q=1#f",
    "file:///usr/lib/x/y",
    "file:///C:/dir/file",
    "mailto:someone@example.org",
    "sc://host/a/b?c#d",
};

TEST(UrlFastPath, AgreesWithTheStateMachineOnEveryAddressOfEveryListWithAndWithoutABase) {
  std::vector<Url> bases;
  for (const char* text : kBases) {
    auto base = parse(text);
    ASSERT_TRUE(base) << text;
    bases.push_back(std::move(*base));
  }
  for (const char* list : {"real-world.txt", "file.txt", "other-schemes.txt", "components.txt",
                           "idn-hosts.txt", "idn-hosts-ascii.txt"}) {
    SCOPED_TRACE(list);
    const auto addresses = test::load_lines(list);
    ASSERT_FALSE(addresses.empty()) << "missing " << test::data_path(list);
    for (const std::string& address : addresses) {
      expect_agreement(address, nullptr);
      for (const Url& base : bases)
        expect_agreement(address, &base);
    }
  }
}

TEST(UrlFastPath, AgreesWithTheStateMachineOnEveryConformanceInputWithAndWithoutItsBase) {
  const Json data = test::load_json("urltestdata.json");
  ASSERT_TRUE(data.is_array()) << "missing " << test::data_path("urltestdata.json");
  for (const Json& entry : data) {
    if (!entry.is_object()) continue;  // a comment
    const std::string input = entry.at("input").get<std::string>();
    expect_agreement(input, nullptr);
    if (entry.at("base").is_string()) {
      const auto base = parse(entry.at("base").get<std::string>());
      ASSERT_TRUE(base) << entry.at("base");
      expect_agreement(input, &*base);
    }
  }
}

TEST(UrlFastPath, TakesPlainSpecialAddresses) {
  struct Case {
    std::string input, href;
  };
  const Case cases[] = {
      {"HTTPS://WWW.Example.COM/a/b.html?x=1#top", "https://www.example.com/a/b.html?x=1#top"},
      {"http://example.com", "http://example.com/"},
      {"wss://example.com:8080?q", "wss://example.com:8080/?q"},
      {"ws://example.com:80/", "ws://example.com/"},  // the default port goes
      {"ftp://example.com:0021/", "ftp://example.com/"},
      {"https://example.com:/x", "https://example.com/x"},  // an empty port
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"https://example.com/{a}^`\"<>|?'\"<>`|#\"<>`|",
       "https://example.com/%7Ba%7D%5E%60%22%3C%3E|?%27%22%3C%3E`|#%22%3C%3E%60|"},
      {"http://a.b/%2/x.y/..z/.../%2e%2/?#", "http://a.b/%2/x.y/..z/.../%2e%2/?#"},
      {"https://example.com//a//", "https://example.com//a//"},
      {"https://ex_ample.com./~a", "https://ex_ample.com./~a"},
      {"https://\"www.example.com/0", "https://\"www.example.com/0"},  // valid: not forbidden
      {"https://example.com1/", "https://example.com1/"},  // the last label starts with a letter
      {"https://example.com/a?b?c#d#e?f", "https://example.com/a?b?c#d#e?f"},
      // Hosts outside ASCII that need no mapping or checks, in Punycode.
      {"https://b\xC3\xBC"
       "cher.DE:8080/x",
       "https://xn--bcher-kva.de:8080/x"},
      {"http://\xE4\xBE\x8B\xE3\x81\x88.\xE4\xB8\xAD\xE5\x9B\xBD",
       "http://xn--r8jz45g.xn--fiqs8s/"},
      {"https://www.\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA.com/",
       "https://www.xn--5dbqzzl.com/"},  // a Bidi domain that meets the Bidi rule
  };
  for (const Case& c : cases) {
    const auto fast = parse_fast_path(c.input);
    ASSERT_TRUE(fast) << c.input;
    EXPECT_EQ(fast->href(), c.href);
    EXPECT_EQ(fast, parse_with_state_machine(c.input, nullptr)) << c.input;
  }
}

TEST(UrlFastPath, DeclinesWhatTheStateMachineMustDecide) {
  for (std::string_view input :
       {"file:///x", "mailto:a@example.com", "sc://example.com/", "https:example.com",
        "https:///example.com", "https:\\\\example.com", "https://user@example.com/",
        "https://user:pw@example.com/", "https://example.com:65536/", "https://example.com:8o/",
        "https://127.0.0.1/", "https://example.0x1/", "https://1/", "https://[::1]/",
        "https://ex%41mple.com/",
        // Outside ASCII: mapped, against the Bidi rule, a number, not UTF-8.
        "https://B\xC3\x9C"
        "cher.de/",
        "https://-\xD7\x90/", "https://\xC3\xA9.1/", "https://\xC3\xBC\xC3/",
        "https://example.com/a/../b", "https://example.com/a/%2E", "https://example.com/./",
        "https://example.com/a\\b", "https://example.com/a b", " https://example.com/",
        "https://exa\tmple.com/", "https://example.com/?a\nb", "https://example.com/#a\x7F",
        "https://", "https://:80/", "https://?x", "https://exa^mple.com/",
        "https://XN--bcher-kva.de/", "https://www.xn--bcher-kva.de/"}) {
    EXPECT_FALSE(parse_fast_path(input)) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace quorvane::url
