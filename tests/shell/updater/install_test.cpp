/*
 * Tests the updater's install step in a per-test scratch folder that holds an old "quorvane"
 * program with mode 0755. Each test captures the running program with install_target_at or
 * running_program, then calls check_installable and install_archive. It then inspects what the
 * folder holds. A refused install must leave the folder as it was, with no file left beside the
 * program. Archives come from make_tar_gz, whose entries give a name and content, then optionally
 * a file type, mode and link target. FolderModesBindThisThread lets the permission test hold even
 * when run as root.
 */
#include "shell/updater/install.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "base/child_process.hpp"
#include "support/files.hpp"
#include "tar_gz.hpp"

namespace quorvane::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::install_target_at;
using testing::make_tar_gz;
using testing::TarEntry;
using testing_support::read_file;

// Root may add files to a folder whatever its mode, through its capability to override file
// modes. While this lives, the calling thread (capabilities are per thread) gives that up, so that
// a folder's mode binds root as it binds anyone; for anyone else it changes nothing.
class FolderModesBindThisThread {
 public:
  FolderModesBindThisThread() {
    // capget fills saved_ with the thread's current sets. If it fails, bound_ stays false and the
    // caller can skip.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // With version 3 the sets span two 32-bit words, so capability n sits at bit n % 32 of word n
    // / 32.
    for (unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    // Only the effective set is cleared, so the permitted set still holds both capabilities and
    // the destructor's capset can raise them again.
    bound_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FolderModesBindThisThread() {
    // The saved sets are restored only when the reduction took effect.
    if (bound_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  FolderModesBindThisThread(const FolderModesBindThisThread&) = delete;
  FolderModesBindThisThread& operator=(const FolderModesBindThisThread&) = delete;
  explicit operator bool() const { return bound_; }

 private:
  // Version 3 with pid 0 addresses the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool bound_ = false;
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel processes and tests out of each other's folders.
    // remove_all then clears anything already left under that name.
    dir_ = fs::temp_directory_path() /
           ("quorvane-install-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "quorvane";
    std::ofstream(target_) << "old program";
    fs::permissions(target_, fs::perms(0755));
  }
  void TearDown() override {
    // A writable mode comes back first, since RefusesAFolderItCannotWrite leaves the folder at
    // 0555 and its entries could not be deleted otherwise.
    fs::permissions(dir_, fs::perms(0755));
    fs::remove_all(dir_);
  }

  // Installs over the file now at the target's path, as though that file were running.
  Result<void> install(const std::string& archive, std::size_t max_size = 100) {
    // install_target_at captures the file now at target_, so a test can swap that path afterwards
    // to act out an upgrade.
    return install_archive(archive, install_target_at(target_), max_size);
  }

  // Puts another file at the target's path, as a package upgrade does.
  void replace_target(const std::string& content) {
    std::ofstream(dir_ / "upgrade") << content;
    // Writing beside the target and renaming puts a different file at the path, unlike rewriting
    // target_ in place.
    fs::rename(dir_ / "upgrade", target_);
  }

  // The install directory holds the old program and nothing else.
  void expect_untouched() { expect_only("old program"); }

  // The install directory holds the program's path, with `content`, and nothing else.
  void expect_only(const std::string& content) {
    // Listing the folder also catches any temporary file an install might leave beside the
    // program.
    EXPECT_EQ(read_file(target_), content);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"quorvane"});
  }

  fs::path dir_, target_;
};

TEST_F(Install, ReplacesTheProgramWithTheArchivedOneAndItsMode) {
  // 300 KiB of content, so the bound is raised to 1 << 20 bytes to admit it.
  const std::string program(300 * 1024, 'x');  // several reads' worth
  EXPECT_TRUE(check_installable(install_target_at(target_)).ok());
  ASSERT_TRUE(install(make_tar_gz({{"quorvane", program, AE_IFREG, 0750}}), 1 << 20));
  EXPECT_EQ(read_file(target_), program);
  struct stat info;
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits; the archived 0750
  // must arrive, not the old 0755.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
    ++files;
  // Exactly one entry: the new program took the old one's place and nothing was left beside it.
  EXPECT_EQ(files, 1u);
}

TEST_F(Install, KeepsOnlyPermissionBits) {
  // 06755 carries setuid and setgid. Only 0755 remains after the install, so those two bits are
  // dropped.
  ASSERT_TRUE(install(make_tar_gz({{"quorvane", "new", AE_IFREG, 06755}})));
  struct stat info;
  ASSERT_EQ(::stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(Install, ReplacesALinkRatherThanWritingThroughIt) {
  // The target becomes a symbolic link to a file in the same folder. The install must put a
  // regular file at the link's own path and leave the file it pointed to as it was.
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::remove(target_);
  fs::create_symlink(elsewhere, target_);
  ASSERT_TRUE(install(make_tar_gz({{"quorvane", "new"}})));
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_EQ(read_file(elsewhere), "keep");
}

TEST_F(Install, RefusesArchivesThatAreNotOnePlainProgram) {
  const std::string one_file = "the update archive must hold one regular file with a plain name";
  const std::string not_executable =
      "the program in the update archive is not executable by its owner";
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
      {"not executable", make_tar_gz({{"quorvane", "new", AE_IFREG, 0644}}), not_executable},
      {"executable by others only", make_tar_gz({{"quorvane", "new", AE_IFREG, 0655}}),
       not_executable},
      {"empty", make_tar_gz({}), "the update archive is empty"},
      {"too large", make_tar_gz({{"quorvane", std::string(101, 'x')}}),
       "the program in the update archive is larger than 100 bytes"},
      {"not an archive", "plain bytes, not gzip", "the update archive could not be read"},
      {"cut short", make_tar_gz({{"quorvane", std::string(5000, 'x')}}).substr(0, 60),
       "the update archive could not be read"},
  };
  // Every refusal must leave the old program and nothing else, including archives that are not
  // gzip or are cut off at 60 bytes. "too large" holds 101 bytes against the bound of 100 that
  // install() uses by default.
  for (const auto& c : cases) {
    auto installed = install(c.archive);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.name << ": " << installed.error();
    expect_untouched();
  }
}

TEST_F(Install, FailsWhenTheDirectoryIsMissing) {
  // A target in a folder that does not exist, built directly and not from a file on disk; the
  // error ends with the system's message and code 2.
  auto installed = install_archive(make_tar_gz({{"quorvane", "new"}}),
                                   InstallTarget{dir_ / "gone" / "quorvane"}, 100);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("could not create a file beside "))
      << installed.error();
  EXPECT_TRUE(installed.error().ends_with("No such file or directory (os error 2)"))
      << installed.error();
  expect_untouched();
}

// The program's path can come to hold another file while the program runs, or none: that path
// is then no longer the program's to replace.
TEST_F(Install, LeavesAPathThatNoLongerHoldsTheRunningProgram) {
  // Each case captures the running program first and changes the path afterwards. Both the check
  // and the install must then compare the file now at the path with the one captured.
  const std::string no_longer = "the running program is no longer at " + target_.string() + ": ";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;
    std::optional<std::string> left;  // what the path holds afterwards
  } cases[] = {
      {"replaced", [&] { replace_target("upgraded program"); },
       no_longer + "another file is there now", "upgraded program"},
      {"removed", [&] { fs::remove(target_); },
       no_longer + "No such file or directory (os error 2)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten on each pass, since the previous case may have left the upgrade there or no file
    // at all.
    std::ofstream(target_) << "old program";
    const InstallTarget running = install_target_at(target_);
    c.change();

    // Both entry points must refuse with the same text, and the install must not put a file of its
    // own at the path.
    auto checked = check_installable(running);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
    auto installed = install_archive(make_tar_gz({{"quorvane", "new"}}), running, 100);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);

    // In "replaced" the upgrade stays as the only file. In "removed" the folder stays empty, so
    // the install did not create the path again.
    if (c.left) {
      expect_only(*c.left);
    } else {
      EXPECT_TRUE(fs::is_empty(dir_));
    }
  }
}

TEST_F(Install, RefusesAFolderItCannotWrite) {
  // 0555 takes write permission on the folder away from everyone; root ignores that while it holds
  // the capabilities the guard below drops.
  fs::permissions(dir_, fs::perms(0555));
  FolderModesBindThisThread modes_bind;
  // Skips only when capget or capset failed; otherwise the guard stays in force for the rest of
  // the test.
  if (!modes_bind) GTEST_SKIP() << "this thread cannot give up root's right to ignore file modes";
  auto checked = check_installable(install_target_at(target_));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the program's folder " + dir_.string() +
                                 " cannot be written: Permission denied (os error 13)");
}

// A real program started from a copy, whose file is then replaced as a package upgrade does.
TEST_F(Install, TheRunningProgramIsThePathItWasStartedFrom) {
  const fs::path program = dir_ / "running";
  // A copy of a real executable, so the child's /proc/<pid>/exe link names this folder's path;
  // sleep 60 keeps it running through the test.
  fs::copy_file("/bin/sleep", program);
  process::Command command;
  command.program = program;
  command.args = {"60"};
  auto child = process::Child::spawn(command);
  ASSERT_TRUE(child) << child.error();
  const fs::path link = "/proc/" + std::to_string(child->pid()) + "/exe";

  // Read while the path still holds the started file, recording that path and its inode.
  auto found = running_program(link);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, program);
  EXPECT_TRUE(check_installable(*found).ok());

  // The same rename as replace_target: a new file at the path, while the running one keeps its old
  // inode.
  std::ofstream(dir_ / "upgrade") << "upgraded program";
  fs::rename(dir_ / "upgrade", program);
  auto checked = check_installable(*found);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the running program is no longer at " + program.string() +
                                 ": another file is there now");
  // The install is refused too, and the upgrade stays untouched.
  EXPECT_FALSE(install_archive(make_tar_gz({{"quorvane", "new"}}), *found, 100));
  EXPECT_EQ(read_file(program), "upgraded program");

  // Asked only now, the link names a path that was never the program's.
  auto late = running_program(link);
  ASSERT_TRUE(late) << late.error();
  // The kernel reports an exe link whose file is gone from its path with " (deleted)" appended.
  // The inode still matches because it is the same running file.
  EXPECT_EQ(late->path, program.string() + " (deleted)");
  EXPECT_EQ(late->inode, found->inode);
}

}  // namespace
}  // namespace quorvane::shell::updater
