/*
 * Tests ArgReader's typed reads of a command's JSON arguments and parse_json_body, which records
 * every object's keys in written order, repeats included. The ArgReader tests compare whole
 * outcome strings, so each error's exact text, prefixed with the argument and command names, is
 * checked along with the value. The JsonBody tests compare parsed values with Json::parse, read
 * key records through JSON pointers with keys_at, and check that the records survive copying,
 * replacement by a repeated key, objects of many sizes and very deep nesting on a small stack.
 */
#include "base/args.hpp"

#include <pthread.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Dereferences the parse result unchecked, so only well-formed JSON may be passed here.
CallBody body(const char* json) {
  return *parse_json_body(json);
}

// Turns a Result into "ok: value" or "error: text", so one string comparison checks both success
// and the exact message; T must be something std::to_string accepts.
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
  // 65536 is one past the u16 maximum of 65535, and 18446744073709551615 is 2^64−1, the largest
  // u64, so both pass u64 and fail u16. A body that is not an object, such as [7], is reported as
  // a missing key, just like {}.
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
    // The input text is streamed onto each expectation so that a failure names its case.
    EXPECT_EQ(outcome(ArgReader("c", args).u16("n")), c.u16) << c.args;
    EXPECT_EQ(outcome(ArgReader("c", args).u64("n")), c.u64) << c.args;
  }
}

TEST(ArgReader, ChannelsTakeOnlyTheirTextForm) {
  struct Case {
    const char* args;
    const char* outcome;
  };
  // Only the text form __CHANNEL__:ID is accepted: 4294967295 (2^32−1) is read and 4294967296 is
  // rejected, as are an empty ID, a negative one and a bare word. A number is refused with the
  // general type error instead of the channel error.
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
  // The reader gives an object's member count and writes its own invalid-type text; required()
  // adds the argument and command prefix in front of it.
  const ValueReader<int> reader = [](const JsonView& view) -> Result<int> {
    if (!view.value.is_object()) return fail(invalid_type(view.value, "struct Thing"));
    return static_cast<int>(view.value.size());
  };
  EXPECT_EQ(outcome(ArgReader("c", body(R"({"thing":{"a":1}})")).required("thing", reader)),
            "ok: 1");
  EXPECT_EQ(outcome(ArgReader("c", body(R"({"thing":true})")).required("thing", reader)),
            "error: invalid args `thing` for command `c`: invalid type: boolean `true`, expected "
            "struct Thing");
  // A RawBody has no keys, so a keyed read reports the bytes payload instead of calling the
  // reader.
  EXPECT_EQ(outcome(ArgReader("c", CallBody{RawBody{"\x01"}}).required("thing", reader)),
            "error: invalid args `thing` for command `c`: command c expected a value for key thing "
            "but the IPC "
            "call used a bytes payload");
}

// Resolves the pointer in the DOM and pairs that node with the body's duplicate records, so the
// keys come back as written, repeats included.
std::vector<std::string> keys_at(const JsonBody& body, const std::string& pointer) {
  return JsonView{body.value.at(Json::json_pointer(pointer)), body.duplicates}.keys_in_order();
}

TEST(JsonBody, DuplicateKeysAreSeenWhereTheyOccur) {
  auto parsed = parse_json_body(R"({"a":1,"r":{"x":1,"y":2,"x":3},"list":[{"k":1,"k":2}]})");
  ASSERT_TRUE(parsed);
  const JsonView root{parsed->value, parsed->duplicates};
  EXPECT_EQ(root.keys_in_order(), (std::vector<std::string>{"a", "r", "list"}));
  EXPECT_EQ(root.member("r").keys_in_order(), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(keys_at(*parsed, "/list/0"), (std::vector<std::string>{"k", "k"}));
  EXPECT_EQ(parsed->value["r"]["x"], 3);  // the DOM keeps the last value
}

TEST(JsonBody, RepeatedKeysAreRecordedAtAnyDepth) {
  auto parsed =
      parse_json_body(R"({"r":{"x":1},"r":{"y":2,"y":[3,{"z":1,"z":2}]},"a/b":[{"~":0,"~":1}]})");
  ASSERT_TRUE(parsed);
  const std::map<std::string, std::vector<std::string>> expected = {
      {"", {"r", "r", "a/b"}}, {"/r", {"y", "y"}}, {"/r/y/1", {"z", "z"}}, {"/a~1b/0", {"~", "~"}}};
  for (const auto& [pointer, keys] : expected)
    EXPECT_EQ(keys_at(*parsed, pointer), keys) << pointer;
  EXPECT_EQ(parsed->duplicates.size(), expected.size());  // objects without a repeat: no record

  // A copy has records of its own objects.
  const JsonBody copy = *parsed;
  for (const auto& [pointer, keys] : expected)
    EXPECT_EQ(keys_at(copy, pointer), keys) << pointer;
  // Replacing parsed with a failure destroys the original body, so the copy's records must not
  // point into it.
  parsed = fail("gone");
  EXPECT_EQ(keys_at(copy, "/r/y/1"), (std::vector<std::string>{"z", "z"}));
}

// A value that a repeated key replaces takes its records along: they never describe the value
// that takes its place, wherever the allocator puts it.
TEST(JsonBody, ARepeatedKeysEarlierValueLeavesNoRecord) {
  // The first "r" object, with its repeated x and q, is replaced by the second, so its records go
  // with it and only the root's record of "r" twice remains.
  auto parsed = parse_json_body(R"({"r":{"x":1,"x":2,"in":{"q":1,"q":2}},"r":{"y":{"z":1}}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(keys_at(*parsed, "/r"), (std::vector<std::string>{"y"}));
  EXPECT_EQ(keys_at(*parsed, "/r/y"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(parsed->duplicates.size(), 1u);  // the root's
}

// Small objects find a repeated key by a walk, larger ones by hash: both keep the first place
// and the last value, and list every key as written.
TEST(JsonBody, RepeatsAreFoundInObjectsOfAnySize) {
  for (int size : {2, 15, 16, 17, 40, 1000}) {
    std::string text = "{";
    std::vector<std::string> keys;
    for (int i = 0; i < size; ++i) {
      keys.push_back("k" + std::to_string(i));
      text += "\"" + keys.back() + "\":" + std::to_string(i) + ",";
    }
    // For size 2, repeated is 1: the text is {"k0":0,"k1":1,"k1":-1,"k0":-2}, the expected order
    // is k0 k1 k1 k0, and the DOM keeps 2 members holding the last values -2 and -1.
    const int repeated = size / 2;
    keys.push_back("k" + std::to_string(repeated));
    text += "\"" + keys.back() + "\":-1,\"k0\":-2}";
    keys.push_back("k0");
    auto parsed = parse_json_body(text);
    ASSERT_TRUE(parsed) << size;
    EXPECT_EQ(keys_at(*parsed, ""), keys) << size;
    EXPECT_EQ(parsed->value.size(), static_cast<std::size_t>(size)) << size;
    // Json::parse also keeps each key's last value, so the two dumps must match exactly.
    EXPECT_EQ(parsed->value.dump(), Json::parse(text).dump()) << size;
  }
}

// Nesting costs a constant amount per level and nothing recurses: a body far deeper than any
// stack could follow is read, looked into and let go on a thread with a small stack.
TEST(JsonBody, DeepNestingIsReadWithoutRecursion) {
  constexpr int kDepth = 200000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (int i = 0; i < kDepth; ++i)
    objects += R"({"a":1,"a":)";
  objects += "null" + std::string(kDepth, '}');
  const std::string mixed = R"({"value":)" + arrays + "}";
  struct Outcome {
    bool arrays = false, objects = false, mixed = false, unfinished = false;
  } outcome;
  auto work = [&] {
    auto a = parse_json_body(arrays);
    outcome.arrays = a && a->value.is_array() && a->value[0][0][0].is_array();
    auto o = parse_json_body(objects);
    outcome.objects = o && o->duplicates.size() == kDepth &&
                      keys_at(*o, "/a/a") == std::vector<std::string>{"a", "a"};
    auto m = parse_json_body(mixed);
    // The mixed body's "value" is a deep array, so optional_text must fail with the sequence type
    // error. Moving the body into CallBody and then dropping it also lets that deep value go.
    const auto value = m ? ArgReader("store_write", CallBody{std::move(*m)}).optional_text("value")
                         : fail("not read");
    outcome.mixed = !value && value.error() ==
                                  "invalid args `value` for command `store_write`: invalid type: "
                                  "sequence, expected a string";
    // Dropping the final ']' leaves the input unfinished, and the parser must fail instead of
    // accepting it.
    auto unfinished = parse_json_body(std::string_view(arrays).substr(0, arrays.size() - 1));
    outcome.unfinished = !unfinished;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // With only 512 KiB of stack, any recursion per level over 200000 levels would overflow this
  // thread.
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread needs, and work
  // reaches it through the void* argument.
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* w) -> void* {
                  (*static_cast<decltype(work)*>(w))();
                  return nullptr;
                },
                &work),
            0);
  // The join comes before outcome is read, because only the thread writes to it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(outcome.arrays);
  EXPECT_TRUE(outcome.objects);
  EXPECT_TRUE(outcome.mixed);
  EXPECT_TRUE(outcome.unfinished);
}

TEST(JsonBody, ReadsWhatTheDomParserReadsAndFailsWithItsText) {
  // The valid inputs include repeated keys, 2^64−1, a negative number, an exponent and surrounding
  // whitespace. Each is parsed from a string and from a stream, and both must match Json::parse.
  for (const char* text :
       {R"({"a":1})", "[]", "5", R"("s")", "null", R"({"r":{"x":1},"r":{"y":2,"y":[3]}})",
        R"([{"k":1,"k":2},[{"k":3}],-1,1.5e3,18446744073709551615,true,false,null])",
        " {\"\u00e9\":\"\u00e9\", \"b\":{}} "}) {
    auto parsed = parse_json_body(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->value.dump(), Json::parse(text).dump()) << text;
    std::istringstream stream(text);
    auto streamed = parse_json_body(stream);
    ASSERT_TRUE(streamed) << text;
    EXPECT_EQ(streamed->value.dump(), parsed->value.dump()) << text;
  }
  // For invalid input the expected text is taken from Json::parse's exception, and both the string
  // and the stream forms must fail with exactly that text.
  for (const char* text : {"", "{", "{\"a\":}", "\"\xff\"", "[1,]", "1 2", "{\"a\":1}}"}) {
    std::string expected;
    try {
      // If Json::parse did not throw, expected stays empty and the comparison below fails.
      const Json ignored = Json::parse(text);
    } catch (const Json::parse_error& e) {
      expected = e.what();
    }
    auto parsed = parse_json_body(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), expected) << text;
    std::istringstream stream(text);
    auto streamed = parse_json_body(stream);
    ASSERT_FALSE(streamed) << text;
    EXPECT_EQ(streamed.error(), expected) << text;
  }
}

}  // namespace
}  // namespace quorvane
