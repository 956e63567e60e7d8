/*
 * Builds the search path given to agent programs and finds programs along it. compute starts the
 * login shell with kProbeScript, which prints the shell's PATH between two markers, and
 * login_shell_part cuts that text out. build then appends the host's PATH, fixed install
 * directories and directories under home, dropping empty entries and same-component duplicates.
 * login_shell_path runs this once per process through a shared OnceText cell, so only the first
 * caller waits for the probe.
 */
#include "agent/search_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/child_process.hpp"
#include "base/once_text.hpp"
#include "base/utf8.hpp"

namespace quorvane::agent {
namespace search_path_detail {
namespace {

constexpr std::string_view kStartMarker = "__QUORVANE_PATH__";
constexpr std::string_view kEndMarker = "__QUORVANE_END__";
constexpr std::string_view kDefaultShell = "/bin/zsh";
constexpr std::chrono::seconds kProbeLimit{8};
constexpr std::string_view kFixedDirs[] = {"/opt/homebrew/bin", "/usr/local/bin"};
constexpr std::string_view kHomeDirs[] = {".local/bin", ".claude/local", ".bun/bin",
                                          ".npm-global/bin"};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// An empty text yields one empty part, and a doubled separator an empty part between, so "a::b"
// gives "a", "", "b"; at npos the substring runs to the end.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Path joining as the system does it: no separator after an empty or "/"-ended directory.
std::string join(std::string_view dir, std::string_view name) {
  // join("", "zsh") gives "zsh", resolved from the working directory; join("/bin/", "zsh") gives
  // "/bin/zsh".
  std::string joined(dir);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// The components of a path: its root, a leading ".", then every other non-empty name but ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> result;
  const bool rooted = path.starts_with('/');
  if (rooted) result.push_back("/");
  bool first = true;
  for (std::string_view part : split(path, '/')) {
    // Only the first part of an unrooted path can be a kept "."; so "./a//b/." gives ".", "a", "b"
    // and "/usr/bin/" gives "/", "usr", "bin".
    const bool leading_dot = part == "." && first && !rooted;
    if (leading_dot || (!part.empty() && part != ".")) result.push_back(part);
    first = false;
  }
  return result;
}

std::string own_part(const Inputs& inputs) {
  // A PATH that is not valid UTF-8 contributes nothing instead of being passed on altered.
  return inputs.path && utf8::is_valid(*inputs.path) ? *inputs.path : std::string();
}

// The system's search path for a process without PATH, as execvp takes it.
std::string default_search_path() {
  // With a null buffer confstr returns the length the value needs, its NUL included, and 0 when
  // there is none.
  std::string path(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (path.empty()) return "/bin:/usr/bin";
  ::confstr(_CS_PATH, path.data(), path.size());
  path.pop_back();  // the terminating NUL
  return path;
}

}  // namespace

std::optional<std::string> locate_shell(const std::string& shell,
                                        const std::optional<std::string>& path) {
  if (shell.find('/') != std::string::npos) return shell;
  if (shell.empty()) return std::nullopt;
  const std::string search_path = path ? *path : default_search_path();
  for (auto entry : split(search_path, ':')) {
    std::string candidate = join(entry, shell);
    struct stat status {};
    // Execute permission is checked with the effective ids, so a file this process cannot run is
    // skipped and the search goes on.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return candidate;
  }
  return std::nullopt;
}

// The marker text here must equal kStartMarker and kEndMarker, or login_shell_part finds nothing
// and the shell's part stays empty.
const std::string_view kProbeScript = R"(printf '\n__QUORVANE_PATH__%s__QUORVANE_END__\n' "$PATH")";

Inputs process_inputs() {
  return Inputs{env("SHELL"), env("PATH"), home_dir()};
}

std::string login_shell_part(std::string_view shell_output) {
  const std::string text = utf8::decode_lossy(shell_output);
  // Start-up files may print before the probe, so the start marker is sought anywhere and the end
  // marker only after it.
  const std::size_t start = text.find(kStartMarker);
  if (start == std::string::npos) return {};
  const std::size_t from = start + kStartMarker.size();
  const std::size_t end = text.find(kEndMarker, from);
  if (end == std::string::npos) return {};
  return text.substr(from, end - from);
}

bool same_path(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

std::string build(std::string_view shell_part, const Inputs& inputs) {
  const std::string own = own_part(inputs);
  std::vector<std::string> candidates;
  for (auto entry : split(shell_part, ':'))
    candidates.emplace_back(entry);
  for (auto entry : split(own, ':'))
    candidates.emplace_back(entry);
  for (auto dir : kFixedDirs)
    candidates.emplace_back(dir);
  if (inputs.home)
    for (auto dir : kHomeDirs)
      candidates.push_back(join(*inputs.home, dir));

  // Earlier candidates win, so the login shell's entries keep their place ahead of the host's:
  // shell "/usr/bin" and host "/usr/bin/:/sbin" keep "/usr/bin", then "/sbin".
  std::vector<std::string> kept;
  for (auto& candidate : candidates) {
    if (candidate.empty()) continue;
    bool repeated = false;
    for (const auto& entry : kept)
      repeated = repeated || same_path(entry, candidate);
    if (!repeated) kept.push_back(std::move(candidate));
  }

  std::string joined;
  for (const auto& entry : kept) {
    // Such an entry cannot be written into a search path; keep the host's own one untouched.
    if (entry.find(':') != std::string::npos) return own;
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  // The home directory is joined without a UTF-8 check, so invalid bytes can still arrive here and
  // are replaced.
  return utf8::decode_lossy(joined);
}

Task<std::string> compute(Inputs inputs, std::chrono::steady_clock::duration limit) {
  // A SHELL that is unset or not valid UTF-8 falls back to kDefaultShell.
  const std::string shell =
      inputs.shell && utf8::is_valid(*inputs.shell) ? *inputs.shell : std::string(kDefaultShell);
  // A shell found nowhere cannot be started: the login-shell part stays empty.
  std::string shell_part;
  if (auto program = locate_shell(shell, inputs.path)) {
    process::Command probe;
    probe.program = std::move(*program);
    // -i and -l make the shell read its interactive and login start-up files before -c runs the
    // probe, so the printed PATH includes what those files set.
    probe.args = {"-ilc", std::string(kProbeScript)};
    auto captured = co_await process::run_and_capture(std::move(probe), limit);
    // A probe that yields no capture leaves shell_part empty, and the path is still built from the
    // host's own inputs.
    if (captured) shell_part = login_shell_part(captured->out);
  }
  co_return build(shell_part, inputs);
}

}  // namespace search_path_detail

Task<Result<std::string, boost::system::error_code>> login_shell_path() {
  // Never destroyed: callers may still be waiting when the process ends. A caller abandoned
  // during the probe stores nothing: its shell is gone, not silent.
  static auto* const cell = new OnceText;
  // Named, not made inside the co_await: g++ 12 would destroy the temporary twice.
  OnceText::Compute probe = [] {
    return search_path_detail::compute(search_path_detail::process_inputs(),
                                       search_path_detail::kProbeLimit);
  };
  co_return co_await cell->get(std::move(probe));
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path) {
  for (auto entry : search_path_detail::split(search_path, ':')) {
    const std::string candidate = search_path_detail::join(entry, name);
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> home_dir() {
  if (auto home = search_path_detail::env("HOME")) return home;
  return search_path_detail::env("USERPROFILE");
}

}  // namespace quorvane::agent
