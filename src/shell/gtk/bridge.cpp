#include "shell/gtk/bridge.hpp"

#include <libsoup/soup.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/shell_commands.hpp"

namespace quorvane::shell::gtk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

GBytes* bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      owned);
}

void finish(WebKitURISchemeRequest* request, int status, std::string body,
            const std::string& content_type, const Headers& headers) {
  GBytes* bytes = bytes_of(std::move(body));
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  if (!content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The headers replace the engine's own, so the content type goes in them as well.
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty())
    soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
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

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[16384];
  gssize read = 0;
  while ((read = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
    body.append(buffer, static_cast<std::size_t>(read));
  g_object_unref(stream);
  return body;
}

void serve_content(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  if (!addressed_to_localhost(request, "quorvane") || !app->config().serve) {
    finish(request, 404, "", "text/plain", {});
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  ServedContent content = app->config().serve(path ? path : "/");
  finish(request, content.status, std::move(content.body), content.content_type, content.headers);
}

// One bridge call waiting for its reply. The reply is written on the main thread; a call that
// ends without one is answered with a failure, so the page never waits forever.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, Headers cors)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), cors_(std::move(cors)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (!request_) return;
    auto* request = request_;
    Headers cors = std::move(cors_);
    on_main_thread([request, cors] {
      finish(request, 500, json_string("the command ended without a reply"), "application/json",
             cors);
      g_object_unref(request);
    });
  }

  // Main thread.
  void answer(const Reply& reply) {
    if (!request_) return;
    finish(request_, reply.ok ? 200 : 400, reply.json, "application/json", cors_);
    g_object_unref(request_);
    request_ = nullptr;
  }

 private:
  WebKitURISchemeRequest* request_;
  Headers cors_;
};

// Host commands only from the app's own content; the shell's commands by their own check.
void route(GtkApp& app, CommandCall& call, const CallerInfo& caller) {
  if (call.name.starts_with("plugin:")) {
    GtkShellContext context{app};
    handle_shell_command(context, call, caller);
    return;
  }
  if (!caller.app_content) {
    call.reply.fail("Command " + call.name + " not allowed by ACL");
    return;
  }
  const CommandHandler& handler = app.command_handler();
  if (!handler || !handler(call)) call.reply.fail("Command " + call.name + " not found");
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  CallerInfo caller;
  caller.origin = header(headers, "Origin");
  caller.app_content = caller.origin == kAppOrigin;
  Headers cors;
  if (caller.app_content) {
    cors.emplace_back("Access-Control-Allow-Origin", caller.origin);
    cors.emplace_back("Vary", "Origin");
  }

  const std::string method = webkit_uri_scheme_request_get_http_method(request)
                                 ? webkit_uri_scheme_request_get_http_method(request)
                                 : "";
  if (method == "OPTIONS") {
    Headers preflight = cors;
    if (caller.app_content) {
      preflight.emplace_back("Access-Control-Allow-Methods", "POST");
      preflight.emplace_back("Access-Control-Allow-Headers", "Content-Type");
      preflight.emplace_back("Access-Control-Max-Age", "86400");
    }
    finish(request, 204, "", "", preflight);
    return;
  }
  if (method != "POST" || !addressed_to_localhost(request, "ipc")) {
    finish(request, 405, json_string("the command bridge takes POST to ipc://localhost/"),
           "application/json", cors);
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string raw_name = path && *path == '/' ? path + 1 : (path ? path : "");
  std::string name = raw_name;
  if (char* decoded = g_uri_unescape_string(raw_name.c_str(), nullptr)) {
    name = decoded;
    g_free(decoded);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (auto window = app->window_of(view)) caller.window_label = window->label();

  auto pending = std::make_shared<PendingCall>(request, cors);
  ReplySlot slot([pending](Reply reply) {
    on_main_thread([pending, reply = std::move(reply)] { pending->answer(reply); });
  });

  CallBody body;
  std::string bytes = read_body(request);
  if (header(headers, "Content-Type").starts_with("application/octet-stream")) {
    body = RawBody{std::move(bytes)};
  } else if (bytes.empty()) {
    body = JsonBody{};
  } else {
    auto parsed = parse_json_body(bytes);
    if (!parsed) {
      slot.fail(caller.app_content ? "invalid JSON body: " + parsed.error()
                                   : "Command " + name + " not allowed by ACL");
      return;
    }
    body = std::move(*parsed);
  }

  CommandCall call{std::move(name), std::move(body), app->shared_from_this(), std::move(slot)};
  route(*app, call, caller);
}

}  // namespace

void register_schemes(GtkApp& app, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "quorvane", serve_content, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, &app, nullptr);
}

}  // namespace quorvane::shell::gtk
