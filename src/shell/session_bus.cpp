#include "shell/session_bus.hpp"

#include <gio/gio.h>

#include <mutex>

namespace quorvane::shell {
namespace {

// Runs at every closing of any connection, before the class's own answer to it, which raises
// SIGTERM while the connection's exit-on-close is set.
gboolean before_close_is_answered(GSignalInvocationHint*, guint count, const GValue* values,
                                  gpointer) {
  if (count > 0 && G_VALUE_HOLDS(&values[0], G_TYPE_DBUS_CONNECTION))
    g_dbus_connection_set_exit_on_close(G_DBUS_CONNECTION(g_value_get_object(&values[0])), FALSE);
  return TRUE;  // stays for every later closing
}

}  // namespace

void outlive_the_session_bus() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The class, and with it its signal, exists from here on; it is never released.
    g_type_class_ref(G_TYPE_DBUS_CONNECTION);
    g_signal_add_emission_hook(g_signal_lookup("closed", G_TYPE_DBUS_CONNECTION), 0,
                               before_close_is_answered, nullptr, nullptr);
    // GLib hands every caller the same shared connection for as long as someone holds it.
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
  });
}

}  // namespace quorvane::shell
