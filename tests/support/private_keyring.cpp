#include "support/private_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gio/gio.h>

#include "shell/glib_owned.hpp"
#include "support/eventually.hpp"

namespace quorvane::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::into;
using shell::OwnedError;
using shell::OwnedVariant;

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

// One call to the bus or the keyring; the error text, empty on success. The call takes
// `parameters`, a floating reference.
std::string call(GDBusConnection* connection, const char* name, const char* path,
                 const char* interface, const char* method, GVariant* parameters,
                 OwnedVariant* reply = nullptr) {
  if (!connection) return "no connection to the private bus";
  OwnedError error;
  OwnedVariant answer(g_dbus_connection_call_sync(connection, name, path, interface, method,
                                                  parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, into(error)));
  if (!answer) return error->message;
  if (reply) *reply = std::move(answer);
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
  address_ = "unix:path=" + socket.string();

  // A connection of the helper's own: the shared one is the code's under test. The socket's file
  // appears just before the daemon listens on it, so a refused connection is tried again.
  OwnedError error;
  const bool connected =
      bus_ > 0 && eventually([&] {
        error.reset();
        connection_ = {
            g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, into(error)),
            g_object_unref};
        return connection_ != nullptr;
      });
  if (!connected) {
    error_ = error ? error->message : "the private bus did not come up";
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
        OwnedVariant reply;
        if (!call(as_connection(connection_.get()), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService), &reply)
                 .empty())
          return false;
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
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
  return call(as_connection(connection_.get()), kService, "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
}

std::string PrivateKeyring::unlock() {
  // The password travels in a plain session of this connection.
  OwnedVariant opened;
  std::string error = call(as_connection(connection_.get()), kService, "/org/freedesktop/secrets",
                           "org.freedesktop.Secret.Service", "OpenSession",
                           g_variant_new("(sv)", "plain", g_variant_new_string("")), &opened);
  if (!error.empty()) return error;
  const char* session = nullptr;
  g_variant_get_child(opened.get(), 1, "&o", &session);
  // A floating reference, which the parameters below take.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::string(kPassword).size(), 1),
      "text/plain");
  error = call(as_connection(connection_.get()), kService, "/org/freedesktop/secrets",
               "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
               "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, secret));
  return error;
}

std::vector<pid_t> PrivateKeyring::connected_processes() {
  std::vector<pid_t> pids;
  OwnedVariant names;
  if (!call(as_connection(connection_.get()), "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "ListNames", nullptr, &names)
           .empty())
    return pids;
  const OwnedVariant list(g_variant_get_child_value(names.get(), 0));
  GVariantIter iter;  // on the stack, with nothing to free; `list` outlives it
  g_variant_iter_init(&iter, list.get());
  const char* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) {
    if (name[0] != ':') continue;  // each connection has one unique name
    OwnedVariant pid;
    if (!call(as_connection(connection_.get()), "org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus", "GetConnectionUnixProcessID", g_variant_new("(s)", name),
              &pid)
             .empty())
      continue;  // gone since the list was made
    guint32 number = 0;
    g_variant_get(pid.get(), "(u)", &number);
    pids.push_back(static_cast<pid_t>(number));
  }
  return pids;
}

void PrivateKeyring::end_bus() {
  end_process(bus_);
  connection_.reset();
}

}  // namespace quorvane::testing_support
