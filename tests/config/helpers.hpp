#pragma once
// Small helpers of the configuration tests.

#include <sodium.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/interface_files.hpp"
#include "support/files.hpp"

namespace quorvane::test {

config::InterfaceFileTable fixture_interface_files(std::vector<config::HashSource> global = {});

// A source for every page, given when a table is gathered, as start-up gives the shell's.
inline const config::HashSource page_script_source{config::HashSource::Kind::script,
                                                   "'sha256-" + std::string(43, 'Q') + "='"};

inline const std::filesystem::path source_dir = QUORVANE_SOURCE_DIR;
inline const std::filesystem::path fixture_dist = source_dir / "tests/config/fixture/dist";
inline const std::filesystem::path ui_dist = QUORVANE_TEST_UI_DIST;

// "'sha256-<Base64 of the text's SHA-256>'".
inline std::string sha256_source(std::string_view text) {
  if (sodium_init() < 0) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// A policy header read back: directive -> its sources in order. Directives may come in any order.
inline std::map<std::string, std::vector<std::string>> parse_policy(std::string_view header) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find("; ", at);
    if (end == std::string_view::npos) end = header.size();
    std::istringstream words{std::string(header.substr(at, end - at))};
    std::string directive, source;
    words >> directive;
    auto& sources = out[directive];
    while (words >> source)
      sources.push_back(source);
    at = end + 2;
  }
  return out;
}

// The regular files under a directory, by key ("/" + relative path).
inline std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    out.emplace("/" + std::filesystem::relative(entry.path(), dir).generic_string(),
                testing_support::read_file(entry.path()));
  }
  return out;
}

}  // namespace quorvane::test
