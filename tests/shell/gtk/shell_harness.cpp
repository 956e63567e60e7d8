/*
 * Runs a real GTK shell inside the test process. The constructor fills a one-window config whose
 * server answers only "/index.html". run() registers a setup step on the builder, builds the app
 * and runs it. The setup step waits for the page, runs the test body, then destroys the "main"
 * window, and turns any std::exception into a failed setup result. While the body runs, call(),
 * load_html() and load_uri() act on that window's web view and pump the default main context
 * through spin_until() instead of returning to the loop.
 */
#include "shell_harness.hpp"

#include <chrono>
#include <stdexcept>

#include "shell/glib_owned.hpp"

namespace quorvane::testing {

bool display_available() {
  // GTK initialisation is tried once per process; the static keeps the first answer, so later
  // calls neither retry nor initialise again.
  static const bool available = gtk_init_check(nullptr, nullptr);
  return available;
}

ShellHarness::ShellHarness(std::string index_html) {
  config_.product_name = "Quorvane";
  config_.identifier = "app.quorvane.desktop";
  config_.version = "0.1.1";
  config_.windows.push_back({});
  // The page text is moved into the lambda and copied into every answer. Any path but
  // "/index.html", including "/", gets a plain-text 404.
  config_.serve = [page = std::move(index_html)](std::string_view path) {
    shell::gtk::ServedContent content;
    if (path != "/index.html") {
      content.status = 404;
      content.content_type = "text/plain";
      return content;
    }
    content.body = page;
    content.content_type = "text/html";
    return content;
  };
}

// `done` is tested before each pass, so a condition that already holds returns true without
// touching the loop. Each pass runs at most one non-blocking iteration of the default context. It
// sleeps 1 ms only when nothing is pending, so an idle wait does not spin. The deadline is checked
// only after `done` is false, so a limit of 0 still gives one check.
bool ShellHarness::spin_until(const std::function<bool()>& done, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

WebKitWebView* ShellHarness::view() const {
  // Yields null once no "main" window exists, for example after run() has destroyed it.
  auto window = app_->shell_window("main");
  return window ? window->web_view() : nullptr;
}

void ShellHarness::wait_loaded() {
  // Needs both a view and a finished load, within spin_until's default 10-second limit.
  if (!spin_until([&] { return view() && !webkit_web_view_is_loading(view()); }))
    throw std::runtime_error("the page did not load");
}

void ShellHarness::run(const std::function<void(ShellHarness&)>& body) {
  // Runs as the app's setup step. It catches std::exception from the wait or the body, so the
  // window is still destroyed, and hands the message back as the step's failed Result.
  builder_.setup([this, body](const shell::AppHandle&) -> Result<void> {
    std::string failure;
    try {
      wait_loaded();
      body(*this);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (auto window = app_->shell_window("main"))
      gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    if (!failure.empty()) return fail(failure);
    return {};
  });
  // The builder is moved from here, so a harness can run only once.
  auto built = std::move(builder_).build(config_);
  if (!built) throw std::runtime_error("build failed: " + built.error());
  // app_ is set before the built app runs, because the setup step and view() reach the window
  // through it.
  app_ = std::dynamic_pointer_cast<shell::gtk::GtkApp>(built->handle());
  built->run();
}

nlohmann::json ShellHarness::call(const std::string& function_body, int limit_ms) {
  struct Outcome {
    bool done = false;
    std::string json;
    std::string error;
  };
  // The Outcome is shared with the completion callback. The callback owns a separate heap-held
  // shared_ptr and deletes it itself, so the Outcome stays alive even if this call has already
  // thrown on timeout and returned.
  auto outcome = std::make_shared<Outcome>();
  auto* holder = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      view(), function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Outcome>*>(data);
        shell::OwnedError error;
        const shell::ObjectRef<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                  shell::into(error)));
        if (value) {
          // An undefined result, such as a function with no return, becomes the text "null"; so
          // does a value that gives no JSON. parse() below therefore always has text.
          const shell::OwnedText json(
              jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
          (*held)->json = json ? json.get() : "null";
        } else {
          (*held)->error = error ? error->message : "script failed";
        }
        (*held)->done = true;
        delete held;
      },
      holder);
  // The completion callback runs only while the default context is iterated, which spin_until
  // does.
  if (!spin_until([&] { return outcome->done; }, limit_ms))
    throw std::runtime_error("script did not finish: " + function_body);
  if (!outcome->error.empty()) throw std::runtime_error("script failed: " + outcome->error);
  return nlohmann::json::parse(outcome->json);
}

void ShellHarness::load_html(const std::string& html, const std::string& base_uri) {
  webkit_web_view_load_html(view(), html.c_str(), base_uri.c_str());
  // Waits up to 2 s for loading to start, so wait_loaded() does not see the previous page's
  // finished state and return at once. The result is ignored because a quick load may already be
  // over.
  spin_until([&] { return webkit_web_view_is_loading(view()); }, 2000);
  wait_loaded();
}

void ShellHarness::load_uri(const std::string& uri) {
  webkit_web_view_load_uri(view(), uri.c_str());
  spin_until([&] { return webkit_web_view_is_loading(view()); }, 2000);
  wait_loaded();
}

}  // namespace quorvane::testing
