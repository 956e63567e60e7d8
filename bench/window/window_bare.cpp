// The bare program the window bench measures the shell against: GTK and WebKitGTK only, one
// window, one web view, the interface layer's build output read from disk and served from a
// custom scheme, and the bench's calls as plain fetches of the same scheme. With `cross-origin`
// the calls go to a second scheme instead, as the shell's bridge does, with the CORS headers that
// such a reply needs: what the engine itself costs a page that calls another origin.
//
// window_bare [cross-origin] <time the bench started it, ns>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "bench_page.hpp"

namespace {

using namespace quorvane::bench;

// Serves the interface files and the bench's calls from one handler, `answer`, for both the `app`
// and `call` schemes, and records each figure in `g_figures` as the page's script reaches it.
// `main` builds a web context with those schemes and injects the shared bench script, whose call
// is a fetch to `app` or, with `cross-origin`, to `call`. The page calls `bench_ready`, then
// `bench_memory`, then `bench_echo` many times, then `bench_report`. The report ends the process
// from inside the handler, so the main loop never returns on that path.
Figures g_figures;

// A missing file and an empty one both give an empty string, and `answer` treats both as "serve
// the page instead".
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// The extension is taken after the last dot: "/assets/app.js" gives ".js" and "text/javascript". A
// path with no dot, or an unlisted extension, is sent as "application/octet-stream".
const char* content_type(const std::string& path) {
  static const std::map<std::string, const char*> types = {{".html", "text/html"},
                                                           {".js", "text/javascript"},
                                                           {".css", "text/css"},
                                                           {".woff2", "font/woff2"}};
  const auto dot = path.rfind('.');
  auto found = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
  return found == types.end() ? "application/octet-stream" : found->second;
}

// The body moves to the heap and is owned by the GBytes, which deletes it when the last reference
// drops, so the stream may outlive this call; the two unrefs release only this function's
// references.
void finish(WebKitURISchemeRequest* request, std::string body, const char* type) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A call's reply to a page of the other scheme, which may read it.
void finish_cross_origin(WebKitURISchemeRequest* request) {
  // The four bytes live in static storage, so the stream needs no free function.
  static constexpr char kNull[] = "null";
  GInputStream* stream = g_memory_input_stream_new_from_data(kNull, 4, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 4);
  g_object_unref(stream);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(headers, "Vary", "Origin");
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The loop stops on end of stream (0) and on an error (-1) alike, so a failed read gives a
// shortened body.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buffer[4096];
  for (gssize got; (got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr)) > 0;)
    body.append(buffer, static_cast<std::size_t>(got));
  g_object_unref(in);
  return body;
}

// "/__bench/" is nine characters, so "/__bench/bench_echo" gives the name "bench_echo". On
// `bench_report` the process exits inside `report`, and that request gets no reply.
void answer(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with("/__bench/")) {
    const std::string name = path.substr(9);
    const std::string body = read_body(request);
    if (name == "bench_ready") g_figures.first_script_ms = (now_ns() - g_spawned_at) / 1e6;
    if (name == "bench_memory") g_figures.memory = process_memory();
    if (name == "bench_report") g_figures.report(nlohmann::json::parse(body));
    if (std::string_view(webkit_uri_scheme_request_get_scheme(request)) == "call")
      finish_cross_origin(request);
    else
      finish(request, "null", "application/json");
    return;
  }
  // An unknown path gets index.html, sent with the "text/html" type.
  std::string text = file_text(QUORVANE_UI_DIST + path);
  if (text.empty()) path = "/index.html", text = file_text(QUORVANE_UI_DIST + path);
  finish(request, std::move(text), content_type(path));
}

}  // namespace

int main(int argc, char** argv) {
  // `cross_origin` adds one to the expected count: "window_bare 123" needs argc 2, "window_bare
  // cross-origin 123" needs argc 3. Any other form exits with 1.
  const bool cross_origin = argc == 3 && std::string_view(argv[1]) == "cross-origin";
  if (argc != 2 + cross_origin || !gtk_init_check(nullptr, nullptr)) return 1;
  g_spawned_at = std::stoll(argv[argc - 1]);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are marked secure and CORS-enabled and share one handler; only which one the
  // page's fetch targets differs between modes.
  for (const char* scheme : {"app", "call"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_web_context_register_uri_scheme(context, scheme, answer, nullptr, nullptr);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // `false` leaves out the channel test, so this program reports `per_second` as null.
  const std::string script =
      bench_script(std::string("(name, args) => fetch('") + (cross_origin ? "call" : "app") +
                       "://localhost/__bench/' + name, {method: 'POST', "
                       "body: JSON.stringify(args), headers: {'Content-Type': 'application/json'}})"
                       ".then(r => r.json())",
                   false);
  // Injecting at document start means the script's DOMContentLoaded listener is in place before
  // that event fires.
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
