// An agent program that writes without pause, run from the page of the real program's window.
// Prints, measured in one run:
//  - the median round trip of another command during the flood, as a ratio to its idle figure
//    (an inline command and one that runs as a task);
//  - the median time from agent_stop to the run's exit event;
//  - the growth of the host's resident memory over the flood;
//  - the lines per second that reach the page's handler.
//
//   bench_flood [seconds of flood, default 30]
//
// Run it inside scripts/test-env (it needs a display and WebKitWebDriver).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::testing::WebDriverSession;

constexpr int kRoundTripBatches = 30;
constexpr int kStopRounds = 7;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

// The host's resident memory in bytes.
long resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

// Median round trips, in microseconds, of an inline command and of a task command. The page's
// clock counts whole milliseconds, so calls are timed ten at a time.
const char* kRoundTripsScript = R"(
  const [batches] = arguments;
  const median = async (name, args) => {
    const times = [];
    for (let b = 0; b < batches; ++b) {
      const start = performance.now();
      for (let i = 0; i < 10; ++i) {
        try { await window.__quorvane.invoke(name, args); } catch (error) {}
      }
      times.push((performance.now() - start) * 100);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
  return {inline: await median('agent_stop', {run: 999999999}),
          task: await median('oauth_code', {})};
)";

// Starts a flooding run; resolves once lines flow. The page keeps the tally.
const char* kStartFloodScript = R"(
  const [request] = arguments;
  const flood = window.__flood = {lines: 0, exit: null};
  let flowing;
  const started = new Promise((resolve) => (flowing = resolve));
  flood.ended = new Promise((resolve) => {
    const channel = new window.__quorvane.Channel((message) => {
      if (message.type === 'exit') { flood.exit = performance.now(); resolve(); }
      else if (++flood.lines === 1000) flowing();
    });
    window.__quorvane.invoke('agent_start', {request, onOutput: channel})
        .then((id) => (flood.id = id));
  });
  await started;
  flood.since = performance.now();
  flood.linesSince = flood.lines;
  return flood.id;
)";

const char* kLinesPerSecondScript = R"(
  const flood = window.__flood;
  return (flood.lines - flood.linesSince) * 1000 / (performance.now() - flood.since);
)";

// Stops the flood and gives the milliseconds until its exit event.
const char* kStopScript = R"(
  const flood = window.__flood;
  const asked = performance.now();
  await window.__quorvane.invoke('agent_stop', {run: flood.id});
  await flood.ended;
  return flood.exit - asked;
)";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int flood_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (!WebDriverSession::available()) {
    std::fprintf(stderr, "bench_flood: WebKitWebDriver is not installed\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "quorvane-bench-flood.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "bin");
  const fs::path host_pid = root / "host-pid";
  write_script(root / "login-shell",
               "PATH='" + (root / "bin").string() + ":/usr/bin:/bin'\neval \"$2\"\n");
  // Agent-like JSON lines, as fast as the pipe takes them.
  write_script(root / "bin" / "claude",
               "cat > /dev/null\necho $PPID > '" + host_pid.string() +
                   "'\nexec yes '{\"type\":\"stream_event\",\"event\":{\"delta\":\"ok\"}}'\n");
  ::setenv("SHELL", (root / "login-shell").c_str(), 1);
  const json request = {{"instructions", "Be brief."},
                        {"prompt", "flood"},
                        {"provider", "claude"},
                        {"serverUrl", "https://quorvane.app/desktop/mcp"},
                        {"token", "bench-token"}};

  int status = 0;
  try {
    auto session = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
    const json idle = session->await_script(kRoundTripsScript, json::array({kRoundTripBatches}));

    session->await_script(kStartFloodScript, json::array({request}));
    int host = 0;
    std::ifstream(host_pid) >> host;
    const json flooded = session->await_script(kRoundTripsScript, json::array({kRoundTripBatches}));

    // Memory over the flood, sampled every half second.
    const long before = resident_bytes(host);
    long peak = before;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(flood_seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      peak = std::max(peak, resident_bytes(host));
    }
    const double lines_per_second = session->await_script(kLinesPerSecondScript).get<double>();

    std::vector<double> stop_ms;
    stop_ms.push_back(session->await_script(kStopScript).get<double>());
    for (int round = 1; round < kStopRounds; ++round) {
      session->await_script(kStartFloodScript, json::array({request}));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_ms.push_back(session->await_script(kStopScript).get<double>());
    }

    const double inline_ratio = flooded["inline"].get<double>() / idle["inline"].get<double>();
    const double task_ratio = flooded["task"].get<double>() / idle["task"].get<double>();
    const double growth_mb = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    const double stop_median = median(stop_ms);
    std::printf("round trip, inline command: idle %.0f us, flood %.0f us, ratio %.2f (goal <= 3)\n",
                idle["inline"].get<double>(), flooded["inline"].get<double>(), inline_ratio);
    std::printf("round trip, task command:   idle %.0f us, flood %.0f us, ratio %.2f (goal <= 3)\n",
                idle["task"].get<double>(), flooded["task"].get<double>(), task_ratio);
    std::printf("agent_stop to exit event:   median %.1f ms over %d runs (goal <= 500 ms)\n",
                stop_median, kStopRounds);
    std::printf("host resident memory:       %.1f MB, growth %.1f MB over %d s (goal <= 64 MB)\n",
                static_cast<double>(before) / (1024.0 * 1024.0), growth_mb, flood_seconds);
    std::printf("lines to the page handler:  %.0f per second\n", lines_per_second);
    const bool met = inline_ratio <= 3 && task_ratio <= 3 && stop_median <= 500 && growth_mb <= 64;
    std::printf("goals %s\n", met ? "met" : "NOT met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_flood: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
