// The program in its window: its size, the app content under the policy, and the command bridge,
// driven from outside by WebKitWebDriver.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "shell/gtk/page_script.hpp"
#include "shell/secret_store.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/static_server.hpp"
#include "support/webdriver.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

// Hashes the bytes with libsodium's SHA-256 and gives the 32-byte digest as 64 lowercase hex
// characters, the same form the page script builds with toString(16) and padStart(2, '0'), so the
// two compare as plain strings.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Two hex characters per byte plus the terminating zero that sodium_bin2hex writes: 32 * 2 + 1 =
  // 65.
  char out[sizeof digest * 2 + 1];
  sodium_bin2hex(out, sizeof out, digest, sizeof digest);
  return out;
}

// The sources of one directive of a policy header.
std::set<std::string> sources(const std::string& policy, const std::string& directive) {
  // With policy "default-src 'self'; script-src 'self' 'sha256-x'" and directive "script-src", the
  // result is {'self', 'sha256-x'}. A directive named twice merges its sources, and a missing one
  // gives an empty set.
  std::set<std::string> found;
  std::stringstream directives(policy);
  std::string part;
  while (std::getline(directives, part, ';')) {
    std::stringstream words(part);
    std::string name, word;
    // The stream skips leading spaces, so " script-src" after a ';' still matches; an empty part
    // leaves the name empty, and it is skipped.
    words >> name;
    if (name != directive) continue;
    while (words >> word)
      found.insert(word);
  }
  return found;
}

// A page fetched from the app's own content, as the window's page sees it.
constexpr const char* kFetchPage = R"(
  const r = await fetch(arguments[0]);
  return {status: r.status, type: r.headers.get('Content-Type'),
          policy: r.headers.get('Content-Security-Policy'), text: await r.text()};)";

// Each test gets a fresh session on the automation build, and is skipped without the driver or a
// display.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
    session_ = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
  }

  // The page's viewport as [width, height], compared as one JSON array.
  json inner_size() { return session_->execute("return [window.innerWidth, window.innerHeight];"); }

  // Waits until the window's inner size is `expected` (the window manager answers a resize
  // asynchronously); gives the last size seen.
  json wait_inner_size(const json& expected) {
    json size;
    // Uses eventually's default timeout; if the size never matches, the last one seen is returned,
    // so the failing check prints it.
    testing_support::eventually([&] {
      size = inner_size();
      return size == expected;
    });
    return size;
  }

  // A resolved command becomes {ok: value}, and a rejection becomes {error, type}, so a test can
  // check that the error is a plain string.
  json invoke(const std::string& name, const json& args) {
    return session_->await_script(
        "try { return {ok: await window.__quorvane.invoke(arguments[0], arguments[1])}; }"
        "catch (e) { return {error: e, type: typeof e}; }",
        json::array({name, args}));
  }

  std::unique_ptr<WebDriverSession> session_;
};

TEST_F(WindowTest, OpensAtItsSizeAndStopsAtTheMinimum) {
  EXPECT_EQ(session_->current_url(), "quorvane://localhost/index.html");
  EXPECT_EQ(inner_size(), json::array({1360, 860}));
  // Asking for 500x300 leaves the window at its minimum of 940x620.
  session_->set_window_size(500, 300);
  EXPECT_EQ(wait_inner_size(json::array({940, 620})), json::array({940, 620}));
  session_->set_window_size(1500, 950);
  // Only growth past the opening 1360x860 is checked, not the exact size asked for.
  const json grown = wait_inner_size(json::array({1500, 950}));
  EXPECT_GT(grown[0].get<int>(), 1360);
  EXPECT_GT(grown[1].get<int>(), 860);
}

TEST_F(WindowTest, ThePageCarriesItsPolicyWithAFreshNonce) {
  // The source that names the shell's page script (its own test checks it against the script).
  const std::string global_hash(shell::gtk::page_script_hash_source());

  std::set<std::string> nonces;
  // "/" and an unknown path are answered with the app's page as well; "/index.html" appears twice
  // to show that the same path gets a new nonce on each load.
  for (const char* path : {"/index.html", "/", "/index.html", "/no/such/place"}) {
    json page = session_->await_script(kFetchPage, json::array({path}));
    ASSERT_EQ(page["status"], 200) << path;
    EXPECT_EQ(page["type"], "text/html") << path;
    const std::string text = page["text"], policy = page["policy"];
    EXPECT_NE(text.find("<div id=\"root\"></div>"), std::string::npos) << path;

    std::smatch match;
    // The nonce is taken from the style tag, digits only, and must appear in this same response's
    // policy.
    ASSERT_TRUE(std::regex_search(text, match, std::regex("<style nonce=\"([0-9]+)\""))) << text;
    const std::string nonce = match[1];
    nonces.insert(nonce);
    // style-src must hold exactly these three sources, with the nonce of this load.
    EXPECT_EQ(sources(policy, "style-src"),
              (std::set<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + nonce + "'"}));
    // Scripts may come only from the app itself or match the page script's hash.
    EXPECT_EQ(sources(policy, "script-src"), (std::set<std::string>{"'self'", global_hash}));
    EXPECT_EQ(sources(policy, "default-src"), (std::set<std::string>{"'self'"}));
  }
  // Four loads give four distinct nonces; any repeat would shrink the set.
  EXPECT_EQ(nonces.size(), 4u) << "every load gets a nonce of its own";
}

TEST_F(WindowTest, AssetsComeWithTheirExactBytes) {
  const auto table = config::embedded_interface_files();
  int scripts = 0;
  // Only entries under /assets/ that end in .js are fetched and compared.
  for (const auto& [key, body] : table.list()) {
    if (!key.starts_with("/assets/") || !key.ends_with(".js")) continue;
    ++scripts;
    json got = session_->await_script(R"(
      const r = await fetch(arguments[0]);
      const bytes = new Uint8Array(await r.arrayBuffer());
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return {status: r.status, type: r.headers.get('Content-Type'), size: bytes.length,
              sha256: Array.from(digest, b => b.toString(16).padStart(2, '0')).join('')};)",
                                      json::array({key}));
    EXPECT_EQ(got["status"], 200) << key;
    EXPECT_EQ(got["type"], "text/javascript") << key;
    // The size is compared on its own, so a truncated body shows apart from a different one.
    EXPECT_EQ(got["size"], body.size()) << key;
    EXPECT_EQ(got["sha256"], sha256_hex(body)) << key;
  }
  // Exactly one script asset is expected in the embedded files.
  EXPECT_EQ(scripts, 1);
}

TEST_F(WindowTest, AScriptFromAnotherOriginIsRefused) {
  // A server on another origin that would serve a script setting a global flag if the script were
  // run.
  StaticServer server({{"/x.js", {"text/javascript", "window.__fromElsewhere = true;"}}});
  json got = session_->await_script(R"(
    const violations = [];
    let report;
    const reported = new Promise(resolve => (report = resolve));
    document.addEventListener('securitypolicyviolation', e => {
      violations.push(e.effectiveDirective);
      report();
    });
    const script = document.createElement('script');
    script.src = arguments[0];
    const outcome = await new Promise(resolve => {
      script.onload = () => resolve('loaded');
      script.onerror = () => resolve('refused');
      document.head.appendChild(script);
      setTimeout(() => resolve('no answer'), 5000);
    });
    // The report comes as an event of its own, maybe after the error.
    await Promise.race([reported, new Promise(r => setTimeout(r, 5000))]);
    return {outcome, ran: window.__fromElsewhere === true, violations};)",
                                    json::array({server.origin() + "/x.js"}));
  // Timeouts of 5 s in the script make it always return, so "no answer" is a possible outcome that
  // fails here.
  EXPECT_EQ(got["outcome"], "refused");
  EXPECT_EQ(got["ran"], false);
  ASSERT_FALSE(got["violations"].empty());
  // A prefix check, so that both "script-src" and a more specific directive such as
  // "script-src-elem" are accepted.
  EXPECT_TRUE(got["violations"][0].get<std::string>().starts_with("script-src"));
  // Zero requests shows the load was refused before anything reached the server.
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(WindowTest, HostCommandsAnswerFromTheRealKeyring) {
  auto keyring = shell::make_secret_service_store();
  // The process id makes the value differ from run to run, so a value left behind by another run
  // cannot pass.
  const std::string value = "e2e sign-in " + std::to_string(::getpid());
  EXPECT_EQ(invoke("store_write", {{"value", value}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("store_read", json::object()), json({{"ok", value}}));
  // Read from the keyring directly, not through the page, to show that the command reached it.
  auto stored = keyring->read();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->value_or("<none>"), value);

  // Writing null clears the stored value, after which a read answers null.
  EXPECT_EQ(invoke("store_write", {{"value", nullptr}}), json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("store_read", json::object()), json({{"ok", nullptr}}));
}

TEST_F(WindowTest, UnknownNamesAreRefused) {
  // Near-misses of a real command (plural, capitalized, trailing space) and a plugin-style name.
  for (const std::string name : {"store_reads", "Store_read", "store_read ", "plugin:app|exit"}) {
    // Names starting with "plugin:" get the ACL message; every other name gets "not found".
    const std::string text = name.starts_with("plugin:") ? "Command " + name + " not allowed by ACL"
                                                         : "Command " + name + " not found";
    EXPECT_EQ(invoke(name, json::object()), json({{"error", text}, {"type", "string"}})) << name;
  }
}

TEST_F(WindowTest, APageOfAnotherOriginReachesNoCommand) {
  auto keyring = shell::make_secret_service_store();
  ASSERT_EQ(invoke("store_write", {{"value", "kept"}}), json({{"ok", nullptr}}));

  StaticServer server({{"/page.html", {"text/html", "<!doctype html><title>elsewhere</title>"}}});
  // Leaves the app's page for a page on the other origin, which then calls the ipc scheme directly
  // with fetch.
  session_->navigate(server.origin() + "/page.html");
  json got = session_->await_script(R"(
    const outcomes = [];
    for (const name of ['store_write', 'store_read', 'plugin:window|close']) {
      try {
        const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
            method: 'POST', body: JSON.stringify({value: 'from elsewhere'}),
            headers: {'Content-Type': 'application/json'}});
        outcomes.push({status: r.status, text: await r.text()});
      } catch (e) {
        outcomes.push({refused: String(e)});
      }
    }
    return {bridge: typeof window.__quorvane, outcomes};)");
  EXPECT_EQ(got["bridge"], "undefined");
  // No outcome may carry a status: every fetch must be rejected rather than answered.
  for (const json& outcome : got["outcomes"])
    EXPECT_FALSE(outcome.contains("status")) << outcome;

  auto stored = keyring->read();
  ASSERT_TRUE(stored) << stored.error();
  // The keyring still holds the value written before navigating, so no write from the other origin
  // landed.
  EXPECT_EQ(stored->value_or("<none>"), "kept");

  // Returns to the app's page, where the bridge exists, to clear the value.
  session_->navigate("quorvane://localhost/index.html");
  EXPECT_EQ(invoke("store_write", {{"value", nullptr}}), json({{"ok", nullptr}}));
}

// readlink writes no terminator, so the returned size bounds the string; a failure gives an empty
// string, and a target longer than 512 bytes is cut short.
std::string read_link(const std::string& path) {
  char target[512];
  ssize_t size = readlink(path.c_str(), target, sizeof target);
  return size < 0 ? std::string() : std::string(target, static_cast<std::size_t>(size));
}

// Started with its standard descriptors closed, the program runs with them open on the null
// device (so that nothing it opens later takes their numbers) and ignores the broken-pipe signal.
TEST(StartUp, StandardDescriptorsAndBrokenPipes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
  // The child takes a process group of its own and closes descriptors 0, 1 and 2 before exec;
  // _exit(127) is reached only if exec fails.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    close(0);
    close(1);
    close(2);
    execl(QUORVANE_PROGRAM, QUORVANE_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent sets the group as well, so it is in place before kill(-pid) whichever process runs
  // first.
  setpgid(pid, pid);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_TRUE(testing_support::eventually([&] {
    // Waits for the program to reach that state, then checks all three descriptors.
    return read_link(fds + "2") == "/dev/null" && testing_support::ignores_signal(pid, SIGPIPE);
  }));
  for (const char* fd : {"0", "1", "2"})
    EXPECT_EQ(read_link(fds + fd), "/dev/null") << fd;
  EXPECT_TRUE(testing_support::ignores_signal(pid, SIGPIPE));
  // Kills the whole group, so any processes the program started end with it; waitpid reaps the
  // child.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Start-up without a display fails before any window, with status 101 and the reason.
TEST(StartUp, WithoutADisplayEndsWithStatus101) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard error goes into the pipe, and both display variables are removed before
    // exec.
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(QUORVANE_PROGRAM, QUORVANE_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end, so the read loop sees end of file once the child's copy is
  // gone.
  close(pipe_fds[1]);
  std::string err;
  char buffer[4096];
  // Reads until end of file (0) or an error (negative).
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    err.append(buffer, got);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(err.starts_with("Quorvane could not open its window: ")) << err;
  // Longer than the prefix plus a newline, so some reason follows the prefix.
  EXPECT_GT(err.size(), std::string("Quorvane could not open its window: \n").size()) << err;
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Only the automation build takes a WebDriver session; the program itself never does.
TEST(Automation, TheProgramAcceptsNoSession) {
  if (!WebDriverSession::available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
  // The automation build answers within a second or two; this one never does.
  EXPECT_THROW(WebDriverSession::start(QUORVANE_PROGRAM, std::chrono::seconds(8)), WebDriverError);
}

}  // namespace
}  // namespace quorvane::testing
