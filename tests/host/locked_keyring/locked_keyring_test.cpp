#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/headless/headless_app.hpp"
#include "shell/secret_store.hpp"
#include "support/invoke.hpp"
#include "support/private_keyring.hpp"
#include "support/scratch.hpp"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::invoke;
using testing::ok;
using testing_support::PrivateKeyring;
using testing_support::Scratch;

// A keyring whose unlock prompts all end dismissed, as when the person presses Cancel.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyring.error(), "");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    ::setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);
    app = std::make_shared<shell::HeadlessApp>(shell::make_secret_service_store("locked"));
  }

  fs::path session_file() const { return scratch.path() / "app.quorvane.desktop" / "session.json"; }

  Scratch scratch;
  PrivateKeyring keyring;
  std::shared_ptr<shell::HeadlessApp> app;
};

// Whatever the command, a locked store whose unlock is dismissed answers that it is locked, and
// neither the stored text nor a session file from an older version is touched: the file is
// taken in only when the store says that no item exists.
TEST_F(LockedKeyring, NothingIsReadWrittenOrDeletedWhileTheUnlockIsDismissed) {
  struct Case {
    const char* command;
    const char* args;
    bool stored;        // "keep-me" is stored before the keyring is locked
    bool session_file;  // an older version's "session.json" lies beside the store
  };
  const Case cases[] = {
      {"store_read", "{}", true, false},
      {"store_read", "{}", true, true},
      {"store_read", "{}", false, true},
      {"store_write", R"({"value":"new"})", true, true},
      {"store_write", R"({"value":"new"})", false, true},
      {"store_write", R"({"value":null})", true, true},
  };
  auto& store = app->credential_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args +
                 (c.stored ? ", stored" : ", nothing stored") +
                 (c.session_file ? ", with a session file" : ""));
    if (c.stored) {
      ASSERT_EQ(invoke(app, "store_write", R"({"value":"keep-me"})").wait(), ok("null"));
    }
    if (c.session_file)
      scratch.write(session_file().lexically_relative(scratch.path()), "stale", 0644);
    ASSERT_EQ(keyring.lock(), "");

    EXPECT_EQ(invoke(app, c.command, c.args).wait(), err("The credential store is locked"));

    EXPECT_EQ(fs::exists(session_file()), c.session_file);
    ASSERT_EQ(keyring.unlock(), "");
    const auto stored = store.read();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, c.stored ? std::optional<std::string>("keep-me") : std::nullopt);

    ASSERT_TRUE(store.remove());
    fs::remove(session_file());
  }
}

}  // namespace
}  // namespace quorvane::host
