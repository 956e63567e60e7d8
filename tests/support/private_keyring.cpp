#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gio/gio.h>

#include "support/eventually.hpp"

namespace quorvane::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "private-keyring";
constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

// Starts a program with the given environment, its standard input from `input` (when not -1)
// and its output thrown away. It is killed if the test's process ends first. Gives its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int input = -1) {
  std::vector<char*> args, vars;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : env)
    vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(input >= 0 ? input : null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::execvpe(args[0], args.data(), vars.data());
  ::_exit(127);
}

void end_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string taken_error(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// One call to the bus or the keyring; the error text, empty on success.
std::string call(GDBusConnection* connection, const char* name, const char* path,
                 const char* interface, const char* method, GVariant* parameters,
                 GVariant** reply = nullptr) {
  if (!connection) return "no connection to the private bus";
  GError* error = nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!answer) return taken_error(error);
  if (reply)
    *reply = answer;
  else
    g_variant_unref(answer);
  return {};
}

GDBusConnection* as_connection(void* connection) {
  return static_cast<GDBusConnection*>(connection);
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  const fs::path socket = scratch_.path() / "bus";
  scratch_.write("bus.conf",
                 "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
                 0644);
  bus_ = spawn(
      {"dbus-daemon", "--nofork", "--config-file=" + (scratch_.path() / "bus.conf").string()}, {});
  if (bus_ <= 0 || !eventually([&] { return fs::exists(socket); })) {
    error_ = "the private bus did not come up";
    return;
  }
  address_ = "unix:path=" + socket.string();

  // A connection of the helper's own: the shared one is the code's under test.
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    error_ = taken_error(error);
    return;
  }

  // The keyring has a home of its own, so it finds no other keyring daemon to hand over to. It
  // makes its login collection with the password it reads on its standard input.
  fs::create_directories(scratch_.path() / "data");
  fs::create_directories(scratch_.path() / "run");
  fs::permissions(scratch_.path() / "run", fs::perms(0700));
  int password[2];
  if (::pipe2(password, O_CLOEXEC) != 0) {
    error_ = "no pipe for the keyring's password";
    return;
  }
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + scratch_.path().string(),
                    "XDG_DATA_HOME=" + (scratch_.path() / "data").string(),
                    "XDG_RUNTIME_DIR=" + (scratch_.path() / "run").string(),
                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")},
                   password[0]);
  ::close(password[0]);
  const auto length = static_cast<ssize_t>(std::string(kPassword).size());
  const bool written = ::write(password[1], kPassword, static_cast<std::size_t>(length)) == length;
  ::close(password[1]);
  if (keyring_ <= 0 || !written) {
    error_ = "gnome-keyring-daemon could not be started";
    return;
  }
  const bool on_the_bus = eventually(
      [&] {
        GVariant* reply = nullptr;
        if (!call(as_connection(connection_), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService), &reply)
                 .empty())
          return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned == TRUE;
      },
      20s);
  if (!on_the_bus) error_ = "the private keyring did not come up";
}

PrivateKeyring::~PrivateKeyring() {
  end_process(keyring_);
  end_bus();
}

std::string PrivateKeyring::lock() {
  const char* paths[] = {kCollection, nullptr};
  return call(as_connection(connection_), kService, "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
}

std::string PrivateKeyring::unlock() {
  // The password travels in a plain session of this connection.
  GVariant* opened = nullptr;
  std::string error = call(as_connection(connection_), kService, "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), &opened);
  if (!error.empty()) return error;
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::string(kPassword).size(), 1),
      "text/plain");
  error = call(as_connection(connection_), kService, "/org/freedesktop/secrets",
               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, secret));
  g_variant_unref(output);
  g_variant_unref(opened);
  return error;
}

std::vector<pid_t> PrivateKeyring::connected_processes() {
  std::vector<pid_t> pids;
  GVariant* names = nullptr;
  if (!call(as_connection(connection_), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "ListNames", nullptr, &names)
           .empty())
    return pids;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;  // each connection has one unique name
    GVariant* pid = nullptr;
    if (!call(as_connection(connection_), "org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name),
              &pid)
             .empty())
      continue;  // gone since the list was made
    guint32 number = 0;
    g_variant_get(pid, "(u)", &number);
    g_variant_unref(pid);
    pids.push_back(static_cast<pid_t>(number));
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return pids;
}

void PrivateKeyring::end_bus() {
  end_process(bus_);
  if (connection_) {
    g_object_unref(as_connection(connection_));
    connection_ = nullptr;
  }
}

}  // namespace quorvane::testing_support
