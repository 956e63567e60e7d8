#pragma once
// A small WebDriver client for the end-to-end tests: starts WebKitWebDriver on a free port, opens
// a session that runs a given program (built with automation), and drives its window.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

// Thrown when the driver answers a command with an error, or does not answer in time.
struct WebDriverError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WebDriverSession {
 public:
  // Starts WebKitWebDriver and a session whose browser is `binary`; the driver starts the
  // program itself. Throws WebDriverError when either does not come up within `limit`.
  static std::unique_ptr<WebDriverSession> start(
      const std::string& binary, std::chrono::seconds limit = std::chrono::seconds(30));
  // True when WebKitWebDriver is installed.
  static bool available();

  // The driver drops its session when the page's web process ends, while the program runs on.
  // This waits (up to `limit`) until it has, then opens a new session on the same program
  // through a second driver that connects to the program's automation address.
  void reopen(std::chrono::seconds limit = std::chrono::seconds(30));

  // Ends the session (the driver then ends the program) and stops the driver.
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Runs a script in the page with `args` (a JSON array) and gives its value.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // The same for an asynchronous script: its last argument is the callback that ends it.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  // How long an asynchronous script of this session may run (the driver's own default is 30 s):
  // a check that moves hundreds of megabytes through the page takes its time under the
  // sanitizers. A session opened again starts from the default.
  void set_script_limit(std::chrono::seconds limit);
  // Runs an async function body (`await` allowed) and gives what it returns; a throw in the
  // page becomes a WebDriverError.
  nlohmann::json await_script(const std::string& body,
                              const nlohmann::json& args = nlohmann::json::array());
  // Calls a command through the page's bridge, as the app does: {"ok": its result} or
  // {"error": what the call threw}.
  nlohmann::json invoke(const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object());

  void navigate(const std::string& url);
  std::string current_url();
  // {x, y, width, height} of the window, and setting its size.
  nlohmann::json window_rect();
  nlohmann::json set_window_size(int width, int height);

  // Any command of the session: `path` relative to /session/<id>.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

 private:
  WebDriverSession() = default;
  // Starts WebKitWebDriver on a free port (which becomes `port_`) with `extra_argument`, in the
  // process group `group` (0: one of its own); gives its process id.
  int launch_driver(const std::string& extra_argument, int group);
  // Waits until the driver on `port_` answers; throws after `limit`.
  void await_driver(std::chrono::seconds limit);
  void stop_attached();
  nlohmann::json request(const std::string& method, const std::string& path,
                         const nlohmann::json& body, long timeout_seconds = 30);

  // The driver that started the program leads the process group of both; a driver that
  // reopened the session joins that group.
  int driver_pid_ = -1;
  static constexpr std::chrono::seconds kDefaultScriptLimit{30};
  std::chrono::seconds script_limit_ = kDefaultScriptLimit;
  int attached_pid_ = -1;
  int port_ = 0;
  std::string session_;
};

}  // namespace quorvane::testing
