// The command bridge and output channels in a real window, with a page of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/args.hpp"
#include "shell/glib_owned.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/browser_opener.hpp"
#include "shell_harness.hpp"

namespace quorvane::testing {
namespace {

using shell::CommandCall;

// A minimal page of the test's own; nothing in it is read, it only gives each harness a document
// to run scripts in.
const char* kPage = "<!doctype html><html><head><title>t</title></head><body>test</body></html>";

// Calls invoke() in the page and gives {ok: result} or {error: text, type: typeof text}.
std::string invoke_script(const std::string& name, const std::string& args_js) {
  // json_string quotes the name as a string literal, so names with quotes, spaces or non-ASCII
  // characters reach invoke intact; typeof e shows whether a rejection is a plain string.
  return "try { return {ok: await window.__quorvane.invoke(" + json_string(name) + ", " + args_js +
         ")}; } catch (e) { return {error: e, type: typeof e}; }";
}

// Holds what the handler saw; the handler and the commands that start workers take the mutex
// before adding.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<CallBody> bodies;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<shell::Channel>> kept;

  void record(const CommandCall& call) {
    std::lock_guard lock(mutex);
    names.push_back(call.name);
    bodies.push_back(call.body);
  }
  // Joins every worker the handler started, so none outlives the reply slots and channels it
  // holds.
  ~Recorder() {
    for (auto& t : threads)
      t.join();
  }
};

// A handler with an inline command, a command answered later from another thread, a failing
// command and one that lets its reply slot go unanswered.
shell::gtk::CommandHandler test_handler(Recorder& recorder) {
  // Returning true claims the call; returning false, for any other name, makes the bridge answer
  // Command <name> not found, as the tests expect.
  return [&recorder](CommandCall& call) {
    recorder.record(call);
    if (call.name == "echo") {
      const auto* json = std::get_if<JsonBody>(&call.body);
      // A JSON body comes back compacted, so undefined args arrive as {}; a raw body makes echo
      // answer with the string bytes.
      call.reply.succeed(json ? compact(json->value) : json_string("bytes"));
      return true;
    }
    if (call.name == "later") {
      std::lock_guard lock(recorder.mutex);
      // The reply is moved into the worker, so it is answered only after the handler has already
      // returned true.
      recorder.threads.emplace_back([reply = std::move(call.reply)]() mutable {
        // A while after the handler has returned, as a command that takes time answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reply.succeed("\"from a worker\"");
      });
      return true;
    }
    if (call.name == "broken") {
      call.reply.fail("it broke: \"quoted\"");
      return true;
    }
    if (call.name == "dropped") {
      // Moving the reply into a local that dies at once leaves it unanswered, which the page sees
      // as a rejection saying the command ended without a reply.
      auto dropped = std::move(call.reply);
      return true;
    }
    if (call.name == "bytes") {
      const auto* raw = std::get_if<RawBody>(&call.body);
      call.reply.succeed(raw ? json_string(raw->bytes) : "\"not bytes\"");
      return true;
    }
    if (call.name == "keep") {
      // {channel: "__CHANNEL__:<id>"}: kept for the test to send on.
      const auto& args = std::get<JsonBody>(call.body).value;
      // channel_id turns the page's serialized form into the numeric id that app->channel looks
      // up.
      auto id = channel_id(args["channel"].get<std::string>());
      std::lock_guard lock(recorder.mutex);
      recorder.kept.push_back(call.app->channel(id.value()));
      call.reply.succeed("null");
      return true;
    }
    if (call.name == "stream") {
      // {channel: "__CHANNEL__:<id>", count: n}: n messages from a worker thread.
      const auto& args = std::get<JsonBody>(call.body).value;
      // __CHANNEL__: is 12 characters, so substr(12) leaves only the digits of the id.
      auto id =
          static_cast<std::uint32_t>(std::stoul(args["channel"].get<std::string>().substr(12)));
      auto channel = call.app->channel(id);
      int count = args["count"].get<int>();
      // The reply goes out before the worker starts, so the page's invoke may resolve before its
      // messages come; the page waits for them separately.
      call.reply.succeed("null");
      std::lock_guard lock(recorder.mutex);
      recorder.threads.emplace_back([channel, count] {
        for (int i = 0; i < count; ++i)
          (void)channel->send("{\"n\":" + std::to_string(i) + "}");
      });
      return true;
    }
    return false;
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display no window can be made, so every test of this fixture and of ChannelTest
    // skips instead of failing.
    if (!display_available()) GTEST_SKIP() << "no display: run the tests under scripts/test-env";
  }
};

TEST_F(BridgeTest, RepliesReachThePageAsResultsAndRejections) {
  Recorder recorder;
  ShellHarness harness(kPage);
  harness.builder().command_handler(test_handler(recorder));
  harness.run([](ShellHarness& h) {
    struct Case {
      std::string name, args;
      nlohmann::json expected;
    };
    // A JSON reply, a later reply from a worker, a failure whose text keeps its quotes, unclaimed
    // names in another letter case or empty, an unanswered reply, a raw byte body and a shell
    // command the ACL refuses.
    const std::vector<Case> cases = {
        {"echo", "{a: [1, 'é'], b: null}",
         nlohmann::json::parse(R"({"ok":{"a":[1,"é"],"b":null}})")},
        {"echo", "undefined", nlohmann::json::parse(R"({"ok":{}})")},
        {"later", "{}", nlohmann::json::parse(R"({"ok":"from a worker"})")},
        {"broken", "{}",
         nlohmann::json::parse(R"({"error":"it broke: \"quoted\"","type":"string"})")},
        {"nope", "{}",
         nlohmann::json::parse(R"({"error":"Command nope not found","type":"string"})")},
        {"Echo", "{}",
         nlohmann::json::parse(R"({"error":"Command Echo not found","type":"string"})")},
        {"", "{}", nlohmann::json::parse(R"({"error":"Command  not found","type":"string"})")},
        {"dropped", "{}",
         nlohmann::json::parse(R"({"error":"the command ended without a reply","type":"string"})")},
        {"bytes", "new Uint8Array([0, 255, 104, 105])",
         nlohmann::json::parse(R"({"ok":"\u0000\ufffdhi"})")},
        {"plugin:window|close", "{}",
         Json::parse(
             R"({"error":"Command plugin:window|close not allowed by ACL","type":"string"})")},
    };
    for (const auto& c : cases)
      EXPECT_EQ(h.call(invoke_script(c.name, c.args)), c.expected) << c.name;
  });
  std::lock_guard lock(recorder.mutex);
  // Shell commands never reach the host's handler; names arrive decoded, byte for byte.
  EXPECT_EQ(recorder.names, (std::vector<std::string>{"echo", "echo", "later", "broken", "nope",
                                                      "Echo", "", "dropped", "bytes"}));
  // The recorded raw body keeps the NUL and 0xFF bytes exactly, while the page received U+FFFD in
  // place of 0xFF.
  EXPECT_EQ(std::get<RawBody>(recorder.bodies.back()).bytes, std::string("\0\xffhi", 4));
}

TEST_F(BridgeTest, TheCallPolicyDecidesWhereEachCallGoes) {
  Recorder recorder;
  ShellHarness harness(kPage);
  harness.builder().command_handler(test_handler(recorder));
  harness.builder().facility(std::make_shared<shell::gtk::BrowserOpener>());
  std::vector<shell::Caller> callers;
  // Asked once per invoke with the caller's details; host_command sends a call to the handler,
  // shell_command to the shell's own commands, and refused rejects it as not allowed by ACL.
  harness.config().call_policy = [&](std::string_view name, const shell::Caller& caller) {
    callers.push_back(caller);
    if (name == "echo" || name == "plugin:any|thing") return shell::CallAccess::host_command;
    if (name.starts_with("plugin:")) return shell::CallAccess::shell_command;
    return shell::CallAccess::refused;
  };
  // Refusing every URL makes the opener's rejection carry this text, which shows the scope was
  // consulted.
  harness.config().opener_scope = [](std::string_view url, const std::optional<std::string>&) {
    return Result<std::string>(fail("scope refuses " + std::string(url)));
  };
  harness.run([](ShellHarness& h) {
    struct Case {
      std::string name, args;
      nlohmann::json expected;
    };
    const std::vector<Case> cases = {
        {"echo", "{a: 1}", {{"ok", {{"a", 1}}}}},
        {"plugin:any|thing", "{}", {{"error", "Command plugin:any|thing not found"}}},
        {"later", "{}", {{"error", "Command later not allowed by ACL"}}},
        {"plugin:window|is_maximized",
         "{}",
         {{"error", "Command plugin:window|is_maximized not found"}}},
        {"plugin:opener|open_url",
         "{url: 'https://example.com/'}",
         {{"error", "scope refuses https://example.com/"}}},
    };
    for (const auto& c : cases) {
      auto got = h.call(invoke_script(c.name, c.args));
      // These cases compare only ok or error, so the type field is dropped.
      got.erase("type");
      EXPECT_EQ(got, c.expected) << c.name;
    }
  });
  // Only the two names the policy routed to the host reach the handler; plugin:any|thing then goes
  // unclaimed and is not found.
  EXPECT_EQ(recorder.names, (std::vector<std::string>{"echo", "plugin:any|thing"}));
  // One caller per case, the refused and shell-routed ones included, all from the main window's
  // app content.
  ASSERT_EQ(callers.size(), 5u);
  for (const auto& caller : callers) {
    EXPECT_EQ(caller.origin, "quorvane://localhost");
    EXPECT_TRUE(caller.app_content);
    EXPECT_EQ(caller.window_label, "main");
  }
}

TEST_F(BridgeTest, NamesTravelPercentEncoded) {
  Recorder recorder;
  ShellHarness harness(kPage);
  harness.builder().command_handler(test_handler(recorder));
  harness.run([](ShellHarness& h) {
    // Spaces, URL delimiters, non-ASCII text and a literal %20 must come back unchanged, so each
    // name is encoded and decoded exactly once.
    for (std::string name : {"store read", "a/b?c#d", "naïve%20", "日本"})
      EXPECT_EQ(h.call(invoke_script(name, "{}")),
                (nlohmann::json{{"error", "Command " + name + " not found"}, {"type", "string"}}));
  });
  EXPECT_EQ(recorder.names,
            (std::vector<std::string>{"store read", "a/b?c#d", "naïve%20", "日本"}));
}

TEST_F(BridgeTest, OtherOriginsReachNoCommand) {
  Recorder recorder;
  ShellHarness harness(kPage);
  harness.builder().command_handler(test_handler(recorder));
  harness.run([](ShellHarness& h) {
    EXPECT_EQ(h.call("return typeof window.__quorvane;"), "object");
    for (const char* base : {"http://127.0.0.1:9/", "https://example.com/", "quorvane://evil/"}) {
      // The base gives the loaded page that origin, so the script below runs as a foreign page.
      h.load_html("<html><body>elsewhere</body></html>", base);
      EXPECT_EQ(h.call("return typeof window.__quorvane;"), "undefined") << base;
      // A hand-made call, as a foreign page would make it.
      const auto outcome = h.call(R"(
        try {
          const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{}',
                                 headers: {'Content-Type': 'application/json'}});
          return {status: r.status, text: await r.text()};
        } catch (e) { return {refused: String(e)}; })");
      // A thrown error or any response other than echo's {} passes; the handler's empty record
      // below is what shows no command ran.
      EXPECT_FALSE(outcome.contains("text") && outcome["text"] == "{}") << base << outcome;
    }
  });
  EXPECT_TRUE(recorder.names.empty());
}

class ChannelTest : public BridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChannelTest, MessagesArriveInOrder) {
  Recorder recorder;
  ShellHarness harness(kPage);
  // Runs once with channel messages batched and once without, from the Bool parameter.
  harness.config().batch_channel_messages = GetParam();
  harness.builder().command_handler(test_handler(recorder));
  harness.run([](ShellHarness& h) {
    const auto got = h.call(R"(
      const seen = {a: [], b: []};
      let done;
      const finished = new Promise(r => done = r);
      const a = new window.__quorvane.Channel(m => { seen.a.push(m.n); check(); });
      const b = new window.__quorvane.Channel(m => { seen.b.push(m.n); check(); });
      function check() { if (seen.a.length === 500 && seen.b.length === 300) done(); }
      const form = JSON.parse(JSON.stringify({a, b}));
      await Promise.all([window.__quorvane.invoke('stream', {channel: a, count: 500}),
                         window.__quorvane.invoke('stream', {channel: b, count: 300})]);
      await Promise.race([finished, new Promise(r => setTimeout(r, 5000))]);
      return {form, ids: [a.id, b.id], a: seen.a, b: seen.b};)");
    // A Channel serializes to __CHANNEL__: followed by its numeric id, the form the stream command
    // parses.
    ASSERT_EQ(got["form"]["a"], "__CHANNEL__:" + got["ids"][0].dump());
    // The 5 s race in the script only ends the wait; missing messages then fail the size checks.
    std::vector<int> a = got["a"], b = got["b"];
    ASSERT_EQ(a.size(), 500u);
    ASSERT_EQ(b.size(), 300u);
    for (int i = 0; i < 500; ++i)
      ASSERT_EQ(a[i], i);
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(b[i], i);
  });
}

INSTANTIATE_TEST_SUITE_P(Batching, ChannelTest, ::testing::Bool());

// A page load gets only the messages of channels it handed to a command itself: after a reload,
// a channel of the new page with the old one's number gets nothing of the old one.
TEST_F(BridgeTest, AChannelsMessagesReachOnlyThePageLoadThatMadeIt) {
  Recorder recorder;
  ShellHarness harness(kPage);
  harness.builder().command_handler(test_handler(recorder));
  harness.run([&recorder](ShellHarness& h) {
    const auto kept = [&recorder](std::size_t index) {
      std::lock_guard lock(recorder.mutex);
      return recorder.kept.at(index);
    };
    const auto received = [&h](const char* name) {
      return h.call(std::string("return window.") + name + ";");
    };
    const std::uint32_t old_id = h.call(R"(
      window.old = [];
      const channel = new window.__quorvane.Channel((m) => window.old.push(m.n));
      await window.__quorvane.invoke('keep', {channel});
      return channel.id;)");
    (void)kept(0)->send(R"({"n":1})");
    // The old channel is shown working on its own page first, so silence after the reload comes
    // from the reload.
    ASSERT_TRUE(ShellHarness::spin_until([&] { return received("old") == Json::array({1}); }));

    h.load_uri("quorvane://localhost/index.html");
    // getRandomValues is replaced for one Channel so its first value is the old id, giving the new
    // page a twin with the same number; mark is made normally and becomes kept(1).
    const auto ids = h.call("const old = " + std::to_string(old_id) + ";" + R"(
      window.twin = [], window.mark = [];
      const random = crypto.getRandomValues;
      crypto.getRandomValues = (array) => { array[0] = old; return array; };
      const twin = new window.__quorvane.Channel((m) => window.twin.push(m.n));
      crypto.getRandomValues = random;
      const mark = new window.__quorvane.Channel((m) => window.mark.push(m.n));
      await window.__quorvane.invoke('keep', {channel: mark});
      return [twin.id, mark.id];)");
    ASSERT_EQ(ids[0], old_id);
    EXPECT_NE(ids[1], old_id);
    // Messages arrive in the order sent, so once the mark's has come the old one's has been
    // handed on, or dropped.
    (void)kept(0)->send(R"({"n":2})");
    (void)kept(1)->send(R"({"n":3})");
    ASSERT_TRUE(ShellHarness::spin_until([&] { return received("mark") == Json::array({3}); }));
    EXPECT_EQ(received("twin"), Json::array());
  });
}

TEST_F(BridgeTest, ChannelMessagesNeverReachAnotherOrigin) {
  Recorder recorder;
  ShellHarness harness(kPage);
  harness.builder().command_handler(test_handler(recorder));
  harness.run([](ShellHarness& h) {
    // The foreign page defines its own __quorvane.__deliver, so any message pushed into it would
    // land in window.got.
    h.load_html(
        "<html><body><script>window.got = [];"
        "window.__quorvane = {__deliver: b => window.got.push(b)};</script></body></html>",
        "http://127.0.0.1:9/");
    (void)h.app()->channel(1)->send("{\"secret\":1}");
    // A predicate that never holds turns spin_until into a fixed 200 ms wait.
    ShellHarness::spin_until([] { return false; }, 200);
    EXPECT_EQ(h.call("return window.got.length;"), 0);
  });
}

// A call's body is parsed as it streams in, chunk after chunk, and reads exactly as the whole
// text would: the same value, the same duplicate keys, the same parser's text on a failure.
TEST(ReadCallBody, StreamedBodiesReadAsTheirWholeText) {
  const std::string long_text(100000, 'x');  // spans several of the reader's chunks
  // A long string, duplicate keys, 5001 nested arrays, a bare number in spaces, an unclosed
  // object, an unterminated long string, an invalid UTF-8 byte and trailing input.
  const std::string texts[] = {
      R"({"value":"a"})",
      R"({"value":")" + long_text + R"("})",
      R"({"r":{"x":1,"x":2}})",
      "[" + std::string(5000, '[') + std::string(5000, ']') + "]",
      " 5 ",
      "{",
      R"({"value":")" + long_text + R"(})",
      "\"\xff\"",
      "[1]]",
  };
  for (const std::string& text : texts) {
    const shell::ObjectRef<GInputStream> stream(
        g_memory_input_stream_new_from_data(text.data(), text.size(), nullptr));
    auto streamed = shell::gtk::read_call_body(stream.get(), "application/json");
    auto whole = parse_json_body(text);
    const std::string shown = text.substr(0, 40);
    // Both readings must succeed or fail together; on failure their texts must match, on success
    // the value and the count of duplicate keys.
    ASSERT_EQ(bool(streamed), bool(whole)) << shown;
    if (!whole) {
      EXPECT_EQ(streamed.error(), whole.error()) << shown;
      continue;
    }
    const auto& body = std::get<JsonBody>(*streamed);
    EXPECT_EQ(body.value, whole->value) << shown;
    EXPECT_EQ(body.duplicates.size(), whole->duplicates.size()) << shown;
  }
}

TEST(ReadCallBody, EmptyAndRawBodies) {
  // No stream at all reads as a JSON body holding null.
  auto none = shell::gtk::read_call_body(nullptr, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<JsonBody>(*none).value.is_null());

  const shell::ObjectRef<GInputStream> empty(g_memory_input_stream_new());
  // An empty stream reads as JSON null even though the content type is not JSON.
  auto empty_body = shell::gtk::read_call_body(empty.get(), "text/plain");
  ASSERT_TRUE(empty_body);
  EXPECT_TRUE(std::get<JsonBody>(*empty_body).value.is_null());

  const std::string bytes("\0\xff{not json", 11);
  const shell::ObjectRef<GInputStream> raw(
      g_memory_input_stream_new_from_data(bytes.data(), bytes.size(), nullptr));
  // With application/octet-stream all 11 bytes, NUL and 0xFF included, come back unparsed as a
  // RawBody.
  auto raw_body = shell::gtk::read_call_body(raw.get(), "application/octet-stream");
  ASSERT_TRUE(raw_body);
  EXPECT_EQ(std::get<RawBody>(*raw_body).bytes, bytes);
}

TEST_F(BridgeTest, WindowsAreFoundByLabel) {
  ShellHarness harness(kPage);
  harness.run([](ShellHarness& h) {
    auto main = h.app()->window("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(h.app()->window("other"));
    GtkWindow* window = h.app()->shell_window("main")->gtk_window();
    // The window is iconified and given 200 ms first, so unminimize has a minimized window to act
    // on.
    gtk_window_iconify(window);
    ShellHarness::spin_until([] { return false; }, 200);
    // From a worker thread, as the sign-in relay does it.
    std::thread([main] {
      EXPECT_TRUE(main->unminimize());
      EXPECT_TRUE(main->set_focus());
    }).join();
    // The GDK state is polled until the iconified flag clears, since the calls above report only
    // their own success.
    EXPECT_TRUE(ShellHarness::spin_until([&] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      return gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    }));
  });
}

}  // namespace
}  // namespace quorvane::testing
