#pragma once
// The agents' search path: the login shell's PATH, the host's own PATH and the usual install
// directories, computed once per process; and looking a program up along it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvane::agent {

// The search path of this process; the first call runs the login shell (up to 8 s), later calls
// return the same text at once. Never fails: only a caller that is abandoned while it waits gets
// operation_aborted instead.
Task<Result<std::string, boost::system::error_code>> login_shell_path();

// The first `<entry>/<name>` along the search path that is a regular file (links followed; the
// link's own path is returned). An empty entry stands for the working directory.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path);

// HOME, else USERPROFILE, byte for byte; an empty value counts as set.
std::optional<std::string> home_dir();

namespace search_path_detail {

// What the computation reads from the environment, each as its raw bytes when set.
struct Inputs {
  std::optional<std::string> shell;  // SHELL
  std::optional<std::string> path;   // PATH
  std::optional<std::string> home;   // home_dir()
};
Inputs process_inputs();

// The probe the login shell runs, and the text between its markers in the shell's output.
extern const std::string_view kProbeScript;
std::string login_shell_part(std::string_view shell_output);

// The login shell's program as execvp finds it: a name that holds "/" is used as it is; any
// other is looked up along `path` (the host's PATH; when unset, the system's default search
// path), as the first executable regular file, an empty entry standing for the working directory.
// Absent for an empty name or a name found nowhere.
std::optional<std::string> locate_shell(const std::string& shell,
                                        const std::optional<std::string>& path);

// Asks the login shell for its PATH (bounded by `limit`) and builds the search path.
Task<std::string> compute(Inputs inputs, std::chrono::steady_clock::duration limit);

// The search path from the login shell's part and the rest of the inputs.
std::string build(std::string_view shell_part, const Inputs& inputs);

// Path equality by components: repeated and trailing "/" and inner "." do not count.
bool same_path(std::string_view a, std::string_view b);

}  // namespace search_path_detail
}  // namespace quorvane::agent
