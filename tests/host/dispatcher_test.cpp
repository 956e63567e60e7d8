/*
 * Drives the dispatcher through a headless app whose credential store lives in memory, checking
 * which command names it takes, when its replies arrive and the exact texts of its argument
 * errors. Each test gets a fresh app from the fixture. The invoke helpers report whether the
 * dispatcher took the call and collect every reply it sends. Tests that need the stored value cast
 * the app's store back to MemoryStore and set or read its field directly.
 */
#include "host/dispatcher.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless_app.hpp"
#include "support/invoke.hpp"

namespace quorvane::host {
namespace {

using testing::err;
using testing::invoke;
using testing::invoke_bytes;

// A credential store in memory: the dispatcher's tests are about routing and arguments.
class MemoryStore final : public shell::CredentialStore {
 public:
  // Reads hand back the field as it stands, so an unset value reads as an empty optional.
  Result<std::optional<std::string>> read() override { return value; }
  Result<void> replace(std::string_view text) override {
    // The comma operator stores the text first and then yields a successful empty result, so a
    // write here never fails.
    return value = std::string(text), Result<void>{};
  }
  Result<void> remove() override { return value.reset(), Result<void>{}; }
  std::optional<std::string> value;
};

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<shell::HeadlessApp> app =
      std::make_shared<shell::HeadlessApp>(std::make_unique<MemoryStore>());
};

TEST_F(DispatcherTest, NamesAreMatchedExactlyAndOthersAreLeftToTheBridge) {
  // Each name differs from a real command only by case, a suffix, a missing tail, a leading or
  // trailing space or a newline, so any looseness in matching would let one through.
  const char* refused[] = {
      "store_reads", "Store_read",  "STORE_READ",          "store_read ", " store_read", "",
      "store",       "agent_statu", "plugin:window|close", "store_read\n"};
  for (const char* name : refused) {
    auto call = invoke(app, name, "{}");
    EXPECT_FALSE(call.taken) << name;
    // An unknown name is not taken, but it still gets exactly one reply, the not-found text with
    // the name as given.
    EXPECT_EQ(call.wait(), err(std::string("Command ") + name + " not found")) << name;
    EXPECT_EQ(call.replies->size(), 1u);
  }
}

TEST_F(DispatcherTest, InlineCommandsReplyBeforeDispatchReturns) {
  auto call = invoke(app, "store_read", "{}");
  // Taken, with the reply already recorded before wait is called, shows that store_read answers
  // inside the dispatch call itself.
  EXPECT_TRUE(call.taken);
  ASSERT_EQ(call.replies->size(), 1u);
  EXPECT_EQ(call.replies->front(), testing::ok("null"));
}

TEST_F(DispatcherTest, ArgumentFailuresCarryTheExactTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // The error names the key, the command and the JSON kind of the rejected value, with the literal
  // shown for scalars but not for arrays or objects.
  const Case cases[] = {
      {"store_write", R"({"value":5})",
       "invalid args `value` for command `store_write`: invalid type: integer `5`, expected a "
       "string"},
      {"store_write", R"({"value":true})",
       "invalid args `value` for command `store_write`: invalid type: boolean `true`, expected a "
       "string"},
      {"store_write", R"({"value":[1]})",
       "invalid args `value` for command `store_write`: invalid type: sequence, expected a string"},
      {"store_write", R"({"value":{"a":1}})",
       "invalid args `value` for command `store_write`: invalid type: map, expected a string"},
      {"store_write", R"({"value":1.5})",
       "invalid args `value` for command `store_write`: invalid type: floating point `1.5`, "
       "expected a string"},
  };
  for (const Case& c : cases) {
    auto call = invoke(app, c.name, c.args);
    EXPECT_TRUE(call.taken);
    EXPECT_EQ(call.wait(), err(c.error)) << c.args;
  }
}

TEST_F(DispatcherTest, BytesBodyFailsOnTheFirstJsonArgumentOnly) {
  auto write = invoke_bytes(app, "store_write", "\x01\x02");
  EXPECT_EQ(write.wait(),
            err("invalid args `value` for command `store_write`: command store_write "
                "expected a value for key value but the IPC call used a bytes payload"));
  // A command without JSON arguments does not look at the body.
  EXPECT_EQ(invoke_bytes(app, "store_read", "\x01").wait(), testing::ok("null"));
}

TEST_F(DispatcherTest, AbsentValueIsNullAndANonObjectBodyHasNoKeys) {
  // The cast holds only because the fixture built the app with a MemoryStore.
  auto& store = static_cast<MemoryStore&>(app->credential_store());
  store.value = "old";
  // An empty object has no value key; an absent value counts as null, and writing null clears the
  // store.
  EXPECT_EQ(invoke(app, "store_write", "{}").wait(), testing::ok("null"));
  EXPECT_FALSE(store.value.has_value());
  store.value = "old";
  // An array body has no keys, so it acts like the empty object and clears the stored value too.
  EXPECT_EQ(invoke(app, "store_write", "[1,2]").wait(), testing::ok("null"));
  EXPECT_FALSE(store.value.has_value());
  // Keys other than value are ignored, and the write still succeeds.
  EXPECT_EQ(invoke(app, "store_write", R"({"value":"new","other":1})").wait(), testing::ok("null"));
  EXPECT_EQ(store.value, "new");
}

}  // namespace
}  // namespace quorvane::host
