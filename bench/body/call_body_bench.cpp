// What a call's body costs on its way from the request's body stream (as the engine hands it to
// the bridge) through the parser and the dispatcher to the reply. Prints, each measured in a
// process of its own:
//  - nested bodies "[[[…]]]" 40,000 and 80,000 deep, as store_read's body and as store_write's
//    value: the time to the reply (best of five) and the growth of resident memory at its peak;
//  - a large store_write call (100 MB by default; the store refuses a text of that size) and one
//    the store takes (its largest text): the peak of resident memory over the body's size, the
//    body itself included; the second one's peak includes the Secret Service's own copies.
//
//   bench_call_body [megabytes of the large call, default 100]
//
// Run it inside scripts/test-env: the second large call goes to the Secret Service.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <gio/gio.h>

#include "host/dispatcher.hpp"
#include "shell/glib_owned.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/secret_store.hpp"

namespace {

using namespace quorvane;

long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size())) * 1024;
  return -1;
}

// Resets the peak of resident memory to what is resident now; false where the system refuses.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

struct Figures {
  double seconds = 0;
  long peak_growth = -1;  // bytes above the resident memory before the work
  bool ok = false;
};

// Runs `work` in a child process, so that each figure starts from the same clean process; `work`
// tells whether its call was answered as expected.
Figures in_child(const std::function<bool()>& work) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    Figures f;
    const long before = status_bytes("VmRSS:");
    const bool peak_known = reset_peak();
    const auto start = std::chrono::steady_clock::now();
    f.ok = work();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (peak_known) f.peak_growth = status_bytes("VmHWM:") - before;
    (void)!::write(out[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(out[1]);
  Figures f;
  if (::read(out[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

// The body read from a stream over `bytes`, as the bridge reads the engine's.
auto body_of(GBytes* bytes) {
  const shell::ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  return shell::gtk::read_call_body(stream.get(), "application/json");
}

// One call as the bridge makes it: the body from a stream over `bytes`, then the dispatcher.
shell::Reply call(const shell::AppHandle& app, const std::string& name, GBytes* bytes) {
  auto body = body_of(bytes);
  if (!body) return {false, json_string(body.error())};
  shell::Reply reply;
  shell::CommandCall command{name, std::move(*body), app,
                             shell::ReplySlot([&reply](shell::Reply r) { reply = std::move(r); })};
  if (!host::dispatch_command(command)) return {false, "not taken"};
  return reply;
}

shell::OwnedBytes bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return shell::OwnedBytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
}

void nested(int depth, bool as_value) {
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  const std::string text = as_value ? R"({"value":)" + arrays + "}" : arrays;
  const std::string name = as_value ? "store_write" : "store_read";
  Figures best;
  for (int round = 0; round < 5; ++round) {
    Figures f = in_child([&] {
      auto app = std::make_shared<shell::HeadlessApp>(std::make_unique<shell::NoCredentialStore>());
      const shell::OwnedBytes bytes(g_bytes_new(text.data(), text.size()));
      const shell::Reply reply = call(app, name, bytes.get());
      return as_value ? !reply.ok : reply.ok;
    });
    if (round == 0 || f.seconds < best.seconds) best.seconds = f.seconds;
    best.peak_growth = std::max(best.peak_growth, f.peak_growth);
    best.ok = round == 0 ? f.ok : best.ok && f.ok;
  }
  std::printf("%-12s %7d deep (%6.0f KB): %8.2f ms, peak growth %6.2f MB (%5.1f per body byte)%s\n",
              name.c_str(), depth, text.size() / 1e3, best.seconds * 1e3, best.peak_growth / 1e6,
              double(best.peak_growth) / double(text.size()),
              best.ok ? "" : "  [unexpected reply]");
}

// The body is made inside the measured process before the peak is reset, as the engine holds
// it before the bridge reads it; the figure counts it too.
void large(std::size_t text_bytes) {
  Figures f;
  std::size_t body_size = 0;
  bool store_there = true;
  int out[2];
  if (::pipe(out) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    auto app =
        std::make_shared<shell::HeadlessApp>(shell::make_secret_service_store("bench-call-body"));
    const bool reachable = bool(app->credential_store().remove());
    const long before = status_bytes("VmRSS:");
    std::string text = R"({"value":")" + std::string(text_bytes, 'x') + R"("})";
    const std::size_t size = text.size();
    shell::OwnedBytes bytes = bytes_of(std::move(text));
    const bool peak_known = reset_peak();
    const auto start = std::chrono::steady_clock::now();
    const shell::Reply reply = call(app, "store_write", bytes.get());
    Figures r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes.reset();  // here, as this process ends without unwinding
    r.ok = reply.ok == (text_bytes <= shell::kLargestStoredText);
    if (peak_known) r.peak_growth = status_bytes("VmHWM:") - before;
    (void)app->credential_store().remove();
    (void)!::write(out[1], &r, sizeof r);
    (void)!::write(out[1], &size, sizeof size);
    (void)!::write(out[1], &reachable, sizeof reachable);
    ::_exit(0);
  }
  ::close(out[1]);
  if (::read(out[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f) ||
      ::read(out[0], &body_size, sizeof body_size) != static_cast<ssize_t>(sizeof body_size) ||
      ::read(out[0], &store_there, sizeof store_there) != static_cast<ssize_t>(sizeof store_there))
    f = {};
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  if (!store_there) {
    std::printf("store_write %7.1f MB: no Secret Service here (run inside scripts/test-env)\n",
                text_bytes / 1e6);
    return;
  }
  std::printf("store_write %7.1f MB (%s): %8.0f ms, peak %7.1f MB = %4.2f times the body%s\n",
              body_size / 1e6, text_bytes > shell::kLargestStoredText ? "refused" : "stored",
              f.seconds * 1e3, f.peak_growth / 1e6, double(f.peak_growth) / double(body_size),
              f.ok ? "" : "  [unexpected reply]");
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 100;
  if (!reset_peak()) std::printf("(the peak of resident memory cannot be reset here: no peaks)\n");
  std::printf("Nested bodies, from the body stream to the reply:\n");
  for (int depth : {40000, 80000}) {
    nested(depth, false);
    nested(depth, true);
  }
  std::printf("Large calls, peak resident memory over the body (the body included):\n");
  large(static_cast<std::size_t>(megabytes * 1e6));
  large(shell::kLargestStoredText);
  return 0;
}
