#pragma once
// Codex's run preparation: "AGENTS.md" with the instructions, the person's own MCP servers and
// plugins switched off for the run, and the service's server added.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvane::agent {

// Header forms of the person's Codex configuration.
inline constexpr std::string_view kServerHeaderPrefix = "[mcp_servers.";
inline constexpr std::string_view kServerHeaderSuffix = "]";
inline constexpr std::string_view kPluginHeaderPrefix = "[plugins.\"";
inline constexpr std::string_view kPluginHeaderSuffix = "\"]";

// The text as a TOML basic string: in quotation marks, with the quotation mark, the backslash and
// the control characters (DEL too) escaped and every other character as it is.
std::string toml_basic_string(std::string_view text);

// The section name of one configuration line, or nothing when the line is no such header.
std::optional<std::string_view> next_section_name(std::string_view line, std::string_view prefix,
                                                  std::string_view suffix);

// The section names of every header line in the text, in order, repeats kept. A scan of lines,
// not a TOML reading: sub-tables and headers followed by anything (a comment) are not taken.
std::vector<std::string> codex_section_names(std::string_view text, std::string_view prefix,
                                             std::string_view suffix);

// The overrides that switch the person's servers (all but "quorvane") and plugins off.
std::vector<std::string> codex_overrides(const std::vector<std::string>& servers,
                                         const std::vector<std::string>& plugins);

// Where the person's Codex configuration lives: CODEX_HOME (any value), else ~/.codex.
std::optional<std::filesystem::path> codex_config_path();

// The configuration as text; empty when it is missing, unreadable or not UTF-8.
std::string read_codex_config(const std::optional<std::filesystem::path>& path);

// Writes "AGENTS.md" into the run directory, reads the configuration and gives the argument
// list, ending in "-" (the prompt comes on standard input). Fails only with the write's error.
// The file work runs on the blocking pool.
Task<Result<std::vector<std::string>>> codex_args(std::filesystem::path run_dir,
                                                  std::string instructions, std::string server_url,
                                                  std::optional<std::string> resume);

}  // namespace quorvane::agent
