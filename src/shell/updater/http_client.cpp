#include "shell/updater/http_client.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/url.hpp"

namespace quorvane::shell::updater {
namespace {

constexpr int kMaxRedirects = 10;

struct Reach {
  std::string scheme;
  bool loopback = false;
};

Result<Reach> reach_of(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("the address " + std::string(text) + " cannot be read");
  Reach reach{std::string(parsed->scheme()), url::is_loopback_host(parsed->host_text())};
  if (reach.scheme == "https" || (reach.scheme == "http" && reach.loopback)) return reach;
  return fail("the updater only fetches https addresses, not " + std::string(text));
}

// GLib's reference-counted and owned values, let go of when they go.
template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// The session's work runs in a main context of this thread's own, never in the window's.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  GMainContext* context_;
};

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Gives a transfer up, through its cancellable, when it runs past its time limit or moves less
// than its floor within a window. It watches from a thread of its own, as the transfer blocks.
class Pace {
 public:
  Pace(const HttpLimits& limits, std::string url) : cancellable_(g_cancellable_new()) {
    const bool floor = limits.floor_bytes > 0 && limits.floor_window.count() > 0;
    if (limits.time_limit.count() <= 0 && !floor) return;
    thread_ =
        std::thread([this, limits, floor, url = std::move(url)] { watch(limits, floor, url); });
  }
  ~Pace() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    g_object_unref(cancellable_);
  }
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  void moved(std::size_t bytes) { moved_ += bytes; }
  // Why the transfer was given up, when it was.
  std::optional<std::string> verdict() const {
    std::lock_guard lock(mutex_);
    return verdict_;
  }

 private:
  static constexpr int kStepsPerWindow = 12;
  using Clock = std::chrono::steady_clock;

  void watch(const HttpLimits& limits, bool floor, const std::string& url) {
    const auto start = Clock::now();
    const auto deadline =
        limits.time_limit.count() > 0 ? start + limits.time_limit : Clock::time_point::max();
    const auto step = std::max(limits.floor_window / kStepsPerWindow, std::chrono::milliseconds(1));
    auto next = floor ? start + step : Clock::time_point::max();
    // The bytes moved at each step of the last window, oldest first.
    std::deque<std::uint64_t> moved{0};
    std::unique_lock lock(mutex_);
    for (;;) {
      if (wake_.wait_until(lock, std::min(deadline, next), [&] { return done_; })) return;
      const auto now = Clock::now();
      if (now >= deadline) {
        verdict_ =
            "the answer from " + url + " did not come within " + duration_text(limits.time_limit);
        break;
      }
      if (now < next) continue;
      next += step;
      moved.push_back(moved_);
      if (moved.size() <= kStepsPerWindow) continue;
      if (moved.back() - moved.front() < limits.floor_bytes) {
        verdict_ = "the answer from " + url + " came slower than " +
                   std::to_string(limits.floor_bytes) + " bytes in " +
                   duration_text(limits.floor_window);
        break;
      }
      moved.pop_front();
    }
    lock.unlock();
    g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::atomic<std::uint64_t> moved_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::optional<std::string> verdict_;
  std::thread thread_;
};

struct Exchange {
  Owned<SoupMessage> message;
  Owned<GInputStream> body;
};

// One request without following redirects; the status and headers have arrived.
Result<Exchange> send(SoupSession* session, const std::string& url, std::string_view accept,
                      const Pace& pace) {
  Owned<SoupMessage> message(soup_message_new("GET", url.c_str()));
  if (!message) return fail("the address " + url + " cannot be read");
  soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Accept",
                               std::string(accept).c_str());
  GError* raw_error = nullptr;
  Owned<GInputStream> body(
      soup_session_send(session, message.get(), pace.cancellable(), &raw_error));
  OwnedError error(raw_error);
  if (auto verdict = pace.verdict()) return fail(*verdict);
  if (!body) return fail("no answer from " + url + ": " + (error ? error->message : "no reply"));
  return Exchange{std::move(message), std::move(body)};
}

// Where a redirect leads, when it leads to https.
Result<std::string> redirect_target(SoupMessage* message, const std::string& from) {
  const char* location =
      soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
  if (!location) return fail("no answer from " + from + ": a redirect without a target");
  auto base = url::parse(from);
  auto target = base ? url::parse(location, &*base) : std::nullopt;
  // A redirect may lead only to HTTPS, whatever the first address was.
  if (!target || target->scheme() != "https")
    return fail("no answer from " + from + ": a redirect to " + location + " leaves https");
  return std::string(target->href());
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<void> check_address(std::string_view text) {
  auto reach = reach_of(text);
  RETURN_IF_FAILED(reach);
  return {};
}

Result<HttpResponse> http_get(std::string_view url, std::string_view accept,
                              const HttpLimits& limits) {
  auto reach = reach_of(url);
  RETURN_IF_FAILED(reach);
  ThreadContext thread_context;
  Owned<SoupSession> session(
      soup_session_new_with_options("user-agent", "Quorvane updater", "timeout",
                                    static_cast<guint>(limits.stall_timeout.count()), nullptr));
  // This computer is never reached through a proxy.
  if (reach->loopback) soup_session_set_proxy_resolver(session.get(), nullptr);

  Pace pace(limits, std::string(url));
  std::string current(url);
  auto exchange = send(session.get(), current, accept, pace);
  for (int redirects = 0; exchange && is_redirect(soup_message_get_status(exchange->message.get()));
       ++redirects) {
    if (redirects == kMaxRedirects)
      return fail("no answer from " + current + ": too many redirects");
    auto target = redirect_target(exchange->message.get(), current);
    RETURN_IF_FAILED(target);
    current = std::move(*target);
    exchange = send(session.get(), current, accept, pace);
  }
  RETURN_IF_FAILED(exchange);

  SoupMessageHeaders* headers = soup_message_get_response_headers(exchange->message.get());
  std::optional<std::uint64_t> total;
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
    total = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  auto too_large = [&] {
    return fail("the answer from " + std::string(url) + " is larger than " +
                std::to_string(limits.max_body) + " bytes");
  };
  if (total && *total > limits.max_body) return too_large();

  HttpResponse response;
  response.status = soup_message_get_status(exchange->message.get());
  std::array<char, std::size_t{64} * 1024> chunk;
  for (;;) {
    GError* raw_error = nullptr;
    const gssize read = g_input_stream_read(exchange->body.get(), chunk.data(), chunk.size(),
                                            pace.cancellable(), &raw_error);
    OwnedError error(raw_error);
    if (auto verdict = pace.verdict()) return fail(*verdict);
    if (read < 0) return fail("no answer from " + current + ": " + error->message);
    if (read == 0) break;
    const auto size = static_cast<std::size_t>(read);
    pace.moved(size);
    if (size > limits.max_body - response.body.size()) return too_large();
    response.body.append(chunk.data(), size);
  }
  return response;
}

}  // namespace quorvane::shell::updater
