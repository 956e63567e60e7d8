/*
 * Drives the store_read and store_write commands of a HeadlessApp end to end, backed by a real
 * Secret Service credential store and by a private XDG_DATA_HOME under /var/tmp, where an older
 * version's session.json can be planted. Each test builds a fresh app whose keyring item name
 * joins the test name and the process id, and SetUp removes that item first, so every test starts
 * with nothing stored. The tests pin down how a stored value, a leftover session file and its
 * draft interact: the file is imported only when nothing is stored, deleted once imported or
 * overwritten, and left in place in each failing case tested here.
 */
#include "host/session_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/headless/headless_app.hpp"
#include "shell/secret_store.hpp"
#include "support/invoke.hpp"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;
using testing::err;
using testing::invoke;
using testing::ok;

// Runs against the real Secret Service of the test desktop, with a data directory of its own.
class SessionStoreTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the six X's in place and returns the same buffer, so root copies it before
  // pattern goes out of scope. The previous XDG_DATA_HOME is saved for TearDown, and an unset
  // variable comes back as an empty one rather than unset.
  void SetUp() override {
    char pattern[] = "/var/tmp/quorvane-store-XXXXXX";
    root = mkdtemp(pattern);
    previous_data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", root.c_str(), 1);
    // An item of this test's own: the tests run side by side in one keyring.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    app = std::make_shared<shell::HeadlessApp>(shell::make_secret_service_store(
        std::string("test-") + info->name() + "-" + std::to_string(getpid())));
    // The item name carries this process's id, so it is normally absent here; the assertion
    // therefore also shows that removing an absent item counts as success.
    ASSERT_TRUE(app->credential_store().remove()) << "the test desktop's keyring is not available";
  }
  // The result of remove is dropped so that a failed cleanup adds no failure of its own, and the
  // data home and directory are restored and removed regardless.
  void TearDown() override {
    (void)app->credential_store().remove();
    setenv("XDG_DATA_HOME", previous_data_home.c_str(), 1);
    fs::remove_all(root);
  }

  // Tests plant session.json and session.json.draft here to stand for what an older version left
  // behind.
  fs::path data_dir() const { return root / "app.quorvane.desktop"; }
  // Parent directories are made first so that a file can be planted before the app has ever
  // created its data directory; binary mode writes the bytes unchanged.
  void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Both helpers block on the reply, so all store and file work of a call is done before the next
  // line checks the disk.
  shell::Reply read() { return invoke(app, "store_read", "{}").wait(); }
  shell::Reply write(const std::string& args) { return invoke(app, "store_write", args).wait(); }

  fs::path root;
  std::string previous_data_home;
  std::shared_ptr<shell::HeadlessApp> app;
};

// The read itself creates the data directory, even though it finds nothing stored and no file.
TEST_F(SessionStoreTest, ANewInstallationReadsNullAndCreatesTheDataDirectory) {
  EXPECT_EQ(read(), ok("null"));
  EXPECT_TRUE(fs::is_directory(data_dir()));
}

TEST_F(SessionStoreTest, WritesAndReadsFollowTheStoredValue) {
  struct Step {
    const char* command;
    const char* args;
    shell::Reply reply;
  };
  // The rows run in order against one item, so each read checks the writes just before it: after
  // "first" and then "second", the read gives "second".
  const Step steps[] = {
      {"store_write", R"({"value":null})", ok("null")},  // nothing stored: still fine
      {"store_read", "{}", ok("null")},
      {"store_write", R"({"value":""})", ok("null")},  // the empty text is a value
      {"store_read", "{}", ok(R"("")")},
      {"store_write", R"({"value":"first"})", ok("null")},
      {"store_write", R"({"value":"second"})", ok("null")},
      {"store_read", "{}", ok(R"("second")")},
      {"store_write", "{}", ok("null")},  // left out counts as null
      {"store_read", "{}", ok("null")},
      {"store_write", R"({"value":5})",
       err("invalid args `value` for command `store_write`: invalid type: integer `5`, expected a "
           "string")},
  };
  for (const Step& step : steps)
    EXPECT_EQ(invoke(app, step.command, step.args).wait(), step.reply)
        << step.command << " " << step.args;
}

TEST_F(SessionStoreTest, TextsComeBackByteForByte) {
  // Covers quotes and backslashes inside JSON, line breaks and tabs, multibyte UTF-8, and an
  // embedded NUL, which the explicit length 10 keeps because a plain C string would stop at it.
  const std::string texts[] = {
      R"({"tokens":{"access":"a\"b\\c"},"list":[1,2]})",
      "line one\nline two\r\n\ttabbed",
      "K\xC3\xB6ln \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xAC",
      std::string("nul\0inside", 10),
  };
  for (const std::string& text : texts) {
    // The read reply must equal the text as json_string renders it, so any change in bytes or
    // escaping fails here.
    ASSERT_EQ(write(R"({"value":)" + json_string(text) + "}"), ok("null"));
    EXPECT_EQ(read(), ok(json_string(text)));
  }
}

// A text past what the store carries is refused before it reaches the bus, whose connection
// would otherwise be dropped; the stored text stays whole and the store goes on answering.
TEST_F(SessionStoreTest, ATextPastTheStoresBoundIsRefusedAndTheStoredOneStays) {
  // largest is exactly kLargestStoredText bytes and past is one more; with a bound of N, the
  // refusal reads "N+1 bytes, at most N".
  const std::string largest(shell::kLargestStoredText, 'a');
  const std::string past = largest + "b";
  const std::string refusal =
      "The text is too large for the credential store: " + std::to_string(past.size()) +
      " bytes, at most " + std::to_string(shell::kLargestStoredText);
  // Storing keep-me first lets the read after the refused write show that the earlier value stayed
  // whole.
  ASSERT_EQ(write(R"({"value":"keep-me"})"), ok("null"));
  EXPECT_EQ(write(R"({"value":)" + json_string(past) + "}"), err(refusal));
  EXPECT_EQ(read(), ok(R"("keep-me")"));

  // A session file of that size is refused the same way, and stays.
  ASSERT_EQ(write(R"({"value":null})"), ok("null"));
  // With nothing stored, the read turns to the file, which meets the same size check and the same
  // refusal text.
  write_file(data_dir() / "session.json", past);
  EXPECT_EQ(read(), err(refusal));
  EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
  fs::remove(data_dir() / "session.json");

  // The bound itself is carried both ways.
  ASSERT_EQ(write(R"({"value":)" + json_string(largest) + "}"), ok("null"));
  EXPECT_EQ(read(), ok(json_string(largest)));
  // A write and a read after the largest text show that the store goes on answering.
  EXPECT_EQ(write(R"({"value":"after"})"), ok("null"));
  EXPECT_EQ(read(), ok(R"("after")"));
}

// The first read moves the file's text into the store and deletes both the file and its draft; the
// second read can then only be answered from the store.
TEST_F(SessionStoreTest, ASessionFileIsTakenInOnceAndDeletedWithItsDraft) {
  write_file(data_dir() / "session.json", R"({"old":"records"})");
  write_file(data_dir() / "session.json.draft", "partial");
  EXPECT_EQ(read(), ok(json_string(R"({"old":"records"})")));
  EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "session.json.draft"));
  EXPECT_EQ(read(), ok(json_string(R"({"old":"records"})")));  // now from the store
}

// A stored value is preferred and the read leaves the file untouched; only the next write, even of
// the same value, deletes it.
TEST_F(SessionStoreTest, AStoredValueWinsOverAFileWhichTheNextWriteDeletes) {
  ASSERT_EQ(write(R"({"value":"stored"})"), ok("null"));
  write_file(data_dir() / "session.json", "from the file");
  EXPECT_EQ(read(), ok(R"("stored")"));
  EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
  EXPECT_EQ(write(R"({"value":"stored"})"), ok("null"));
  EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
}

// Writing null while only a file exists deletes the file as well, so the following read finds
// neither and answers null instead of importing the file again.
TEST_F(SessionStoreTest, DeletingWhileOnlyAFileExistsForgetsTheFile) {
  write_file(data_dir() / "session.json", "from the file");
  EXPECT_EQ(write(R"({"value":null})"), ok("null"));
  EXPECT_EQ(read(), ok("null"));
}

// The file holds a byte that is not valid UTF-8 on its own; the read fails with the decoder's
// text, keeps the file, and imports nothing, as the direct store read of nullopt shows.
TEST_F(SessionStoreTest, AFileThatIsNotUtf8StaysAndNothingIsStored) {
  write_file(data_dir() / "session.json", "caf\xE9");
  EXPECT_EQ(read(), err("stream did not contain valid UTF-8"));
  EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
  EXPECT_EQ(*app->credential_store().read(), std::nullopt);
}

// OS errors come back with their system text and number, and nothing is created, removed or
// stored.
TEST_F(SessionStoreTest, SystemErrorsOfTheFileSystemAreReportedAndNothingChanges) {
  // "session.json" as a directory cannot be read as a file.
  fs::create_directories(data_dir() / "session.json");
  EXPECT_EQ(read(), err("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "session.json"));

  // A regular file where the data directory should be.
  fs::remove_all(data_dir());
  // A plain file at the data directory's own path makes every open or create beneath it fail, for
  // writes as well as reads.
  write_file(data_dir(), "in the way");
  EXPECT_EQ(read(), err("Not a directory (os error 20)"));
  EXPECT_EQ(write(R"({"value":"x"})"), err("Not a directory (os error 20)"));
  EXPECT_EQ(*app->credential_store().read(), std::nullopt);
}

// The rows show that a relative XDG_DATA_HOME is ignored like an empty one, falling back to
// HOME/.local/share, and that the trailing slash of HOME vanishes under lexically_normal. The real
// HOME is saved first, and TearDown restores XDG_DATA_HOME.
TEST_F(SessionStoreTest, TheDataDirectoryFollowsXdgDataHomeThenHome) {
  const std::string home = std::getenv("HOME");
  struct Case {
    const char* data_home;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data", "/home/me", "/data/app.quorvane.desktop"},
      {"relative/data", "/home/me", "/home/me/.local/share/app.quorvane.desktop"},
      {"", "/home/me/", "/home/me/.local/share/app.quorvane.desktop"},
  };
  for (const Case& c : cases) {
    setenv("XDG_DATA_HOME", c.data_home, 1);
    setenv("HOME", c.home, 1);
    auto dir = app->app_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->lexically_normal(), fs::path(c.expected)) << c.data_home << " " << c.home;
  }
  // An empty HOME falls back to the user database.
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", "", 1);
  auto dir = app->app_data_dir();
  // HOME is restored before the assertions because a failing ASSERT returns at once and would
  // otherwise leave HOME empty for later tests in this process.
  setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(dir);
  // Only the shape is checked, because the home directory from the user database differs from
  // machine to machine.
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "app.quorvane.desktop");
}

}  // namespace
}  // namespace quorvane::host
