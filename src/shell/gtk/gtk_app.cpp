/*
 * Runs the GTK and WebKit side of the shell: GtkApp opens the display, builds the web context with
 * its two custom schemes, keeps a label-keyed table of windows under a mutex, and drives the GTK
 * main loop. Work from other threads reaches that loop through post_to_main, which boxes a
 * std::function into an idle source. Channel messages go from GtkChannel through the ChannelHub to
 * deliver_to_pages, which makes one script per page and calls back once every page has run it.
 * init_display must come before run, and a window stays in the table from create_window until GTK
 * destroys its widget, after which the loop quits if no window is left.
 */
#include "shell/gtk/gtk_app.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/standard_error.hpp"
#include "shell/app_data_dir.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/page_script.hpp"
#include "shell/secret_store.hpp"
#include "shell/session_bus.hpp"

namespace quorvane::shell::gtk {
namespace {

// init_display sets this to the thread that opened the display. Before that it holds a default id,
// which matches no running thread, so no thread counts as main.
std::atomic<std::thread::id> g_main_thread{};

// Runs once: returning G_SOURCE_REMOVE drops the idle source, after which GLib calls delete_boxed
// to free the function.
gboolean run_boxed(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void delete_boxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Anything with a scheme passes unchanged. Anything else is a path under the app origin with its
// leading slashes trimmed, so "/index.html" and "index.html" both become kAppOrigin +
// "/index.html".
std::string address_of(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string_view path = url;
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

// The origin is compared with a "/" after it, so a URI whose host merely begins with the origin's
// text does not count as app content.
bool shows_app_content(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(std::string(kAppOrigin) + "/");
}

// Holds the app only weakly: once the app is gone, send drops the message and still returns
// success. The backlog counts bytes pushed to the hub that the pages have not yet run, and
// when_taken waits for that count to empty.
class GtkChannel final : public Channel {
 public:
  GtkChannel(std::weak_ptr<GtkApp> app, std::uint32_t id) : app_(std::move(app)), id_(id) {}
  Result<void> send(std::string json_text) override {
    if (auto app = app_.lock()) app->channels().push(id_, std::move(json_text), backlog_);
    return {};
  }
  std::size_t backlog() const override { return backlog_->bytes(); }
  void when_taken(std::function<void()> taken) override { backlog_->when_empty(std::move(taken)); }

 private:
  std::weak_ptr<GtkApp> app_;
  std::uint32_t id_;
  // The same backlog goes with every message pushed, so the hub's receipts can pay its bytes back
  // even after this channel object is gone.
  std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
};

// One delivery's script on its way to the pages; each page's run holds a share of it, and the
// last share to go calls `done`.
class PendingDelivery {
 public:
  explicit PendingDelivery(std::function<void()> done) : done_(std::move(done)) {}
  ~PendingDelivery() { done_(); }
  // Copying is deleted and no move is declared, so the only way to share the delivery is through
  // shared_ptr, and done runs once, from the destructor.
  PendingDelivery(const PendingDelivery&) = delete;
  PendingDelivery& operator=(const PendingDelivery&) = delete;

 private:
  std::function<void()> done_;
};

void script_ran(GObject* view, GAsyncResult* result, gpointer data) {
  // The outcome does not matter: a page that failed or went away will never take the messages.
  const ObjectRef<JSCValue> outcome(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
  // Deleting this run's heap-held share may drop the last reference and so call done.
  delete static_cast<std::shared_ptr<PendingDelivery>*>(data);
}

#if QUORVANE_AUTOMATION
// A WebDriver session drives the main window's web view.
WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer data) {
  // Only the window labelled "main" can be driven; without it the session gets no view.
  auto window = static_cast<GtkApp*>(data)->shell_window("main");
  return window ? window->web_view() : nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const Owned<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), app->config().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // sscanf stops at the first part it cannot read, and the parts it does not read stay 0, so "2.1"
  // becomes 2.1.0.
  std::sscanf(app->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), data);
}
#endif

// A top-level window with the settings' title, size, size limits and decorations. GTK holds it
// until it is destroyed.
GtkWindow* new_toplevel(const WindowSettings& settings) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry geometry{};
  int hints = 0;
  // The minimum and maximum hints are set independently. The unset side of a pair gets 0 as its
  // minimum or G_MAXSHORT as its maximum, so a lone max_width of 800 gives a maximum of 800 by
  // G_MAXSHORT.
  if (settings.min_width || settings.min_height) {
    geometry.min_width = settings.min_width.value_or(0);
    geometry.min_height = settings.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = settings.max_width.value_or(G_MAXSHORT);
    geometry.max_height = settings.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  // When no limit is configured, no geometry hints are set at all.
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorations);
  return window;
}

// The square RGBA icon of the settings; a window without one keeps the system's.
void set_icon(GtkWindow* window, const std::vector<std::uint8_t>& rgba, int size) {
  const auto side = static_cast<std::size_t>(size);
  // A zero size, or a buffer that is not exactly size × size × 4 bytes, is ignored; for size 32
  // the buffer must hold 4096 bytes.
  if (side == 0 || rgba.size() != side * side * 4) return;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the settings' vector.
  const OwnedBytes pixels(g_bytes_new(rgba.data(), rgba.size()));
  const ObjectRef<GdkPixbuf> icon(
      gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
  gtk_window_set_icon(window, icon.get());
}

std::string_view ending_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "its web process stopped unexpectedly";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "its web process went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "its web process was ended on request";
  }
  // Reached for any reason that none of the cases names.
  return "its web process ended";
}

// What a window shows once its page has ended too often: no script, nothing it may load, and an
// opaque origin, so it gets neither the page script nor the host's commands.
std::string error_page(const std::string& product) {
  // Shows the same figure, kReloads + 1, that on_web_process_ended writes to stderr when it
  // chooses this page.
  const std::string times = std::to_string(PageReloads::kReloads + 1);
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" "
         "content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         "<title>" +
         product +
         "</title><style>html{background:#fff;color:#111;font:16px sans-serif}"
         "@media (prefers-color-scheme:dark){html{background:#0a0a0a;color:#eee}}"
         "body{margin:48px}</style></head><body><h1>" +
         product + "'s page keeps stopping</h1><p>It stopped " + times +
         " times within a minute, so it is not loaded again. Close " + product +
         " and open it again.</p></body></html>";
}

void show(GtkWindow* window, const WindowSettings& settings) {
  // Maximize and fullscreen are requested before the visibility check, so a window that is not
  // shown here gets them too; only a window shown here can take focus.
  if (settings.maximized) gtk_window_maximize(window);
  if (settings.fullscreen) gtk_window_fullscreen(window);
  if (!settings.visible) return;
  gtk_widget_show_all(GTK_WIDGET(window));
  if (settings.focus) gtk_window_present(window);
}

}  // namespace

bool is_main_thread() {
  return std::this_thread::get_id() == g_main_thread.load();
}

void post_to_main(std::function<void()> work, int priority) {
  // GLib takes ownership of the boxed function: run_boxed calls it once and delete_boxed frees it
  // when the source is removed. The priority sets its place among other sources; ChannelHub passes
  // the idle priority so that calls and replies go first.
  g_idle_add_full(priority, run_boxed, new std::function<void()>(std::move(work)), delete_boxed);
}

Result<void> GtkShellWindow::unminimize() {
  // The captured shared pointer keeps the window alive until the work runs. If window_ is null by
  // then, nothing is done.
  on_main_thread([self = shared_from_this()] {
    if (self->window_) gtk_window_deiconify(self->window_);
  });
  return {};
}

Result<void> GtkShellWindow::set_focus() {
  on_main_thread([self = shared_from_this()] {
    if (self->window_) gtk_window_present(self->window_);
  });
  return {};
}

GtkApp::GtkApp() : store_(make_secret_service_store()) {}

void GtkApp::set_config(ShellConfig config) {
  config_ = std::move(config);
}

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  return shell::app_data_dir(config_.identifier);
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) const {
  return shell_window(label);
}

// Every access to the table, here and elsewhere in the file, takes windows_mutex_.
std::shared_ptr<GtkShellWindow> GtkApp::shell_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// A linear scan that compares web views; it returns null for a view whose window has already left
// the table.
std::shared_ptr<GtkShellWindow> GtkApp::window_of(WebKitWebView* view) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_)
    if (window->web_view() == view) return window;
  return nullptr;
}

std::shared_ptr<Channel> GtkApp::channel(std::uint32_t id) const {
  // The method is const, but the channel needs a weak reference to the app it pushes through,
  // hence the const_pointer_cast.
  return std::make_shared<GtkChannel>(std::const_pointer_cast<GtkApp>(shared_from_this()), id);
}

Result<void> GtkApp::init_display() {
  // Recorded first, so is_main_thread already holds for the rest of the set-up.
  g_main_thread = std::this_thread::get_id();
  if (!config_.identifier.empty()) g_set_prgname(config_.identifier.c_str());
  // Before the toolkit, which opens the session bus as it starts (for its document portal, and
  // the engine for its own): the program outlives its bus from the first moment.
  outlive_the_session_bus();
  // gtk_init_check returns false instead of exiting when no display opens; the message names the
  // display argument when GDK has one.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    return fail(std::string("failed to initialize GTK: cannot open display") +
                (name ? std::string(" ") + name : std::string()));
  }

  // Holds the app weakly. If the app is gone, done runs at once, so the hub's receipt still pays
  // the backlogs and the next slice is posted.
  channels_ = std::make_shared<ChannelHub>(
      [weak = weak_from_this()](std::vector<ChannelHub::Group> groups, std::function<void()> done) {
        if (auto app = weak.lock())
          app->deliver_to_pages(groups, std::move(done));
        else
          done();
      });
  channels_->set_batching(config_.batch_channel_messages);

  context_.reset(webkit_web_context_new());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (const char* scheme : {"quorvane", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  register_schemes(*this, context_.get());
#if QUORVANE_AUTOMATION
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  g_signal_connect(context_.get(), "automation-started", G_CALLBACK(automation_started), this);
#endif
  // One content manager is shared by every web view, so the scripts that run adds reach all
  // windows.
  content_.reset(webkit_user_content_manager_new());
  return {};
}

void GtkApp::deliver_to_pages(const std::vector<ChannelHub::Group>& groups,
                              std::function<void()> done) {
  // Each page gets the groups of the channels its own load made; the rest reach nobody.
  std::vector<std::pair<WebKitWebView*, std::string>> scripts;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) {
      WebKitWebView* view = window->web_view();
      // A page of any other origin never sees channel messages.
      if (!view || !shows_app_content(view)) continue;
      std::string script;
      for (const auto& group : groups) {
        // A group goes only to a window whose current page made that channel.
        if (!window->page_has(group.channel)) continue;
        // Appended piece by piece: a group may hold a message of many megabytes.
        script += script.empty() ? "window.__quorvane&&window.__quorvane.__deliver([[" : ",[";
        script += std::to_string(group.channel);
        script += ',';
        script += group.messages;
        script += ']';
      }
      if (script.empty()) continue;
      script += "])";
      scripts.emplace_back(view, std::move(script));
    }
  }
  // With no page to run it, `done` comes as soon as this share goes.
  const auto pending = std::make_shared<PendingDelivery>(std::move(done));
  // Scripts are evaluated after the lock is released. Each evaluation carries its own heap copy of
  // the shared pointer, freed in script_ran; the local copy goes at return, so done follows the
  // last script to finish.
  for (const auto& [view, script] : scripts)
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, script_ran,
                                        new std::shared_ptr<PendingDelivery>(pending));
}

std::shared_ptr<GtkShellWindow> GtkApp::create_window(const WindowSettings& settings) {
  GtkWindow* window = new_toplevel(settings);
  set_icon(window, config_.icon_rgba, config_.icon_size);
  WebKitWebView* view = new_web_view(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The window enters the table before the signals are connected and the page loads, so window_of
  // finds it from the first load event on.
  auto shell_window = keep_window(settings, window, view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // Only a committed load tells the window that a new page has replaced the old
                     // one.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     if (auto window = static_cast<GtkApp*>(data)->window_of(view))
                       window->load_committed();
                   }),
                   this);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<GtkApp*>(data)->on_web_process_ended(view, reason);
      }),
      this);
  webkit_web_view_load_uri(view, shell_window->page().c_str());
  show(window, settings);
  return shell_window;
}

WebKitWebView* GtkApp::new_web_view(const WindowSettings& settings) {
  bool automated = false;
#if QUORVANE_AUTOMATION
  // Only the window labelled "main" is marked as controlled by automation.
  automated = settings.label == "main";
#endif
  // A floating reference, which the window takes when the view is added to it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                            "user-content-manager", content_.get(),
                                            "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(web_settings, settings.devtools);
  if (settings.background_rgba) {
    const auto& c = *settings.background_rgba;
    // Channels of 0–255 are scaled to GDK's 0–1 range; 128, for example, becomes about 0.502.
    GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }
  return view;
}

void GtkApp::on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  // A window that is closing has been forgotten already: its page is meant to go.
  auto window = window_of(view);
  if (!window) return;
  // The window is told its page is gone before any reload or error page starts.
  window->page_lost();
  std::string line =
      config_.product_name + "'s page ended (" + std::string(ending_of(reason)) + ")";
  // PageReloads decides from the time of this ending: load the page again, show the error page, or
  // leave the view as it is.
  switch (window->reloads().page_ended(PageReloads::Clock::now())) {
    case PageReloads::Answer::reload:
      write_to_stderr(line + "; loading it again\n");
      webkit_web_view_load_uri(view, window->page().c_str());
      return;
    case PageReloads::Answer::error_page:
      write_to_stderr(line + " " + std::to_string(PageReloads::kReloads + 1) +
                      " times within a minute; showing an error page instead\n");
      // Loaded with no base URI, so the page is not on the app origin and gets neither the
      // injected scripts nor channel messages.
      webkit_web_view_load_html(view, error_page(config_.product_name).c_str(), nullptr);
      return;
    case PageReloads::Answer::nothing:
      write_to_stderr(line + "; not loading it again\n");
      return;
  }
}

// The window table holds the window from here until GTK destroys it.
std::shared_ptr<GtkShellWindow> GtkApp::keep_window(const WindowSettings& settings,
                                                    GtkWindow* window, WebKitWebView* view) {
  // The table is keyed by label, so a window with a label already in use replaces the older entry.
  auto shell_window =
      std::make_shared<GtkShellWindow>(settings.label, address_of(settings.url), window, view);
  {
    std::lock_guard lock(windows_mutex_);
    windows_[settings.label] = shell_window;
  }
  struct Destroyed {
    GtkApp* app;
    GtkShellWindow* window;
  };
  // The closure's destroy-notify deletes the Destroyed struct when the handler is disconnected, so
  // each connection frees its own data.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* d = static_cast<Destroyed*>(data);
        d->app->on_window_destroyed(d->window);
      }),
      new Destroyed{this, shell_window.get()},
      [](gpointer data, GClosure*) { delete static_cast<Destroyed*>(data); }, GConnectFlags(0));
  return shell_window;
}

void GtkApp::on_window_destroyed(GtkShellWindow* window) {
  // The table may hold the last reference: the window lives until it has been told to forget.
  std::shared_ptr<GtkShellWindow> removed;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(window->label());
    // The pointer check keeps the destruction of a replaced window from removing the newer window
    // that now holds its label.
    if (it != windows_.end() && it->second.get() == window) {
      removed = std::move(it->second);
      windows_.erase(it);
    }
    // forget runs even for a window that is no longer in the table, and before removed releases
    // what may be the last reference.
    window->forget();
    last = windows_.empty();
  }
  // gtk_main_quit is called outside the lock, once the table is empty, and ends the gtk_main in
  // run.
  if (last) gtk_main_quit();
}

void GtkApp::run() {
  // The shell's own scripts first, then what the facilities added, into the app's own pages only.
  std::vector<std::string> scripts{std::string(page_script())};
  for (auto& script : page_scripts_)
    scripts.push_back(script);
  const std::string allowed = std::string(kAppOrigin) + "/*";
  // The list is null-terminated, so scripts run only in the top frame of pages under the app
  // origin, with the shell's page script first.
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  for (const auto& source : scripts) {
    const Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());
  }

  // The windows come once the loop runs, then the set-up hook.
  post_to_main([this] {
    for (const auto& settings : config_.windows)
      if (settings.create) create_window(settings);
    if (setup_) {
      auto done = setup_(shared_from_this());
      if (!done) std::fprintf(stderr, "set-up failed: %s\n", done.error().c_str());
    }
    std::lock_guard lock(windows_mutex_);
    // If neither the configuration nor the hook made a window, no destroy signal would ever end
    // the loop, so it quits at once.
    if (windows_.empty()) gtk_main_quit();
  });
  gtk_main();
}

}  // namespace quorvane::shell::gtk
