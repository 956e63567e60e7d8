// A large store_write call made by the page of the real program's window, from the engine's
// request to the reply: the peak of the host's resident memory over the call's body size, the
// engine's own copies of the body included. A call the store refuses (100 MB by default) and one
// it takes (its largest text, whose peak includes the Secret Service's copies).
//
//   bench_call_body_window [megabytes of the refused call, default 100]
//
// Run it inside scripts/test-env (it needs a display, WebKitWebDriver and the keyring).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "shell/secret_store.hpp"
#include "support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quorvane::testing::WebDriverSession;

long status_bytes(int pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size())) * 1024;
  return -1;
}

bool reset_peak(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

// Makes the text in the page ahead of the call, so that only the call is measured.
const char* kPrepareScript = R"(
  const [length] = arguments;
  window.__text = 'x'.repeat(length);
  return window.__text.length;
)";
const char* kSendScript = R"(
  try {
    await window.__quorvane.invoke('store_write', {value: window.__text});
    return 'stored';
  } catch (error) {
    return String(error);
  }
)";

void measure(WebDriverSession& session, int host, std::size_t text_bytes) {
  session.await_script(kPrepareScript, json::array({text_bytes}));
  const long before = status_bytes(host, "VmRSS:");
  if (!reset_peak(host)) {
    std::printf("the host's peak memory cannot be reset here\n");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = session.await_script(kSendScript).get<std::string>();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long peak = status_bytes(host, "VmHWM:");
  const double body = static_cast<double>(text_bytes + std::string(R"({"value":""})").size());
  std::printf("store_write %6.1f MB: %-8s %6.0f ms, host peak %7.1f MB = %4.2f times the body\n",
              body / 1e6, reply == "stored" ? "stored" : "refused", ms, (peak - before) / 1e6,
              static_cast<double>(peak - before) / body);
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 100;
  if (!WebDriverSession::available()) {
    std::fprintf(stderr, "bench_call_body_window: WebKitWebDriver is not installed\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "quorvane-bench-body.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const fs::path host_pid = root / "host-pid";
  // The host asks the login shell for its PATH once, at its first agent command: the shell's
  // parent is the host.
  write_script(root / "login-shell",
               "echo $PPID > '" + host_pid.string() + "'\nPATH=/usr/bin:/bin\neval \"$2\"\n");
  ::setenv("SHELL", (root / "login-shell").c_str(), 1);

  int status = 0;
  try {
    // Each call in a program of its own, so that neither finds memory the other left.
    for (std::size_t text_bytes :
         {static_cast<std::size_t>(megabytes * 1e6), quorvane::shell::kLargestStoredText}) {
      fs::remove(host_pid);
      auto session = WebDriverSession::start(QUORVANE_AUTOMATION_PROGRAM);
      session->await_script("return await window.__quorvane.invoke('agent_status', {});");
      int host = 0;
      std::ifstream(host_pid) >> host;
      if (host <= 0) throw std::runtime_error("the host's pid was not found");
      measure(*session, host, text_bytes);
      session->await_script("return await window.__quorvane.invoke('store_write', {value: null});");
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_call_body_window: %s\n", error.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
