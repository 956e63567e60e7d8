#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/headless/headless_app.hpp"
#include "support/invoke.hpp"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

// Without a Secret Service both commands fail at once with the store's own description, and a
// session file left by an older version stays where it is.
TEST(SessionStoreWithoutKeyring, FailsWithTheStoresTextAndLosesNothing) {
  char pattern[] = "/var/tmp/quorvane-nokeyring-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path session = root / "app.quorvane.desktop" / "session.json";
  fs::create_directories(session.parent_path());
  std::ofstream(session) << "records";

  auto app = std::make_shared<shell::HeadlessApp>();
  for (const char* name : {"store_read", "store_write"}) {
    const shell::Reply reply = testing::invoke(app, name, R"({"value":"x"})").wait();
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_GT(reply.json.size(), 2u) << name;  // a non-empty text
  }
  EXPECT_TRUE(fs::exists(session));
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvane::host
