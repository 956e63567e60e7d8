#pragma once
// The updater facility: checks the update endpoint for a newer release, downloads its archive,
// checks its minisign signature and puts the new program in place of the running one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "shell/updater/http_client.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/settings.hpp"

namespace quorvane::shell::updater {

// How slow an update's transfers may be before an attempt gives up: the record must come whole
// within kRecordTimeLimit, and the archive must keep moving at least kArchiveFloorBytesPerSecond
// on average over every kArchiveFloorWindow.
inline constexpr std::chrono::seconds kRecordTimeLimit{60};
inline constexpr std::uint64_t kArchiveFloorBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kArchiveFloorWindow{60};

// The facility's own defaults; the endpoint and key come from its Settings.
struct Options {
  // The program to replace; when not set, the running program as the facility finds it.
  std::optional<InstallTarget> install_target;
  // Which entry of a record's `platforms` is this computer's.
  std::string platform{};
  std::size_t max_record_size = 1 << 20;
  std::size_t max_archive_size = std::size_t{256} << 20;
  std::size_t max_program_size = std::size_t{512} << 20;
  std::chrono::seconds stall_timeout{60};
  std::chrono::milliseconds record_time_limit = kRecordTimeLimit;
  std::uint64_t archive_floor_bytes_per_second = kArchiveFloorBytesPerSecond;
  std::chrono::milliseconds archive_floor_window = kArchiveFloorWindow;
};

// What the updater facility keeps among the application's states once it has been given its
// settings: the update loop builds each attempt's updater from it.
class UpdaterState {
 public:
  // Finds the running program now, while the application is built: later its path may hold
  // another file, and /proc/self/exe no longer names the path it was started from.
  explicit UpdaterState(Settings settings, Options options = {});
  const Settings& settings() const { return settings_; }
  const Options& options() const { return options_; }
  // The program to replace, or why it could not be found.
  const Result<InstallTarget>& install_target() const { return install_target_; }

 private:
  Settings settings_;
  Options options_;
  Result<InstallTarget> install_target_;
};

struct Update {
  std::string version;          // the release's
  std::string current_version;  // the running program's
  std::optional<std::string> notes, pub_date;
  std::string url, signature;
};

class Updater {
 public:
  // Fails when the settings cannot be used: no endpoint, an endpoint that is not https (or
  // http to this computer), a key that is not a minisign public key, or a running version
  // that is not a semantic version.
  static Result<Updater> build(const UpdaterState& state, std::string_view running_version);

  // Asks the endpoints in turn for the release record (Accept: application/json). Nothing
  // when the answer is 204 or the release is not newer than the running version.
  Result<std::optional<Update>> check() const;

  // Checks that the program can be replaced, downloads the archive whole into memory (Accept:
  // application/octet-stream), checks its signature and only then installs it.
  Result<void> download_and_install(const Update& update) const;

 private:
  explicit Updater(Result<InstallTarget> target) : target_(std::move(target)) {}
  HttpLimits record_limits() const;
  HttpLimits archive_limits() const;

  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
  SemVer running_;
  Options options_;
  Result<InstallTarget> target_;
};

}  // namespace quorvane::shell::updater
