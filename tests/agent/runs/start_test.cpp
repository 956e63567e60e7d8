/*
 * Tests agent_start against fake claude and codex programs, written as shell scripts that record
 * their arguments, stdin, QUORVANE_TOKEN, PATH and working directory in a record folder and then
 * create a done file. AgentStartTest installs both programs. start_recorded clears the record,
 * starts a run, waits for done and then for the exit event, so the next start meets no run still
 * going. The tests cover refusals and the order they are checked in, how server URLs are
 * normalised in the MCP config argument, the argument layout for each provider, run id numbering,
 * keeping the token out of every command line, and the system error texts when a start fails.
 */
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/system_error.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"

namespace quorvane::agent {
namespace {

using quorvane::testing::err;
using testing::StartArgs;

// A fake program that records what it was given into `record`, then exits 0.
std::string recording_program(const std::filesystem::path& record) {
  // Each argument is written followed by a NUL, so arguments that contain newlines, such as
  // multi-line instructions, come back whole through read_fields. done is created last, so its
  // presence means every other file has been written.
  const std::string r = record.string();
  return "rec='" + r +
         "'\n"
         "mkdir -p \"$rec\"\n"
         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$rec/args\"\n"
         "cat > \"$rec/stdin\"\n"
         "printf '%s' \"$QUORVANE_TOKEN\" > \"$rec/token\"\n"
         "printf '%s' \"$PATH\" > \"$rec/path\"\n"
         "pwd > \"$rec/cwd\"\n"
         "touch \"$rec/done\"\n";
}

class AgentStartTest : public testing::RunsTest {
 protected:
  void SetUp() override {
    record = testing::world().root / "record";
    // The record is cleared so that files left by an earlier test cannot end a wait early.
    std::filesystem::remove_all(record);
    testing::write_program("claude", recording_program(record));
    testing::write_program("codex", recording_program(record));
  }

  // Starts a run with the recording program and waits until it has recorded everything.
  void start_recorded(const StartArgs& args) {
    // Cleared before each run, so a done file from the previous run in the same test cannot
    // satisfy the wait.
    std::filesystem::remove_all(record);
    start_ok(args);
    ASSERT_TRUE(testing::wait_for_file(record / "done"));
    until_exit(args.channel);
  }

  std::filesystem::path record;
};

TEST_F(AgentStartTest, RefusedRequestsTouchNothing) {
  // Every case must be refused before anything is created. The app data folder is removed here and
  // must still be absent at the end, last_run_id must stay 0, and channel 7 must get no message.
  const auto app_dir = testing::world().data / "app.quorvane.desktop";
  std::filesystem::remove_all(app_dir);
  const std::string not_url = "The server address is not a URL.";
  const std::string not_https = "The server address must be https.";
  const std::string bad_token = "The sign-in is not usable. Sign in again.";
  const std::string bad_resume = "The conversation cannot be continued. Start a new one.";
  struct Case {
    StartArgs args;
    std::string error;
  };
  auto with = [](auto change) {
    StartArgs args;
    change(args);
    return args;
  };
  const Case cases[] = {
      {with([](StartArgs& a) { a.server_url = "/desktop/mcp"; }), not_url},
      {with([](StartArgs& a) { a.server_url = "example.com/desktop/mcp"; }), not_url},
      {with([](StartArgs& a) { a.server_url = ""; }), not_url},
      {with([](StartArgs& a) { a.server_url = "https://"; }), not_url},
      {with([](StartArgs& a) { a.server_url = "http://exa mple.com/"; }), not_url},
      {with([](StartArgs& a) { a.server_url = "http://example.com/desktop/mcp"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "http://127.0.0.2/"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "http://localhost.example/"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "http://[::2]/"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "ftp://localhost/"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "ws://localhost/"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "file:///tmp/x"; }), not_https},
      {with([](StartArgs& a) { a.server_url = "mailto:a@example.com"; }), not_https},
      {with([](StartArgs& a) { a.token = ""; }), bad_token},
      {with([](StartArgs& a) { a.token = "a b"; }), bad_token},
      {with([](StartArgs& a) { a.token = "a\tb"; }), bad_token},
      {with([](StartArgs& a) { a.token = "t\xc3\xb6k"; }), bad_token},
      {with([](StartArgs& a) { a.token = "a\x7f"; }), bad_token},
      {with([](StartArgs& a) { a.token = "a\n"; }), bad_token},
      {with([](StartArgs& a) { a.resume = ""; }), bad_resume},
      {with([](StartArgs& a) { a.resume = "-abc"; }), bad_resume},
      {with([](StartArgs& a) { a.resume = "abc_def"; }), bad_resume},
      {with([](StartArgs& a) { a.resume = "abc.def"; }), bad_resume},
      // The checks come in a fixed order.
      {with([](StartArgs& a) {
         a.server_url = "nope";
         a.token = "";
         a.resume = "_";
       }),
       not_url},
      {with([](StartArgs& a) {
         a.server_url = "http://example.com";
         a.token = "";
       }),
       not_https},
      {with([](StartArgs& a) {
         a.token = " ";
         a.resume = "_";
       }),
       bad_token},
  };
  // The case's arguments are printed as JSON to show which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(start(c.args).wait(), err(c.error)) << c.args.json();
  }
  // With codex gone, an otherwise valid codex start is refused with the not-installed text, still
  // before any folder or run id is created.
  testing::remove_program("codex");
  EXPECT_EQ(start(with([](StartArgs& a) { a.provider = "codex"; })).wait(),
            err("codex is not installed on this computer."));
  EXPECT_FALSE(std::filesystem::exists(app_dir));
  EXPECT_EQ(runs().last_run_id.load(), 0u);
  EXPECT_TRUE(app->recording_channel(7)->messages().empty());
}

TEST_F(AgentStartTest, AcceptedAddressesReachTheProgramNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "https://example.com/"},
      {"https://Example.COM:443/desktop/mcp", "https://example.com/desktop/mcp"},
      {"http://localhost/desktop/mcp", "http://localhost/desktop/mcp"},
      {"http://localhost:8080/desktop/mcp", "http://localhost:8080/desktop/mcp"},
      {"HTTP://LOCALHOST:80/a b", "http://localhost/a%20b"},
      {"http://127.1/mcp", "http://127.0.0.1/mcp"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
  };
  for (const auto& [given, normalised] : cases) {
    StartArgs args;
    args.server_url = given;
    start_recorded(args);
    const auto argv = testing::read_fields(record / "args");
    // Without resume, claude gets 22 arguments, and argument 12 is the MCP config. Its header
    // names ${QUORVANE_TOKEN} instead of holding the token, which keeps the token out of the
    // argument list.
    ASSERT_EQ(argv.size(), 22u) << given;
    EXPECT_EQ(
        argv[12],
        std::string(
            R"({"mcpServers":{"quorvane":{"headers":{"Authorization":"Bearer ${QUORVANE_TOKEN}"},"type":"http","url":")") +
            normalised + "\"}}}")
        << given;
  }
}

TEST_F(AgentStartTest, TheProgramGetsItsListPromptTokenPathAndDirectory) {
  StartArgs args;
  args.instructions = "line one\nline \"two\"";
  args.prompt = "first\nsecond \xc3\xa9";  // no line end added
  args.token = "!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~";
  args.resume = "0f3e-AB-9";
  start_recorded(args);
  auto argv = testing::read_fields(record / "args");
  // A resume adds two arguments, 24 in all, with --resume and the id at the end. The instructions
  // appear unchanged as argument 7.
  ASSERT_EQ(argv.size(), 24u);
  EXPECT_EQ(argv[7], args.instructions);
  EXPECT_EQ(argv[9], "");
  EXPECT_EQ(argv[20], "");
  EXPECT_EQ(argv[22], "--resume");
  EXPECT_EQ(argv[23], "0f3e-AB-9");
  // The prompt reaches stdin byte for byte, and the token arrives through the environment. PATH
  // begins with the fake programs' folder, and the working directory is the provider's run folder.
  EXPECT_EQ(testing::read_file(record / "stdin"), args.prompt);
  EXPECT_EQ(testing::read_file(record / "token"), args.token);
  EXPECT_TRUE(testing::read_file(record / "path").starts_with(testing::world().bin.string() + ":"));
  EXPECT_EQ(testing::read_file(record / "cwd"), testing::run_dir("claude").string() + "\n");

  args.prompt = "";
  args.resume.reset();
  // For codex, argument 6 is the run folder and the last argument is "-". The instructions are
  // written to AGENTS.md in that folder, and an empty prompt gives empty stdin.
  args.provider = "codex";
  start_recorded(args);
  EXPECT_EQ(testing::read_file(record / "stdin"), "");
  argv = testing::read_fields(record / "args");
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(argv[6], testing::run_dir("codex").string());
  EXPECT_EQ(argv.back(), "-");
  EXPECT_EQ(testing::read_file(testing::run_dir("codex") / "AGENTS.md"), args.instructions);
  EXPECT_EQ(testing::read_file(record / "cwd"), testing::run_dir("codex").string() + "\n");
}

TEST_F(AgentStartTest, RunIdsRiseFromOne) {
  // Ids start at 1 and rise with each accepted start. The second run uses channel 8, so each run's
  // exit is awaited on its own channel.
  EXPECT_EQ(start_ok(StartArgs{}), 1u);
  StartArgs second;
  second.channel = 8;
  EXPECT_EQ(start_ok(second), 2u);
  until_exit(7);
  until_exit(8);
}

TEST_F(AgentStartTest, TheTokenIsInNoArgumentList) {
  // Written whole, then moved in place: the test reads it as soon as it exists.
  const std::string pid_file = (record / "pid").string();
  // The shell writes its pid and then execs sleep, so the recorded pid belongs to the long-running
  // process whose environment is read.
  testing::write_program("claude", "cat > /dev/null\necho $$ > '" + pid_file + ".tmp'\nmv '" +
                                       pid_file + ".tmp' '" + pid_file + "'\nexec sleep 30\n");
  std::filesystem::create_directories(record);
  StartArgs args;
  args.token = "secret-token-" + std::to_string(::getpid());
  const auto run = start_ok(args);
  ASSERT_TRUE(testing::wait_for_file(record / "pid"));
  std::string pid_text = testing::read_file(record / "pid");
  // echo adds a newline, which must go before the pid is used in a /proc path.
  while (!pid_text.empty() && pid_text.back() == '\n')
    pid_text.pop_back();
  // Its environment holds the token ... (while the shell becomes the program, its environment
  // reads empty for a moment)
  std::string environ;
  ASSERT_TRUE(testing_support::eventually([&] {
    environ = testing::read_file("/proc/" + pid_text + "/environ");
    return !environ.empty();
  }));
  // The trailing NUL makes sure the whole value matches, not just the start of a longer value.
  EXPECT_NE(environ.find("QUORVANE_TOKEN=" + args.token + '\0'), std::string::npos);
  // ... and no process's command line does.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only numeric /proc entries are processes, and every process's command line is searched for
    // the token.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    EXPECT_EQ(testing::read_file(entry.path() / "cmdline").find(args.token), std::string::npos)
        << name;
  }
  // The run is stopped and its exit awaited, so the sleeping program does not outlive the test.
  EXPECT_EQ(stop(run).wait(), quorvane::testing::ok("null"));
  until_exit(args.channel);
}

TEST_F(AgentStartTest, StartFailuresCarryTheSystemsText) {
  // The run directory's place is taken by a file.
  const auto agent_dir = testing::world().data / "app.quorvane.desktop" / "agent";
  std::filesystem::remove_all(agent_dir);
  std::filesystem::create_directories(agent_dir);
  // A file where the run folder should go makes creating the folder fail with ENOTDIR or EEXIST,
  // and either is accepted. The reply is the bare system text, without "did not start".
  testing::write_file(agent_dir / "claude", "");
  auto reply = start(StartArgs{}).wait();
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.json == err(system_error_text(ENOTDIR)).json ||
              reply.json == err(system_error_text(EEXIST)).json)
      << reply.json;
  std::filesystem::remove(agent_dir / "claude");

  // Instructions holding a NUL cannot be handed to the program on its command line.
  StartArgs cut_short;
  // The explicit length 12 keeps the NUL, so the start fails with EINVAL and the text carries the
  // "claude did not start" prefix.
  cut_short.instructions = std::string("before\0after", 12);
  EXPECT_EQ(start(cut_short).wait(), err("claude did not start: " + system_error_text(EINVAL)));

  // A program file that cannot be run.
  std::filesystem::permissions(testing::world().bin / "claude", std::filesystem::perms::owner_read);
  EXPECT_EQ(start(StartArgs{}).wait(), err("claude did not start: " + system_error_text(EACCES)));

  // Codex's instructions file cannot be written.
  std::filesystem::create_directories(testing::run_dir("codex") / "AGENTS.md");
  StartArgs codex;
  codex.provider = "codex";
  EXPECT_EQ(start(codex).wait(), err(system_error_text(EISDIR)));
  std::filesystem::remove(testing::run_dir("codex") / "AGENTS.md");

  // None of these failed starts took a run id or sent a message.
  EXPECT_EQ(runs().last_run_id.load(), 0u);
  EXPECT_TRUE(app->recording_channel(7)->messages().empty());
}

TEST_F(AgentStartTest, AProgramGoneBeforeItsPromptIsAWriteError) {
  testing::write_program("claude", "exec 0<&-\nexit 0\n");
  StartArgs args;
  // 1 << 20 is 1048576 bytes. The program closes stdin and exits without reading, so the blocked
  // write fails with EPIPE.
  args.prompt = std::string(1 << 20, 'p');  // more than a pipe holds, so the write must wait
  EXPECT_EQ(start(args).wait(), err(system_error_text(EPIPE)));
  EXPECT_EQ(runs().last_run_id.load(), 0u);
  // The refused start leaves no stop sender in the table.
  std::lock_guard lock(runs().stop_senders.mutex);
  EXPECT_TRUE(runs().stop_senders.table.empty());
}

}  // namespace
}  // namespace quorvane::agent
