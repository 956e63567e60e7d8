#include "shell/gtk/bridge.hpp"

#include <libsoup/soup.h>

#include <istream>
#include <span>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "base/args.hpp"
#include "shell/glib_owned.hpp"
#include "shell/gtk/shell_commands.hpp"

namespace quorvane::shell::gtk {
namespace {

// A response header's name and value, both alive until the response is made.
using Header = std::pair<const char*, const char*>;

OwnedBytes bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return OwnedBytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned));
}

void finish(WebKitURISchemeRequest* request, int status, std::string body,
            const std::string& content_type, std::span<const Header> headers) {
  const OwnedBytes bytes = bytes_of(std::move(body));
  const gsize size = g_bytes_get_size(bytes.get());
  const ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const ObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  if (!content_type.empty())
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The headers replace the engine's own, so the content type goes in them as well.
  Owned<SoupMessageHeaders, soup_message_headers_unref> soup_headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  if (!content_type.empty())
    soup_message_headers_append(soup_headers.get(), "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers.get(), name, value);
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The engine hands over URIs in their normalised form, so the host is what follows "://".
bool addressed_to_localhost(WebKitURISchemeRequest* request, std::string_view scheme) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(scheme) || !uri.substr(scheme.size()).starts_with("://localhost"))
    return false;
  std::string_view rest = uri.substr(scheme.size() + std::string_view("://localhost").size());
  return rest.empty() || rest.front() == '/';
}

std::string header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

// A call's body as the parser asks for it, a chunk at a time: the whole text is never held.
class BodyBuffer : public std::streambuf {
 public:
  explicit BodyBuffer(GInputStream* stream) : stream_(stream) {}

 protected:
  int_type underflow() override {
    const gssize read =
        stream_ ? g_input_stream_read(stream_, buffer_, sizeof buffer_, nullptr, nullptr) : 0;
    if (read <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + read);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  GInputStream* stream_;
  char buffer_[16384];
};

std::string read_all(GInputStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  char buffer[16384];
  gssize read = 0;
  while ((read = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(read));
  return bytes;
}

void serve_content(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  if (!addressed_to_localhost(request, "quorvane") || !app->config().serve) {
    finish(request, 404, "", "text/plain", {});
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedContent content = app->config().serve(path ? path : "/");
  std::vector<Header> headers;
  for (const auto& [name, value] : content.headers)
    headers.emplace_back(name.c_str(), value.c_str());
  finish(request, content.status, std::move(content.body), content.content_type, headers);
}

// A request's reference, carried by work for the main loop; std::function copies its work, so
// the owner is shared.
using HeldRequest = std::shared_ptr<ObjectRef<WebKitURISchemeRequest>>;

HeldRequest hold(WebKitURISchemeRequest* request) {
  return std::make_shared<ObjectRef<WebKitURISchemeRequest>>(g_object_ref(request));
}

// One bridge call waiting for its reply. The reply is written on the main thread; a call that
// ends without one is answered with a failure, so the page never waits forever.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::span<const Header> cors)
      : request_(hold(request)), cors_(cors) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!request_) return;
    on_main_thread([request = request_, cors = cors_] {
      finish(request->get(), 500, json_string("the command ended without a reply"),
             "application/json", cors);
    });
  }

  // Main thread.
  void answer(const Reply& reply) {
    if (!request_) return;
    finish(request_->get(), reply.ok ? 200 : 400, reply.json, "application/json", cors_);
    request_.reset();
  }

 private:
  HeldRequest request_;
  std::span<const Header> cors_;
};

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// The app's own content reads the replies, and its origin is always the same; any other origin
// gets none of the CORS headers.
constexpr Header kCors[] = {{"Access-Control-Allow-Origin", kAppOrigin.data()}, {"Vary", "Origin"}};
constexpr Header kPreflight[] = {kCors[0],
                                 kCors[1],
                                 {"Access-Control-Allow-Methods", "POST"},
                                 {"Access-Control-Allow-Headers", "Content-Type"},
                                 {"Access-Control-Max-Age", "86400"}};

std::span<const Header> cors_headers(const Caller& caller) {
  return caller.app_content ? std::span<const Header>(kCors) : std::span<const Header>();
}

Caller caller_of(SoupMessageHeaders* headers) {
  Caller caller;
  caller.origin = header(headers, "Origin");
  caller.app_content = caller.origin == kAppOrigin;
  return caller;
}

void answer_preflight(WebKitURISchemeRequest* request, const Caller& caller) {
  finish(request, 204, "", "",
         caller.app_content ? std::span<const Header>(kPreflight) : std::span<const Header>());
}

// Answers a request that carries no call: a CORS preflight, or anything but POST to
// ipc://localhost/. False for a call, which is left to the caller.
bool answered_as_no_call(WebKitURISchemeRequest* request, const Caller& caller) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view verb = method ? method : "";
  if (verb == "OPTIONS") {
    answer_preflight(request, caller);
    return true;
  }
  if (verb == "POST" && addressed_to_localhost(request, "ipc")) return false;
  finish(request, 405, json_string("the command bridge takes POST to ipc://localhost/"),
         "application/json", cors_headers(caller));
  return true;
}

// The command's name: the path after its "/", percent-decoded.
std::string command_name(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string raw = path && *path == '/' ? path + 1 : (path ? path : "");
  const OwnedText decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  if (!decoded) return raw;
  return decoded.get();
}

std::shared_ptr<GtkShellWindow> window_of(const GtkApp& app, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  return view ? app.window_of(view) : nullptr;
}

// A channel that a call hands to a command belongs to the page load that made the call.
void note_channels(GtkShellWindow& window, const CallBody& body) {
  const auto* json = std::get_if<JsonBody>(&body);
  if (!json || !json->value.is_object()) return;
  for (const auto& [key, value] : json->value.items())
    if (value.is_string())
      if (auto id = channel_id(value.get_ref<const std::string&>())) window.page_made(*id);
}

// Whichever thread answers, the reply reaches the page from the main thread.
ReplySlot reply_slot(WebKitURISchemeRequest* request, std::span<const Header> cors) {
  auto pending = std::make_shared<PendingCall>(request, cors);
  return ReplySlot([pending](Reply reply) {
    on_main_thread([pending, reply = std::move(reply)] { pending->answer(reply); });
  });
}

Result<CallBody> call_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers) {
  const ObjectRef<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  return read_call_body(stream.get(), header(headers, "Content-Type"));
}

// The call policy sends each call to the host's handler, to the shell's own commands, or back.
void route(GtkApp& app, CommandCall& call, const Caller& caller) {
  switch (call_access(app.config(), call.name, caller)) {
    case CallAccess::host_command:
      if (!app.command_handler() || !app.command_handler()(call))
        call.reply.fail("Command " + call.name + " not found");
      return;
    case CallAccess::shell_command:
      handle_shell_command(app, call, caller);
      return;
    case CallAccess::refused:
      call.reply.fail(acl_refusal(call.name));
      return;
  }
}

void serve_call(WebKitURISchemeRequest* request, GtkApp& app) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  Caller caller = caller_of(headers);
  if (answered_as_no_call(request, caller)) return;

  std::string name = command_name(request);
  auto window = window_of(app, request);
  if (window) caller.window_label = window->label();
  ReplySlot reply = reply_slot(request, cors_headers(caller));
  auto body = call_body(request, headers);
  if (!body) {
    reply.fail(caller.app_content ? "invalid JSON body: " + body.error() : acl_refusal(name));
    return;
  }
  if (window && caller.app_content) note_channels(*window, *body);
  CommandCall call{std::move(name), std::move(*body), app.shared_from_this(), std::move(reply)};
  route(app, call, caller);
}

// The call is served from the main loop once the engine's handing over has returned: the engine
// lets go of the message that carried the body then, so the body is held once there, not twice,
// while it is read.
void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  std::weak_ptr<GtkApp> app = static_cast<GtkApp*>(data)->weak_from_this();
  post_to_main([app, request = hold(request)] {
    if (auto running = app.lock()) serve_call(request->get(), *running);
  });
}

}  // namespace

Result<CallBody> read_call_body(GInputStream* body, std::string_view content_type) {
  if (content_type.starts_with("application/octet-stream"))
    return CallBody{RawBody{read_all(body)}};
  BodyBuffer buffer(body);
  std::istream text(&buffer);
  if (text.peek() == std::istream::traits_type::eof()) return CallBody{JsonBody{}};
  auto parsed = parse_json_body(text);
  if (!parsed) return std::move(parsed).take_error();
  return CallBody{std::move(*parsed)};
}

void register_schemes(GtkApp& app, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "quorvane", serve_content, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, &app, nullptr);
}

}  // namespace quorvane::shell::gtk
