/*
 * Checks read_provider on parsed JSON bodies: a provider is either a lowercase string or a map
 * with one key whose value is null. Every other shape is refused with the exact error text listed
 * here. Matching is exact, with no trimming or case folding, and a key repeated in the map counts
 * as one key. The test also pins program_name and the enumerators' numeric values.
 */
#include "agent/provider.hpp"

#include <gtest/gtest.h>

namespace quorvane::agent {
namespace {

TEST(Provider, ReadsBothFormsAndRefusesTheRestWithTheReadersDetails) {
  struct Case {
    const char* json;
    std::optional<Provider> provider;
    const char* error;
  };
  const Case cases[] = {
      {R"("claude")", Provider::claude, nullptr},
      {R"("codex")", Provider::codex, nullptr},
      {R"({"claude":null})", Provider::claude, nullptr},
      {R"({"codex":null})", Provider::codex, nullptr},
      {R"({"codex":null,"codex":null})", Provider::codex, nullptr},
      {R"("Claude")", {}, "unknown variant `Claude`, expected `claude` or `codex`"},
      {R"("")", {}, "unknown variant ``, expected `claude` or `codex`"},
      {R"("codex ")", {}, "unknown variant `codex `, expected `claude` or `codex`"},
      {R"({"gemini":null})", {}, "unknown variant `gemini`, expected `claude` or `codex`"},
      {R"({"codex":1})", {}, "invalid type: integer `1`, expected unit"},
      {R"({"claude":null,"codex":null})", {}, "invalid value: map, expected map with a single key"},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
      {R"(0)", {}, "invalid type: integer `0`, expected string or map"},
      {R"(null)", {}, "invalid type: null, expected string or map"},
      {R"(["codex"])", {}, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto body = parse_json_body(c.json);
    ASSERT_TRUE(body) << c.json;
    // The parsed body carries a record of repeated keys, which the view passes to read_provider.
    // The case with codex twice shows that repetition alone is no error.
    auto provider = read_provider(JsonView{body->value, body->duplicates});
    if (c.provider) {
      ASSERT_TRUE(provider) << c.json << ": " << provider.error();
      EXPECT_EQ(*provider, *c.provider) << c.json;
    } else {
      ASSERT_FALSE(provider) << c.json;
      EXPECT_EQ(provider.error(), c.error) << c.json;
    }
  }
  EXPECT_EQ(program_name(Provider::claude), "claude");
  EXPECT_EQ(program_name(Provider::codex), "codex");
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Provider::claude), 0);
  EXPECT_EQ(static_cast<int>(Provider::codex), 1);
}

}  // namespace
}  // namespace quorvane::agent
