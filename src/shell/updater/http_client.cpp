#include "shell/updater/http_client.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/glib_owned.hpp"
#include "url/url.hpp"

namespace quorvane::shell::updater {
namespace {

constexpr int kMaxRedirects = 10;
// How much of an answer besides its body is read before it is given up: its status line and
// headers (and a chunked body's trailers), and each line that frames a chunk.
constexpr std::size_t kMaxHeadBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxChunkLineBytes = 4096;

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

// Whatever GIO attaches while it connects and reads stays in a main context of this thread's own,
// never in the window's.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_.get());
  }
  // Popped here; the owner then lets it go.
  ~ThreadContext() { g_main_context_pop_thread_default(context_.get()); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

 private:
  OwnedMainContext context_;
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
    // The cancellable goes after this, with its owner, once the thread that uses it has ended.
    if (thread_.joinable()) thread_.join();
  }
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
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
    g_cancellable_cancel(cancellable_.get());
  }

  ObjectRef<GCancellable> cancellable_;
  std::atomic<std::uint64_t> moved_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::optional<std::string> verdict_;
  std::thread thread_;
};

// A TLS peer that closes without its close notice ends the connection as any other peer does:
// where an answer ends is its framing's to tell, and a body cut short is found by that framing.
void on_client_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                     GIOStream* connection, gpointer) {
  if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection))
    g_tls_connection_set_require_close_notify(G_TLS_CONNECTION(connection), FALSE);
}

std::size_t left_of(std::size_t bound, std::size_t used) {
  return used < bound ? bound - used : 0;
}

// The answer on one connection, read through one buffer: the status line and headers, then the
// body as its framing gives it.
class Wire {
 public:
  Wire(ObjectRef<GSocketConnection> connection, Pace& pace, std::string url)
      : connection_(std::move(connection)), pace_(pace), url_(std::move(url)) {}

  Result<void> send(std::string_view request) {
    OwnedError error;
    const gboolean sent = g_output_stream_write_all(
        g_io_stream_get_output_stream(G_IO_STREAM(connection_.get())), request.data(),
        request.size(), nullptr, pace_.cancellable(), into(error));
    if (auto verdict = pace_.verdict()) return fail(*verdict);
    if (!sent) return fail("no answer from " + url_ + ": " + error->message);
    return {};
  }

  // Reads what the connection has next; false at its end.
  Result<bool> fill() {
    std::array<char, std::size_t{64} * 1024> chunk;
    OwnedError error;
    const gssize read =
        g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(connection_.get())),
                            chunk.data(), chunk.size(), pace_.cancellable(), into(error));
    if (auto verdict = pace_.verdict()) return fail(*verdict);
    if (read < 0) return fail("no answer from " + url_ + ": " + error->message);
    pace_.moved(static_cast<std::size_t>(read));
    buffer_.erase(0, taken_);
    taken_ = 0;
    buffer_.append(chunk.data(), static_cast<std::size_t>(read));
    return read > 0;
  }

  // What has been read and not yet taken.
  std::string_view pending() const { return std::string_view(buffer_).substr(taken_); }
  void take(std::size_t count) { taken_ += count; }

  // The next line without its LF or CR LF, when it is at most `limit` bytes long; nothing when the
  // connection ends first.
  Result<std::optional<std::string>> line(std::size_t limit, const char* what) {
    for (std::size_t searched = 0;;) {
      const auto view = pending();
      if (const auto end = view.find('\n', searched); end != std::string_view::npos) {
        if (end > limit) break;
        std::string text(view.substr(0, end));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        take(end + 1);
        return std::optional<std::string>(std::move(text));
      }
      if (view.size() > limit) break;
      searched = view.size();
      auto more = fill();
      RETURN_IF_FAILED(more);
      if (!*more) return std::optional<std::string>();
    }
    return fail("the answer from " + url_ + " cannot be read: " + what + " is longer than " +
                std::to_string(limit) + " bytes");
  }

 private:
  ObjectRef<GSocketConnection> connection_;
  Pace& pace_;
  std::string url_;
  std::string buffer_;
  std::size_t taken_ = 0;
};

using OwnedHeaders = Owned<SoupMessageHeaders, soup_message_headers_unref>;

struct Head {
  unsigned status = 0;
  OwnedHeaders headers;
};

// The status line and headers of the final answer; informational answers before it are skipped.
Result<Head> read_head(Wire& wire, const std::string& url) {
  for (;;) {
    std::string text;
    for (;;) {
      auto line = wire.line(left_of(kMaxHeadBytes, text.size()), "its head");
      RETURN_IF_FAILED(line);
      if (!*line)
        return fail("no answer from " + url + ": the connection closed before the answer");
      if ((*line)->empty() && !text.empty()) break;
      // An empty line before the status line is no answer's head.
      if (!(*line)->empty()) text += **line + "\r\n";
    }
    Head head{0, OwnedHeaders(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE))};
    guint status = 0;
    if (!soup_headers_parse_response(text.c_str(), static_cast<int>(text.size()),
                                     head.headers.get(), nullptr, &status, nullptr)) {
      return fail("no answer from " + url + ": the answer is not HTTP");
    }
    head.status = status;
    if (status >= 200) return head;
  }
}

// A chunk's size: hexadecimal digits, perhaps followed by extensions, which mean nothing here.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    const char c = line[digits];
    int value;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      break;
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    size = size << 4 | static_cast<std::uint64_t>(value);
  }
  if (digits == 0) return std::nullopt;
  const auto rest = line.substr(digits);
  const auto extensions = rest.find_first_not_of(" \t");
  if (extensions != std::string_view::npos && rest[extensions] != ';') return std::nullopt;
  return size;
}

// Reads the body of an answer whose head has come, as its head frames it: a body that ends before
// its Content-Length, or chunks without their last one, are cut short, never taken as whole.
class BodyReader {
 public:
  BodyReader(Wire& wire, std::string url, std::size_t max_body)
      : wire_(wire), url_(std::move(url)), max_body_(max_body) {}

  Result<std::string> read(const Head& head) {
    std::string body;
    if (head.status == 204 || head.status == 304) return body;
    switch (soup_message_headers_get_encoding(head.headers.get())) {
      case SOUP_ENCODING_NONE:
        return body;
      case SOUP_ENCODING_CONTENT_LENGTH: {
        const auto total =
            static_cast<std::uint64_t>(soup_message_headers_get_content_length(head.headers.get()));
        if (total > max_body_) return too_large();
        auto whole = fill_to(body, static_cast<std::size_t>(total));
        RETURN_IF_FAILED(whole);
        if (!*whole) {
          return cut_short(std::to_string(body.size()) + " of its " + std::to_string(total) +
                           " bytes came");
        }
        return body;
      }
      case SOUP_ENCODING_CHUNKED: {
        auto read = chunks(body);
        RETURN_IF_FAILED(read);
        return body;
      }
      case SOUP_ENCODING_EOF:
        // Nothing tells where such a body ends but the connection's end.
        for (;;) {
          const auto view = wire_.pending();
          if (view.size() > max_body_ - body.size()) return too_large();
          body.append(view);
          wire_.take(view.size());
          auto more = wire_.fill();
          RETURN_IF_FAILED(more);
          if (!*more) return body;
        }
      default:
        return unreadable("its Transfer-Encoding or Content-Length is not understood");
    }
  }

 private:
  // Moves bytes from the wire to `body` until it holds `size` of them; false when the connection
  // ends first.
  Result<bool> fill_to(std::string& body, std::size_t size) {
    while (body.size() < size) {
      if (wire_.pending().empty()) {
        auto more = wire_.fill();
        RETURN_IF_FAILED(more);
        if (!*more) return false;
      }
      const auto view = wire_.pending().substr(0, size - body.size());
      body.append(view);
      wire_.take(view.size());
    }
    return true;
  }

  Result<void> chunks(std::string& body) {
    for (;;) {
      auto line = wire_.line(kMaxChunkLineBytes, "a chunk's size line");
      RETURN_IF_FAILED(line);
      if (!*line) return cut_short_in_chunks();
      const auto size = chunk_size(**line);
      if (!size) return unreadable("a chunk's size is not hexadecimal");
      if (*size == 0) break;
      if (*size > max_body_ - body.size()) return too_large();
      auto whole = fill_to(body, body.size() + static_cast<std::size_t>(*size));
      RETURN_IF_FAILED(whole);
      if (!*whole) return cut_short_in_chunks();
      auto end = wire_.line(kMaxChunkLineBytes, "a chunk's end");
      RETURN_IF_FAILED(end);
      if (!*end) return cut_short_in_chunks();
      if (!(*end)->empty()) return unreadable("a chunk is longer than its size says");
    }
    // The trailers, which mean nothing here, end with an empty line.
    for (std::size_t trailers = 0;;) {
      auto line = wire_.line(left_of(kMaxHeadBytes, trailers), "its trailers");
      RETURN_IF_FAILED(line);
      if (!*line) return cut_short_in_chunks();
      if ((*line)->empty()) return {};
      trailers += (*line)->size() + 2;
    }
  }

  Error too_large() const {
    return fail("the answer from " + url_ + " is larger than " + std::to_string(max_body_) +
                " bytes");
  }
  Error cut_short(const std::string& how) const {
    return fail("the answer from " + url_ + " was cut short: " + how);
  }
  Error cut_short_in_chunks() const { return cut_short("its chunks stop before their end"); }
  Error unreadable(const std::string& why) const {
    return fail("the answer from " + url_ + " cannot be read: " + why);
  }

  Wire& wire_;
  std::string url_;
  std::size_t max_body_;
};

// Sends one GET, without following redirects, and reads the answer's head.
Result<std::pair<Wire, Head>> request(GSocketClient* client, const url::Url& target,
                                      std::string_view accept, Pace& pace) {
  const std::string url(target.href());
  const guint16 port = target.port().value_or(url::default_port(target.scheme()).value_or(0));
  OwnedError error;
  ObjectRef<GSocketConnection> connection(
      g_socket_client_connect_to_uri(client, url.c_str(), port, pace.cancellable(), into(error)));
  if (auto verdict = pace.verdict()) return fail(*verdict);
  if (!connection) return fail("no answer from " + url + ": " + error->message);

  Wire wire(std::move(connection), pace, url);
  std::string path(target.path());
  if (path.empty()) path = "/";
  if (auto query = target.query()) path += "?" + std::string(*query);
  std::string host(target.host_text());
  if (target.port()) host += ":" + std::to_string(*target.port());
  const std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: Quorvane updater\r\nAccept: " + std::string(accept) +
                           "\r\nConnection: close\r\n\r\n";
  if (auto sent = wire.send(text); !sent) return std::move(sent).take_error();
  auto head = read_head(wire, url);
  RETURN_IF_FAILED(head);
  return std::pair<Wire, Head>(std::move(wire), std::move(*head));
}

// Where a redirect leads, when it leads to https.
Result<url::Url> redirect_target(SoupMessageHeaders* headers, const url::Url& from) {
  const std::string from_text(from.href());
  const char* location = soup_message_headers_get_one(headers, "Location");
  if (!location) return fail("no answer from " + from_text + ": a redirect without a target");
  auto target = url::parse(location, &from);
  // A redirect may lead only to HTTPS, whatever the first address was.
  if (!target || target->scheme() != "https")
    return fail("no answer from " + from_text + ": a redirect to " + location + " leaves https");
  return std::move(*target);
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
  auto current = url::parse(url);
  ThreadContext thread_context;
  const ObjectRef<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), static_cast<guint>(limits.stall_timeout.count()));
  // This computer is never reached through a proxy.
  if (reach->loopback) g_socket_client_set_enable_proxy(client.get(), FALSE);
  g_signal_connect(client.get(), "event", G_CALLBACK(on_client_event), nullptr);

  Pace pace(limits, std::string(url));
  for (int redirects = 0;; ++redirects) {
    g_socket_client_set_tls(client.get(), current->scheme() == "https");
    auto answer = request(client.get(), *current, accept, pace);
    RETURN_IF_FAILED(answer);
    auto& [wire, head] = *answer;
    if (is_redirect(head.status)) {
      if (redirects == kMaxRedirects)
        return fail("no answer from " + std::string(current->href()) + ": too many redirects");
      auto target = redirect_target(head.headers.get(), *current);
      RETURN_IF_FAILED(target);
      current = std::move(*target);
      continue;
    }

    auto body = BodyReader(wire, std::string(url), limits.max_body).read(head);
    RETURN_IF_FAILED(body);
    return HttpResponse{head.status, std::move(*body)};
  }
}

}  // namespace quorvane::shell::updater
