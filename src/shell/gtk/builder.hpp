#pragma once
// The application builder of the GTK shell. Start-up registers facilities, the set-up hook,
// managed states and the command handler, then builds the application from the configuration
// and runs its event loop on the main thread. This header pulls in no GTK or WebKit header.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/gtk/shell_config.hpp"

namespace quorvane::shell::gtk {

class GtkApp;

// What a facility may do while the application is built.
class FacilityContext {
 public:
  explicit FacilityContext(GtkApp& app) : app_(app) {}
  App& app();
  const ShellConfig& config() const;
  // A script run at document start in the app's own pages, after the shell's bridge script.
  void add_page_script(std::string source);

 private:
  GtkApp& app_;
};

// A shell facility (browser opener, updater, ...), set up once when the application is built.
class Facility {
 public:
  virtual ~Facility() = default;
  // On the main thread, before any window exists; a failure stops the build.
  virtual Result<void> set_up(FacilityContext& context) = 0;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
// Takes a call (and answers it exactly once) or returns false and leaves it unanswered.
using CommandHandler = std::function<bool(CommandCall&)>;

// The built application; run() hands the calling thread to the event loop.
class Application {
 public:
  explicit Application(std::shared_ptr<GtkApp> app) : app_(std::move(app)) {}
  // Creates the configured windows when the loop is ready, then calls the set-up hook; returns
  // once the last window has closed.
  void run();
  AppHandle handle() const;

 private:
  std::shared_ptr<GtkApp> app_;
};

class Builder {
 public:
  // The default settings: no facility, a set-up hook that does nothing, a handler that takes
  // no command.
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& facility(std::shared_ptr<Facility> facility);
  Builder& setup(SetupHook hook);
  Builder& command_handler(CommandHandler handler);
  // A managed state, kept for the application's lifetime; a second state of the same type
  // makes the build fail.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    if (!states().template manage<T>(std::forward<Args>(args)...))
      refusals_.push_back(std::string("state already managed: ") + typeid(T).name());
    return *this;
  }

  // Initialises the display (the main thread's work from here on) and sets up the facilities.
  // Fails with a description when there is no display or a registration was refused.
  Result<Application> build(ShellConfig config) &&;

 private:
  StateRegistry& states();

  std::shared_ptr<GtkApp> app_;
  std::vector<std::shared_ptr<Facility>> facilities_;
  std::vector<std::string> refusals_;
};

}  // namespace quorvane::shell::gtk
