#include "base/args.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

CallBody body(const char* json) {
  return *parse_json_body(json);
}

template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return "error: " + result.error();
  return "ok: " + std::to_string(*result);
}

TEST(ArgReader, WholeNumbersWithTheirRanges) {
  struct Case {
    const char* args;
    const char* u16;
    const char* u64;
  };
  const Case cases[] = {
      {R"({"n":0})", "ok: 0", "ok: 0"},
      {R"({"n":65535})", "ok: 65535", "ok: 65535"},
      {R"({"n":65536})",
       "error: invalid args `n` for command `c`: invalid value: integer `65536`, expected u16",
       "ok: 65536"},
      {R"({"n":18446744073709551615})",
       "error: invalid args `n` for command `c`: invalid value: integer `18446744073709551615`, "
       "expected u16",
       "ok: 18446744073709551615"},
      {R"({"n":-1})",
       "error: invalid args `n` for command `c`: invalid value: integer `-1`, expected u16",
       "error: invalid args `n` for command `c`: invalid value: integer `-1`, expected u64"},
      {R"({"n":1.5})",
       "error: invalid args `n` for command `c`: invalid type: floating point `1.5`, expected u16",
       "error: invalid args `n` for command `c`: invalid type: floating point `1.5`, expected u64"},
      {R"({"n":"5"})",
       "error: invalid args `n` for command `c`: invalid type: string \"5\", expected u16",
       "error: invalid args `n` for command `c`: invalid type: string \"5\", expected u64"},
      {R"({"n":null})", "error: invalid args `n` for command `c`: invalid type: null, expected u16",
       "error: invalid args `n` for command `c`: invalid type: null, expected u64"},
      {R"({})", "error: invalid args `n` for command `c`: command c missing required key n",
       "error: invalid args `n` for command `c`: command c missing required key n"},
      {R"([7])", "error: invalid args `n` for command `c`: command c missing required key n",
       "error: invalid args `n` for command `c`: command c missing required key n"},
  };
  for (const Case& c : cases) {
    const CallBody args = body(c.args);
    EXPECT_EQ(outcome(ArgReader("c", args).u16("n")), c.u16) << c.args;
    EXPECT_EQ(outcome(ArgReader("c", args).u64("n")), c.u64) << c.args;
  }
}

TEST(ArgReader, ChannelsTakeOnlyTheirTextForm) {
  struct Case {
    const char* args;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"onOutput":"__CHANNEL__:7"})", "ok: 7"},
      {R"({"onOutput":"__CHANNEL__:4294967295"})", "ok: 4294967295"},
      {R"({"onOutput":"__CHANNEL__:"})",
       "error: invalid channel value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` "
       "format"},
      {R"({"onOutput":"__CHANNEL__:-1"})",
       "error: invalid channel value `__CHANNEL__:-1`, expected a string in the `__CHANNEL__:ID` "
       "format"},
      {R"({"onOutput":"__CHANNEL__:4294967296"})",
       "error: invalid channel value `__CHANNEL__:4294967296`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {R"({"onOutput":"channel"})",
       "error: invalid channel value `channel`, expected a string in the `__CHANNEL__:ID` format"},
      {R"({"onOutput":7})",
       "error: invalid args `onOutput` for command `c`: invalid type: integer `7`, expected a "
       "string"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(ArgReader("c", body(c.args)).channel("onOutput")), c.outcome);
}

TEST(ArgReader, StructuredValuesWrapTheirReadersDetail) {
  const ValueReader<int> reader = [](const JsonView& view) -> Result<int> {
    if (!view.value.is_object()) return fail(invalid_type(view.value, "struct Thing"));
    return static_cast<int>(view.value.size());
  };
  EXPECT_EQ(outcome(ArgReader("c", body(R"({"thing":{"a":1}})")).required("thing", reader)),
            "ok: 1");
  EXPECT_EQ(outcome(ArgReader("c", body(R"({"thing":true})")).required("thing", reader)),
            "error: invalid args `thing` for command `c`: invalid type: boolean `true`, expected "
            "struct Thing");
  EXPECT_EQ(outcome(ArgReader("c", CallBody{RawBody{"\x01"}}).required("thing", reader)),
            "error: invalid args `thing` for command `c`: command c expected a value for key thing "
            "but the IPC "
            "call used a bytes payload");
}

TEST(JsonBody, DuplicateKeysAreSeenWhereTheyOccur) {
  auto parsed = parse_json_body(R"({"a":1,"r":{"x":1,"y":2,"x":3},"list":[{"k":1,"k":2}]})");
  ASSERT_TRUE(parsed);
  const JsonView root{parsed->value, parsed->duplicates, ""};
  EXPECT_EQ(root.keys_in_order(), (std::vector<std::string>{"a", "r", "list"}));
  EXPECT_EQ(root.member("r").keys_in_order(), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(parsed->duplicates.count("/list/0"), 1u);
  EXPECT_EQ(parsed->value["r"]["x"], 3);  // the DOM keeps the last value
}

TEST(JsonBody, RepeatedKeysAreRecordedByPointerAtAnyDepth) {
  auto parsed =
      parse_json_body(R"({"r":{"x":1},"r":{"y":2,"y":[3,{"z":1,"z":2}]},"a/b":[{"~":0,"~":1}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->duplicates, (DuplicateKeys{{"", {"r", "r", "a/b"}},
                                               {"/r", {"y", "y"}},
                                               {"/r/y/1", {"z", "z"}},
                                               {"/a~1b/0", {"~", "~"}}}));
}

TEST(JsonBody, ReadsWhatTheDomParserReadsAndFailsWithItsText) {
  for (const char* text :
       {R"({"a":1})", "[]", "5", R"("s")", "null", R"({"r":{"x":1},"r":{"y":2,"y":[3]}})",
        R"([{"k":1,"k":2},[{"k":3}],-1,1.5e3,18446744073709551615,true,false,null])",
        " {\"\u00e9\":\"\u00e9\", \"b\":{}} "}) {
    auto parsed = parse_json_body(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->value.dump(), Json::parse(text).dump()) << text;
  }
  for (const char* text : {"", "{", "{\"a\":}", "\"\xff\"", "[1,]", "1 2", "{\"a\":1}}"}) {
    std::string expected;
    try {
      const Json ignored = Json::parse(text);
    } catch (const Json::parse_error& e) {
      expected = e.what();
    }
    auto parsed = parse_json_body(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), expected) << text;
  }
}

}  // namespace
}  // namespace quorvane
