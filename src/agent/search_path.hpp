#pragma once
// The agents' search path: the login shell's PATH, the host's own PATH and the usual install
// directories, computed once per process; and looking a program up along it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/runtime.hpp"

namespace quorvane::agent {

// The search path of this process; the first call runs the login shell (up to 8 s), later calls
// return the same text at once.
Task<std::string> login_shell_path();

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

// Asks the login shell for its PATH (bounded by `limit`) and builds the search path.
Task<std::string> compute(Inputs inputs, std::chrono::steady_clock::duration limit);

// The search path from the login shell's part and the rest of the inputs.
std::string build(std::string_view shell_part, const Inputs& inputs);

// Path equality by components: repeated and trailing "/" and inner "." do not count.
bool same_path(std::string_view a, std::string_view b);

// A text set once per process. The first caller takes the single permit and computes the
// value; later callers wait in the order they came. A computing caller that is abandoned
// hands the permit to the next waiter, which computes afresh.
class OnceText {
 public:
  using Compute = std::function<Task<std::string>()>;

  Task<std::string> get(Compute compute);
  // The stored text, without waiting; null until it is set.
  const std::string* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, 1) {}
    Wakeup wakeup;
    bool granted = false;  // holds the permit
  };
  class Turn;

  void store(std::string text);
  // With the lock held: the permit goes to the next waiter, or back to the gate.
  void pass_permit();
  void leave(Waiter& waiter);

  std::atomic<const std::string*> value_{nullptr};
  std::unique_ptr<const std::string> storage_;
  std::mutex mutex_;
  bool permit_taken_ = false;
  std::list<Waiter*> queue_;  // waiting for the permit, in the order they came
};

}  // namespace search_path_detail
}  // namespace quorvane::agent
