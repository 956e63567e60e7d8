// The parser as the host uses it: the sign-in redirect's path and query, the agents' server
// address, and inputs that must never be read past their end.

#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace quorvane::url {
namespace {

TEST(Url, ServerAddressesAreNormalised) {
  struct Case {
    std::string input, href, host;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", "example.com"},
      {"https://example.com:443/a/./b/../c", "https://example.com/a/c", "example.com"},
      {"http://127.1:8080", "http://127.0.0.1:8080/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:3000", "http://[::1]:3000/", "[::1]"},
      {"http://LOCALHOST/x y", "http://localhost/x%20y", "localhost"},
      {"https://b\xC3\xBC"
       "cher.de/",
       "https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_text(), c.host);
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  for (std::string_view input :
       {"", "/callback", "example.com", "http://", "https://a b/", "http://[::1/",
        "http://1.2.3.256/", "http://x:65536/", "http://example.com:8o/", "https://%zz/"}) {
    EXPECT_FALSE(parse(input)) << input;
  }
}

TEST(Url, LoopbackHostsAreThoseThatNameThisComputer) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"[::1]", true},
      {"127.0.0.1", true},
      {"127.45.6.7", true},
      {"127.255.255.255", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"[::2]", false},
      {"127.0.0.1.example.com", false},
      {"localhost.", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases)
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  // Through the parser, as callers meet them: every IPv4 form comes out dotted.
  for (const char* address : {"http://127.1/", "http://0x7f.1/", "http://LOCALHOST:80/"})
    EXPECT_TRUE(is_loopback_host(parse(address)->host_text())) << address;
}

TEST(Url, RedirectTargetResolvesDotSegmentsButKeepsEscapes) {
  struct Case {
    std::string target, path;
  };
  const Case cases[] = {
      {"/callback?code=x", "/callback"},      {"/a/../callback", "/callback"},
      {"/%2e%2E/callback", "/callback"},      {"/%63allback", "/%63allback"},
      {"/callback/", "/callback/"},           {"?error=x", "/"},
      {"//evil/callback", "//evil/callback"},  // the host is already given: all of it is path
  };
  for (const Case& c : cases) {
    const auto url = parse("http://127.0.0.1" + c.target);
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(url->path(), c.path) << c.target;
  }
}

TEST(Url, DomainsKeepHyphensAndLengthsThatDnsWouldRefuse) {
  struct Case {
    std::string domain;
    std::optional<std::string> ascii;
  };
  const std::string x62(62, 'x');
  std::string a1001, smiles501;
  for (int i = 0; i < 1001; ++i)
    a1001 += "\xC3\xA4";
  for (int i = 0; i < 501; ++i)
    smiles501 += "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"\xC3\xBC--x", "xn----x-goa"},  // hyphens in the third and fourth place
      {"-\xC3\xBC", "xn----eha"},
      {"\xC3\x9C-", "xn----dha"},  // mapped to lower case first
      {"ab--\xC3\xBC", "xn--ab---3ra"},
      {x62 + "\xC3\xBC", "xn--" + x62 + "-8og"},  // 63 code points
      {"xn----x-goa.\xC3\xBC", "xn----x-goa.xn--tda"},
      {"-x.\xC3\xBC", "-x.xn--tda"},
      {"\xC3\xBC--\xE2\x80\xA0", "xn-----wka4003a"},    // a symbol that IDNA2008 refuses
      {"\xC3\xBC--\xCD\xB8", std::nullopt},             // a code point not yet assigned
      {"xn--tda-.\xC3\xBC", std::nullopt},              // Punycode of ASCII alone
      {a1001, "xn--4ca" + std::string(1000, 'a')},      // a label of 1,001 code points
      {smiles501, "xn--e28h" + std::string(500, 'a')},  // 1,002 UTF-16 units
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain_to_ascii(c.domain), c.ascii) << c.domain;
  }
  const auto url = parse("http://" + a1001 + "/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://xn--4ca" + std::string(1000, 'a') + "/");
}

TEST(Url, AHostOfAMillionBytesIsReadLabelByLabel) {
  std::string input = "http://", href = "http://";
  for (int label = 0; label < 333'333; ++label) {
    input += "\xC3\x84.";
    href += "xn--4ca.";
  }
  input += "x/";
  href += "x/";
  const auto url = parse(input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), href);
}

TEST(Url, DomainsOutsideAsciiAreMappedAndCheckedLabelByLabel) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      // A leading hyphen does not spare a right-to-left label the Bidi rules.
      {"http://-\xD7\x90/", std::nullopt},
      // A combining mark may follow a hyphen.
      {"http://-\xCC\x81/", "http://xn----xbb/"},
      // A Punycode label that mapping makes (the soft hyphen is dropped) is decoded and checked.
      {"http://xn--\xC2\xAD--a/", std::nullopt},
      // A Punycode label may not decode to one that begins with "xn--" ("xn--\xC3\xA4")...
      {"http://xn--xn---epa\xE3\x80\x82"
       "com/",
       std::nullopt},
      // ... but may decode to one that holds it further on ("\xC3\xA4xn--").
      {"http://xn--xn---koa\xE3\x80\x82"
       "com/",
       "http://xn--xn---koa.com/"},
      // ASCII punctuation in a label with other characters.
      {"http://\"\xC3\xA9/", "http://xn--\"-bga/"},
      // Symbols valid in addresses, percent-encoded.
      {"https://%e2%98%83", "https://xn--n3h/"},
      // Arabic-Indic and European digits together in a right-to-left label.
      {"http://\xD7\x90\xD9\xA1"
       "1/",
       std::nullopt},
      // A left-to-right label in a domain with a right-to-left one.
      {"http://\xD7\x90.com/", "http://xn--4db.com/"},
      // An ideographic full stop separates labels.
      {"http://b\xC3\xBC"
       "cher\xE3\x80\x82"
       "de/",
       "http://xn--bcher-kva.de/"},
      // A domain that mapping empties (a soft hyphen alone).
      {"http://%C2%AD/", std::nullopt},
      // Full-width forms mapped to "<" and "%", which domains may not hold.
      {"http://a\xEF\xBC\x9C"
       "b\xC3\xA9/",
       std::nullopt},
      {"http://\xEF\xBC\x85\xC3\xA9/", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.input);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.href) << c.input;
  }
}

TEST(Url, QueryValueTakesTheFirstDecodedMatch) {
  struct Case {
    std::string query;
    std::string key;
    std::optional<std::string> value;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"code=abc&state=s1", "code", "abc"},
      {"code=first&code=second", "code", "first"},
      {"&&code=a%20b+c&", "code", "a b c"},
      {"co%64e=x", "code", "x"},      // names are decoded before comparing
      {"code", "code", ""},           // no "=": empty value
      {"code==x=y", "code", "=x=y"},  // split at the first "="
      {"code=100%", "code", "100%"},  // a lone "%" stays
      {"code=%zz%4", "code", "%zz%4"},
      {"code=%FF", "code", r},  // lossy UTF-8
      {"code=%C3%A9", "code", "\xC3\xA9"},
      {"Code=x", "code", std::nullopt},  // byte for byte
      {"state=s", "code", std::nullopt},
      {"error_description=Access+denied", "error_description", "Access denied"},
  };
  for (const Case& c : cases) {
    const auto url = parse("http://127.0.0.1/callback?" + c.query + "#code=frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(query_value(*url, c.key), c.value) << c.query;
  }
  const auto without_query = parse("http://127.0.0.1/callback#code=x");
  ASSERT_TRUE(without_query);
  EXPECT_EQ(query_value(*without_query, "code"), std::nullopt);
}

TEST(Url, FormPairsKeepOrderAndSkipEmptyParts) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("a=1&&b&a=2&=3"),
            (Pairs{{"a", "1"}, {"b", ""}, {"a", "2"}, {"", "3"}}));
  EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
}

TEST(Url, RelativeReferencesResolveAgainstTheBase) {
  const auto base = parse("https://example.com/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct Case {
    std::string input, href;
  };
  const Case cases[] = {
      {"d", "https://example.com/a/b/d"},      {"../d", "https://example.com/a/d"},
      {"/d", "https://example.com/d"},         {"?x", "https://example.com/a/b/c?x"},
      {"#g", "https://example.com/a/b/c?q#g"}, {"", "https://example.com/a/b/c?q"},
      {"//other.org", "https://other.org/"},   {"http:d", "http://d/"},
  };
  for (const Case& c : cases) {
    const auto url = parse(c.input, &*base);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
  const auto opaque = parse("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(parse("d", &*opaque));  // nothing resolves against an opaque path but a fragment
  EXPECT_EQ(parse("#f", &*opaque)->href(), "mailto:x#f");
}

TEST(Url, InvalidUtf8AndControlBytesAreReadSafely) {
  // Invalid UTF-8 counts as U+FFFD; in a host that makes the address invalid.
  auto url = parse(std::string("http://example.com/\xFF\xC3"));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(parse(std::string("http://exa\xFFmple.com/")));
  // A NUL in a host is refused, also where the host goes through IDNA.
  EXPECT_FALSE(parse("http://%00\xC3\xBC.com/"));
  EXPECT_FALSE(parse(std::string("http://b\xC3\xBC\0cher.de/", 19)));
  // A NUL inside the text is data, not its end.
  url = parse(std::string("sc:a\0b", 6));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "sc:a%00b");
  // Tabs and newlines vanish anywhere; C0 controls and spaces only at the ends.
  url = parse(" \t\x01https://exa\nmple.com/p\ta\r\x1f ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://example.com/pa");
}

}  // namespace
}  // namespace quorvane::url
