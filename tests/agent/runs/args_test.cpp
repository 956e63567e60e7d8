/*
 * Checks the exact argument vectors that claude_args and codex_args build, the line scan that
 * codex_section_names and next_section_name make over a TOML configuration, the overrides
 * codex_overrides makes from the found names, and the JSON text of agent events. Expected vectors
 * come from claude_expected and CodexArgsTest::expected, so each case states only what differs:
 * instructions, resume id, the person's overrides. CodexArgsTest cases change CODEX_HOME and the
 * working directory, which are process-wide, and TearDown unsets CODEX_HOME and removes the home
 * configuration. One case feeds the generated URL overrides to Python's tomllib to prove they read
 * back as the given address.
 */
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "agent/agent_event.hpp"
#include "agent/claude_args.hpp"
#include "agent/codex_args.hpp"
#include "base/child_process.hpp"
#include "fixture.hpp"
#include "support/tasks.hpp"

namespace quorvane::agent {
namespace {

using Args = std::vector<std::string>;

// The MCP configuration claude_args builds for the default server URL; the token placeholder stays
// unexpanded inside the argument.
const std::string kMcp =
    R"({"mcpServers":{"quorvane":{"headers":{"Authorization":"Bearer ${QUORVANE_TOKEN}"},"type":"http","url":"https://quorvane.app/desktop/mcp"}}})";

// Builds the 22-element vector without a resume pair. The instructions sit at index 7 and the
// configuration at index 12, which a later case reads by index. The empty strings after --tools
// and --setting-sources are separate elements.
Args claude_expected(const std::string& instructions, const std::string& mcp) {
  return {"--print",
          "--model",
          "sonnet",
          "--output-format",
          "stream-json",
          "--verbose",
          "--system-prompt",
          instructions,
          "--tools",
          "",
          "--strict-mcp-config",
          "--mcp-config",
          mcp,
          "--allowedTools",
          "mcp__quorvane",
          "--disallowedTools",
          "mcp__quorvane__video_workspace_action",
          "--permission-mode",
          "dontAsk",
          "--setting-sources",
          "",
          "--disable-slash-commands"};
}

TEST(ClaudeArgsTest, TwentyTwoElementsWithoutResume) {
  const Args args = claude_args("https://quorvane.app/desktop/mcp", "Be brief.", std::nullopt);
  EXPECT_EQ(args, claude_expected("Be brief.", kMcp));
  EXPECT_EQ(args.size(), 22u);
}

// The resume flag and id are appended after --disable-slash-commands, giving 24 elements.
TEST(ClaudeArgsTest, ResumePairComesLast) {
  Args expected = claude_expected("", kMcp);
  expected.push_back("--resume");
  expected.push_back("0f3e-11aa");
  EXPECT_EQ(claude_args("https://quorvane.app/desktop/mcp", "", std::string("0f3e-11aa")),
            expected);
}

// The instructions are one argv element with no shell in between, so quotes, newline, tab,
// backslash, UTF-8 and dollar forms must arrive unchanged.
TEST(ClaudeArgsTest, InstructionsStayOneElementByteForByte) {
  const std::string instructions = "-x \"quoted\"\nline two\t\\ caf\xc3\xa9 ${HOME} $(id)";
  const Args args = claude_args("http://localhost:8080/", instructions, std::nullopt);
  EXPECT_EQ(args.at(7), instructions);
  EXPECT_EQ(
      args.at(12),
      R"({"mcpServers":{"quorvane":{"headers":{"Authorization":"Bearer ${QUORVANE_TOKEN}"},"type":"http","url":"http://localhost:8080/"}}})");
}

TEST(ClaudeArgsTest, ConfigurationEscapesLikeJson) {
  EXPECT_EQ(
      claude_mcp_config("a\"b\\c"),
      R"({"mcpServers":{"quorvane":{"headers":{"Authorization":"Bearer ${QUORVANE_TOKEN}"},"type":"http","url":"a\"b\\c"}}})");
}

TEST(CodexSectionNamesTest, LineScanRules) {
  const std::string config =
      "model = \"o3\"\n"
      "[mcp_servers.files]\n"
      "command = \"files-server\"\n"
      "[mcp_servers.files.env]\n"       // a sub-table
      "  [mcp_servers.quorvane]  \r\n"  // leading blanks and CR
      "[mcp_servers.search] # mine\n"   // anything after the bracket
      "[mcp_servers.]\n"                // nothing between
      "[mcp_servers.a[b]]\n"
      "[MCP_SERVERS.upper]\n"
      "[plugins.\"drafts\"]\n"
      "[plugins.bare]\n"
      "[plugins.\"dotted.name\"]\n"
      "[plugins.\"\"]\n"
      "text = '''\n[mcp_servers.inside_string]\n'''\n"
      "[mcp_servers.files]";  // repeated, no final line feed
  // Traced: the .env sub-table, the header with a trailing comment, the empty name, the nested
  // bracket and the upper-case prefix are rejected. Leading blanks and a CR are accepted. The scan
  // is line based, so the header inside the multi-line string counts. Repeats are kept, and the
  // last line counts without a line feed.
  EXPECT_EQ(codex_section_names(config, kServerHeaderPrefix, kServerHeaderSuffix),
            (Args{"files", "quorvane", "inside_string", "files"}));
  // Only the quoted plugin form with a non-empty name without dots is taken; bare, dotted and
  // empty names are dropped.
  EXPECT_EQ(codex_section_names(config, kPluginHeaderPrefix, kPluginHeaderSuffix),
            (Args{"drafts"}));
  // A leading tab and the bytes after the closing bracket are tolerated here, giving x.
  EXPECT_EQ(
      next_section_name("\t[mcp_servers.x]\xe2\x80\x83", kServerHeaderPrefix, kServerHeaderSuffix),
      "x");
  EXPECT_EQ(codex_section_names("", kServerHeaderPrefix, kServerHeaderSuffix), Args{});
}

TEST(CodexSectionNamesTest, OverridesSkipOnlyTheServiceServer) {
  // Only the exact lower-case service name is skipped; Quorvane stays. Duplicates and order are
  // kept, servers come before plugins, and plugin names are quoted so x y stays one key.
  EXPECT_EQ(codex_overrides({"files", "quorvane", "Quorvane", "files"}, {"drafts", "x y"}),
            (Args{"mcp_servers.files.enabled=false", "mcp_servers.Quorvane.enabled=false",
                  "mcp_servers.files.enabled=false", "plugins.\"drafts\".enabled=false",
                  "plugins.\"x y\".enabled=false"}));
}

// CODEX_HOME and HOME are the process's; each case sets them and puts them back.
class CodexArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory named after the test keeps cases from sharing run directories.
    dir = testing::world().root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir / "run");
    std::filesystem::create_directories(dir / "codex-home");
    // The home .codex directory must exist before a case writes config.toml there.
    std::filesystem::create_directories(testing::world().home / ".codex");
  }
  void TearDown() override {
    unsetenv("CODEX_HOME");
    std::filesystem::remove(testing::world().home / ".codex" / "config.toml");
  }

  Result<Args> run(const std::optional<std::string>& resume = std::nullopt,
                   const std::string& server_url = "https://s.example/desktop/mcp") {
    return testing_support::run_to_end(
        codex_args(dir / "run", "Do \"this\"\nand that.\n", server_url, resume));
  }

  // Argument order: exec flags, --cd and the run directory, then each override after its own -c
  // (the person's first, the service's after), then the resume pair, then the final dash. With no
  // own overrides and no resume this gives 7 + 8 + 1 = 16 elements.
  static Args expected(const std::filesystem::path& run_dir, const Args& own_overrides,
                       const std::optional<std::string>& resume = std::nullopt) {
    Args args = {"exec",      "--json", "--skip-git-repo-check", "--sandbox",
                 "read-only", "--cd",   run_dir.string()};
    Args overrides = own_overrides;
    // These use the default server URL, so expected only matches runs made with that URL; the URL
    // case finds its setting by prefix instead.
    for (const char* service : {R"(mcp_servers.quorvane.url="https://s.example/desktop/mcp")",
                                R"(mcp_servers.quorvane.bearer_token_env_var="QUORVANE_TOKEN")",
                                R"(mcp_servers.quorvane.disabled_tools=["video_workspace_action"])",
                                "project_doc_max_bytes=262144"})
      overrides.emplace_back(service);
    for (const auto& o : overrides) {
      args.emplace_back("-c");
      args.push_back(o);
    }
    if (resume) {
      args.emplace_back("resume");
      args.push_back(*resume);
    }
    args.emplace_back("-");
    return args;
  }

  std::filesystem::path dir;
};

// Yields files once (the env sub-table is not a server) and drafts. The quorvane section is
// skipped, so there are exactly two overrides.
const std::string kPersonConfig =
    "[mcp_servers.files]\ncommand = \"x\"\n[mcp_servers.files.env]\nA = \"1\"\n"
    "[mcp_servers.quorvane]\nurl = \"https://old\"\n[plugins.\"drafts\"]\nenabled = true\n";

TEST_F(CodexArgsTest, WritesInstructionsAndSwitchesThePersonsServersOff) {
  // A longer existing file checks that the new text replaces it whole rather than leaving its
  // tail.
  testing::write_file(dir / "run" / "AGENTS.md",
                      "an older and much longer text than the new one ...........");
  setenv("CODEX_HOME", (dir / "codex-home").c_str(), 1);
  testing::write_file(dir / "codex-home" / "config.toml", kPersonConfig);
  auto args = run();
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(*args, expected(dir / "run", {"mcp_servers.files.enabled=false",
                                          "plugins.\"drafts\".enabled=false"}));
  EXPECT_EQ(testing::read_file(dir / "run" / "AGENTS.md"), "Do \"this\"\nand that.\n");
  EXPECT_EQ(testing::read_file(dir / "codex-home" / "config.toml"),
            kPersonConfig);  // never written
}

TEST_F(CodexArgsTest, ResumePairBeforeTheFinalDash) {
  auto args = run(std::string("abc-123"));
  ASSERT_TRUE(args.ok()) << args.error();
  EXPECT_EQ(*args, expected(dir / "run", {}, std::string("abc-123")));
}

TEST_F(CodexArgsTest, WhereTheConfigurationIsLookedFor) {
  testing::write_file(testing::world().home / ".codex" / "config.toml",
                      "[mcp_servers.from_home]\n");
  const Args from_home = {"mcp_servers.from_home.enabled=false"};

  // CODEX_HOME unset: the home directory's ".codex".
  unsetenv("CODEX_HOME");
  EXPECT_EQ(*run(), expected(dir / "run", from_home));

  // CODEX_HOME set to a directory without the file: nothing of the person's, home or not.
  setenv("CODEX_HOME", (dir / "codex-home").c_str(), 1);
  EXPECT_EQ(*run(), expected(dir / "run", {}));

  // CODEX_HOME empty: "config.toml" relative to the working directory.
  setenv("CODEX_HOME", "", 1);
  const auto cwd = std::filesystem::current_path();
  // The working directory is restored straight after the run so later steps and cases see the
  // original.
  std::filesystem::current_path(dir);
  testing::write_file(dir / "config.toml", "[mcp_servers.from_cwd]\n");
  auto relative = run();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(*relative, expected(dir / "run", {"mcp_servers.from_cwd.enabled=false"}));

  // A configuration that is not UTF-8 counts as empty.
  setenv("CODEX_HOME", (dir / "codex-home").c_str(), 1);
  // One byte that is not UTF-8 discards the whole file, even the valid header before it.
  testing::write_file(dir / "codex-home" / "config.toml", "[mcp_servers.bad]\n\xff\n");
  EXPECT_EQ(*run(), expected(dir / "run", {}));
}

TEST_F(CodexArgsTest, AFailedInstructionsWriteFailsWithTheSystemText) {
  std::filesystem::create_directories(dir / "run" /
                                      "AGENTS.md");  // a directory in the file's place
  auto args = run();
  ASSERT_FALSE(args.ok());
  // The error is the system's text with its error number in this form.
  EXPECT_EQ(args.error(), "Is a directory (os error 21)");
}

// Two lowercase digits per byte, high nibble first, the same form as Python's bytes.hex. The
// unsigned cast keeps bytes above 0x7f from indexing negatively.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

TEST_F(CodexArgsTest, TheServerAddressIsATomlStringThatReadsBackAsTheAddress) {
  const struct {
    std::string address;
    std::string written;  // the override's value as Codex gets it
  } cases[] = {
      {"https://s.example/desktop/mcp", R"("https://s.example/desktop/mcp")"},
      // A quotation mark may stand in a domain.
      {"https://a\"b.example/mcp", R"("https://a\"b.example/mcp")"},
      {"https://a\\b.example/", R"("https://a\\b.example/")"},
      {"https://a.example/\b\t\n\f\r", R"("https://a.example/\b\t\n\f\r")"},
      {std::string("https://a.example/\0\x01\x1f\x7f", 22),
       R"("https://a.example/\u0000\u0001\u001F\u007F")"},
      // Everything else as given: apostrophes, dollar signs, percent signs, non-ASCII.
      {"https://xn--bcher-kva.example/a'b/${X}/%22/\u00fc\u00e9/\u6f22\U0001f600",
       "\"https://xn--bcher-kva.example/a'b/${X}/%22/\u00fc\u00e9/\u6f22\U0001f600\""},
      {"", R"("")"},
  };
  const std::string prefix = "mcp_servers.quorvane.url=";
  std::string settings, expected_hex;
  for (const auto& c : cases) {
    auto args = run(std::nullopt, c.address);
    ASSERT_TRUE(args.ok()) << args.error();
    auto setting = std::find_if(args->begin(), args->end(),
                                [&](const std::string& a) { return a.starts_with(prefix); });
    ASSERT_NE(setting, args->end());
    EXPECT_EQ(*setting, prefix + c.written) << hex(c.address);
    settings += *setting + "\n";  // one setting a line: nothing in one may break its line
    expected_hex += hex(c.address) + "\n";
  }

  // Each setting read by a TOML reader on its own, its address given back as hex.
  testing::write_file(dir / "settings.toml", settings);
  // Each line is parsed alone, and the URL is encoded back to UTF-8 before hex, so NUL and control
  // bytes compare exactly against expected_hex.
  const std::string reader =
      "import sys, tomllib\n"
      "for line in open(sys.argv[1], encoding='utf-8').read().splitlines():\n"
      "    print(tomllib.loads(line)['mcp_servers']['quorvane']['url'].encode('utf-8').hex())\n";
  process::Command command;
  command.program = QUORVANE_PYTHON3;
  command.args = {"-c", reader, (dir / "settings.toml").string()};
  auto read_back =
      testing_support::run_to_end(process::run_and_capture(command, std::chrono::seconds(20)));
  ASSERT_TRUE(read_back.ok());
  ASSERT_EQ(read_back->status.code, 0) << read_back->err;
  EXPECT_EQ(read_back->out, expected_hex);
}

TEST(AgentEventTest, CompactJsonInKeyOrder) {
  EXPECT_EQ(agent_event_json(LineEvent{"a"}), R"({"type":"line","text":"a"})");
  EXPECT_EQ(agent_event_json(LineEvent{""}), R"({"type":"line","text":""})");
  // Keys are written in the order type, code, errors. An empty code becomes null, and negative
  // codes are kept.
  EXPECT_EQ(agent_event_json(ExitEvent{0, ""}), R"({"type":"exit","code":0,"errors":""})");
  EXPECT_EQ(agent_event_json(ExitEvent{std::nullopt, "boom"}),
            R"({"type":"exit","code":null,"errors":"boom"})");
  EXPECT_EQ(agent_event_json(ExitEvent{-1, ""}), R"({"type":"exit","code":-1,"errors":""})");
}

TEST(AgentEventTest, StringsEscapedAsTheJsonWriterDoes) {
  // Bytes 1 to 0x7f, then multi-byte UTF-8, then a trailing NUL: the output must equal the JSON
  // library's own dump exactly and parse back to the same bytes.
  std::string every;
  for (int c = 1; c < 0x80; ++c)
    every += static_cast<char>(c);
  every += "caf\xc3\xa9 \xf0\x9f\x98\x80";
  every += std::string(1, '\0');
  const std::string expected = R"({"type":"line","text":)" + Json(every).dump() + "}";
  EXPECT_EQ(line_event_json(every), expected);
  EXPECT_EQ(Json::parse(line_event_json(every)).at("text"), every);

  // Characters to escape at every place within and across eight-byte words.
  const std::string alphabet[] = {"a", "Z",    "\"",       "\\", "\n", "\x01", "\x1f",
                                  " ", "\x7f", "\xc3\xa9", "!",  "#",  "[",    "]"};
  // A fixed-seed linear congruential generator makes the 3000 rounds repeatable. The bits above 16
  // give lengths from 0 to 99 and indexes into the 14-entry alphabet.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 100;
    for (int i = 0; i < length; ++i)
      text += alphabet[((seed = seed * 1103515245 + 12345) >> 16) % 14];
    ASSERT_EQ(line_event_json(text), R"({"type":"line","text":)" + Json(text).dump() + "}")
        << Json(text).dump();
  }
}

}  // namespace
}  // namespace quorvane::agent
