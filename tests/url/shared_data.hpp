#pragma once
// The URL test data (tests/url/data), read in place, and how a Url prints in test messages.

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "url/url.hpp"

namespace quorvane::url {

namespace test {

inline std::string data_path(const std::string& name) {
  return QUORVANE_SOURCE_DIR "/tests/url/data/" + name;
}

// The file's text, or nullopt when it is missing.
inline std::optional<std::string> read_data(const std::string& name) {
  std::ifstream file(data_path(name), std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A JSON file (null when missing).
inline Json load_json(const std::string& name) {
  const auto text = read_data(name);
  return text ? Json::parse(*text) : Json();
}

// The non-empty lines of a file (none when missing).
inline std::vector<std::string> load_lines(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream text(read_data(name).value_or(""));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace test

// The href and every component, for failure messages.
inline void PrintTo(const Url& url, std::ostream* out) {
  auto optional = [](std::optional<std::string_view> part) {
    return part ? "\"" + std::string(*part) + "\"" : std::string("none");
  };
  *out << url.href() << " {scheme \"" << url.scheme() << "\", username \"" << url.username()
       << "\", password \"" << url.password() << "\", host " << optional(url.host()) << ", port "
       << (url.port() ? std::to_string(*url.port()) : "none") << ", path \"" << url.path() << "\""
       << (url.has_opaque_path() ? " (opaque)" : "") << ", query " << optional(url.query())
       << ", fragment " << optional(url.fragment()) << "}";
}

}  // namespace quorvane::url
