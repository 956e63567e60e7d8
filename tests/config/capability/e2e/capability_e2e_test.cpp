// What the pages may call, the opener, links and drag regions, in the real program's window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "recording_handler.hpp"
#include "support/eventually.hpp"
#include "support/static_server.hpp"
#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::eventually;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// The output of a command line made only of the test's own words and numbers.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
      out += buffer;
    pclose(pipe);
  }
  return out;
}

// The program's window on the display, as an X window id, or "" when it is not there.
std::string find_window() {
  std::string id = run("xdotool search --sync --onlyvisible --name '^Quorvane$' | head -n1");
  id.erase(id.find_last_not_of("\n") + 1);
  return id;
}

bool is_maximized(const std::string& window) {
  std::string state = run("xprop -id " + window + " _NET_WM_STATE");
  return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
         state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class CapabilityWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    // Before the program starts, so that it (through the driver) inherits the private desktop.
    handler_ = std::make_unique<RecordingHandler>();
    session_ = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
    app_page_ = session_->current_url();
    ASSERT_TRUE(app_page_.starts_with("quorvane://localhost/")) << app_page_;
  }

  static json refused(const std::string& name) {
    return {{"error", "Command " + name + " not allowed by ACL"}};
  }

  std::unique_ptr<RecordingHandler> handler_;
  std::unique_ptr<WebDriverSession> session_;
  std::string app_page_;
};

TEST_F(CapabilityWindow, TheAppsOwnContentGetsHostCommandsButNoUngrantedShellCommand) {
  for (const char* name : {"plugin:window|close", "plugin:window|set_title", "plugin:webview|print",
                           "plugin:app|exit", "plugin:opener|open_path", "plugin:updater|check"}) {
    EXPECT_EQ(session_->invoke(name, {{"value", "x"}, {"path", "/etc/hostname"}}), refused(name))
        << name;
  }
  // Granted, but not one of the commands this shell answers: a different text.
  EXPECT_EQ(session_->invoke("plugin:window|title"),
            json({{"error", "Command plugin:window|title not found"}}));

  // The host's own commands are outside the table and work from the app's own content.
  EXPECT_EQ(session_->invoke("store_write", {{"value", "kept"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(session_->invoke("store_read"), json({{"ok", "kept"}}));
  // And the window is still there, with its page, after the refused close.
  EXPECT_EQ(session_->current_url(), app_page_);
}

TEST_F(CapabilityWindow, APageOfAnotherOriginReachesNoCommand) {
  const bool can_see_state = have_program("xprop") && have_program("xdotool");
  ASSERT_EQ(session_->invoke("store_write", {{"value", "before"}}), json({{"ok", nullptr}}));

  StaticServer server(
      {{"/page.html", {"text/html", "<!doctype html><title>elsewhere</title><p>elsewhere</p>"}}});
  session_->navigate(server.origin() + "/page.html");
  ASSERT_EQ(session_->current_url(), server.origin() + "/page.html");

  // Straight at the bridge: the page has no invoke() of its own. Simple requests, so that the
  // engine sends them without asking first.
  json sent = session_->await_script(R"(
    const send = (name, args) =>
      fetch('ipc://localhost/' + encodeURIComponent(name),
            {method: 'POST', mode: 'no-cors', body: JSON.stringify(args)})
        .then(() => 'sent', (e) => 'failed');
    return {
      invoke: typeof window.__quorvane,
      calls: [await send('store_write', {value: 'from elsewhere'}),
              await send('plugin:opener|open_url', {url: 'https://example.com/from-elsewhere'}),
              await send('plugin:window|internal_toggle_maximize', {}),
              await send('plugin:window|start_dragging', {})],
    };)");
  EXPECT_EQ(sent["invoke"], "undefined");

  // Each call was answered, so anything it set off has begun. An opening from the app's own
  // page comes after them: once it shows up, one let through would have shown up too.
  session_->navigate(app_page_);
  ASSERT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "https://example.com/after"}}),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !handler_->opened().empty(); }, 10s));
  EXPECT_EQ(handler_->opened(), std::vector<std::string>{"https://example.com/after"});
  if (can_see_state) {
    std::string window = find_window();
    ASSERT_FALSE(window.empty());
    EXPECT_FALSE(is_maximized(window));
  }

  EXPECT_EQ(session_->invoke("store_read"), json({{"ok", "before"}}));
}

TEST_F(CapabilityWindow, TheOpenerOpensWebAndMailAddressesInTheDefaultProgramOnly) {
  EXPECT_EQ(
      session_->invoke("plugin:opener|open_url", {{"url", "https://example.com/docs?page=1"}}),
      json({{"ok", nullptr}}));
  EXPECT_EQ(session_->invoke("plugin:opener|open_url",
                             {{"url", "mailto:help@example.com"}, {"with", nullptr}}),
            json({{"ok", nullptr}}));
  auto opened = handler_->wait_for(2, 10s);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs?page=1",
                                              "mailto:help@example.com"}));

  // The private desktop would open this file with the recorder, were it let through.
  EXPECT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "file:///etc/hostname"}}),
            json({{"error", "Not allowed to open url file:///etc/hostname"}}));
  EXPECT_EQ(session_->invoke("plugin:opener|open_url",
                             {{"url", "https://example.com/"}, {"with", "xterm"}}),
            json({{"error", "Not allowed to open url https://example.com/ with xterm"}}));
  EXPECT_EQ(
      session_->invoke("plugin:opener|open_url", {{"url", 5}}),
      json({{"error",
             "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, "
             "expected a string"}}));

  ASSERT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "tel:+15551234"}}),
            json({{"ok", nullptr}}));
  opened = handler_->wait_for(3, 10s);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2], "tel:+15551234");
}

// One click on a link the test places in the page.
struct LinkCase {
  const char* label;
  const char* href;
  const char* target;       // the link's own target, "" for none
  const char* base_target;  // the base element's target, "" for no base element
  const char* key;          // a WebDriver key held during the click, "" for none
  bool page_cancels;        // the link's own click handler cancels the click
  bool opens_outside;
};

constexpr const char* kMeta = "\xEE\x80\xBD";   // U+E03D
constexpr const char* kAlt = "\xEE\x80\x8A";    // U+E00A
constexpr const char* kCtrl = "\xEE\x80\x89";   // U+E009
constexpr const char* kShift = "\xEE\x80\x88";  // U+E008

TEST_F(CapabilityWindow, LinksMeantForANewWindowOpenOutsideAndTheRestAreLeftToTheWindow) {
  const LinkCase cases[] = {
      {"target _blank", "https://example.com/blank", "_blank", "", "", false, true},
      {"target _blank with Meta", "https://example.com/meta", "_blank", "", kMeta, false, false},
      {"target _blank with Alt", "https://example.com/alt", "_blank", "", kAlt, false, false},
      {"Ctrl", "https://example.com/ctrl", "", "", kCtrl, false, true},
      {"Shift", "mailto:shift@example.com", "", "", kShift, false, true},
      {"plain", "https://example.com/plain", "", "", "", false, false},
      {"base target _blank", "tel:+15550000", "", "_blank", "", false, true},
      {"own target beats base", "https://example.com/self", "_self", "_blank", "", false, false},
      {"other scheme", "ftp://example.com/file", "_blank", "", "", false, false},
      {"cancelled by the page", "https://example.com/cancelled", "_blank", "", "", true, false},
  };

  // The page's own last word on each click: what it saw, then it keeps the window where it is.
  session_->execute(R"(
    window.__clicks = [];
    window.addEventListener('click', (e) => {
      window.__clicks.push({prevented: e.defaultPrevented, meta: e.metaKey, alt: e.altKey,
                            ctrl: e.ctrlKey, shift: e.shiftKey});
      e.preventDefault();
    });)");

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    session_->execute(R"(
      const [href, target, baseTarget, cancels] = arguments;
      document.querySelectorAll('.test-link, base').forEach((e) => e.remove());
      if (baseTarget) {
        const base = document.createElement('base');
        base.target = baseTarget;
        document.head.append(base);
      }
      const link = document.createElement('a');
      link.className = 'test-link';
      link.href = href;
      if (target) link.target = target;
      link.style = 'position: fixed; left: 100px; top: 200px; padding: 20px; background: #888';
      const inner = document.createElement('span');
      inner.id = 'inside-link';
      inner.textContent = 'a link';
      link.append(inner);
      if (cancels) link.addEventListener('click', (e) => e.preventDefault());
      document.body.append(link);)",
                      json::array({c.href, c.target, c.base_target, c.page_cancels}));
    json element = session_->command("POST", "/element",
                                     {{"using", "css selector"}, {"value", "#inside-link"}});

    json pointer = {
        {"type", "pointer"},
        {"id", "mouse"},
        {"parameters", {{"pointerType", "mouse"}}},
        {"actions",
         {{{"type", "pause"}, {"duration", 0}},
          {{"type", "pointerMove"}, {"duration", 0}, {"origin", element}, {"x", 0}, {"y", 0}},
          {{"type", "pointerDown"}, {"button", 0}},
          {{"type", "pointerUp"}, {"button", 0}},
          {{"type", "pause"}, {"duration", 0}}}}};
    json sources = json::array({pointer});
    if (*c.key) {
      sources.push_back({{"type", "key"},
                         {"id", "keyboard"},
                         {"actions",
                          {{{"type", "keyDown"}, {"value", c.key}},
                           {{"type", "pause"}, {"duration", 0}},
                           {{"type", "pause"}, {"duration", 0}},
                           {{"type", "pause"}, {"duration", 0}},
                           {{"type", "keyUp"}, {"value", c.key}}}}});
    }
    session_->command("POST", "/actions", {{"actions", sources}});
    session_->command("DELETE", "/actions");

    json click = session_->execute("return window.__clicks.pop() || null");
    ASSERT_TRUE(click.is_object()) << "the click did not reach the page";
    EXPECT_EQ(click["meta"], c.key == kMeta);
    EXPECT_EQ(click["alt"], c.key == kAlt);
    EXPECT_EQ(click["ctrl"], c.key == kCtrl);
    EXPECT_EQ(click["shift"], c.key == kShift);
    EXPECT_EQ(click["prevented"], c.opens_outside || c.page_cancels);
    if (c.opens_outside) {
      expected.push_back(c.href);
      EXPECT_EQ(handler_->wait_for(expected.size(), 10s).size(), expected.size());
    }
  }

  // A last opening gives any wrongly opened address time to show up before the comparison.
  ASSERT_EQ(session_->invoke("plugin:opener|open_url", {{"url", "https://example.com/last"}}),
            json({{"ok", nullptr}}));
  expected.push_back("https://example.com/last");
  std::vector<std::string> opened;
  EXPECT_TRUE(eventually(
      [&] {
        opened = handler_->opened();
        return std::find(opened.begin(), opened.end(), expected.back()) != opened.end();
      },
      10s));
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);

  EXPECT_EQ(session_->current_url(), app_page_);
  EXPECT_EQ(session_->command("GET", "/window/handles").size(), 1u);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class DragRegion : public CapabilityWindow {
 protected:
  void SetUp() override {
    if (!have_program("xdotool") || !have_program("xprop"))
      GTEST_SKIP() << "xdotool and xprop (x11-utils) are needed to press on the window";
    CapabilityWindow::SetUp();
    if (IsSkipped()) return;
    window_ = find_window();
    ASSERT_FALSE(window_.empty()) << "the window was not found on the display";
  }

  Geometry geometry() {
    Geometry g;
    std::istringstream lines(run("xdotool getwindowgeometry --shell " + window_));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.width = value;
      if (key == "HEIGHT") g.height = value;
    }
    return g;
  }

  bool maximized() { return is_maximized(window_); }

  // Counts, by command, the calls the page makes and the answers they get, so that the test can
  // wait for a call's answer.
  void watch_calls() {
    session_->execute(R"(
      window.__calls = {};
      const fetch = window.fetch;
      window.fetch = (url, init) => {
        const name = decodeURIComponent(String(url).replace('ipc://localhost/', ''));
        const seen = window.__calls[name] || (window.__calls[name] = {made: 0, answered: 0});
        seen.made++;
        const reply = fetch.call(window, url, init);
        const answered = () => { seen.answered++; };
        reply.then(answered, answered);
        return reply;
      };)");
  }
  // [made, answered] for one command.
  json calls(const std::string& command) {
    return session_->execute(
        "const seen = window.__calls[arguments[0]];"
        "return seen ? [seen.made, seen.answered] : [0, 0];",
        json::array({command}));
  }
  json all_calls() { return session_->execute("return window.__calls;"); }

  // Window coordinates of a point on the page.
  std::string at(int x, int y) {
    return "xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " +
           std::to_string(y);
  }

  std::string window_;
};

TEST_F(DragRegion, PressingOnTheHeaderMovesTheWindowAndADoublePressTogglesMaximised) {
  // Room to move in every direction.
  run("xdotool windowmove " + window_ + " 200 150");
  ASSERT_TRUE(eventually([&] { return geometry().x >= 150; }));

  json header = session_->execute(R"(
    const header = document.querySelector('[data-quorvane-drag-region]');
    if (!header) return null;
    const r = header.getBoundingClientRect();
    return [Math.round(r.left + Math.min(40, r.width / 2)), Math.round(r.top + r.height / 2),
            Math.round(r.right)];)");
  ASSERT_TRUE(header.is_array()) << "the interface has no drag region";
  const int hx = header[0], hy = header[1], right = header[2];
  watch_calls();

  // A press that stays down, then a move: the window follows the pointer.
  const Geometry before = geometry();
  run(at(hx, hy) + " mousedown 1");
  // The shell reads where the press is when it hands the drag to the window manager.
  ASSERT_TRUE(eventually([&] {
    return calls("plugin:window|start_dragging") == json{1, 1};
  })) << calls("plugin:window|start_dragging");
  for (int i = 0; i < 10; ++i)
    run("xdotool mousemove_relative -- 12 8");
  // Released only once the window has followed; a nudge away and back shows the pointer's place
  // again to a window manager that took the drag over after the last move.
  eventually([&] {
    const Geometry now = geometry();
    if (std::abs(now.x - before.x - 120) <= 12 && std::abs(now.y - before.y - 80) <= 12)
      return true;
    run("xdotool mousemove_relative -- 1 0 mousemove_relative -- -1 0");
    return false;
  });
  run("xdotool mouseup 1");
  ASSERT_TRUE(eventually([&] { return geometry().x != before.x; })) << "the window did not move";
  const Geometry moved = geometry();
  EXPECT_NEAR(moved.x - before.x, 120, 12);
  EXPECT_NEAR(moved.y - before.y, 80, 12);
  EXPECT_FALSE(maximized());

  // A press on a child of the bar is the page's, not a drag. The child is at the far end of the
  // bar, so that its press starts a series of its own rather than counting on from the last.
  session_->execute(R"(
    const button = document.createElement('button');
    button.id = 'in-bar';
    button.textContent = 'in the bar';
    button.style = 'position: absolute; right: 0; top: 0; height: 100%';
    window.__inBarPresses = 0;
    button.addEventListener('mousedown', () => window.__inBarPresses++);
    const header = document.querySelector('[data-quorvane-drag-region]');
    header.style.position = 'relative';
    header.append(button);)");
  json button = session_->execute(R"(
    const r = document.getElementById('in-bar').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];)");
  const Geometry still = geometry();
  const json calls_before = all_calls();
  run(at(button[0], button[1]) + " mousedown 1");
  // The page has had the press, and made no call of it: nothing can move the window.
  EXPECT_TRUE(eventually([&] { return session_->execute("return window.__inBarPresses") == 1; }));
  EXPECT_EQ(all_calls(), calls_before);
  run("xdotool mousemove_relative -- 60 40");
  run("xdotool mouseup 1");
  EXPECT_EQ(geometry().x, still.x);
  EXPECT_EQ(geometry().y, still.y);
  session_->execute("document.getElementById('in-bar').remove()");

  // Double press on the bar: maximised, and again: back to the size it had. Each double press
  // is further along the bar than the press before it, past the distance within which presses
  // count on as one series.
  ASSERT_GE(right - hx, 60) << "the drag region is too narrow";
  run(at(hx + 25, hy) + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(eventually([&] { return maximized(); })) << "the window was not maximised";
  run(at(hx + 50, hy) + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(eventually([&] { return !maximized(); })) << "the window was not restored";
  EXPECT_TRUE(eventually([&] { return geometry().width == still.width; }));
}

}  // namespace
}  // namespace quorvane::testing
