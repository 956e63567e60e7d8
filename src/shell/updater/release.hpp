#pragma once
// The release record that the update endpoint answers with.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/semver.hpp"

namespace quorvane::shell::updater {

struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the archive's address
  std::string signature;  // Base64 of the archive's minisign signature file
};

// The platform name under which a record lists this computer's archive, e.g. "linux-x86_64".
std::string_view this_platform();

// Reads a record: `version`, optional `notes` and `pub_date`, and `url` and `signature` from
// the entry for `platform` under `platforms` when there is one, else from the top level.
Result<Release> read_release(std::string_view body, std::string_view platform);

// The version rule: only a strictly greater version by precedence, build metadata deciding
// last, is an update.
bool is_update(const SemVer& release, const SemVer& running);

}  // namespace quorvane::shell::updater
