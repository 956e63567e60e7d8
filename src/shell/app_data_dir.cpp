/*
 * Finds the per-user data directory. app_data_dir appends the identifier to a platform base,
 * falling back to home_directory, which uses HOME or else the current user's password entry.
 */
#include "shell/app_data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvane::shell {

Result<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, so 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A lookup error, no entry for the uid, or an empty pw_dir all lead to the "unknown path"
  // failure below.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return fail("unknown path");
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
#ifdef __APPLE__
  auto home = home_directory();
  // The home lookup's failure is passed on unchanged.
  if (!home) return home;
  return *home / "Library" / "Application Support" / identifier;
#else
  // The XDG rule: an absolute XDG_DATA_HOME wins; a relative or empty one is ignored.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/')
    return std::filesystem::path(data_home) / identifier;
  auto home = home_directory();
  if (!home) return home;
  return *home / ".local" / "share" / identifier;
#endif
}

}  // namespace quorvane::shell
