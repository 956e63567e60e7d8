// Ratios measured in one run, each against the same engine without the shell, then the median of
// the runs' ratios:
//  1. process start to the page's own script having run (DOMContentLoaded), against a bare
//     WebKitGTK program that loads the same page from a custom scheme;
//  2. invoke() round trip, against a bare custom-scheme fetch round trip; and, since the bridge is
//     an origin of its own, against a bare fetch of a second scheme, which costs the engine more;
//  3. resident and proportional set sizes of the UI, web and network processes once the page has
//     loaded and settled;
//  4. channel messages per second from the runtime to the page's handler, batching on and off.
// The shell runs the program's own start-up (facilities, states, update check, dispatcher) with
// the bench's commands beside the host's. Run it inside scripts/test-env (it needs a display).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bench_page.hpp"
#include "config/app_config.hpp"
#include "host/dispatcher.hpp"
#include "host/run_app.hpp"
#include "host/shell_settings.hpp"
#include "shell/gtk/builder.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::bench;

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
      figures.report(nlohmann::json::parse(compact(std::get<JsonBody>(call.body).value)));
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
  app->run();
  return 0;
}

// Runs `program` with `mode` (if any) and the time it was started, and gives the JSON line it
// printed.
Json run_child(const char* program, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return nullptr;
  const std::string spawned = std::to_string(now_ns());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (mode)
      execl(program, program, mode, spawned.c_str(), static_cast<char*>(nullptr));
    else
      execl(program, program, spawned.c_str(), static_cast<char*>(nullptr));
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
    return run_shell(std::strcmp(argv[1], "shell") == 0);
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_window needs a display: run it under scripts/test-env\n");
    return 1;
  }
  const int runs = argc == 2 ? std::max(1, std::atoi(argv[1])) : 9;
  Series start, trip, trip_cross_origin, cross_origin_cost;
  std::vector<double> batched, unbatched;
  const char* processes[] = {"ui", "web", "network"};
  Series rss[3], pss[3], pss_all;
  for (int i = 0; i < runs; ++i) {
    // Each program takes each place in the order in turn, so that none always runs first.
    Json bare, bare_cross_origin, shell, plain;
    for (int turn = 0; turn < 4; ++turn) {
      switch ((turn + i) % 4) {
        case 0:
          bare = run_child(QUORVANE_WINDOW_BARE, nullptr);
          break;
        case 1:
          bare_cross_origin = run_child(QUORVANE_WINDOW_BARE, "cross-origin");
          break;
        case 2:
          shell = run_child(argv[0], "shell");
          break;
        default:
          plain = run_child(argv[0], "shell-unbatched");
      }
    }
    for (const Json* got : {&bare, &bare_cross_origin, &shell, &plain})
      if (!got->is_object() || !(*got)["memory"].contains("network")) {
        std::fprintf(stderr, "a run gave no figures\n");
        return 1;
      }
    start.add(shell["first_script_ms"], bare["first_script_ms"]);
    start.add(plain["first_script_ms"], bare["first_script_ms"]);
    trip.add(shell["round_trip_us"], bare["round_trip_us"]);
    trip.add(plain["round_trip_us"], bare["round_trip_us"]);
    trip_cross_origin.add(shell["round_trip_us"], bare_cross_origin["round_trip_us"]);
    trip_cross_origin.add(plain["round_trip_us"], bare_cross_origin["round_trip_us"]);
    cross_origin_cost.add(bare_cross_origin["round_trip_us"], bare["round_trip_us"]);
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
  std::printf("  per run:");
  for (double ratio : trip.ratio)
    std::printf(" %.3f", ratio);
  std::printf(
      "\n  vs a bare fetch of another origin %.1f us  ratio %.3f"
      " (that fetch itself: %.3f x the bare fetch)\n",
      median(trip_cross_origin.bare), median(trip_cross_origin.ratio),
      median(cross_origin_cost.ratio));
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
