// Answering the page's requests without a window: which file a path gets, content types, fresh
// nonces in the page and in the header, and the completed policy.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "config/app_config.hpp"
#include "config/interface_files.hpp"
#include "helpers.hpp"

namespace quorvane::config {
namespace {

// Built once, from the embedded files' app configuration, and shared by every test in the process.
const ContentSecurityPolicy& policy() {
  static const ContentSecurityPolicy value =
      app_context(embedded_interface_files())->config.security.csp;
  return value;
}

// Nonces kept apart by kind, each list in the order its placeholders appear in the original page.
struct Nonces {
  std::vector<std::string> script, style;
};

// The page's text with each nonce put back as its placeholder, and the nonces in order.
std::pair<std::string, Nonces> restore_placeholders(const std::string& served,
                                                    const std::string& original) {
  // Walks the original with in and the served text with out together; outside a placeholder both
  // advance by one character.
  Nonces nonces;
  std::string restored;
  std::size_t in = 0, out = 0;
  while (in < original.size()) {
    std::string_view rest = std::string_view(original).substr(in);
    bool script = rest.starts_with(script_nonce_placeholder);
    bool style = rest.starts_with(style_nonce_placeholder);
    if (!script && !style) {
      // Copies the served character, not the original's, so any difference outside placeholders
      // stays in the result and fails the later comparison.
      restored.push_back(served[out++]);
      ++in;
      continue;
    }
    std::size_t digits = out;
    // A nonce is taken as the longest run of decimal digits at out; for original "a" P "b" and
    // served "a4071b", the run "4071" is recorded, P is appended and out moves to "b".
    while (digits < served.size() && std::isdigit(static_cast<unsigned char>(served[digits]))) {
      ++digits;
    }
    (script ? nonces.script : nonces.style).push_back(served.substr(out, digits - out));
    restored.append(script ? script_nonce_placeholder : style_nonce_placeholder);
    in += (script ? script_nonce_placeholder : style_nonce_placeholder).size();
    out = digits;
  }
  // Appends whatever the served text still holds once the original is used up; min keeps the start
  // within the string.
  restored.append(served, std::min(out, served.size()));
  return {restored, nonces};
}

// Writes each nonce as a policy source, so 123 becomes 'nonce-123'.
std::vector<std::string> nonce_sources(const std::vector<std::string>& nonces) {
  std::vector<std::string> out;
  for (const auto& nonce : nonces)
    out.push_back("'nonce-" + nonce + "'");
  return out;
}

std::vector<std::string> sources(std::string_view text) {
  // Prefixes a dummy directive so the shared parser splits a bare source list, then reads the list
  // back under that name.
  return test::parse_policy(std::string("x ") + std::string(text))["x"];
}

TEST(ServeInterfaceFile, PathsFindTheirFileOrFallBackToThePage) {
  auto table = test::fixture_interface_files();
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Trailing slashes, a missing .html, a missing leading slash and percent escapes all reach the
  // same key; an incomplete escape, an empty segment, a directory without an index and a different
  // case all fall back to the page.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/a b.txt", "/a b.txt"},
      {"/a%2", "/index.html"},
      {"/missing", "/index.html"},
      {"/missing/deeper/file.js", "/index.html"},
      {"/assets", "/index.html"},
      {"/assets/", "/index.html"},
      {"//", "/index.html"},
      {"/docs//", "/index.html"},
      {"/ABOUT", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + std::string(c.path) + "\"");
    ServedFile served = serve_interface_file(table, policy(), c.path);
    std::string original = *table.get(c.key);
    // HTML answers carry a policy and fresh nonces, so their body is compared with the
    // placeholders put back; other files must come back byte for byte and with no policy.
    if (c.key.ends_with(".html")) {
      EXPECT_EQ(served.content_type, "text/html");
      ASSERT_TRUE(served.content_security_policy.has_value());
      EXPECT_EQ(restore_placeholders(served.body, original).first, original);
    } else {
      EXPECT_FALSE(served.content_security_policy.has_value());
      EXPECT_EQ(served.body, original);
    }
  }
}

TEST(ServeInterfaceFile, ContentTypeFollowsTheKind) {
  auto table = test::fixture_interface_files();
  struct Case {
    std::string_view path, type;
  };
  const Case cases[] = {
      {"/", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/site.css", "text/css"},
      {"/assets/empty.txt", "text/plain"},
      {"/assets/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_interface_file(table, policy(), c.path).content_type, c.type) << c.path;
  }
  // Checks each embedded font key through content_type_for directly, since the fixture cases hold
  // no woff2 file.
  for (const auto& [key, body] : embedded_interface_files().list()) {
    if (key.ends_with(".woff2")) {
      EXPECT_EQ(content_type_for(key), "font/woff2");
    }
  }
}

TEST(ServeInterfaceFile, TheBuiltPageGetsOneFreshStyleNonceAndTheGlobalScriptHash) {
  auto table = embedded_interface_files({test::page_script_source});
  std::string original = *table.get("/index.html");
  const std::string& global = test::page_script_source.source;
  // Collects style nonces across all five requests to prove each request gets a new one.
  std::set<std::string> seen;
  for (std::string_view path : {"", "/", "index.html", "/index.html", "/no/such/file"}) {
    SCOPED_TRACE(path);
    ServedFile served = serve_interface_file(table, policy(), path);
    auto [restored, nonces] = restore_placeholders(served.body, original);
    EXPECT_EQ(restored, original);
    EXPECT_TRUE(nonces.script.empty());
    ASSERT_EQ(nonces.style.size(), 1u);
    // A decimal number with no leading zero and at most 20 digits, as many as a 64-bit unsigned
    // value can have.
    EXPECT_TRUE(std::regex_match(nonces.style[0], std::regex("(0|[1-9][0-9]{0,19})")));
    // insert reports false for a repeat, so the same nonce on two requests fails here.
    EXPECT_TRUE(seen.insert(nonces.style[0]).second) << "a nonce came twice";
    EXPECT_NE(served.body.find("<style nonce=\"" + nonces.style[0] + "\">"), std::string::npos);

    ASSERT_TRUE(served.content_security_policy.has_value());
    auto header = test::parse_policy(*served.content_security_policy);
    // The built page has no inline script, so script-src is just 'self' followed by the configured
    // global hash.
    EXPECT_EQ(header["script-src"], (std::vector<std::string>{"'self'", global}));
    EXPECT_EQ(header["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'",
                                                             "'nonce-" + nonces.style[0] + "'"}));
    // Every other directive as the configuration gives it, and nothing more.
    EXPECT_EQ(header.size(), policy().size());
    for (const auto& [directive, text] : policy()) {
      if (directive == "script-src" || directive == "style-src") continue;
      EXPECT_EQ(header[directive], sources(text)) << directive;
    }
  }
}

TEST(ServeInterfaceFile, EveryPlaceholderOccurrenceGetsItsOwnNonceInPageAndHeader) {
  // The fixture page holds three script and three style placeholders.
  auto table = test::fixture_interface_files({test::page_script_source});
  std::string original = *table.get("/index.html");
  const std::string& global = test::page_script_source.source;
  ServedFile first = serve_interface_file(table, policy(), "/");
  ServedFile second = serve_interface_file(table, policy(), "/");
  Nonces earlier;
  for (const ServedFile* served : {&first, &second}) {
    // No placeholder text may remain anywhere in the served page.
    EXPECT_EQ(served->body.find("__QUORVANE_"), std::string::npos);
    auto [restored, nonces] = restore_placeholders(served->body, original);
    EXPECT_EQ(restored, original);
    ASSERT_EQ(nonces.script.size(), 3u);
    ASSERT_EQ(nonces.style.size(), 3u);
    std::set<std::string> all(nonces.script.begin(), nonces.script.end());
    all.insert(nonces.style.begin(), nonces.style.end());
    // Six distinct values means no nonce is shared between two occurrences or between the two
    // kinds.
    EXPECT_EQ(all.size(), 6u) << "one nonce per occurrence";
    for (const auto& nonce : earlier.style)
      EXPECT_FALSE(all.contains(nonce));
    for (const auto& nonce : earlier.script)
      EXPECT_FALSE(all.contains(nonce));

    auto header = test::parse_policy(*served->content_security_policy);
    // Expected order: 'self', then the script nonces in page order, then the global hash last.
    std::vector<std::string> script{"'self'"};
    for (const auto& s : nonce_sources(nonces.script))
      script.push_back(s);
    script.push_back(global);
    std::vector<std::string> style{"'self'", "'unsafe-inline'"};
    for (const auto& s : nonce_sources(nonces.style))
      style.push_back(s);
    EXPECT_EQ(header["script-src"], script);
    EXPECT_EQ(header["style-src"], style);
    earlier = nonces;
  }
}

TEST(ServeInterfaceFile, APagesOwnHashesJoinScriptSrc) {
  auto table = test::fixture_interface_files({test::page_script_source});
  ServedFile served = serve_interface_file(table, policy(), "/about");
  auto header = test::parse_policy(*served.content_security_policy);
  std::vector<std::string> expected{"'self'"};
  // Whatever hash sources the table lists for this page follow 'self'; with 'self' they must make
  // four entries.
  for (const auto& source : table.hash_sources("/about.html"))
    expected.push_back(source.source);
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(header["script-src"], expected);
  EXPECT_EQ(header["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  // The page has no placeholder, so its body is served unchanged.
  EXPECT_EQ(served.body, *table.get("/about.html")) << "no placeholder, nothing replaced";
}

TEST(ServeInterfaceFile, AMissingDirectiveStartsFromDefaultSrc) {
  auto table = test::fixture_interface_files({test::page_script_source});
  // This policy has neither script-src nor style-src.
  ContentSecurityPolicy narrow{{"default-src", "'self'"}, {"img-src", "data:"}};
  ServedFile served = serve_interface_file(table, narrow, "/docs/");
  auto header = test::parse_policy(*served.content_security_policy);
  EXPECT_EQ(header["default-src"], (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(header["img-src"], (std::vector<std::string>{"data:"}));
  // A script-src missing from the policy is built from default-src's sources with the hash added
  // after them.
  EXPECT_EQ(header["script-src"],
            (std::vector<std::string>{"'self'", test::page_script_source.source}));
  // style-src is added only when a style nonce is needed, and this page has none.
  EXPECT_FALSE(header.contains("style-src")) << "the page has no style nonce";
}

}  // namespace
}  // namespace quorvane::config
