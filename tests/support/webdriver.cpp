/*
 * Drives WebKitWebDriver through its HTTP protocol. Each call becomes one libcurl exchange with
 * the driver on a loopback port, and callers get the reply's "value" member. start forks the
 * driver into a process group of its own, waits for its /status, and opens a session whose browser
 * is the program. reopen later attaches a second driver to the same program through the inspector
 * address it finds in the program's environment. The destructor deletes the session and kills the
 * whole group, so the program and its helpers end with the test.
 */
#include "support/webdriver.hpp"

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/processes.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

constexpr const char* kDriver = "WebKitWebDriver";

// Tries each PATH entry in order, or "/usr/bin:/bin" when PATH is unset. An empty entry, as in
// "a::b", gives the bare name, which access resolves against the working directory. Because the
// loop runs while start <= size, a trailing empty entry is tried too; after the last entry start
// becomes size + 1 and the loop ends.
std::string find_driver() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / kDriver;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// libcurl write callback: it appends each chunk to the string given as WRITEDATA and returns the
// full byte count, because any other count makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One HTTP exchange with the driver; the status and the parsed body.
std::pair<long, json> http(const std::string& method, const std::string& url, const json& body,
                           long timeout_seconds) {
  CURL* curl = curl_easy_init();
  if (!curl) throw WebDriverError("curl_easy_init failed");
  std::string response;
  // A null body is sent as no payload. Only POST attaches the payload below; other methods carry
  // none.
  std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  // Keeps libcurl from using signals for its timeouts, which it would otherwise do in a process
  // with other threads running.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // The status is read before cleanup and stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Only transport failures throw here. An HTTP error status goes back to the caller to judge.
  if (code != CURLE_OK) throw WebDriverError(method + " " + url + ": " + curl_easy_strerror(code));
  // Parsing without exceptions turns non-JSON text into a discarded value. request then rejects
  // that value, because it is not an object.
  json parsed = response.empty() ? json() : json::parse(response, nullptr, false);
  return {status, parsed};
}

// The value of a variable in a running process's environment; empty when it has none.
std::string environment_value(int pid, std::string_view name) {
  // /proc/<pid>/environ holds the environment the process was started with, as NUL-separated
  // NAME=value entries.
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
  for (std::string entry; std::getline(environment, entry, '\0');)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

}  // namespace

bool WebDriverSession::available() {
  return !find_driver().empty();
}

std::unique_ptr<WebDriverSession> WebDriverSession::start(const std::string& binary,
                                                          std::chrono::seconds limit) {
  std::unique_ptr<WebDriverSession> session(new WebDriverSession);
  // The driver and the program it starts share a process group of their own, so that the end
  // of the test can end both.
  session->driver_pid_ = session->launch_driver({}, 0);
  // The driver may not be listening yet when fork returns, so the session is requested only once
  // /status answers.
  session->await_driver(limit);

  json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
  // Starting the program happens within this answer, so the request may take as long as the whole
  // start limit.
  auto created =
      session->request("POST", "/session", capabilities, static_cast<long>(limit.count()));
  // request returns the whole "value" of a /session reply, where sessionId lives; when it is
  // missing, the empty session_ is reported below.
  session->session_ = created.value("sessionId", "");
  if (session->session_.empty()) throw WebDriverError("no session: " + created.dump());
  return session;
}

int WebDriverSession::launch_driver(const std::string& extra_argument, int group) {
  const std::string driver = find_driver();
  if (driver.empty()) throw WebDriverError("WebKitWebDriver is not installed");
  port_ = testing_support::free_port();
  if (port_ == 0) throw WebDriverError("no free port");
  const std::string port_arg = "--port=" + std::to_string(port_);
  // The path and the port argument are built before fork, so the child only calls setpgid, execl
  // and _exit.
  pid_t pid = fork();
  if (pid < 0) throw WebDriverError("fork failed");
  if (pid == 0) {
    // Both processes call setpgid, so the group is set whichever of them runs first. Group 0 in
    // the child makes its own pid the group id, which matches `pid` in the parent.
    setpgid(0, group);
    if (extra_argument.empty())
      execl(driver.c_str(), driver.c_str(), port_arg.c_str(), static_cast<char*>(nullptr));
    else
      execl(driver.c_str(), driver.c_str(), port_arg.c_str(), extra_argument.c_str(),
            static_cast<char*>(nullptr));
    // _exit runs no destructors or atexit handlers of the forked copy of the test. Status 127
    // marks an exec that failed.
    _exit(127);
  }
  setpgid(pid, group == 0 ? pid : group);
  return pid;
}

void WebDriverSession::await_driver(std::chrono::seconds limit) {
  const bool started = testing_support::eventually(
      [&] {
        // A driver not listening yet makes http throw, which counts here as "not yet" rather than
        // failing the wait.
        try {
          auto [status, body] =
              http("GET", "http://127.0.0.1:" + std::to_string(port_) + "/status", nullptr, 2);
          return status == 200;
        } catch (const WebDriverError&) {
          return false;
        }
      },
      limit);
  if (!started) throw WebDriverError("WebKitWebDriver did not start");
}

void WebDriverSession::reopen(std::chrono::seconds limit) {
  // Polls GET /url until the driver reports "invalid session id", its sign that the session was
  // dropped. An answer or any other error keeps the wait going.
  const bool dropped = testing_support::eventually(
      [&] {
        try {
          command("GET", "/url");
          return false;
        } catch (const WebDriverError& error) {
          return std::string_view(error.what()).find("invalid session id") != std::string::npos;
        }
      },
      limit);
  if (!dropped) throw WebDriverError("the driver kept its session");
  // Cleared at once, so that if anything below throws, the destructor sends no DELETE for a
  // session the driver no longer has.
  session_.clear();

  // The driver gave the program the address its automation listens on.
  std::string target;
  // Takes the first child of the driver whose environment names WEBKIT_INSPECTOR_SERVER.
  for (int child : testing_support::children_of(driver_pid_))
    if (target.empty()) target = environment_value(child, "WEBKIT_INSPECTOR_SERVER");
  if (target.empty()) throw WebDriverError("no automation address of the program");

  // A driver from an earlier reopen is stopped first, so at most one attached driver runs at a
  // time.
  stop_attached();
  // The new driver joins driver_pid_'s group, so the destructor's group kill reaches it.
  // launch_driver also replaces port_, so every request from here on goes to the attached driver.
  attached_pid_ = launch_driver("--target=" + target, driver_pid_);
  await_driver(limit);
  auto created = request("POST", "/session", {{"capabilities", json::object()}},
                         static_cast<long>(limit.count()));
  session_ = created.value("sessionId", "");
  if (session_.empty()) throw WebDriverError("no session: " + created.dump());
  // The new session runs with the driver's default script timeout, so the stored limit goes back
  // to it and execute_async waits the right time.
  script_limit_ = kDefaultScriptLimit;
}

void WebDriverSession::stop_attached() {
  if (attached_pid_ <= 0) return;
  kill(attached_pid_, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the process still runs and nonzero once it is reaped or
  // on error. After 5 s, SIGKILL and a blocking wait reap it.
  if (!testing_support::eventually([&] { return waitpid(attached_pid_, &status, WNOHANG) != 0; },
                                   std::chrono::seconds(5))) {
    kill(attached_pid_, SIGKILL);
    waitpid(attached_pid_, &status, 0);
  }
  attached_pid_ = -1;
}

WebDriverSession::~WebDriverSession() {
  if (!session_.empty()) {
    try {
      // The DELETE lets the driver end the program itself. Any failure is swallowed, because a
      // destructor must not throw.
      request("DELETE", "/session/" + session_, nullptr, 10);
    } catch (...) {
    }
  }
  stop_attached();
  if (driver_pid_ > 0) {
    kill(driver_pid_, SIGTERM);
    int status = 0;
    // This wait also reaps the driver. If it outlasts 5 s, the negative pid sends SIGKILL to the
    // whole group.
    if (!testing_support::eventually([&] { return waitpid(driver_pid_, &status, WNOHANG) != 0; },
                                     std::chrono::seconds(5))) {
      kill(-driver_pid_, SIGKILL);
      waitpid(driver_pid_, &status, 0);
    }
    // Whatever is left of the group (the program, its web processes) goes too.
    kill(-driver_pid_, SIGKILL);
  }
}

json WebDriverSession::request(const std::string& method, const std::string& path, const json& body,
                               long timeout_seconds) {
  auto [status, reply] =
      http(method, "http://127.0.0.1:" + std::to_string(port_) + path,
           method == "POST" && body.is_null() ? json::object() : body, timeout_seconds);
  // Any status other than 200, or a body that is not an object (including unparsable text), throws
  // with the method, path, status and body in the message.
  if (status != 200 || !reply.is_object())
    throw WebDriverError(method + " " + path + " -> " + std::to_string(status) + ": " +
                         reply.dump());
  // For /session the whole "value" is returned, holding sessionId, or the reply itself when it has
  // no "value" member. Every other path gives its "value", or null when there is none.
  if (path == "/session") {
    const json& value = reply.contains("value") ? reply["value"] : reply;
    return value;
  }
  return reply.contains("value") ? reply["value"] : json();
}

json WebDriverSession::command(const std::string& method, const std::string& path,
                               const json& body) {
  return request(method, "/session/" + session_ + path, body);
}

json WebDriverSession::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriverSession::execute_async(const std::string& script, const json& args) {
  // The page's own limit ends a script first; the request waits a little longer for its answer.
  return request("POST", "/session/" + session_ + "/execute/async",
                 {{"script", script}, {"args", args}}, script_limit_.count() + 10);
}

void WebDriverSession::set_script_limit(std::chrono::seconds limit) {
  // The protocol takes milliseconds, so 90 s is sent as {"script": 90000}. script_limit_ changes
  // only after the driver has accepted the value, since command throws otherwise.
  command("POST", "/timeouts",
          {{"script", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()}});
  script_limit_ = limit;
}

json WebDriverSession::await_script(const std::string& body, const json& args) {
  // The driver's callback is the last real argument and is split off. The body then runs in an
  // async arrow whose rest parameter is named `arguments`, so it sees the caller's args as
  // arguments[0] onward. undefined becomes null because JSON has no undefined; a thrown string is
  // kept as is, and anything else becomes its stack or its String form.
  const std::string script =
      "const done = arguments[arguments.length - 1];"
      "const args = Array.prototype.slice.call(arguments, 0, -1);"
      "(async (...arguments) => {" +
      body +
      "\n})(...args).then("
      "v => done({value: v === undefined ? null : v}),"
      "e => done({thrown: typeof e === 'string' ? e : String(e && e.stack || e)}));";
  json outcome = execute_async(script, args);
  // The thrown text is dumped as JSON, so it appears quoted in the message.
  if (outcome.contains("thrown")) throw WebDriverError("script threw: " + outcome["thrown"].dump());
  return outcome["value"];
}

json WebDriverSession::invoke(const std::string& name, const json& args) {
  // The page-side try/catch turns a rejected call into {error}, so invoke throws only for driver
  // or script failures, not when the command itself fails.
  return await_script(
      "try { return {ok: await window.__quorvane.invoke(arguments[0], arguments[1])}; }"
      "catch (e) { return {error: e}; }",
      json::array({name, args}));
}

void WebDriverSession::navigate(const std::string& url) {
  command("POST", "/url", {{"url", url}});
}

std::string WebDriverSession::current_url() {
  return command("GET", "/url").get<std::string>();
}

json WebDriverSession::window_rect() {
  return command("GET", "/window/rect");
}

json WebDriverSession::set_window_size(int width, int height) {
  return command("POST", "/window/rect", {{"width", width}, {"height", height}});
}

}  // namespace quorvane::testing
