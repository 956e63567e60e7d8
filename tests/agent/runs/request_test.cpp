/*
 * Tests how the agent_start request is read and checked, and how agent_start and agent_stop refuse
 * bad arguments. The helper `read` puts the request text under a "request" key, parses it as a
 * command body and reads that key with ArgReader and read_agent_request, so each case sees either
 * the AgentRequest or the exact refusal text with its command prefix. A request is accepted either
 * as an object with its keys in any order or as an array of six values in field order.
 * check_resume_id is tested on its own. The fixture tests go through the app's invoke and show
 * that refused calls never take a run id.
 */
#include "agent/request.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quorvane::agent {
namespace {

using quorvane::testing::err;
using quorvane::testing::invoke;

// Builds the same body shape that agent_start receives. It uses EXPECT_TRUE rather than
// ASSERT_TRUE because gtest's ASSERT macros can only be used in functions that return void.
Result<AgentRequest> read(const std::string& request_json) {
  auto body = parse_json_body(R"({"request":)" + request_json + "}");
  EXPECT_TRUE(body.ok());
  // When the reader refuses, its error names both the key and the command, which gives the prefix
  // checked in the refusal cases below.
  return ArgReader("agent_start", *body).required<AgentRequest>("request", read_agent_request);
}

TEST(AgentRequestTest, ObjectInAnyOrderWithUnknownKeysIgnored) {
  // The unknown "extra" key is skipped whole, nested array and object included. The escaped "\n"
  // in the prompt comes out as a real newline.
  auto request =
      read(R"({"token":"t","extra":[1,{"a":2}],"serverUrl":"https://s/","provider":"codex",
                          "prompt":"p\n","instructions":"i","resume":"abc-1"})");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->instructions, "i");
  EXPECT_EQ(request->prompt, "p\n");
  EXPECT_EQ(request->provider, Provider::codex);
  EXPECT_EQ(request->resume, "abc-1");
  EXPECT_EQ(request->server_url, "https://s/");
  EXPECT_EQ(request->token, "t");
}

TEST(AgentRequestTest, ResumeAbsentOrNullMeansANewConversation) {
  // The empty string leaves the key out altogether, and the second string adds an explicit null.
  // Each ends with a comma, so the joined text stays valid JSON.
  for (const char* resume : {"", R"("resume":null,)"}) {
    auto request = read(std::string(R"({"instructions":"","prompt":"","provider":"claude",)") +
                        resume + R"("serverUrl":"u","token":"t"})");
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_EQ(request->resume, std::nullopt);
    EXPECT_EQ(request->provider, Provider::claude);
  }
}

TEST(AgentRequestTest, ArrayOfSixInDeclarationOrder) {
  // Array positions are instructions, prompt, provider, resume, serverUrl and token. The provider
  // given as the one-key object {"codex":null} still reads as Provider::codex.
  auto request = read(R"(["i","p",{"codex":null},null,"https://s/","t"])");
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->instructions, "i");
  EXPECT_EQ(request->provider, Provider::codex);
  EXPECT_EQ(request->resume, std::nullopt);
  EXPECT_EQ(request->token, "t");
}

TEST(AgentRequestTest, RefusalsNameTheFieldAndTheReason) {
  const std::string prefix = "invalid args `request` for command `agent_start`: ";
  struct Case {
    const char* request;
    const char* detail;
  };
  // Missing fields are reported in field order: {} and {"resume":null} both name instructions, the
  // first field. A duplicate key is refused even when both values are equal or the second one is
  // null. With a five-element array the message asks for 6; with seven it asks for fewer.
  const Case cases[] = {
      {R"({"instructions":"i","prompt":"p","provider":"claude","serverUrl":"u"})",
       "missing field `token`"},
      {R"({"instructions":"i","provider":"claude"})", "missing field `prompt`"},
      {R"({})", "missing field `instructions`"},
      {R"({"resume":null})", "missing field `instructions`"},
      {R"({"instructions":"i","prompt":"p","prompt":"q","provider":"claude","serverUrl":"u","token":"t"})",
       "duplicate field `prompt`"},
      {R"({"token":"t","token":"t"})", "duplicate field `token`"},
      {R"({"instructions":"i","prompt":"p","provider":"claude","serverUrl":"u","token":"t","resume":"a","resume":null})",
       "duplicate field `resume`"},
      // Document order decides which refusal comes first.
      {R"({"token":5,"prompt":"p","prompt":"q"})", "invalid type: integer `5`, expected a string"},
      {R"({"prompt":"p","prompt":"q","token":5})", "duplicate field `prompt`"},
      {R"({"instructions":null,"prompt":"p","provider":"claude","serverUrl":"u","token":"t"})",
       "invalid type: null, expected a string"},
      {R"({"instructions":"i","prompt":"p","provider":"claude","serverUrl":"u","token":"t","resume":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"instructions":"i","prompt":"p","provider":"gemini","serverUrl":"u","token":"t"})",
       "unknown variant `gemini`, expected `claude` or `codex`"},
      {R"("claude")", "invalid type: string \"claude\", expected struct AgentRequest"},
      {R"(null)", "invalid type: null, expected struct AgentRequest"},
      {R"(["i","p","claude",null,"u"])",
       "invalid length 5, expected struct AgentRequest with 6 elements"},
      {R"(["i","p","claude",null,"u","t","x"])",
       "invalid length 7, expected fewer elements in array"},
      {R"(["i",1,"claude",null,"u","t"])", "invalid type: integer `1`, expected a string"},
  };
  // Each case must be refused with exactly the prefix plus its detail. The request text is printed
  // so a failing case can be found.
  for (const Case& c : cases) {
    auto request = read(c.request);
    ASSERT_FALSE(request.ok()) << c.request;
    EXPECT_EQ(request.error(), prefix + c.detail) << c.request;
  }
}

TEST(AgentRequestTest, ResumeIdsOfLettersDigitsAndInnerHyphensOnly) {
  // Hyphens may come anywhere except first: "abc-" and "a--b" pass, while "-abc" in the refused
  // list fails. std::nullopt passes and means a new conversation.
  for (const char* id : {"a", "Z9", "0f3e-11aa-bb", "abc-", "a--b"})
    EXPECT_TRUE(check_resume_id(std::string(id)).ok()) << id;
  EXPECT_TRUE(check_resume_id(std::nullopt).ok());
  for (const char* id : {"", "-abc", "a_b", "a.b", "a b", "a/b", "caf\xc3\xa9", "a\n", ".."}) {
    auto checked = check_resume_id(std::string(id));
    ASSERT_FALSE(checked.ok()) << id;
    EXPECT_EQ(checked.error(), "The conversation cannot be continued. Start a new one.");
  }
  // Giving the length 3 keeps the embedded NUL. Built from a plain C string, the id would end
  // after "a" and pass.
  auto nul = check_resume_id(std::string("a\0b", 3));
  EXPECT_FALSE(nul.ok());
}

class AgentStartArgumentsTest : public agent::testing::RunsTest {};

// The request is read first. An onOutput of 5 is not reported while the request lacks
// instructions, and a missing request is reported even though the channel is fine.
TEST_F(AgentStartArgumentsTest, TheRequestIsReadBeforeTheChannel) {
  EXPECT_EQ(invoke(app, "agent_start", R"({"request":{"prompt":"p"},"onOutput":5})").wait(),
            err("invalid args `request` for command `agent_start`: missing field `instructions`"));
  EXPECT_EQ(invoke(app, "agent_start", R"({"onOutput":"__CHANNEL__:1"})").wait(),
            err("invalid args `request` for command `agent_start`: command agent_start missing "
                "required key request"));
  const std::string request =
      R"({"instructions":"i","prompt":"p","provider":"claude","serverUrl":"u","token":"t"})";
  // A string that is not in the channel format gets its own message without the "invalid args"
  // prefix. A non-string value gets the usual prefixed type error.
  EXPECT_EQ(
      invoke(app, "agent_start", R"({"request":)" + request + R"(,"onOutput":"channel"})").wait(),
      err("invalid channel value `channel`, expected a string in the `__CHANNEL__:ID` format"));
  EXPECT_EQ(invoke(app, "agent_start", R"({"request":)" + request + R"(,"onOutput":3})").wait(),
            err("invalid args `onOutput` for command `agent_start`: invalid type: integer `3`, "
                "expected a string"));
  // None of these refusals used up a run id.
  EXPECT_EQ(runs().last_run_id.load(), 0u);
}

TEST_F(AgentStartArgumentsTest, StopArgumentFailures) {
  EXPECT_EQ(invoke(app, "agent_stop", "{}").wait(),
            err("invalid args `run` for command `agent_stop`: command agent_stop missing required "
                "key run"));
  EXPECT_EQ(invoke(app, "agent_stop", R"({"run":-1})").wait(),
            err("invalid args `run` for command `agent_stop`: invalid value: integer `-1`, "
                "expected u64"));
  EXPECT_EQ(invoke(app, "agent_stop", R"({"run":1.5})").wait(),
            err("invalid args `run` for command `agent_stop`: invalid type: floating point `1.5`, "
                "expected u64"));
  EXPECT_EQ(
      invoke(app, "agent_stop", R"({"run":"1"})").wait(),
      err("invalid args `run` for command `agent_stop`: invalid type: string \"1\", expected u64"));
  // 18446744073709551615 is 2^64−1, the largest u64. It is accepted, and stopping an id that no
  // run has still answers null.
  EXPECT_EQ(invoke(app, "agent_stop", R"({"run":18446744073709551615})").wait(),
            quorvane::testing::ok("null"));
}

}  // namespace
}  // namespace quorvane::agent
