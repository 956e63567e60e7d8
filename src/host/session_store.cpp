#include "host/session_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/system_error.hpp"
#include "base/utf8.hpp"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSessionFile = "session.json";
constexpr const char* kDraftFile = "session.json.draft";

// The whole file, nothing when it does not exist, or the system error text.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(system_error_text(errno));
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(system_error_text(error));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(bytes)};
}

// Deletes the session file and its draft; files that do not exist are fine.
Result<void> remove_session_files(const fs::path& session) {
  for (const fs::path& path : {session, session.parent_path() / kDraftFile}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  }
  return {};
}

}  // namespace

Result<fs::path> session_path(const shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return dir;
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error) return fail(system_error_text(error));
  return *dir / kSessionFile;
}

Result<std::optional<std::string>> store_read(shell::App& app) {
  auto path = session_path(app);
  RETURN_IF_FAILED(path);
  auto& store = app.credential_store();

  auto stored = store.read();
  if (!stored || stored->has_value()) return stored;

  // No item at all (a locked one fails above): an older version may have left the records in a
  // plain file.
  auto file = read_file(*path);
  if (!file || !file->has_value()) return file;
  if (!utf8::is_valid(**file)) return fail("stream did not contain valid UTF-8");

  auto written = store.replace(**file);
  RETURN_IF_FAILED(written);
  auto removed = remove_session_files(*path);
  RETURN_IF_FAILED(removed);
  return file;
}

Result<void> store_write(shell::App& app, std::optional<std::string_view> value) {
  auto path = session_path(app);
  RETURN_IF_FAILED(path);
  auto& store = app.credential_store();
  auto changed = value ? store.replace(*value) : store.remove();
  if (!changed) return changed;
  return remove_session_files(*path);
}

}  // namespace quorvane::host
