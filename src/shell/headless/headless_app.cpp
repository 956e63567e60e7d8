/*
 * Test doubles of the shell: windows log the calls made on them, channels store the messages sent
 * to them, and the app creates both on demand by label or id. Each object guards its lists with
 * its own mutex, so tests can send from worker threads and wait on another. A paused channel keeps
 * messages aside and counts their bytes in the backlog; resuming appends them in order and then
 * takes their bytes back out of the backlog.
 */
#include "shell/headless/headless_app.hpp"

#include <algorithm>

#include "shell/app_data_dir.hpp"
#include "shell/secret_store.hpp"

namespace quorvane::shell {

Result<void> RecordingWindow::unminimize() {
  std::lock_guard lock(mutex_);
  calls_.push_back("unminimize");
  return {};
}

Result<void> RecordingWindow::set_focus() {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_focus");
  return {};
}

std::vector<std::string> RecordingWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

Result<void> RecordingChannel::send(std::string json_text) {
  {
    std::lock_guard lock(mutex_);
    if (paused_) {
      // The backlog grows by each held message's size, and the peak keeps the largest total:
      // holding 10 bytes then 20 bytes gives a peak of 30.
      backlog_.add(json_text.size());
      peak_backlog_ = std::max(peak_backlog_, backlog_.bytes());
      held_.push_back(std::move(json_text));
      return {};
    }
    messages_.push_back(std::move(json_text));
  }
  // Notified after the lock is released, so woken waiters do not block straight away on the mutex.
  arrived_.notify_all();
  return {};
}

void RecordingChannel::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void RecordingChannel::resume() {
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    for (auto& message : held_) {
      taken += message.size();
      messages_.push_back(std::move(message));
    }
    held_.clear();
  }
  arrived_.notify_all();
  // Done after the lock is released, when the moved messages are already visible through
  // messages().
  backlog_.take(taken);
}

std::size_t RecordingChannel::peak_backlog() const {
  std::lock_guard lock(mutex_);
  return peak_backlog_;
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool RecordingChannel::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups and returns at once when enough messages are
  // already there.
  return arrived_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

bool RecordingChannel::wait_for_last(const std::function<bool(const std::string&)>& last,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Only the newest message is checked, so a match followed by any later message no longer counts.
  return arrived_.wait_for(lock, limit,
                           [&] { return !messages_.empty() && last(messages_.back()); });
}

// A null store falls back to the Secret Service store.
HeadlessApp::HeadlessApp(std::unique_ptr<CredentialStore> store)
    : store_(store ? std::move(store) : make_secret_service_store()) {}

Result<std::filesystem::path> HeadlessApp::app_data_dir() const {
  // A fixed identifier, independent of any configuration.
  return shell::app_data_dir("app.quorvane.desktop");
}

std::shared_ptr<Window> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordingWindow> HeadlessApp::add_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto& window = windows_[label];
  // Adding the same label twice returns the same window, so calls recorded earlier are kept.
  if (!window) window = std::make_shared<RecordingWindow>();
  return window;
}

std::shared_ptr<Channel> HeadlessApp::channel(std::uint32_t id) const {
  return recording_channel(id);
}

std::shared_ptr<RecordingChannel> HeadlessApp::recording_channel(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  // An unknown id creates its channel, so the lookup never returns null and a test gets the same
  // channel the code under test sent to.
  auto& channel = channels_[id];
  if (!channel) channel = std::make_shared<RecordingChannel>();
  return channel;
}

}  // namespace quorvane::shell
