#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/glib_owned.hpp"
#include "shell/headless/headless_app.hpp"
#include "shell/secret_store.hpp"
#include "support/eventually.hpp"
#include "support/invoke.hpp"
#include "support/private_keyring.hpp"

namespace quorvane::host {
namespace {

using testing::invoke;
using testing::ok;
using testing_support::eventually;
using testing_support::PrivateKeyring;

// Whether the bus is there when the store is made, or comes up later (the program started
// before its desktop session's bus).
enum class Bus { there_first, up_later };
void PrintTo(Bus bus, std::ostream* out) {
  *out << (bus == Bus::there_first ? "there first" : "up later");
}

// A bus daemon that starts no services, and a keyring on it, both ended by the test. Each case
// runs in a process of its own: the shared connection is the process's.
class PrivateBus : public ::testing::TestWithParam<Bus> {
 protected:
  void SetUp() override {
    if (GetParam() == Bus::up_later) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-bus", 1);
      app = std::make_shared<shell::HeadlessApp>(shell::make_secret_service_store("bus-gone"));
    }
    keyring.emplace();
    ASSERT_EQ(keyring->error(), "");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
    if (!app)
      app = std::make_shared<shell::HeadlessApp>(shell::make_secret_service_store("bus-gone"));
  }

  std::optional<PrivateKeyring> keyring;
  std::shared_ptr<shell::HeadlessApp> app;
};

// GLib ends a program whose shared session bus closes, unless told not to; the store's calls
// then answer with an error instead, and the program lives on.
TEST_P(PrivateBus, TheStoreAnswersWithAnErrorOnceItsBusIsGoneAndTheProgramLivesOn) {
  ASSERT_EQ(invoke(app, "store_write", R"({"value":"keep-me"})").wait(), ok("null"));
  ASSERT_EQ(invoke(app, "store_read", "{}").wait(), ok(R"("keep-me")"));

  {
    // The test's own reference to the shared connection goes before the store is called again.
    const shell::ObjectRef<GDBusConnection> connection(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    ASSERT_NE(connection, nullptr);
    bool told = false;
    g_signal_connect(connection.get(), "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer told) {
                       *static_cast<bool*>(told) = true;
                     }),
                     &told);
    keyring->end_bus();
    // The bus's end is told in the main context, where the program's event loop runs; GLib's own
    // answer to it, which would end the process, follows this test's in the same telling.
    EXPECT_TRUE(eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      return told;
    }));
    g_signal_handlers_disconnect_by_data(connection.get(), &told);
  }

  for (const char* args : {R"({"value":"new"})", R"({"value":null})"}) {
    const shell::Reply reply = invoke(app, "store_write", args).wait();
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_GT(reply.json.size(), 2u) << args;  // a non-empty text
  }
  const shell::Reply read = invoke(app, "store_read", "{}").wait();
  EXPECT_FALSE(read.ok);
  EXPECT_GT(read.json.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Buses, PrivateBus, ::testing::Values(Bus::there_first, Bus::up_later),
                         [](const auto& info) {
                           return info.param == Bus::there_first ? "BusThereFirst" : "BusUpLater";
                         });

}  // namespace
}  // namespace quorvane::host
