#pragma once
// A session bus of the test's own, which starts no services, with a keyring on it. The code under
// test is pointed at it through DBUS_SESSION_BUS_ADDRESS (`address()`).
//
// No prompter can be started on that bus, so every unlock prompt the keyring shows ends
// dismissed, as when the person presses Cancel; the test unlocks through the keyring's own
// interface instead, with the password the keyring was made with.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace quorvane::testing_support {

class PrivateKeyring {
 public:
  // Starts the bus and the keyring; `error()` says what did not come up.
  PrivateKeyring();
  // Ends both.
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty once both are up.
  const std::string& error() const { return error_; }
  // The bus's address, as DBUS_SESSION_BUS_ADDRESS gives it.
  const std::string& address() const { return address_; }

  // The keyring's default collection ("login"), locked and unlocked over the bus. Each gives an
  // error text, empty on success.
  std::string lock();
  std::string unlock();
  // The processes that hold a connection to the bus now.
  std::vector<pid_t> connected_processes();
  // Kills the bus daemon and waits for its end, as when the desktop session's bus goes away.
  void end_bus();

 private:
  Scratch scratch_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  // The helper's own GDBusConnection, apart from the shared one, and its release (g_object_unref):
  // this header stays free of GLib.
  std::unique_ptr<void, void (*)(void*)> connection_{nullptr, nullptr};
  std::string error_;
};

}  // namespace quorvane::testing_support
