// Ratios measured in one run, each against the same engine without the shell, then the median of
// the runs' ratios:
//  1. process start to the page's own script having run (DOMContentLoaded), against a bare
//     WebKitGTK program that loads the same page from a custom scheme;
//  2. invoke() round trip, against a bare custom-scheme fetch round trip;
//  3. resident and proportional set sizes of the UI, web and network processes once the page has
//     loaded and settled;
//  4. channel messages per second from the runtime to the page's handler, batching on and off.
// The shell runs the program's own start-up (facilities, states, update check, dispatcher) with
// the bench's commands beside the host's. Run it inside scripts/test-env (it needs a display).

#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "config/app_config.hpp"
#include "host/dispatcher.hpp"
#include "host/run_app.hpp"
#include "host/shell_settings.hpp"
#include "shell/gtk/builder.hpp"

namespace {

using namespace quorvane;

constexpr int kRoundTrips = 3000;
constexpr int kChannelMessages = 20000;
// How long the loaded page rests before memory is read, so that start-up's transient work is over.
constexpr int kSettleMs = 1500;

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

// Resident and proportional set sizes in kB, from the kernel's summary of the process's mappings.
Json memory_of(pid_t pid) {
  Json sizes = Json::object();
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) sizes["rss_kb"] = std::stol(line.substr(4));
    if (line.starts_with("Pss:")) sizes["pss_kb"] = std::stol(line.substr(4));
  }
  return sizes;
}

// This process and the engine's web and network processes that it started.
Json process_memory() {
  Json memory = Json::object();
  memory["ui"] = memory_of(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return memory;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + name_end + 4) != getpid()) continue;
    std::ifstream cmdline(dir + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (program.ends_with("/WebKitWebProcess")) memory["web"] = memory_of(pid);
    if (program.ends_with("/WebKitNetworkProcess")) memory["network"] = memory_of(pid);
  }
  closedir(proc);
  return memory;
}

// The page's side: once the page's own script has run, say so; once it has loaded and rested,
// have memory read; time round trips of `call`, and (with the shell) the channel; then report.
std::string bench_script(const std::string& call, bool with_channel) {
  return "(() => { if (location.pathname !== '/index.html' && location.pathname !== '/') return;\n"
         "const call = " +
         call +
         ";\n"
         "document.addEventListener('DOMContentLoaded', async () => {\n"
         "  await call('bench_ready', {});\n"
         "  if (document.readyState !== 'complete')\n"
         "    await new Promise(r => addEventListener('load', r, {once: true}));\n"
         "  await new Promise(r => setTimeout(r, " +
         std::to_string(kSettleMs) +
         "));\n"
         "  await call('bench_memory', {});\n"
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

// What both programs note before they report.
struct Figures {
  Json first_script_ms;
  Json memory;

  // The page's report with the figures noted here; ends the process.
  [[noreturn]] void report(Json result) const {
    result["first_script_ms"] = first_script_ms;
    result["memory"] = memory;
    report_and_exit(result);
  }
};

// The program's own start-up with the bench's commands beside the host's.
int run_shell(bool batching) {
  shell::gtk::Builder builder = host::detail::program_builder();
  struct Script : shell::gtk::Facility {
    Result<void> set_up(shell::gtk::FacilityContext& context) override {
      context.add_page_script(
          bench_script("(name, args) => window.__quorvane.invoke(name, args)", true));
      return {};
    }
  };
  builder.facility(std::make_shared<Script>());
  Figures figures;
  builder.command_handler([&](shell::CommandCall& call) {
    if (call.name == "bench_ready") {
      figures.first_script_ms = (now_ns() - g_spawned_at) / 1e6;
    } else if (call.name == "bench_memory") {
      figures.memory = process_memory();
    } else if (call.name == "bench_stream") {
      const Json& args = std::get<JsonBody>(call.body).value;
      auto channel = call.app->channel(std::stoul(args["channel"].get<std::string>().substr(12)));
      int count = args["count"];
      std::thread([channel, count] {
        for (int i = 0; i < count; ++i)
          (void)channel->send("{\"n\":" + std::to_string(i) + "}");
      }).detach();
    } else if (call.name == "bench_report") {
      figures.report(std::get<JsonBody>(call.body).value);
    } else if (call.name != "bench_echo") {
      return host::dispatch_command(call);
    }
    call.reply.succeed("null");
    return true;
  });
  auto context = host::detail::configure_on_thread(host::interface_files(), config::app_context);
  auto settings = host::shell_settings(std::move(context));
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
  Figures figures;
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
    if (name == "bench_ready") bare->figures.first_script_ms = (now_ns() - g_spawned_at) / 1e6;
    if (name == "bench_memory") bare->figures.memory = process_memory();
    if (name == "bench_report") {
      GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
      std::string body;
      char buffer[4096];
      for (gssize got;
           (got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0;)
        body.append(buffer, got);
      g_object_unref(in);
      bare->figures.report(Json::parse(body));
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

// One figure of the runs: the shell's and the bare program's values, and their ratio per run.
struct Series {
  std::vector<double> shell, bare, ratio;
  void add(double shell_value, double bare_value) {
    shell.push_back(shell_value);
    bare.push_back(bare_value);
    ratio.push_back(shell_value / bare_value);
  }
};

double kb(const Json& run, const char* process, const char* size) {
  return run["memory"][process][size].get<double>();
}

void print_memory(const char* label, const Series& series) {
  std::printf("  %-22s %7.1f MB vs bare %7.1f MB  ratio %.3f\n", label, median(series.shell) / 1024,
              median(series.bare) / 1024, median(series.ratio));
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
  Series start, trip;
  std::vector<double> batched, unbatched;
  const char* processes[] = {"ui", "web", "network"};
  Series rss[3], pss[3], pss_all;
  for (int i = 0; i < runs; ++i) {
    Json bare = run_child(argv[0], "bare");
    Json shell = run_child(argv[0], "shell");
    Json plain = run_child(argv[0], "shell-unbatched");
    for (const Json* got : {&bare, &shell, &plain})
      if (!got->is_object() || !(*got)["memory"].contains("network")) {
        std::fprintf(stderr, "a run gave no figures\n");
        return 1;
      }
    start.add(shell["first_script_ms"], bare["first_script_ms"]);
    start.add(plain["first_script_ms"], bare["first_script_ms"]);
    trip.add(shell["round_trip_us"], bare["round_trip_us"]);
    trip.add(plain["round_trip_us"], bare["round_trip_us"]);
    batched.push_back(shell["per_second"]);
    unbatched.push_back(plain["per_second"]);
    double shell_total = 0, bare_total = 0;
    for (int p = 0; p < 3; ++p) {
      rss[p].add(kb(shell, processes[p], "rss_kb"), kb(bare, processes[p], "rss_kb"));
      pss[p].add(kb(shell, processes[p], "pss_kb"), kb(bare, processes[p], "pss_kb"));
      shell_total += kb(shell, processes[p], "pss_kb");
      bare_total += kb(bare, processes[p], "pss_kb");
    }
    pss_all.add(shell_total, bare_total);
  }
  std::printf("window shell, medians of %d runs (ratios per run, then their median)\n", runs);
  std::printf("start to first script:  %.1f ms vs bare %.1f ms  ratio %.3f (goal <= 1.10)\n",
              median(start.shell), median(start.bare), median(start.ratio));
  std::printf("invoke round trip:      %.1f us vs bare fetch %.1f us  ratio %.3f (goal <= 1.10)\n",
              median(trip.shell), median(trip.bare), median(trip.ratio));
  std::printf("memory once the page has loaded and rested %d ms:\n", kSettleMs);
  print_memory("UI process RSS", rss[0]);
  print_memory("UI process PSS", pss[0]);
  print_memory("web process RSS", rss[1]);
  print_memory("web process PSS", pss[1]);
  print_memory("network process RSS", rss[2]);
  print_memory("network process PSS", pss[2]);
  print_memory("all three PSS", pss_all);
  std::printf("  (goal: UI process RSS ratio <= 1.03)\n");
  std::printf("channel throughput:     %.0f msg/s batched, %.0f msg/s unbatched (%.1fx)\n",
              median(batched), median(unbatched), median(batched) / median(unbatched));
  return 0;
}
