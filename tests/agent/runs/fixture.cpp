/*
 * Builds, once per test process, a private temporary tree and environment through a gtest global
 * environment, and exposes it through world(). Fake agents are shell scripts placed in its bin
 * directory, which leads PATH, so they shadow real programs of the same name. The other helpers
 * read the NUL-separated argument files those scripts write and render the line and exit events a
 * channel is expected to carry. RunsTest drives a headless app with Runs registered by invoking
 * agent_start and agent_stop, then waits on the app's recording channels. world() and every helper
 * that uses it depend on SetUp having run.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/eventually.hpp"

namespace quorvane::agent::testing {
namespace {

// Sign-in records are not part of runs.
World* the_world = nullptr;

class WorldEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // As the program's entry does: a write to a closed pipe fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp rewrites the XXXXXX in place, which is why it needs a mutable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-runs.XXXXXX").string();
    // A failed ASSERT returns from SetUp early and leaves the_world null.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    world_.root = pattern;
    world_.bin = world_.root / "bin";
    world_.home = world_.root / "home";
    world_.data = world_.root / "data";
    for (const auto& dir : {world_.bin, world_.home, world_.data})
      std::filesystem::create_directories(dir);
    const char* path = std::getenv("PATH");
    // When PATH is unset, the fallback still leaves the system tools after bin.
    const std::string own_path = world_.bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    setenv("PATH", own_path.c_str(), 1);
    setenv("SHELL", "/bin/false", 1);  // the login shell adds nothing to the search path
    setenv("HOME", world_.home.c_str(), 1);
    setenv("XDG_DATA_HOME", world_.data.c_str(), 1);
    unsetenv("CODEX_HOME");
    the_world = &world_;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps teardown from throwing when removal fails.
    std::filesystem::remove_all(world_.root, ignored);
  }

 private:
  World world_;
};

// Registration happens during static initialisation; gtest takes ownership of the environment and
// calls SetUp before the first test.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

}  // namespace

const World& world() {
  return *the_world;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

std::vector<std::string> read_fields(const std::filesystem::path& path) {
  std::vector<std::string> fields;
  const std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    // "a\0b\0" yields {"a","b"} because a trailing NUL adds no empty field, "a\0\0b" yields
    // {"a","","b"}, and an empty file yields no fields.
    const std::size_t end = text.find('\0', start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

void write_program(const std::string& name, const std::string& body) {
  const auto target = world().bin / name;
  // Writing to a hidden name and then renaming replaces the target in one step, so a run never
  // executes a half-written script.
  const auto staged = world().bin / ("." + name + ".new");
  write_file(staged, "#!/bin/sh\n" + body);
  // Replaces the staged file's permissions with read, write and execute for the owner only.
  std::filesystem::permissions(staged, std::filesystem::perms::owner_all);
  std::filesystem::rename(staged, target);  // a run still using the old script keeps it
}

void remove_program(const std::string& name) {
  std::filesystem::remove(world().bin / name);
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  return testing_support::eventually([&] { return std::filesystem::exists(path); }, limit);
}

std::string line_event(const std::string& text) {
  return Json{{"type", "line"}, {"text", text}}.dump();
}

std::string exit_event(std::optional<int> code, const std::string& errors) {
  Json event = {{"type", "exit"}, {"code", nullptr}, {"errors", errors}};
  // Without a code the event carries an explicit null, which is what a run stopped before its
  // program exited reports.
  if (code) event["code"] = *code;
  return event.dump();
}

std::filesystem::path run_dir(const std::string& program) {
  return world().data / "app.quorvane.desktop" / "agent" / program;
}

std::string StartArgs::json() const {
  Json request = Json::object();
  request["instructions"] = instructions;
  request["prompt"] = prompt;
  request["provider"] = provider;
  if (resume) request["resume"] = *resume;
  request["serverUrl"] = server_url;
  request["token"] = token;
  // The output channel is named as "__CHANNEL__:" followed by the number, e.g. "__CHANNEL__:7".
  Json args = {{"request", request}, {"onOutput", "__CHANNEL__:" + std::to_string(channel)}};
  return args.dump();
}

RunsTest::RunsTest()
    : app(std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>())) {
  app->states().manage<Runs>();
}

RunsTest::~RunsTest() = default;

quorvane::testing::Invocation RunsTest::start(const StartArgs& args) {
  return quorvane::testing::invoke(app, "agent_start", args.json());
}

std::uint64_t RunsTest::start_ok(const StartArgs& args) {
  auto reply = start(args).wait();
  EXPECT_TRUE(reply.ok) << reply.json;
  // The reply's JSON is the run id in digits; on failure the test is already marked failed and 0
  // is returned.
  return reply.ok ? std::stoull(reply.json) : 0;
}

quorvane::testing::Invocation RunsTest::stop(std::uint64_t run) {
  return quorvane::testing::invoke(app, "agent_stop", R"({"run":)" + std::to_string(run) + "}");
}

std::vector<std::string> RunsTest::messages(std::uint32_t channel, std::size_t count,
                                            std::chrono::milliseconds limit) {
  auto recording = app->recording_channel(channel);
  EXPECT_TRUE(recording->wait_for(count, limit))
      << "only " << recording->messages().size() << " messages";
  return recording->messages();
}

std::vector<std::string> RunsTest::until_exit(std::uint32_t channel,
                                              std::chrono::milliseconds limit) {
  auto recording = app->recording_channel(channel);
  // Waits until the channel's latest message is an exit event, rather than for a count of
  // messages.
  const bool ended = recording->wait_for_last(
      [](const std::string& message) { return message.starts_with(R"({"type":"exit")"); }, limit);
  if (!ended) ADD_FAILURE() << "no exit event in time";
  return recording->messages();
}

}  // namespace quorvane::agent::testing
