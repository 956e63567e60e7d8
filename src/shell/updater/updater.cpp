/*
 * Builds and runs update attempts. UpdaterState is made once, keeping the settings, the options
 * and the install target found at that moment. Updater::build checks the settings again for each
 * attempt and copies everything into a fresh Updater. check asks the endpoints in turn for a newer
 * release. download_and_install then confirms the program can be replaced, downloads the archive,
 * verifies its signature and installs it, in that order.
 */
#include "shell/updater/updater.hpp"

#include "shell/updater/release.hpp"

namespace quorvane::shell::updater {

UpdaterState::UpdaterState(Settings settings, Options options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      install_target_(options_.install_target ? *options_.install_target : running_program()) {}

Result<Updater> Updater::build(const UpdaterState& state, std::string_view running_version) {
  const Settings& settings = state.settings();
  if (settings.endpoints.empty()) return fail("the updater has no endpoint");
  for (const auto& endpoint : settings.endpoints) {
    // The first endpoint that check_address refuses fails the whole build.
    auto allowed = check_address(endpoint);
    RETURN_IF_FAILED(allowed);
  }
  auto key = decode_public_key(settings.pubkey);
  RETURN_IF_FAILED(key);
  auto running = parse_semver(running_version);
  if (!running) {
    return fail("the running version " + std::string(running_version) +
                " is not a semantic version");
  }
  Updater updater(state.install_target());
  updater.endpoints_ = settings.endpoints;
  updater.key_ = *key;
  updater.running_ = std::move(*running);
  updater.options_ = state.options();
  // An empty platform means this computer's own.
  if (updater.options_.platform.empty()) updater.options_.platform = std::string(this_platform());
  return updater;
}

HttpLimits Updater::record_limits() const {
  HttpLimits limits{options_.max_record_size, options_.stall_timeout};
  limits.time_limit = options_.record_time_limit;
  return limits;
}

HttpLimits Updater::archive_limits() const {
  HttpLimits limits{options_.max_archive_size, options_.stall_timeout};
  limits.floor_window = options_.archive_floor_window;
  // A floor in bytes per window, from milliseconds: 1024 B/s over 60000 ms gives 61440 bytes.
  limits.floor_bytes = options_.archive_floor_bytes_per_second *
                       static_cast<std::uint64_t>(options_.archive_floor_window.count()) / 1000;
  return limits;
}

Result<std::optional<Update>> Updater::check() const {
  Error last{};
  // A transport error or a non-2xx status moves on to the next endpoint. A 204 or a readable
  // record ends the search, and a malformed record fails at once without trying the rest.
  for (const auto& endpoint : endpoints_) {
    auto response = http_get(endpoint, "application/json", record_limits());
    if (!response) {
      last = std::move(response).take_error();
      continue;
    }
    if (response->status == 204) return std::optional<Update>();
    if (response->status < 200 || response->status > 299) {
      last = fail("Update check failed with status: " + std::to_string(response->status));
      continue;
    }
    auto release = read_release(response->body, options_.platform);
    RETURN_IF_FAILED(release);
    if (!is_update(release->version, running_)) return std::optional<Update>();
    return std::optional<Update>(Update{release->version.text(), running_.text(),
                                        std::move(release->notes), std::move(release->pub_date),
                                        std::move(release->url), std::move(release->signature)});
  }
  // When every endpoint failed, the error of the last one.
  return last;
}

Result<void> Updater::download_and_install(const Update& update) const {
  // What cannot be installed is not worth a download of up to max_archive_size bytes.
  if (!target_) return Error{target_.error()};
  if (auto installable = check_installable(*target_); !installable) return installable;

  auto response = http_get(update.url, "application/octet-stream", archive_limits());
  RETURN_IF_FAILED(response);
  if (response->status < 200 || response->status > 299) {
    return fail("Download request failed with status: " + std::to_string(response->status));
  }

  // Nothing reaches the disk unless the archive is the one the key holder signed.
  if (auto verified = verify_signature(key_, update.signature, response->body); !verified) {
    return verified;
  }

  return install_archive(response->body, *target_, options_.max_program_size);
}

}  // namespace quorvane::shell::updater
