/*
 * Tests that `Updater::build` refuses settings it cannot use with exact error texts, and accepts
 * an https endpoint or a plain http one on loopback. Also tests that an `UpdaterState` records the
 * running executable's path, device and inode at the moment it is made.
 */
#include "shell/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace quorvane::shell::updater {
namespace {

// A public key in the form `Settings` expects. "RWQ" below stands for a key text that is not one.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkE3QTVGOTI4QUMyMTZCQgpSV1M3RnNLS2tsOTZ1"
    "cEp4SkV0dkFFS2lxWG1JZytUQlViTGNvc2JYd29ZZW1VRnozdXJ1WXB1Zwo=";

TEST(UpdaterBuild, RefusesSettingsItCannotUse) {
  const std::string key(kPublicKey);
  // `Settings` is built from a list of endpoint texts followed by the key text. An empty list
  // means no endpoint.
  struct Case {
    Settings settings;
    std::string version, error;
  } cases[] = {
      {{{}, key}, "0.1.1", "the updater has no endpoint"},
      {{{"http://quorvane.app/desktop/update.json"}, key},
       "0.1.1",
       "the updater only fetches https addresses, not http://quorvane.app/desktop/update.json"},
      {{{"https://quorvane.app/desktop/update.json"}, "RWQ"},
       "0.1.1",
       "the updater's public key is not a minisign public key"},
      {{{"https://quorvane.app/desktop/update.json"}, key},
       "0.1",
       "the running version 0.1 is not a semantic version"},
  };
  for (const auto& c : cases) {
    // Errors here must match exactly. "0.1" fails because it has no patch number.
    auto built = Updater::build(UpdaterState(c.settings), c.version);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
  EXPECT_TRUE(
      Updater::build(UpdaterState({{"https://quorvane.app/desktop/update.json"}, key}), "0.1.1"));
  // The test starts no server, so `build` must accept a loopback http endpoint without anything
  // answering there.
  EXPECT_TRUE(
      Updater::build(UpdaterState({{"http://127.0.0.1:1/desktop/update.json"}, key}), "0.1.1"));
}

// Made while the application is built, the updater's state takes the program as it runs then.
TEST(UpdaterFacility, FindsTheRunningProgramWhenMade) {
  // Even default settings must yield a target. The target is compared with the path the kernel
  // reports for this test binary.
  const UpdaterState state({});
  const auto& target = state.install_target();
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->path, std::filesystem::read_symlink("/proc/self/exe"));
  struct stat running;
  ASSERT_EQ(::stat(target->path.c_str(), &running), 0);
  // Device and inode must match `stat` of that path, so the target names the exact file and not
  // just its path.
  EXPECT_EQ(target->device, running.st_dev);
  EXPECT_EQ(target->inode, running.st_ino);
}

}  // namespace
}  // namespace quorvane::shell::updater
