#pragma once
// Putting a new executable in place of the installed one, from a verified .tar.gz in memory.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::shell::updater {

// The program an installation replaces: the path it was started from, and the device and inode
// of the file that runs. Only while the path still holds that file is it the program to replace.
struct InstallTarget {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The program this process runs, as `exe_link` (a process's "exe" link under /proc) names it
// now. Asked at start-up: once the file has been replaced or removed, the link names the old
// path with " (deleted)" after it.
Result<InstallTarget> running_program(const std::filesystem::path& exe_link = "/proc/self/exe");

// Fails, saying why, when the target's path no longer holds the target's file, or its folder
// cannot be written: what cannot be installed need not be downloaded.
Result<void> check_installable(const InstallTarget& target);

// The archive must hold exactly one regular file with a plain name, at most `max_size` bytes,
// that its owner may execute. It is written beside the target under a temporary name, with the
// mode it carries (permission bits only), flushed to the disk and renamed over the target's path
// if that path still holds the target's file: a crash at any moment leaves either the old file
// or the new one there.
Result<void> install_archive(std::string_view archive, const InstallTarget& target,
                             std::size_t max_size);

}  // namespace quorvane::shell::updater
