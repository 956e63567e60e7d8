#include "shell/updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tar_gz.hpp"

namespace quorvane::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_tar_gz;
using testing::TarEntry;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvane-install-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "quorvane";
    std::ofstream(target_) << "old program";
    fs::permissions(target_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The install directory holds the old program and nothing else.
  void expect_untouched() {
    EXPECT_EQ(read_file(target_), "old program");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quorvane"});
  }

  fs::path dir_, target_;
};

TEST_F(Install, ReplacesTheProgramWithTheArchivedOneAndItsMode) {
  const std::string program(300 * 1024, 'x');  // several reads' worth
  ASSERT_TRUE(
      install_archive(make_tar_gz({{"quorvane", program, AE_IFREG, 0750}}), target_, 1 << 20));
  EXPECT_EQ(read_file(target_), program);
  struct stat info;
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Install, KeepsOnlyPermissionBits) {
  ASSERT_TRUE(install_archive(make_tar_gz({{"quorvane", "new", AE_IFREG, 06755}}), target_, 100));
  struct stat info;
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(Install, ReplacesALinkRatherThanWritingThroughIt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::remove(target_);
  fs::create_symlink(elsewhere, target_);
  ASSERT_TRUE(install_archive(make_tar_gz({{"quorvane", "new"}}), target_, 100));
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(elsewhere), "keep");
}

TEST_F(Install, RefusesArchivesThatAreNotOnePlainProgram) {
  const std::string one_file = "the update archive must hold one regular file with a plain name";
  struct Case {
    std::string name, archive, error;
  } cases[] = {
      {"two files", make_tar_gz({{"quorvane", "new"}, {"other", "x"}}), one_file},
      {"a directory", make_tar_gz({{"bin", "", AE_IFDIR}}), one_file},
      {"a directory first", make_tar_gz({{"bin", "", AE_IFDIR}, {"bin/quorvane", "new"}}),
       one_file},
      {"a symbolic link", make_tar_gz({{"quorvane", "", AE_IFLNK, 0777, "/etc/passwd"}}), one_file},
      {"a hard link", make_tar_gz({{"quorvane", "", AE_IFREG, 0755, "/etc/passwd"}}), one_file},
      {"a path upwards", make_tar_gz({{"../quorvane", "new"}}), one_file},
      {"a path below", make_tar_gz({{"sub/quorvane", "new"}}), one_file},
      {"an absolute path", make_tar_gz({{"/tmp/quorvane", "new"}}), one_file},
      {"a dot", make_tar_gz({{".", "", AE_IFDIR}}), one_file},
      {"a device", make_tar_gz({{"quorvane", "", AE_IFCHR}}), one_file},
      {"empty", make_tar_gz({}), "the update archive is empty"},
      {"too large", make_tar_gz({{"quorvane", std::string(101, 'x')}}),
       "the program in the update archive is larger than 100 bytes"},
      {"not an archive", "plain bytes, not gzip", "the update archive could not be read"},
      {"cut short", make_tar_gz({{"quorvane", std::string(5000, 'x')}}).substr(0, 60),
       "the update archive could not be read"},
  };
  for (const auto& c : cases) {
    auto installed = install_archive(c.archive, target_, 100);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.name << ": " << installed.error();
    expect_untouched();
  }
}

TEST_F(Install, FailsWhenTheDirectoryIsMissing) {
  auto installed =
      install_archive(make_tar_gz({{"quorvane", "new"}}), dir_ / "gone" / "quorvane", 100);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("could not create a file beside "))
      << installed.error();
  EXPECT_TRUE(installed.error().ends_with("No such file or directory (os error 2)"))
      << installed.error();
  expect_untouched();
}

}  // namespace
}  // namespace quorvane::shell::updater
