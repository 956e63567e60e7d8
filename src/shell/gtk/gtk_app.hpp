#pragma once
// The GTK and WebKitGTK implementation of the application handle: one web context, the windows
// by label, the command bridge, the output channels and the credential store.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shell/app.hpp"
#include "shell/backlog.hpp"
#include "shell/glib_owned.hpp"
#include "shell/gtk/builder.hpp"
#include "shell/gtk/channel_hub.hpp"
#include "shell/gtk/page_reloads.hpp"
#include "shell/gtk/shell_config.hpp"

namespace quorvane::shell::gtk {

// The origin of the app's own content, as the engine writes it in a request's Origin header.
inline constexpr std::string_view kAppOrigin = "quorvane://localhost";

bool is_main_thread();
// Runs `work` from the main loop, even when called on the main thread. Work of a lower priority
// waits while anything of the default priority (a command's call or reply, input) is ready.
void post_to_main(std::function<void()> work, int priority = G_PRIORITY_DEFAULT);
// Runs `work` on the main thread: at once when called there, else from the main loop.
template <class F>
void on_main_thread(F&& work) {
  if (is_main_thread())
    work();
  else
    post_to_main(std::forward<F>(work));
}

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(std::string label, std::string page, GtkWindow* window, WebKitWebView* view)
      : label_(std::move(label)), page_(std::move(page)), window_(window), view_(view) {}

  Result<void> unminimize() override;
  Result<void> set_focus() override;

  const std::string& label() const { return label_; }
  // The address the window opens, and loads again when its web process has ended.
  const std::string& page() const { return page_; }
  // Main thread only; null once the window is gone.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  void forget() { window_ = nullptr, view_ = nullptr; }

  // Main thread. The channels that the page load now showing has handed to a command: only they
  // reach it. A new load starts with none, and a page whose web process has ended has none.
  void load_committed() { page_channels_.clear(); }
  void page_lost() { page_channels_.clear(); }
  void page_made(std::uint32_t channel) { page_channels_.insert(channel); }
  bool page_has(std::uint32_t channel) const { return page_channels_.contains(channel); }
  PageReloads& reloads() { return reloads_; }

 private:
  std::string label_;
  std::string page_;
  GtkWindow* window_;
  WebKitWebView* view_;
  std::unordered_set<std::uint32_t> page_channels_;
  PageReloads reloads_;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp();

  // App
  Result<std::filesystem::path> app_data_dir() const override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::shared_ptr<Channel> channel(std::uint32_t id) const override;
  CredentialStore& credential_store() override { return *store_; }
  const std::string& version() const override { return config_.version; }

  // Set-up, in the builder's order.
  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
  void set_config(ShellConfig config);
  const ShellConfig& config() const { return config_; }
  void add_page_script(std::string source) { page_scripts_.push_back(std::move(source)); }
  // Opens the display and prepares the web context; main thread.
  Result<void> init_display();
  // Creates the configured windows, then calls the set-up hook; runs the loop until the last
  // window has closed.
  void run();

  // Main thread.
  std::shared_ptr<GtkShellWindow> create_window(const WindowSettings& settings);
  std::shared_ptr<GtkShellWindow> window_of(WebKitWebView* view) const;
  std::shared_ptr<GtkShellWindow> shell_window(std::string_view label) const;
  WebKitWebContext* web_context() const { return context_.get(); }
  const CommandHandler& command_handler() const { return handler_; }
  ChannelHub& channels() { return *channels_; }

 private:
  void deliver_to_pages(const std::vector<ChannelHub::Group>& groups, std::function<void()> done);
  WebKitWebView* new_web_view(const WindowSettings& settings);
  std::shared_ptr<GtkShellWindow> keep_window(const WindowSettings& settings, GtkWindow* window,
                                              WebKitWebView* view);
  void on_window_destroyed(GtkShellWindow* window);
  void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason);

  ShellConfig config_;
  SetupHook setup_;
  CommandHandler handler_;
  std::vector<std::string> page_scripts_;
  std::unique_ptr<CredentialStore> store_;
  std::shared_ptr<ChannelHub> channels_;
  ObjectRef<WebKitWebContext> context_;
  ObjectRef<WebKitUserContentManager> content_;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
};

}  // namespace quorvane::shell::gtk
