#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/headless/headless_app.hpp"
#include "shell/secret_store.hpp"
#include "support/eventually.hpp"
#include "support/invoke.hpp"
#include "support/scratch.hpp"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;
using testing::invoke;
using testing::ok;
using testing_support::eventually;
using testing_support::Scratch;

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

bool secret_service_is_on_the_bus() {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!connection) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(connection);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A bus daemon that starts no services, and a keyring on it, both ended by the test.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path socket = scratch.path() / "bus";
    scratch.write("bus.conf",
                  "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
                  0644);
    bus = spawn(
        {"dbus-daemon", "--nofork", "--config-file=" + (scratch.path() / "bus.conf").string()}, {});
    ASSERT_GT(bus, 0) << "dbus-daemon could not be started";
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); })) << "the bus did not come up";
    const std::string address = "unix:path=" + socket.string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The keyring has a home of its own, so it finds no other keyring daemon to hand over to.
    fs::create_directories(scratch.path() / "data");
    fs::create_directories(scratch.path() / "run");
    fs::permissions(scratch.path() / "run", fs::perms(0700));
    int password[2];
    ASSERT_EQ(::pipe2(password, O_CLOEXEC), 0);
    keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    {"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + scratch.path().string(),
                     "XDG_DATA_HOME=" + (scratch.path() / "data").string(),
                     "XDG_RUNTIME_DIR=" + (scratch.path() / "run").string(),
                     "PATH=" + std::string(std::getenv("PATH"))},
                    password[0]);
    ::close(password[0]);
    ASSERT_EQ(::write(password[1], "bus-gone", 8), 8);
    ::close(password[1]);
    ASSERT_GT(keyring, 0) << "gnome-keyring-daemon could not be started";

    // The store is made once the keyring is on the bus: the store's first look finds it there.
    ASSERT_TRUE(eventually([] { return secret_service_is_on_the_bus(); }, std::chrono::seconds(20)))
        << "the private keyring did not come up";
    app = std::make_shared<shell::HeadlessApp>(shell::make_secret_service_store("bus-gone"));
  }
  void TearDown() override {
    end_process(keyring);
    end_process(bus);
  }

  Scratch scratch;
  pid_t bus = -1;
  pid_t keyring = -1;
  std::shared_ptr<shell::HeadlessApp> app;
};

// GLib ends a program whose shared session bus closes, unless told not to; the store's calls
// then answer with an error instead, and the program lives on.
TEST_F(PrivateBus, TheStoreAnswersWithAnErrorOnceItsBusIsGoneAndTheProgramLivesOn) {
  ASSERT_EQ(invoke(app, "store_write", R"({"value":"keep-me"})").wait(), ok("null"));
  ASSERT_EQ(invoke(app, "store_read", "{}").wait(), ok(R"("keep-me")"));

  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  bool told = false;
  g_signal_connect(connection, "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer told) {
                     *static_cast<bool*>(told) = true;
                   }),
                   &told);
  end_process(bus);
  // The bus's end is told in the main context, where the program's event loop runs; GLib's own
  // answer to it, which would end the process, follows this test's in the same telling.
  EXPECT_TRUE(eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return told;
  }));
  g_signal_handlers_disconnect_by_data(connection, &told);
  g_object_unref(connection);

  for (const char* args : {R"({"value":"new"})", R"({"value":null})"}) {
    const shell::Reply reply = invoke(app, "store_write", args).wait();
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_GT(reply.json.size(), 2u) << args;  // a non-empty text
  }
  const shell::Reply read = invoke(app, "store_read", "{}").wait();
  EXPECT_FALSE(read.ok);
  EXPECT_GT(read.json.size(), 2u);
}

}  // namespace
}  // namespace quorvane::host
