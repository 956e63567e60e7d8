#include <gtest/gtest.h>

#include <fstream>

#include "config/app_config.hpp"
#include "host/shell_settings.hpp"
#include "recording_handler.hpp"
#include "shell/gtk/browser_opener.hpp"

namespace quorvane::shell::gtk {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHandler;

// Each case runs in a process of its own, so the private desktop is in place before GIO reads
// the application database.
class Opener : public ::testing::Test {
 protected:
  RecordingHandler handler;
  // The scope start-up hands the shell.
  OpenerScope scope =
      host::shell_settings(*config::app_context(config::embedded_interface_files()))->opener_scope;
};

TEST_F(Opener, WebAndMailAddressesReachTheDefaultProgram) {
  auto https = open_url(scope, "https://example.com/path?q=1#top", std::nullopt);
  ASSERT_TRUE(https.ok()) << https.error();
  auto mail = open_url(scope, "mailto:someone@example.com?subject=Hi", std::nullopt);
  ASSERT_TRUE(mail.ok()) << mail.error();

  auto opened = handler.wait_for(2, 10s);
  std::sort(opened.begin(), opened.end());  // the two launches race each other
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/path?q=1#top",
                                              "mailto:someone@example.com?subject=Hi"}));
}

TEST_F(Opener, RefusedAddressesReachNothing) {
  // The recorder is the default program for this file too, so only the scope keeps it shut.
  auto file = handler.root() / "note.txt";
  std::ofstream(file) << "hello\n";
  const std::string file_url = "file://" + file.string();
  ASSERT_TRUE(open_in_default_program(file_url).ok()) << "the private desktop does not open files";
  auto before = handler.wait_for(1, 10s);
  ASSERT_EQ(before.size(), 1u);

  auto refused = open_url(scope, file_url, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Not allowed to open url " + file_url);

  auto named = open_url(scope, "https://example.com/", std::string("/bin/sh"));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "Not allowed to open url https://example.com/ with /bin/sh");

  // A later allowed address shows that nothing refused was queued before it.
  ASSERT_TRUE(open_url(scope, "tel:+15551234", std::nullopt).ok());
  EXPECT_EQ(handler.wait_for(2, 10s), (std::vector<std::string>{before[0], "tel:+15551234"}));
}

TEST_F(Opener, AnAddressWithoutAProgramFailsWithGiosDescription) {
  // Nothing in the private desktop claims this scheme.
  auto result = open_in_default_program("x-quorvane-nothing:here");
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(handler.wait_for(1, 300ms).empty());  // given time, nothing was opened
}

}  // namespace
}  // namespace quorvane::shell::gtk
