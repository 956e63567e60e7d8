/*
 * Prepares a run of the codex program. The instructions are written to AGENTS.md in the run
 * directory, and the person's configuration is scanned for MCP server and plugin section headers;
 * each one found becomes a "-c" override that disables it. Further overrides point the service's
 * server at the URL, name the token variable and turn off the workspace tool. Both file steps run
 * in one blocking-pool job before any argument is built: a failed write ends the call, while a
 * missing or unusable configuration only means no disabling overrides.
 */
#include "agent/codex_args.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "agent/mcp_names.hpp"
#include "agent/search_path.hpp"
#include "base/system_error.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {
namespace {

constexpr std::string_view kInstructionsFile = "AGENTS.md";
constexpr std::string_view kConfigFile = "config.toml";
constexpr int kProjectDocMaxBytes = 262144;

// Creates or empties the file and writes the bytes whole.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC empties an AGENTS.md left from an earlier run, so no old tail survives a shorter text;
  // O_CLOEXEC keeps the descriptor out of any child spawned meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error_text(errno));
  // write may take fewer bytes than asked, so the loop drops what was written and tries again
  // until nothing is left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return fail(system_error_text(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // An interrupted close counts as success.
  if (::close(fd) != 0 && errno != EINTR) return fail(system_error_text(errno));
  return {};
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  // Only a lower bound: each escape makes the text longer than this.
  quoted.reserve(text.size() + 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          quoted += "\\u00";
          quoted += kHex[byte >> 4];
          quoted += kHex[byte & 0xF];
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::optional<std::string_view> next_section_name(std::string_view line, std::string_view prefix,
                                                  std::string_view suffix) {
  line = utf8::trim(line);
  // A header must leave at least one name character. With the prefix "[mcp_servers." the line
  // "[mcp_servers.]" fails here, and "[mcp_servers.foo]" gives "foo".
  if (line.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) return std::nullopt;
  std::string_view name = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  // A dot or bracket marks a sub-table such as "[mcp_servers.foo.env]", so only whole server or
  // plugin names are taken.
  if (name.find_first_of(".[]") != std::string_view::npos) return std::nullopt;
  return name;
}

std::vector<std::string> codex_section_names(std::string_view text, std::string_view prefix,
                                             std::string_view suffix) {
  std::vector<std::string> names;
  while (true) {
    // When no "\n" is left, end is npos and substr takes the rest, so a last line without a line
    // end is still checked before the loop breaks.
    const std::size_t end = text.find('\n');
    if (auto name = next_section_name(text.substr(0, end), prefix, suffix))
      names.emplace_back(*name);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names;
}

std::vector<std::string> codex_overrides(const std::vector<std::string>& servers,
                                         const std::vector<std::string>& plugins) {
  std::vector<std::string> overrides;
  for (const std::string& server : servers) {
    if (server == kMcpServerName) continue;  // the service's own server is set up below instead
    overrides.push_back("mcp_servers." + server + ".enabled=false");
  }
  for (const std::string& plugin : plugins)
    overrides.push_back("plugins.\"" + plugin + "\".enabled=false");
  return overrides;
}

std::optional<std::filesystem::path> codex_config_path() {
  // An empty CODEX_HOME still counts and gives the relative path "config.toml".
  if (const char* codex_home = std::getenv("CODEX_HOME"))
    return std::filesystem::path(codex_home) / kConfigFile;
  if (auto home = home_dir()) return std::filesystem::path(*home) / ".codex" / kConfigFile;
  return std::nullopt;
}

std::string read_codex_config(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  std::ifstream file(*path, std::ios::binary);
  if (!file) return {};
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A read error partway through drops the whole text instead of scanning a partial one.
  if (file.bad() || !utf8::is_valid(text)) return {};
  return text;
}

Task<Result<std::vector<std::string>>> codex_args(std::filesystem::path run_dir,
                                                  std::string instructions, std::string server_url,
                                                  std::optional<std::string> resume) {
  struct FileWork {
    std::optional<std::string> write_error;
    std::string config;
  };
  // Capturing by reference is sound because the coroutine stays suspended until the lambda
  // returns. The configuration is read only when the write succeeded.
  FileWork files = co_await runtime::run_blocking([&] {
    FileWork work;
    if (auto written = write_file(run_dir / kInstructionsFile, instructions); !written)
      work.write_error = written.error();
    else
      work.config = read_codex_config(codex_config_path());
    return work;
  });
  if (files.write_error) co_return fail(std::move(*files.write_error));
  const std::string& config = files.config;

  std::vector<std::string> overrides =
      codex_overrides(codex_section_names(config, kServerHeaderPrefix, kServerHeaderSuffix),
                      codex_section_names(config, kPluginHeaderPrefix, kPluginHeaderSuffix));
  const std::string server = "mcp_servers." + std::string(kMcpServerName);
  // The URL is escaped because the override value is read as TOML; a quotation mark in it becomes
  // \".
  overrides.push_back(server + ".url=" + toml_basic_string(server_url));
  overrides.push_back(server + ".bearer_token_env_var=\"" + std::string(kTokenVariable) + "\"");
  overrides.push_back(server + ".disabled_tools=[\"" + std::string(kWorkspaceTool) + "\"]");
  overrides.push_back("project_doc_max_bytes=" + std::to_string(kProjectDocMaxBytes));

  std::vector<std::string> args = {"exec",
                                   "--json",
                                   "--skip-git-repo-check",
                                   "--sandbox",
                                   "read-only",
                                   "--cd",
                                   utf8::decode_lossy(run_dir.native())};
  for (std::string& override_text : overrides) {
    args.emplace_back("-c");
    args.push_back(std::move(override_text));
  }
  // The resume pair comes after every "-c" option and before the final "-".
  if (resume) {
    args.emplace_back("resume");
    args.push_back(*resume);
  }
  args.emplace_back("-");
  co_return args;
}

}  // namespace quorvane::agent
