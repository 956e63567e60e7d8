#pragma once
// What the window bench's two programs share: the page's side of the bench, the figures each
// program notes, and how memory is read. Both the shell and the bare program report one JSON line
// on standard output and end.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::bench {

// Round trips are timed in blocks and the median block taken, so that a collection or a stall
// of the machine in one block does not count.
constexpr int kRoundTripBlocks = 15;
constexpr int kRoundTripsPerBlock = 200;
constexpr int kChannelMessages = 20000;
// How long the loaded page rests before memory is read, so that start-up's transient work is over.
constexpr int kSettleMs = 1500;

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the bench started the process (its command line gives it).
inline long long g_spawned_at = 0;

[[noreturn]] inline void report_and_exit(const nlohmann::json& result) {
  std::printf("%s\n", result.dump().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// Resident and proportional set sizes in kB, from the kernel's summary of the process's mappings.
inline nlohmann::json memory_of(pid_t pid) {
  nlohmann::json sizes = nlohmann::json::object();
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) sizes["rss_kb"] = std::stol(line.substr(4));
    if (line.starts_with("Pss:")) sizes["pss_kb"] = std::stol(line.substr(4));
  }
  return sizes;
}

// This process and the engine's web and network processes that it started.
inline nlohmann::json process_memory() {
  nlohmann::json memory = nlohmann::json::object();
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
inline std::string bench_script(const std::string& call, bool with_channel) {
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
         "  const blocks = [];\n"
         "  for (let b = 0; b < " +
         std::to_string(kRoundTripBlocks) +
         "; ++b) {\n"
         "    const block_start = performance.now();\n"
         "    for (let i = 0; i < " +
         std::to_string(kRoundTripsPerBlock) +
         "; ++i) await call('bench_echo', {i});\n"
         "    blocks.push((performance.now() - block_start) * 1000 / " +
         std::to_string(kRoundTripsPerBlock) +
         ");\n"
         "  }\n"
         "  blocks.sort((a, b) => a - b);\n"
         "  const round_trip_us = blocks[blocks.length >> 1];\n"
         "  let start = 0, per_second = null;\n" +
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
  nlohmann::json first_script_ms;
  nlohmann::json memory;

  // The page's report with the figures noted here; ends the process.
  [[noreturn]] void report(nlohmann::json result) const {
    result["first_script_ms"] = first_script_ms;
    result["memory"] = memory;
    report_and_exit(result);
  }
};

}  // namespace quorvane::bench
