#pragma once
// The updater facility's settings: the configuration's updater section.

#include <string>
#include <vector>

namespace quorvane::shell::updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

}  // namespace quorvane::shell::updater
