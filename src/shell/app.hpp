#pragma once
// What host code sees of the window shell: the application handle with its managed states,
// the app data directory, windows by label, output channels and the credential store.
// Host code never includes GTK, WebKit or libsecret headers; it sees the shell only through this.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/result.hpp"

namespace quorvane::shell {

// A window, found by its label.
class Window {
 public:
  virtual ~Window() = default;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
};

// An output channel that the page opened; messages reach its handler in the order sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // Hands one JSON message to the page. Thread-safe.
  virtual Result<void> send(std::string json_text) = 0;
  // The bytes of messages sent that the page has not taken yet.
  virtual std::size_t backlog() const = 0;
  // Calls `taken` once the page has taken every message sent so far: at once, on this thread,
  // when it has; else later, on any thread. A page that has gone counts as having taken them.
  virtual void when_taken(std::function<void()> taken) = 0;
};

// The one sign-in item of this application in the system credential store. A locked store is
// asked to unlock first, which may prompt the person; while it stays locked, each call fails with
// "The credential store is locked" and changes nothing.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored text, or nothing when no item exists (a locked one exists).
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the text whole, creating the item when absent.
  virtual Result<void> replace(std::string_view text) = 0;
  // Deletes the item; an absent item counts as deleted.
  virtual Result<void> remove() = 0;
};

// Values the shell keeps for the application's lifetime, at most one per type.
class StateRegistry {
 public:
  // Registers a state; false when one of the same type is already there.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(typeid(T), std::make_shared<T>(std::forward<Args>(args)...)).second;
  }

  // The state of type T, or nullptr when none was registered.
  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(typeid(T));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The running application. Commands receive it as a shared handle; a task that outlives the
// call keeps its own copy.
class App {
 public:
  virtual ~App() = default;

  StateRegistry& states() { return states_; }
  // Start-up registers every state before the first command can arrive.
  template <class T>
  T& state() {
    T* found = states_.try_get<T>();
    if (!found) std::abort();
    return *found;
  }

  // The app data directory; fails with "unknown path" when there is no home directory.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The window with this label, or nullptr.
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // The output channel with this id. Its messages reach only the page load that handed it to a
  // command; once that page has gone they are dropped.
  virtual std::shared_ptr<Channel> channel(std::uint32_t id) const = 0;
  virtual CredentialStore& credential_store() = 0;
  // The running version (the configuration's).
  virtual const std::string& version() const = 0;

 private:
  StateRegistry states_;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace quorvane::shell
