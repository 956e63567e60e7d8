// Ratios measured in one run, each against the same engine without the shell:
//  1. process start to the page's own script having run (DOMContentLoaded), against a bare
//     WebKitGTK program that loads the same page from a custom scheme;
//  2. invoke() round trip, against a bare custom-scheme fetch round trip;
//  3. channel messages per second from the runtime to the page's handler, batching on and off.
// Run it inside scripts/test-env (it needs a display).

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "config/app_config.hpp"
#include "host/dispatcher.hpp"
#include "host/run_app.hpp"
#include "shell/gtk/builder.hpp"

namespace {

using namespace quorvane;

constexpr int kRoundTrips = 3000;
constexpr int kChannelMessages = 20000;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long g_spawned_at = 0;

[[noreturn]] void report_and_exit(const Json& result) {
  std::printf("%s\n", compact(result).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// The page's side: once the page's own script has run, say so, time round trips of `call`, and
// (with the shell) the channel; then report.
std::string bench_script(const std::string& call, bool with_channel) {
  return "(() => { if (location.pathname !== '/index.html' && location.pathname !== '/') return;\n"
         "const call = " +
         call +
         ";\n"
         "document.addEventListener('DOMContentLoaded', async () => {\n"
         "  await call('bench_ready', {});\n"
         "  for (let i = 0; i < 50; ++i) await call('bench_echo', {i});\n"
         "  let start = performance.now();\n"
         "  for (let i = 0; i < " +
         std::to_string(kRoundTrips) +
         "; ++i) await call('bench_echo', {i});\n"
         "  const round_trip_us = (performance.now() - start) * 1000 / " +
         std::to_string(kRoundTrips) +
         ";\n"
         "  let per_second = null;\n" +
         (with_channel ? "  const total = " + std::to_string(kChannelMessages) +
                             ";\n"
                             "  let seen = 0, done;\n"
                             "  const finished = new Promise(r => done = r);\n"
                             "  const channel = new window.__quorvane.Channel(m => { if (++seen "
                             "=== total) done(); });\n"
                             "  start = performance.now();\n"
                             "  await call('bench_stream', {channel, count: total});\n"
                             "  await finished;\n"
                             "  per_second = total * 1000 / (performance.now() - start);\n"
                       : std::string()) +
         "  await call('bench_report', {round_trip_us, per_second});\n"
         "}); })();";
}

// The program's own start-up with the bench's commands beside the host's.
int run_shell(bool batching) {
  shell::gtk::Builder builder;
  struct Script : shell::gtk::Facility {
    Result<void> set_up(shell::gtk::FacilityContext& context) override {
      context.add_page_script(
          bench_script("(name, args) => window.__quorvane.invoke(name, args)", true));
      return {};
    }
  };
  builder.facility(std::make_shared<Script>());
  Json first_script_ms;
  builder.command_handler([&](shell::CommandCall& call) {
    if (call.name == "bench_ready") {
      first_script_ms = (now_ns() - g_spawned_at) / 1e6;
    } else if (call.name == "bench_stream") {
      const Json& args = std::get<JsonBody>(call.body).value;
      auto channel = call.app->channel(std::stoul(args["channel"].get<std::string>().substr(12)));
      int count = args["count"];
      std::thread([channel, count] {
        for (int i = 0; i < count; ++i)
          (void)channel->send("{\"n\":" + std::to_string(i) + "}");
      }).detach();
    } else if (call.name == "bench_report") {
      Json result = std::get<JsonBody>(call.body).value;
      result["first_script_ms"] = first_script_ms;
      report_and_exit(result);
    } else if (call.name != "bench_echo") {
      return host::dispatch_command(call);
    }
    call.reply.succeed("null");
    return true;
  });
  auto context =
      host::detail::configure_on_thread(config::embedded_interface_files(), config::app_context);
  auto settings =
      shell::gtk::shell_config(std::make_shared<const config::AppContext>(std::move(context)));
  if (!settings) return 1;
  settings->batch_channel_messages = batching;
  auto app = std::move(builder).build(std::move(*settings));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  return app->run();
}

// The bare program: one window, one web view, the same page from a custom scheme.
struct Bare {
  config::InterfaceFileTable files = config::embedded_interface_files();
  Json first_script_ms;
};

void bare_finish(WebKitURISchemeRequest* request, std::string body, const char* type) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void bare_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with("/__bench/")) {
    std::string name = path.substr(9);
    if (name == "bench_ready") bare->first_script_ms = (now_ns() - g_spawned_at) / 1e6;
    if (name == "bench_report") {
      GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
      std::string body;
      char buffer[4096];
      for (gssize got;
           (got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0;)
        body.append(buffer, got);
      g_object_unref(in);
      Json result = Json::parse(body);
      result["first_script_ms"] = bare->first_script_ms;
      report_and_exit(result);
    }
    bare_finish(request, "null", "application/json");
    return;
  }
  if (path == "/") path = "/index.html";
  auto body = bare->files.get(path);
  if (!body) body = bare->files.get("/index.html");
  bare_finish(request, std::move(*body), std::string(config::content_type_for(path)).c_str());
}

int run_bare() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  auto* bare = new Bare;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), "app");
  webkit_web_context_register_uri_scheme(context, "app", bare_request, bare, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bench_script(
      "(name, args) => fetch('app://localhost/__bench/' + name, {method: 'POST', "
      "body: JSON.stringify(args), headers: {'Content-Type': 'application/json'}})"
      ".then(r => r.json())",
      false);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Runs this program in `mode` and gives the JSON line it printed.
Json run_child(const char* self, const std::string& mode) {
  int out[2];
  if (pipe(out) != 0) return nullptr;
  const std::string spawned = std::to_string(now_ns());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self, self, mode.c_str(), spawned.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  auto line = text.substr(0, text.find('\n'));
  return line.empty() ? Json() : Json::parse(line, nullptr, false);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    g_spawned_at = std::stoll(argv[2]);
    if (std::strcmp(argv[1], "bare") == 0) return run_bare();
    return run_shell(std::strcmp(argv[1], "shell") == 0);
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_window needs a display: run it under scripts/test-env\n");
    return 1;
  }
  const int runs = argc == 2 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> bare_start, shell_start, bare_trip, shell_trip, batched, unbatched;
  for (int i = 0; i < runs; ++i) {
    Json bare = run_child(argv[0], "bare");
    Json shell = run_child(argv[0], "shell");
    Json plain = run_child(argv[0], "shell-unbatched");
    for (const Json* got : {&bare, &shell, &plain})
      if (!got->is_object()) {
        std::fprintf(stderr, "a run gave no figures\n");
        return 1;
      }
    bare_start.push_back(bare["first_script_ms"]);
    bare_trip.push_back(bare["round_trip_us"]);
    shell_start.push_back(shell["first_script_ms"]);
    shell_start.push_back(plain["first_script_ms"]);
    shell_trip.push_back(shell["round_trip_us"]);
    shell_trip.push_back(plain["round_trip_us"]);
    batched.push_back(shell["per_second"]);
    unbatched.push_back(plain["per_second"]);
  }
  const double start_ratio = median(shell_start) / median(bare_start);
  const double trip_ratio = median(shell_trip) / median(bare_trip);
  std::printf("window shell, medians of %d runs\n", runs);
  std::printf("start to first script:  %.1f ms vs bare %.1f ms  ratio %.3f (goal <= 1.10)\n",
              median(shell_start), median(bare_start), start_ratio);
  std::printf("invoke round trip:      %.1f us vs bare fetch %.1f us  ratio %.3f (goal <= 1.20)\n",
              median(shell_trip), median(bare_trip), trip_ratio);
  std::printf("channel throughput:     %.0f msg/s batched, %.0f msg/s unbatched (%.1fx)\n",
              median(batched), median(unbatched), median(batched) / median(unbatched));
  return 0;
}
