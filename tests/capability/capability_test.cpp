/*
 * Checks the resolved capability table and the decisions drawn from it. check_call decides command
 * access, WindowPattern matches window-label wildcards, and open_url_target and check_open_url
 * apply the opener's URL scope. capability() resolves the table once per test binary, and every
 * test reads that same object. The tests pin down the table's contents: its size, its order, the
 * shape of each grant and the count per plugin. They also pin down the exact refusal messages
 * callers see.
 */
#include "config/capability.hpp"

#include <gtest/gtest.h>
#include "config/app_config.hpp"

#include <algorithm>
#include <map>

namespace quorvane::config {
namespace {

// A function-local static is initialized once, on first call, so resolution is not repeated for
// each test.
const ResolvedCapability& capability() {
  static const ResolvedCapability resolved = resolved_capability();
  return resolved;
}

TEST(CapabilityTable, HoldsTheHundredGrantedCommandsForTheMainWindowsOwnContent) {
  const auto& table = capability().allowed_commands;
  // ASSERT stops this test here if the count is wrong, before the per-entry checks run.
  ASSERT_EQ(table.size(), 100u);

  std::map<std::string, int> per_plugin;
  // previous starts empty, which sorts below any non-empty name, so the first entry always passes
  // the order check.
  std::string previous;
  for (const auto& [name, grants] : table) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_FALSE(name.starts_with("plugin:updater|")) << name;
    // Strictly less also rules out duplicate names.
    EXPECT_LT(previous, name);  // ascending byte order
    previous = name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // 7 is the length of "plugin:", so this takes the text between the prefix and the bar:
    // "plugin:window|close" counts toward "window".
    ++per_plugin[name.substr(7, bar - 7)];

    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].content, ContentKind::app_own) << name;
    ASSERT_EQ(grants[0].windows.size(), 1u) << name;
    EXPECT_EQ(grants[0].windows[0].text(), "main") << name;
    EXPECT_TRUE(grants[0].webviews.empty()) << name;
  }
  const std::map<std::string, int> expected = {
      {"app", 8},  {"event", 4},     {"image", 5}, {"menu", 22},   {"opener", 2},
      {"path", 9}, {"resources", 1}, {"tray", 16}, {"webview", 4}, {"window", 29}};
  // The expected counts add up to 100, agreeing with the size check above.
  EXPECT_EQ(per_plugin, expected);

  // These are the shell commands the call tests below expect to be granted.
  for (const char* used : {"plugin:opener|open_url", "plugin:window|start_dragging",
                           "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(table.contains(used)) << used;
  }
}

TEST(CapabilityTable, DeniesNothingGivesTheOpenerItsFourSchemesAndNoAppPermissions) {
  EXPECT_TRUE(capability().denied_commands.empty());
  EXPECT_FALSE(capability().app_permissions);

  ASSERT_EQ(capability().global_scope.size(), 1u);
  const auto& opener = capability().global_scope.at("opener");
  // The allow list is compared as a vector, so the order of the four entries is pinned as well.
  const std::vector<Json> expected = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                      Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
  EXPECT_EQ(opener.allow, expected);
  EXPECT_TRUE(opener.deny.empty());
}

// One row of the call table: command name, whether the caller is the app's own content, the
// caller's window label, and the expected decision.
struct CallCase {
  const char* name;
  bool from_app_content;
  const char* window;
  CallCheck expected;
};

TEST(CheckCall, HostCommandsFromOwnContentThenTheTable) {
  // The rows require names without the "plugin:" prefix to be classed as host commands without a
  // table lookup, so an unknown name still gets host_command. Window labels must match exactly and
  // case-sensitively: "mainx", "Main" and "" are refused.
  const CallCase cases[] = {
      // The host's own commands pass only from the app's own content, whatever the window.
      {"store_read", true, "main", CallCheck::host_command},
      {"agent_start", true, "other", CallCheck::host_command},
      {"store_read", false, "main", CallCheck::refused},
      {"no_such_command", true, "main", CallCheck::host_command},  // the dispatcher refuses it
      // Granted shell commands: app's own content in the window "main" only.
      {"plugin:window|start_dragging", true, "main", CallCheck::allowed},
      {"plugin:window|internal_toggle_maximize", true, "main", CallCheck::allowed},
      {"plugin:opener|open_url", true, "main", CallCheck::allowed},
      {"plugin:opener|open_url", false, "main", CallCheck::refused},
      {"plugin:window|start_dragging", true, "mainx", CallCheck::refused},
      {"plugin:window|start_dragging", true, "Main", CallCheck::refused},
      {"plugin:window|start_dragging", true, "", CallCheck::refused},
      // Commands the default sets leave out.
      {"plugin:window|close", true, "main", CallCheck::refused},
      {"plugin:window|set_title", true, "main", CallCheck::refused},
      {"plugin:webview|print", true, "main", CallCheck::refused},
      {"plugin:app|exit", true, "main", CallCheck::refused},
      {"plugin:opener|open_path", true, "main", CallCheck::refused},
      {"plugin:updater|check", true, "main", CallCheck::refused},
      {"plugin:updater|download_and_install", true, "main", CallCheck::refused},
      // Near misses of granted names.
      {"plugin:window|start_dragging ", true, "main", CallCheck::refused},
      {"plugin:Window|start_dragging", true, "main", CallCheck::refused},
      {"plugin:window|", true, "main", CallCheck::refused},
      {"plugin:", true, "main", CallCheck::refused},
  };
  for (const auto& c : cases) {
    // The arguments are the table, the command name, the own-content flag and the window label, in
    // that order.
    EXPECT_EQ(check_call(capability(), c.name, c.from_app_content, c.window), c.expected)
        << c.name << " from_app_content=" << c.from_app_content << " window=" << c.window;
  }
}

// Runs the own-content rule over all 100 entries, not just the sampled names above.
TEST(CheckCall, EveryGrantedCommandIsRefusedToOtherContent) {
  for (const auto& [name, grants] : capability().allowed_commands) {
    EXPECT_EQ(check_call(capability(), name, false, "main"), CallCheck::refused) << name;
    EXPECT_EQ(check_call(capability(), name, true, "main"), CallCheck::allowed) << name;
  }
}

// app_context builds the whole context from the embedded interface files and returns a result
// whose error text is shown if it fails.
TEST(CapabilityTable, IsPartOfTheApplicationContext) {
  auto context = app_context(embedded_interface_files());
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->capability.allowed_commands.size(), 100u);
  EXPECT_TRUE(context->capability.global_scope.contains("opener"));
}

TEST(CheckCall, RefusalText) {
  // The message names the refused command verbatim.
  EXPECT_EQ(refusal_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

// '*' matches any run of characters, including none, and '?' matches exactly one. The whole label
// must match, so "main" rejects "main2", and "a*b*c" rejects "acb" because b must come before c.
TEST(WindowPattern, MatchesLabelsWithWildcards) {
  struct {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"main", "main", true}, {"main", "main2", false}, {"main", "", false},
      {"*", "", true},        {"*", "anything", true},  {"m*n", "main", true},
      {"m*n", "mai", false},  {"m?in", "main", true},   {"m?in", "min", false},
      {"*-*", "a-b-c", true}, {"a*b*c", "abxc", true},  {"a*b*c", "acb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.matches)
        << c.pattern << " vs " << c.label;
  }
}

TEST(OpenUrl, OpensOnlyTheFourSchemesInTheDefaultProgram) {
  struct {
    const char* url;
    std::optional<std::string> with;
    std::optional<std::string> opened;  // nothing: refused
  } cases[] = {
      {"https://example.com/a?b#c", {}, "https://example.com/a?b#c"},
      {"http://localhost:8080/", {}, "http://localhost:8080/"},
      {"mailto:someone@example.com", {}, "mailto:someone@example.com"},
      {"tel:+15551234", {}, "tel:+15551234"},
      // Read as a URL parser reads it; the opener gets what was checked, written back.
      {"HTTPS://EXAMPLE.COM", {}, "https://example.com/"},
      {"  https://example.com/\n", {}, "https://example.com/"},
      {"ht\ttps://example.com/", {}, "https://example.com/"},
      {"http:example.com", {}, "http://example.com/"},
      {"https://", {}, {}},
      {"https://exa mple.com/", {}, {}},
      {"file:///etc/passwd", {}, {}},
      {"  file:///etc/passwd", {}, {}},
      {"fi\nle:///etc/passwd", {}, {}},
      {"javascript:alert(1)", {}, {}},
      {"quorvane://localhost/", {}, {}},
      {"httpx://example.com", {}, {}},
      {"ftp://example.com", {}, {}},
      {"example.com", {}, {}},
      {"/relative/path", {}, {}},
      {"", {}, {}},
      // The scope names no program, so a named one is refused even for an allowed address.
      {"https://example.com", std::string("firefox"), {}},
  };
  for (const auto& c : cases) {
    auto target = open_url_target(capability(), c.url, c.with);
    auto checked = check_open_url(capability(), c.url, c.with);
    EXPECT_EQ(target.ok(), checked.ok()) << c.url;
    if (c.opened) {
      ASSERT_TRUE(target.ok()) << c.url << ": " << target.error();
      EXPECT_EQ(*target, *c.opened);
    } else {
      ASSERT_FALSE(target.ok()) << c.url;
      // The refusal quotes the URL as given, not the normalized form, and adds " with " and the
      // program only when one was named.
      std::string text = std::string("Not allowed to open url ") + c.url;
      if (c.with) text += " with " + *c.with;
      EXPECT_EQ(target.error(), text);
      EXPECT_EQ(checked.error(), text);
    }
  }
}

}  // namespace
}  // namespace quorvane::config
