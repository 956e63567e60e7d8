/*
 * Replaces the running executable with the one regular file from a gzip-compressed tar archive
 * held in memory. running_program records the path the process was started from, together with the
 * device and inode of the file that actually runs. check_installable and install_archive both
 * compare that identity with what the path holds now, through check_unchanged, before acting.
 * install_archive checks the single entry, streams it into a TemporaryFile beside the target, sets
 * its mode, flushes and closes it, checks the identity again and renames it over the path. Any
 * return before the rename leaves the old program untouched, because TemporaryFile's destructor
 * closes and unlinks whatever was not renamed.
 */
#include "shell/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/system_error.hpp"

namespace quorvane::shell::updater {
namespace {

// Lets the unique_ptr in install_archive free the libarchive reader on every return path.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// A file descriptor that is closed, and a temporary file that is removed, unless kept.
class TemporaryFile {
 public:
  // After finish, fd_ is -1, so the descriptor is not closed twice; after rename_over, path_ is
  // empty, so the program just put in place is not unlinked.
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Result<void> create(const std::filesystem::path& beside) {
    // For a target of /opt/q/app this gives /opt/q/.app.update-XXXXXX, in the target's own folder,
    // so the later rename stays within one filesystem.
    std::string pattern =
        (beside.parent_path() / ("." + beside.filename().string() + ".update-XXXXXX")).string();
    // mkostemp replaces the six X's inside `pattern`, so the buffer it fills is the real name that
    // path_ keeps.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) return io_error("could not create a file beside " + beside.string());
    // path_ is set only on success, so a failed create leaves the destructor nothing to unlink.
    path_ = pattern;
    return {};
  }
  Result<void> write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // A write may take fewer bytes than asked, so the loop advances by what was written; an
      // EINTR retries the same bytes.
      ssize_t written = ::write(fd_, p, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return io_error("could not write " + path_);
      p += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }
  Result<void> finish(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return io_error("could not set the mode of " + path_);
    // The data must be on the disk before the rename makes the name point at it, or a crash could
    // leave a truncated program in place.
    if (::fsync(fd_) != 0) return io_error("could not flush " + path_);
    int fd = fd_;
    // Cleared before close, so even a failed close is never repeated by the destructor.
    fd_ = -1;
    if (::close(fd) != 0) return io_error("could not close " + path_);
    return {};
  }
  Result<void> rename_over(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return io_error("could not put the new program in place of " + target.string());
    }
    // The temporary name no longer exists; clearing it keeps the destructor from unlinking the
    // installed program.
    path_.clear();
    return {};
  }

 private:
  // Reads errno, so it must be called straight after the call that failed.
  static Error io_error(std::string what) { return fail(what + ": " + system_error_text(errno)); }
  int fd_ = -1;
  std::string path_;
};

bool plain_name(std::string_view name) {
  // Rejects names that hold a directory part or name a directory, such as "bin/app", "." or "..".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare "app" has an empty parent path, which becomes "." so that faccessat and open get a real
  // folder.
  return path.parent_path().empty() ? "." : path.parent_path();
}

// A package upgrade, for one, puts another file at the program's path: that file is not ours to
// replace.
Result<void> check_unchanged(const InstallTarget& target) {
  struct stat now;
  // stat follows symlinks, so a link at the path is judged by the file it leads to.
  if (::stat(target.path.c_str(), &now) != 0) {
    const int error = errno;
    return fail("the running program is no longer at " + target.path.string() + ": " +
                system_error_text(error));
  }
  if (now.st_dev != target.device || now.st_ino != target.inode) {
    return fail("the running program is no longer at " + target.path.string() +
                ": another file is there now");
  }
  return {};
}

}  // namespace

Result<InstallTarget> running_program(const std::filesystem::path& exe_link) {
  std::error_code error;
  InstallTarget target;
  // Gives only the path text; the identity comes from the stat below.
  target.path = std::filesystem::read_symlink(exe_link, error);
  if (error) return fail("the running program cannot be found: " + system_error_text(error));
  // Through the link itself: the file that runs, whatever its path holds by now.
  struct stat running;
  if (::stat(exe_link.c_str(), &running) != 0) {
    const int stat_error = errno;
    return fail("the running program cannot be found: " + system_error_text(stat_error));
  }
  target.device = running.st_dev;
  target.inode = running.st_ino;
  return target;
}

Result<void> check_installable(const InstallTarget& target) {
  if (auto unchanged = check_unchanged(target); !unchanged) return unchanged;
  // The effective user's own right to add a file there (the new program is made beside the old).
  const std::filesystem::path folder = folder_of(target.path);
  // AT_EACCESS checks the effective ids. Creating and renaming an entry needs both write and
  // search rights on the folder.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return fail("the program's folder " + folder.string() +
                " cannot be written: " + system_error_text(error));
  }
  return {};
}

Result<void> install_archive(std::string_view data, const InstallTarget& target,
                             std::size_t max_size) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail("the update archive could not be opened");
  archive* a = reader.get();
  // Only gzip and tar are enabled, so any other compression or format fails when it is opened or
  // at its first header.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Appends libarchive's own message when it has one.
  auto archive_error = [a](std::string what) {
    const char* detail = archive_error_string(a);
    return fail(what + (detail ? std::string(": ") + detail : std::string()));
  };
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    return archive_error("the update archive could not be read");
  }

  archive_entry* entry = nullptr;
  int status = archive_read_next_header(a, &entry);
  if (status == ARCHIVE_EOF) return fail("the update archive is empty");
  if (status != ARCHIVE_OK) return archive_error("the update archive could not be read");
  const char* name = archive_entry_pathname(entry);
  // Directories, devices, hard links and symlinks all fail here, before any file is created.
  if (!name || !plain_name(name) || archive_entry_filetype(entry) != AE_IFREG ||
      archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
    return fail("the update archive must hold one regular file with a plain name");
  }
  // The header's size is only a first check: the byte count in the read loop enforces the limit
  // even when the size is missing or wrong.
  if (archive_entry_size_is_set(entry) &&
      archive_entry_size(entry) > static_cast<la_int64_t>(max_size)) {
    return fail("the program in the update archive is larger than " + std::to_string(max_size) +
                " bytes");
  }
  // Only the permission bits are kept, so a mode of 04755 is installed as 0755.
  const mode_t mode = archive_entry_perm(entry) & 0777;
  // In its place the old program's path would hold a program that cannot start.
  if ((mode & S_IXUSR) == 0) {
    return fail("the program in the update archive is not executable by its owner");
  }

  TemporaryFile file;
  if (auto created = file.create(target.path); !created) return created;
  std::size_t total = 0;
  char buffer[64 * 1024];
  for (;;) {
    la_ssize_t read = archive_read_data(a, buffer, sizeof buffer);
    if (read == 0) break;
    if (read < 0) return archive_error("the update archive could not be read");
    total += static_cast<std::size_t>(read);
    // Checked before the write, so no more than max_size bytes ever reach the disk.
    if (total > max_size) {
      return fail("the program in the update archive is larger than " + std::to_string(max_size) +
                  " bytes");
    }
    if (auto written = file.write(buffer, static_cast<std::size_t>(read)); !written) return written;
  }
  // The archive must end after the one entry; a second entry of any kind fails.
  status = archive_read_next_header(a, &entry);
  if (status == ARCHIVE_OK)
    return fail("the update archive must hold one regular file with a plain name");
  if (status != ARCHIVE_EOF) return archive_error("the update archive could not be read");

  if (auto finished = file.finish(mode); !finished) return finished;
  // Checked again just before the rename, because the download and the write took time.
  if (auto unchanged = check_unchanged(target); !unchanged) return unchanged;
  if (auto moved = file.rename_over(target.path); !moved) return moved;
  // Make the rename itself durable; the program is already complete either way.
  const std::filesystem::path dir = folder_of(target.path);
  // A failure to open or flush the folder is ignored, since the new program is already in place by
  // then.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace quorvane::shell::updater
