/*
 * Checks the resolved capability table and its decisions, and also what start-up hands the shell.
 * host::shell_settings turns the AppContext into a shell configuration whose call_policy and
 * opener_scope must give the same answers as check_call and open_url_target. Both the table and
 * the shell configuration are built once, in function-local statics, and shared by every test.
 * Each decision is checked against the table directly and against the shell's view of it, and
 * refusal messages must match in both.
 */
#include "config/capability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "config/app_config.hpp"
#include "host/shell_settings.hpp"

namespace quorvane::config {
namespace {

using shell::CallAccess;

// Resolved once, on first call, and shared by all tests.
const ResolvedCapability& capability() {
  static const ResolvedCapability resolved = resolved_capability();
  return resolved;
}

// What start-up hands the shell: the capability as its call policy and the opener's scope.
const shell::gtk::ShellConfig& shell_settings() {
  // A static initializer cannot use ASSERT, so a failure to build the shell settings aborts the
  // whole test process.
  static const shell::gtk::ShellConfig settings = [] {
    auto context = app_context(embedded_interface_files());
    auto made = host::shell_settings(std::move(*context));
    if (!made) std::abort();
    // Moves the configuration out of the result rather than copying it.
    return std::move(*made);
  }();
  return settings;
}

TEST(CapabilityTable, HoldsTheHundredGrantedCommandsForTheMainWindowsOwnContent) {
  const auto& table = capability().allowed_commands;
  // If the count is wrong, the per-entry checks below do not run.
  ASSERT_EQ(table.size(), 100u);

  std::map<std::string, int> per_plugin;
  // An empty start sorts below any name, so the first entry passes the order check.
  std::string previous;
  for (const auto& [name, grants] : table) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    EXPECT_FALSE(name.starts_with("plugin:updater|")) << name;
    // Strictly less also rules out duplicate names.
    EXPECT_LT(previous, name);  // ascending byte order
    previous = name;
    auto bar = name.find('|');
    ASSERT_NE(bar, std::string::npos) << name;
    // 7 skips "plugin:", so this counts the text before the bar, for example "menu".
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
  // The counts add up to 100, matching the size check.
  EXPECT_EQ(per_plugin, expected);

  // These are commands the call rows below treat as granted.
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
  const std::vector<Json> expected = {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                      Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
  // Compared as a vector, so the entry order is pinned too.
  EXPECT_EQ(opener.allow, expected);
  EXPECT_TRUE(opener.deny.empty());
}

struct CallCase {
  const char* name;
  bool from_app_content;
  const char* window;
  // CallAccess is the shell's own type, so check_call's result and the shell's call_policy can be
  // compared with the same expected value.
  CallAccess expected;
};

TEST(CheckCall, HostCommandsFromOwnContentThenTheTableAsTheShellIsGivenIt) {
  // The rows require names without the "plugin:" prefix to count as host commands without a table
  // lookup. Shell commands need an exact, case-sensitive window label.
  const CallCase cases[] = {
      // The host's own commands pass only from the app's own content, whatever the window.
      {"store_read", true, "main", CallAccess::host_command},
      {"agent_start", true, "other", CallAccess::host_command},
      {"store_read", false, "main", CallAccess::refused},
      {"no_such_command", true, "main", CallAccess::host_command},  // the dispatcher refuses it
      // Granted shell commands: app's own content in the window "main" only.
      {"plugin:window|start_dragging", true, "main", CallAccess::shell_command},
      {"plugin:window|internal_toggle_maximize", true, "main", CallAccess::shell_command},
      {"plugin:opener|open_url", true, "main", CallAccess::shell_command},
      {"plugin:opener|open_url", false, "main", CallAccess::refused},
      {"plugin:window|start_dragging", true, "mainx", CallAccess::refused},
      {"plugin:window|start_dragging", true, "Main", CallAccess::refused},
      {"plugin:window|start_dragging", true, "", CallAccess::refused},
      // Commands the default sets leave out.
      {"plugin:window|close", true, "main", CallAccess::refused},
      {"plugin:window|set_title", true, "main", CallAccess::refused},
      {"plugin:webview|print", true, "main", CallAccess::refused},
      {"plugin:app|exit", true, "main", CallAccess::refused},
      {"plugin:opener|open_path", true, "main", CallAccess::refused},
      {"plugin:updater|check", true, "main", CallAccess::refused},
      {"plugin:updater|download_and_install", true, "main", CallAccess::refused},
      // Near misses of granted names.
      {"plugin:window|start_dragging ", true, "main", CallAccess::refused},
      {"plugin:Window|start_dragging", true, "main", CallAccess::refused},
      {"plugin:window|", true, "main", CallAccess::refused},
      {"plugin:", true, "main", CallAccess::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_call(capability(), c.name, c.from_app_content, c.window), c.expected)
        << c.name << " from_app_content=" << c.from_app_content << " window=" << c.window;
    // The origin is chosen by the own-content flag, so each row gives the shell a caller
    // consistent with it; the flag and window are passed through.
    const shell::Caller caller{c.from_app_content ? "quorvane://localhost" : "https://example.com",
                               c.from_app_content, c.window};
    // The shell's policy must give, for every row, the same decision check_call gives from the
    // table.
    EXPECT_EQ(shell_settings().call_policy(c.name, caller), c.expected)
        << c.name << " from_app_content=" << c.from_app_content << " window=" << c.window;
  }
}

// Over all 100 entries: refused to other content, and a shell command for own content in "main".
TEST(CheckCall, EveryGrantedCommandIsRefusedToOtherContent) {
  for (const auto& [name, grants] : capability().allowed_commands) {
    EXPECT_EQ(check_call(capability(), name, false, "main"), CallAccess::refused) << name;
    EXPECT_EQ(check_call(capability(), name, true, "main"), CallAccess::shell_command) << name;
  }
}

// The capability resolved as part of the full context must have the same size and scope as the
// standalone one.
TEST(CapabilityTable, IsPartOfTheApplicationContext) {
  auto context = app_context(embedded_interface_files());
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->capability.allowed_commands.size(), 100u);
  EXPECT_TRUE(context->capability.global_scope.contains("opener"));
}

// '*' matches any run of characters, including none, and '?' exactly one; the whole label must
// match.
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

// The table functions and the shell's opener scope must all accept or refuse each URL alike. The
// two that return targets must yield the normalized form shown in the opened column.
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
    // The same URL and program go through the scope the shell was given, checking it matches the
    // table's verdict.
    auto scoped = shell_settings().opener_scope(c.url, c.with);
    EXPECT_EQ(target.ok(), checked.ok()) << c.url;
    if (c.opened) {
      ASSERT_TRUE(target.ok()) << c.url << ": " << target.error();
      ASSERT_TRUE(scoped.ok()) << c.url << ": " << scoped.error();
      EXPECT_EQ(*target, *c.opened);
      EXPECT_EQ(*scoped, *c.opened);
    } else {
      ASSERT_FALSE(target.ok()) << c.url;
      ASSERT_FALSE(scoped.ok()) << c.url;
      // The refusal quotes the URL as given and adds " with " and the program only when one was
      // named; all three results must carry this exact text.
      std::string text = std::string("Not allowed to open url ") + c.url;
      if (c.with) text += " with " + *c.with;
      EXPECT_EQ(target.error(), text);
      EXPECT_EQ(checked.error(), text);
      EXPECT_EQ(scoped.error(), text);
    }
  }
}

}  // namespace
}  // namespace quorvane::config
