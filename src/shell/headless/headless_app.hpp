#pragma once
// The shell without a window, for tests: commands run against it exactly as in the program;
// windows and channels record what they were asked to do.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/backlog.hpp"

namespace quorvane::shell {

class RecordingWindow final : public Window {
 public:
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  // "unminimize" and "set_focus" in the order asked.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A page's channel that records each message as the page takes it. A paused page takes
// nothing: what is sent meanwhile waits, counted in the backlog, until it resumes.
class RecordingChannel final : public Channel {
 public:
  Result<void> send(std::string json_text) override;
  std::size_t backlog() const override { return backlog_.bytes(); }
  void when_taken(std::function<void()> taken) override { backlog_.when_empty(std::move(taken)); }

  // The messages the page has taken, in order.
  std::vector<std::string> messages() const;
  // Waits until `count` messages have arrived; false when the time ran out first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the last message taken is one that `last` accepts; false when the time ran out.
  bool wait_for_last(const std::function<bool(const std::string&)>& last,
                     std::chrono::milliseconds limit) const;

  void pause();
  void resume();
  // The largest backlog there has been.
  std::size_t peak_backlog() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> messages_;
  std::vector<std::string> held_;  // sent while the page was paused
  bool paused_ = false;
  std::size_t peak_backlog_ = 0;
  Backlog backlog_;
};

// A credential store that holds nothing and keeps nothing, for tests that never reach the
// Secret Service.
class NoCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read() override { return std::optional<std::string>(); }
  Result<void> replace(std::string_view) override { return {}; }
  Result<void> remove() override { return {}; }
};

class HeadlessApp final : public App {
 public:
  // With the Secret Service as credential store unless another is given.
  explicit HeadlessApp(std::unique_ptr<CredentialStore> store = nullptr);

  Result<std::filesystem::path> app_data_dir() const override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::shared_ptr<Channel> channel(std::uint32_t id) const override;
  CredentialStore& credential_store() override { return *store_; }
  const std::string& version() const override { return version_; }

  // Test set-up: a window labelled `label` and the version.
  std::shared_ptr<RecordingWindow> add_window(const std::string& label);
  std::shared_ptr<RecordingChannel> recording_channel(std::uint32_t id) const;
  void set_version(std::string version) { version_ = std::move(version); }

 private:
  std::unique_ptr<CredentialStore> store_;
  std::string version_ = "0.1.1";
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingWindow>, std::less<>> windows_;
  mutable std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> channels_;
};

}  // namespace quorvane::shell
