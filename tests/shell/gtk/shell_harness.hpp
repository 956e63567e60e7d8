#pragma once
// Runs the GTK shell inside the test process with a page of the test's own, and lets the test
// run script in the window's page.

#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "shell/gtk/builder.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace quorvane::testing {

// True when a display can be opened; tests skip otherwise.
bool display_available();

class ShellHarness {
 public:
  // The window opens "/index.html" with this body; other paths get 404.
  explicit ShellHarness(std::string index_html);

  shell::gtk::ShellConfig& config() { return config_; }
  shell::gtk::Builder& builder() { return builder_; }

  // Builds the application, opens its window and runs `body` once the page has loaded; the
  // loop ends when `body` returns.
  void run(const std::function<void(ShellHarness&)>& body);

  std::shared_ptr<shell::gtk::GtkApp> app() const { return app_; }
  WebKitWebView* view() const;
  // Runs an async function body in the page and gives its result as JSON (keys unordered); throws
  // on a script error or after `limit_ms`.
  nlohmann::json call(const std::string& function_body, int limit_ms = 10000);
  // Loads `html` as a page of `base_uri` (any origin) and waits for it.
  void load_html(const std::string& html, const std::string& base_uri);
  void load_uri(const std::string& uri);
  // Spins the main loop until `done` holds; false after `limit_ms`.
  static bool spin_until(const std::function<bool()>& done, int limit_ms = 10000);

 private:
  void wait_loaded();

  shell::gtk::ShellConfig config_;
  shell::gtk::Builder builder_;
  std::shared_ptr<shell::gtk::GtkApp> app_;
};

}  // namespace quorvane::testing
